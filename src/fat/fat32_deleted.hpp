#pragma once
// The FAT16/FAT32 engine: the file-system kind of a boot sector, the volume geometry and its
// raw reads, the deleted-entry scan with its orphan-chain pass, and the read-back of a found
// file by its recover key. Everything reads through a ByteSource and never writes to it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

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

// ---------------------------------------------------------------------------------------------
// Deleted scan

// One deleted file or folder, or one orphan cluster chain (synthetic_name).
struct FatFoundItem {
  WinPath path;  // parent path joined with the entry's name, or root + "RECOVER_{:08}.dat"
  std::uint64_t size = 0;  // the entry's size; for a chain, its length in bytes
  std::uint32_t first_cluster = 0;
  bool synthetic_name = false;
  bool is_directory = false;
};

// Where the scan's progress goes: a fraction p of the scan is reported as lo + (hi - lo) * p.
struct FatProgress {
  foundation::ScanProgressFn emit;
  double lo = 0.0;
  double hi = 1.0;
};

using ScanBudget = std::chrono::duration<double>;

// The state of one scan call.
struct FatScanState {
  std::vector<FatFoundItem> found;
  std::unordered_set<std::string> seen;        // "{path}|{first cluster}|{size}"
  std::unordered_set<std::uint32_t> visited;   // clusters known to belong to an entry or chain
  std::deque<std::pair<std::uint32_t, WinPath>> queue;  // directories still to read
  std::uint32_t directories = 0;
  double last = 0.0;  // the last progress fraction sent
  // Set for an orphan sweep: the chains of live files are then claimed as well, so that the
  // clusters after a live file's first one are not taken for a lost chain.
  bool claim_live_chains = false;
};

// Volume form: "\\.\X:" of the letter.
IoResult<std::vector<FatFoundItem>> scan_fat_deleted(char letter, bool orphans, ScanBudget budget,
                                                     const FatProgress& progress);
// Image form: a mirror image file of the volume of `letter`.
IoResult<std::vector<FatFoundItem>> scan_fat_deleted(std::string_view image_path, char letter,
                                                     bool orphans, ScanBudget budget,
                                                     const FatProgress& progress);
// Folder form: only items inside `folder` are reported; progress runs from 0.82 to 0.88.
IoResult<std::vector<FatFoundItem>> scan_fat_deleted(char letter, std::string_view folder,
                                                     bool orphans, ScanBudget budget,
                                                     const foundation::ScanProgressFn& progress);
// The scan over an open source, shared by the three forms; paths start at "{letter}:\".
IoResult<std::vector<FatFoundItem>> scan_fat_source(ByteSource& source, char letter,
                                                    const std::optional<std::string>& scope,
                                                    bool orphans, ScanBudget budget,
                                                    const FatProgress& progress);

// Parses one directory's bytes: reports deleted entries, queues folders to read.
void parse_fat_directory(Bytes dir, const WinPath& parent, const std::optional<std::string>& scope,
                         const FatVolume& volume, ByteSource& source, FatScanState& state);

// The clusters of a chain from `start` (empty below 2), at most 65536, never repeating one.
IoResult<std::vector<std::uint32_t>> follow_fat_chain(const FatVolume& volume, ByteSource& source,
                                                      std::uint32_t start);

// The 8.3 name of a short entry, "NAME.EXT"; bytes from 0x80 are U+0080..U+00FF.
std::string decode_short_name(Bytes entry);

// A name from the disk made safe as one path component: separators, ':' and control
// characters become '_'.
std::string sanitize_fat_name(std::string_view name);

// True when `path` is the scope folder or lies below it (ASCII case ignored).
bool is_fat_path_in_scope(std::string_view path, std::string_view scope);

// The orphan pass stopped at the end of the readable volume.
void step_orphan_progress(double& last, const FatProgress& progress);

// ---------------------------------------------------------------------------------------------
// Recover keys and export

// What a recover key "fat32:{first cluster}:{size}" carries (FAT16 and FAT32 alike).
struct FatKey {
  std::uint32_t first_cluster = 0;
  std::uint64_t size = 0;
};

// The recover key of a found item; a first cluster below 2 is written as 0.
std::string format_fat_key(std::uint32_t first_cluster, std::uint64_t size);
// The key's parts, or nothing when the text is not a FAT key.
std::optional<FatKey> parse_fat_key(std::string_view key);

// Copies a found file out of the volume of `letter`, or out of its mirror image file when one
// is given, into `destination` (a full Windows path; missing folders are created). The data
// follows the cluster chain and, where the chain ends before the size (a deleted file's chain
// is cleared), the free clusters that follow it. A file that cannot be read to its full size
// is written as far as it goes and reported as an error.
IoResult<void> export_fat_file(char letter, std::uint32_t first_cluster, std::uint64_t size,
                               const WinPath& destination,
                               std::optional<std::string_view> image_path = std::nullopt);
// The same over an open source.
IoResult<void> export_fat_source(ByteSource& source, std::uint32_t first_cluster,
                                 std::uint64_t size, const WinPath& destination);

}  // namespace kavro::fat
