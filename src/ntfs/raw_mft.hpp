#pragma once
// Raw access to a volume's master file table: record fixup and attributes, run lists, index
// roots (pure logic over record bytes), and the readers that fetch records and stream bytes
// from a volume, a physical drive or any other byte source. Readers answer absent on any
// failure; the caller decides what a missing record means.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include "foundation/disk_volumes.hpp"
#include "platform/byte_source.hpp"
#include "platform/device_io.hpp"
#include "platform/ntfs_control.hpp"
#include "platform/ntfs_layout.hpp"
#include "platform/win_path.hpp"

namespace kavro::ntfs {

using platform::Bytes;
using FrnSet = std::unordered_set<std::uint64_t>;
using platform::kFrnMask;

// ---- Record parsing -------------------------------------------------------------------------

// One run of a non-resident stream: vcn_start, lcn (negative: no clusters, reads as zeros),
// length in clusters (> 0).
using DataRun = platform::NtfsRun;

struct RunList {
  std::uint64_t data_size = 0;
  std::vector<DataRun> runs;
};

struct IndexRootChild {
  std::optional<std::string> name;
  std::uint64_t reference = 0;
  std::uint64_t frn = 0;
};

// Restores the protected sector tails of a record read from raw volume bytes.
void apply_update_sequence(std::span<std::uint8_t> record);

// A copy of the value of the first resident attribute of the type.
std::optional<std::vector<std::uint8_t>> find_resident_attribute(Bytes record, std::uint32_t type);

// The run list of the record's non-resident $DATA attribute with the greatest data size (ties
// go to the later one), named streams included; every attribute's runs start at VCN 0.
std::optional<RunList> decode_data_runs(Bytes record);

// The children listed in the record's resident index roots, in on-disk order.
std::vector<IndexRootChild> list_index_root_children(Bytes record, const FrnSet& parent_set,
                                                     std::uint64_t parent_frn, bool wide);

// ---- Volume access --------------------------------------------------------------------------

struct VolumeGeometry {
  std::uint64_t bytes_per_cluster = 0;
  std::uint64_t mft_start_lcn = 0;
  std::uint32_t record_size = 1024;
};

// What the export-side readers read from: a volume (base_offset 0) or the physical drive that
// holds it (base_offset = the partition's starting byte).
struct MftSource {
  platform::ByteSource* file = nullptr;
  std::uint64_t bytes_per_cluster = 0;
  std::uint64_t mft_start_lcn = 0;
  std::uint32_t record_size = 1024;
  std::uint64_t base_offset = 0;
};

// The volume's first disk extent (asked through the drive-letter code of the foundation).
using DiskExtent = foundation::DiskExtent;

// Record sizes above this are refused: no NTFS writes larger records, and the readers allocate
// buffers of that size.
inline constexpr std::uint32_t kMaxRecordSize = 64 * 1024;

// The three values every reader takes from the volume data; a record size below 1024 is raised
// to 1024, one above 64 KiB or a cluster size of 0 is refused.
platform::IoResult<VolumeGeometry> geometry_from_volume_data(const platform::NtfsVolumeData& data);
// The record size the readers use: BytesPerFileRecordSegment, at least 1024.
std::uint32_t record_size_of(const platform::NtfsVolumeData& data);

platform::IoResult<platform::DeviceHandle> open_raw_volume(char letter);
// FSCTL_GET_NTFS_VOLUME_DATA; a failure is an error of kind other with the platform's text.
platform::IoResult<platform::NtfsVolumeData> query_ntfs_volume_data(platform::ByteSource& handle);
platform::IoResult<VolumeGeometry> read_volume_geometry(char letter);

// The record that FSCTL_GET_NTFS_FILE_RECORD answers, without its 12-byte header. An answer for
// another record number than the one asked (the control answers a free record with the
// nearest lower one in use) counts as no answer.
std::optional<std::vector<std::uint8_t>> fsctl_get_file_record(platform::ByteSource& handle,
                                                               std::uint64_t reference,
                                                               std::uint32_t record_size);
// The record by full reference, retried by its 48-bit number and its rebuilt reference.
std::optional<std::vector<std::uint8_t>> get_file_record(platform::ByteSource& handle,
                                                         std::uint64_t reference,
                                                         std::uint32_t record_size);

// Record `index` at the MFT's first extent, fixed up; absent unless it carries "FILE" or
// "BAAD" and, when the record states its own number, that number is `index`.
std::optional<std::vector<std::uint8_t>> read_mft_record_raw(const VolumeGeometry& geometry,
                                                             platform::ByteSource& file,
                                                             std::uint64_t index);
// count consecutive records from `first` at the first extent, unchecked and not fixed up.
std::optional<std::vector<std::uint8_t>> read_mft_records_raw(const VolumeGeometry& geometry,
                                                              platform::ByteSource& file,
                                                              std::uint64_t first, std::uint32_t count);
std::optional<std::vector<std::uint8_t>> read_mft_record_with_base(const MftSource& source,
                                                                   std::uint64_t index);
// As read_mft_record_with_base, falling back on the MFT's own run list (records beyond the
// first extent).
std::optional<std::vector<std::uint8_t>> read_mft_record_any(const MftSource& source,
                                                             std::uint64_t index);
// A record that may be deleted: a record whose bit is clear in $MFT's $BITMAP is read raw, an
// in-use one through the control request, and raw again when the control does not answer it.
std::optional<std::vector<std::uint8_t>> read_mft_record_checked(const platform::NtfsVolumeData& data,
                                                                 platform::ByteSource& volume,
                                                                 std::uint64_t reference,
                                                                 std::uint32_t record_size);

// length bytes at stream offset through a run list; uncovered and sparse bytes are zero.
std::optional<std::vector<std::uint8_t>> read_runs_range(const MftSource& source,
                                                         std::uint64_t bytes_per_cluster,
                                                         const std::vector<DataRun>& runs,
                                                         std::uint64_t offset, std::uint64_t length);
// The last min(size, max_bytes) bytes of the record's stream (decode_data_runs).
std::optional<std::vector<std::uint8_t>> read_stream_tail(const VolumeGeometry& geometry,
                                                          platform::ByteSource& file, Bytes record,
                                                          std::uint64_t max_bytes);

FrnSet frn_reference_set(const FrnSet& base, std::uint64_t frn, std::uint64_t reference);

platform::IoError cluster_read_error();

tl::expected<DiskExtent, std::string> query_volume_disk_extent(char letter);
tl::expected<DiskExtent, std::string> identify_drive_letter_disk(char letter,
                                                                 std::chrono::milliseconds limit);

// ---- File export ----------------------------------------------------------------------------

// Copies the unnamed data stream of record `record_number` of the volume to `destination`
// (its missing parent folders are created).
platform::IoResult<void> export_ntfs_file(char letter, std::uint64_t record_number,
                                          const platform::WinPath& destination);
// The same, with an unexpected internal failure turned into "NTFS export exception".
platform::IoResult<void> export_ntfs_file_guarded(char letter, std::uint64_t record_number,
                                                  const platform::WinPath& destination);
// The export over an already chosen source.
platform::IoResult<void> export_from_source(const MftSource& source, std::uint64_t record_number,
                                            const platform::WinPath& destination);

}  // namespace kavro::ntfs
