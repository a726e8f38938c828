#pragma once
// The NTFS control requests of a volume handle, emulated by reading the volume itself, and the
// file id of an open file. They answer what the Windows controls answer: the engine's
// fallbacks are designed around that behaviour, including its quirks (a record that is not in
// use is answered with the nearest lower record that is).

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/byte_source.hpp"

namespace kavro::platform {

// NTFS_VOLUME_DATA_BUFFER (96 bytes on Windows), field by field.
struct NtfsVolumeData {
  std::int64_t volume_serial_number = 0;
  std::int64_t number_sectors = 0;
  std::int64_t total_clusters = 0;
  std::int64_t free_clusters = 0;
  std::int64_t total_reserved = 0;
  std::uint32_t bytes_per_sector = 0;
  std::uint32_t bytes_per_cluster = 0;
  std::uint32_t bytes_per_file_record_segment = 0;
  std::uint32_t clusters_per_file_record_segment = 0;
  std::int64_t mft_valid_data_length = 0;
  std::int64_t mft_start_lcn = 0;
  std::int64_t mft2_start_lcn = 0;
  std::int64_t mft_zone_start = 0;
  std::int64_t mft_zone_end = 0;

  // The 96-byte little-endian buffer as Windows lays it out.
  std::array<std::uint8_t, 96> to_bytes() const;
};

// FSCTL_GET_NTFS_VOLUME_DATA: from the boot sector, $MFT's record and the volume bitmap. A
// volume that is not NTFS fails with ERROR_INVALID_FUNCTION.
IoResult<NtfsVolumeData> fsctl_get_ntfs_volume_data(ByteSource& volume);

// FSCTL_GET_NTFS_FILE_RECORD: the NTFS_FILE_RECORD_OUTPUT_BUFFER for a file reference (only its
// low 48 bits select the record): the answered reference (sequence << 48 | record) as u64, the
// record length as u32, then the record with its update sequence applied. A record whose bit is
// clear in $MFT's $BITMAP is answered with the nearest lower record in use. Fails when the
// output does not fit in out_capacity bytes (ERROR_INSUFFICIENT_BUFFER), for a volume that is
// not NTFS, and when the record cannot be read.
IoResult<std::vector<std::uint8_t>> fsctl_get_ntfs_file_record(ByteSource& volume,
                                                               std::uint64_t reference,
                                                               std::size_t out_capacity);

// FILE_ID_INFO of a file or folder: the volume serial number and the 16-byte file id. On an
// NTFS volume of the drive table mounted by ntfs-3g (inode = MFT record number) the id is the
// NTFS file reference, sequence number included, read from the volume; elsewhere the device
// and inode numbers stand in.
struct FileIdInfo {
  std::uint64_t volume_serial_number = 0;
  std::array<std::uint8_t, 16> file_id{};
};
IoResult<FileIdInfo> query_file_id_info(std::string_view host_path);

}  // namespace kavro::platform
