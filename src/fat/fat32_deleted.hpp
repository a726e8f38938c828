#pragma once
// The FAT16/FAT32 engine: the file-system kind of a boot sector, the volume geometry and its
// raw reads, the deleted-entry scan with its orphan-chain pass, and the read-back of a found
// file by its recover key. Everything reads through a ByteSource and never writes to it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>
#include <deque>

#include "foundation/scan_progress.hpp"
#include "platform/byte_source.hpp"
#include "platform/bytes.hpp"
#include "platform/device_io.hpp"
#include "platform/io_error.hpp"
#include "platform/win_path.hpp"

namespace kavro::fat {

using platform::ByteSource;
using platform::Bytes;
using platform::IoResult;
using platform::WinPath;

// ---------------------------------------------------------------------------------------------
// Volume, file-system kind and raw reads

// Shared with the scan tasks and the outside-tool layer; the values are stored.
enum class FsKind : std::uint8_t { Ntfs = 0, Fat32 = 1, Fat = 2, ExFat = 3, Unknown = 4 };

// The geometry of a FAT16 or FAT32 volume, as read from its BIOS parameter block.
struct FatVolume {
  std::uint64_t bytes_per_sector = 0;     // never 0
  std::uint64_t sectors_per_cluster = 0;  // never 0
  std::uint64_t reserved_sectors = 0;
  std::uint64_t fat_count = 0;
  std::uint64_t fat_size_sectors = 0;
  std::uint64_t fat_area_end = 0;  // bytes: FAT16 root directory / FAT32 data area start here
  std::uint64_t fat_start = 0;     // bytes: the first FAT
  std::uint64_t cluster_size = 0;  // bytes
  std::uint64_t volume_size = 0;   // bytes; 0 when unknown
  std::uint32_t root_cluster = 2;  // FAT32 root directory; 2 (unused) on FAT16
  std::uint32_t root_entries = 0;  // FAT16 fixed root directory slots
  std::uint32_t cluster_count = 0; // number of data clusters
  bool is_fat32 = false;

  // FAT16: the fixed root directory, rounded up to whole sectors; 0 on FAT32.
  std::uint64_t root_dir_bytes() const;
  std::uint64_t data_start() const { return fat_area_end + root_dir_bytes(); }
  // Data clusters are numbered 2 to cluster_count + 1.
  std::uint64_t cluster_end() const { return std::uint64_t{cluster_count} + 2; }
  bool is_data_cluster(std::uint64_t n) const { return n >= 2 && n < cluster_end(); }
  // FAT values at or above this end a chain.
  std::uint32_t end_mark() const { return is_fat32 ? 0x0FFFFFF8u : 0xFFF8u; }
};

// "\\.\X:" for reading; a-z are upper-cased.
IoResult<platform::DeviceHandle> open_volume(char letter);

// The first 512 bytes of the source, or 4096 when 512 cannot be read (error "cannot read boot
// sector" when neither can).
IoResult<std::vector<std::uint8_t>> read_fat_boot_sector(ByteSource& source);

// The kind a boot sector announces (FAT12 and anything unrecognised: Unknown).
FsKind boot_sector_fs_kind(Bytes sector);
// Opens the volume of a letter, reads its boot sector and classifies it.
IoResult<FsKind> boot_sector_fs_kind(char letter);

// Reads the source's length and boot sector and builds the geometry.
IoResult<FatVolume> parse_fat_bpb(ByteSource& source);

// A sector-aligned read inside the volume.
IoResult<std::vector<std::uint8_t>> read_volume_aligned(const FatVolume& volume, ByteSource& source,
                                                        std::uint64_t offset, std::uint64_t length);
// One whole data cluster.
IoResult<std::vector<std::uint8_t>> read_fat_cluster(const FatVolume& volume, ByteSource& source,
                                                     std::uint32_t cluster);
// The entry of a cluster in the first FAT (FAT32 values masked to 28 bits).
IoResult<std::uint32_t> read_fat_entry(const FatVolume& volume, ByteSource& source,
                                       std::uint32_t cluster);

}  // namespace kavro::fat
