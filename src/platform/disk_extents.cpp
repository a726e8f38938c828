/*
 * Answers the volume disk-extent request from the drive table: volume_disk_extents turns a volume
 * handle's letter into one extent, get_volume_disk_extents lays it out as a little-endian
 * VOLUME_DISK_EXTENTS buffer, and decode_volume_disk_extents reads such a buffer back.
 */
#include "platform/disk_extents.hpp"

#include <algorithm>

#include "platform/bytes.hpp"
#include "platform/drive_table.hpp"

namespace kavro::platform {

namespace {

constexpr int kErrorInvalidFunction = 1;
constexpr int kErrorInsufficientBuffer = 122;
constexpr int kErrorMoreData = 234;

}  // namespace

IoResult<std::vector<VolumeExtent>> volume_disk_extents(const DeviceHandle& volume) {
  const ResolvedDevice& dev = volume.device();
  auto invalid = [] {
    return tl::unexpected(IoError::from_os_code(kErrorInvalidFunction, "Incorrect function."));
  };
  // Fails with the invalid-function error when the handle is not a volume with a letter, the table
  // lacks the letter, or no disk number is found.
  if (dev.kind != DeviceKind::Volume || !dev.letter) return invalid();
  auto table = drive_table();
  const VolumeEntry* v = table->volume(*dev.letter);
  if (!v) return invalid();
  std::optional<std::uint32_t> disk = v->disk_number;
  // Drive C: stands on the disk that the table names as the system disk.
  if (!disk && v->letter == 'C') disk = table->system_disk;
  if (!disk) return invalid();
  VolumeExtent e;
  e.disk_number = *disk;
  e.starting_offset = static_cast<std::int64_t>(v->offset);
  e.extent_length = static_cast<std::int64_t>(v->size);
  return std::vector<VolumeExtent>{e};
}

IoResult<std::size_t> get_volume_disk_extents(const DeviceHandle& volume,
                                              std::span<std::uint8_t> out) {
  auto extents = volume_disk_extents(volume);
  if (!extents) return tl::unexpected(extents.error());
  if (out.size() < 8)
    return tl::unexpected(IoError::from_os_code(
        kErrorInsufficientBuffer, "The data area passed to a system call is too small."));
  // The buffer is zeroed so padding reads as zero. The count is written before the size check so a
  // short buffer still reports it: a 16-byte buffer gets count 1 and ERROR_MORE_DATA, since one
  // extent needs 8 + 24 = 32 bytes.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  put_le32(out.data(), static_cast<std::uint32_t>(extents->size()));
  std::size_t needed = 8 + 24 * extents->size();
  if (out.size() < needed)
    return tl::unexpected(IoError::from_os_code(kErrorMoreData, "More data is available."));
  for (std::size_t i = 0; i < extents->size(); ++i) {
    std::uint8_t* e = out.data() + 8 + 24 * i;
    put_le32(e, (*extents)[i].disk_number);
    put_le64(e + 8, static_cast<std::uint64_t>((*extents)[i].starting_offset));
    put_le64(e + 16, static_cast<std::uint64_t>((*extents)[i].extent_length));
  }
  return needed;
}

DecodedDiskExtents decode_volume_disk_extents(std::span<const std::uint8_t> buffer) {
  DecodedDiskExtents d;
  if (buffer.size() < 4) return d;
  d.count = le32(buffer.data());
  // Fewer than 4 bytes gives count 0; a count without the full 32 bytes leaves the extent zero.
  if (d.count == 0 || buffer.size() < kVolumeDiskExtentsSize) return d;
  d.first.disk_number = le32(buffer.data() + 8);
  d.first.starting_offset = static_cast<std::int64_t>(le64(buffer.data() + 16));
  d.first.extent_length = static_cast<std::int64_t>(le64(buffer.data() + 24));
  return d;
}

}  // namespace kavro::platform
