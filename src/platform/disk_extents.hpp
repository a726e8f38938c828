#pragma once
// The volume disk-extent request (IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS) on a volume handle:
// which physical disk a volume lies on and where it starts. The answer comes from the drive
// table, which knows each volume's disk and starting offset.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/device_io.hpp"
#include "platform/io_error.hpp"

namespace kavro::platform {

// One DISK_EXTENT of the answer.
struct VolumeExtent {
  std::uint32_t disk_number = 0;
  std::int64_t starting_offset = 0;  // bytes from the start of the disk
  std::int64_t extent_length = 0;    // bytes
};

// Size of VOLUME_DISK_EXTENTS with room for one extent: the count (4 bytes, padded to 8),
// then DiskNumber (4, padded to 8), StartingOffset (8) and ExtentLength (8).
inline constexpr std::size_t kVolumeDiskExtentsSize = 32;

// The control request: writes VOLUME_DISK_EXTENTS into `out` and returns the bytes written.
// A handle that is not a volume, or a volume that lies on no disk, fails with
// ERROR_INVALID_FUNCTION; an output smaller than the answer fails with
// ERROR_INSUFFICIENT_BUFFER (less than the header) or ERROR_MORE_DATA (not every extent fits).
IoResult<std::size_t> get_volume_disk_extents(const DeviceHandle& volume,
                                              std::span<std::uint8_t> out);

// The extents of the volume as values (the same facts, decoded).
IoResult<std::vector<VolumeExtent>> volume_disk_extents(const DeviceHandle& volume);

// Reads the count and the first extent out of a VOLUME_DISK_EXTENTS buffer; the count is 0
// when the buffer says so (and then the extent is left zero).
struct DecodedDiskExtents {
  std::uint32_t count = 0;
  VolumeExtent first;
};
DecodedDiskExtents decode_volume_disk_extents(std::span<const std::uint8_t> buffer);

}  // namespace kavro::platform
