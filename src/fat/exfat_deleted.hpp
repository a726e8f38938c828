#pragma once
// The exFAT deleted-file engine: geometry and raw reads of an exFAT volume, the decoders of
// directory entry sets (whole, damaged and partly overwritten), the allocation bitmap, the one
// gate through which a decoded set becomes a find, and the read-back and export of a found
// file. Everything reads through a ByteSource and never writes to it.
//
// Cluster numbering: exFAT's ClusterCount counts the clusters of the heap, which are numbered
// 2 to ClusterCount + 1. `ExfatVolume::cluster_count` holds the exclusive upper bound of the
// cluster numbers (ClusterCount + 2), so "2 <= n < cluster_count" is the valid range and the
// heap ends at heap_offset + cluster_size * (cluster_count - 2).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/byte_source.hpp"
#include "platform/bytes.hpp"
#include "platform/io_error.hpp"
#include "platform/win_path.hpp"

namespace kavro::fat {

using platform::ByteSource;
using platform::IoError;
using platform::IoResult;
using platform::Bytes;
using ByteVec = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Geometry and raw reads

struct ExfatVolume {
  std::uint64_t bytes_per_sector = 512;
  std::uint64_t heap_offset = 0;   // bytes
  std::uint64_t fat_offset = 0;    // bytes
  std::uint64_t cluster_size = 0;  // bytes
  std::uint64_t volume_size = 0;   // bytes: at least the end of the cluster heap
  std::uint32_t cluster_count = 0; // exclusive upper bound of cluster numbers
  std::uint32_t root_cluster = 0;

  bool is_valid_cluster(std::uint64_t n) const { return n >= 2 && n < cluster_count; }
  std::uint64_t cluster_offset(std::uint32_t n) const {
    return heap_offset + (static_cast<std::uint64_t>(n) - 2) * cluster_size;
  }
};

// Largest cluster the format allows; a boot sector claiming more is refused.
inline constexpr std::uint64_t kExfatMaxClusterSize = 32ull << 20;

IoResult<ExfatVolume> parse_exfat_boot_sector(ByteSource& source);

IoResult<ByteVec> read_exfat_aligned(std::uint64_t bytes_per_sector, std::uint64_t volume_size,
                                     ByteSource& source, std::uint64_t offset,
                                     std::uint64_t length);
// The first min(cluster_size, max_bytes) bytes of a cluster, rounded up to whole sectors.
IoResult<ByteVec> read_exfat_cluster(const ExfatVolume& volume, ByteSource& source,
                                     std::uint32_t cluster, std::uint64_t max_bytes);
// One whole cluster; empty on any failure.
ByteVec read_exfat_cluster_full(const ExfatVolume& volume, ByteSource& source,
                                std::uint32_t cluster);
// A raw read without alignment or bound test.
IoResult<ByteVec> read_volume_range(ByteSource& source, std::uint64_t offset, std::uint64_t length);
IoResult<std::uint32_t> read_exfat_fat_entry(const ExfatVolume& volume, ByteSource& source,
                                             std::uint32_t n);
// The clusters of a FAT chain from `start`, never repeating one and never more than `limit`.
IoResult<std::vector<std::uint32_t>> follow_exfat_chain(const ExfatVolume& volume,
                                                        ByteSource& source, std::uint32_t start,
                                                        std::size_t limit);
IoResult<bool> cluster_has_data(const ExfatVolume& volume, ByteSource& source,
                                std::uint32_t cluster);

// Allocation bitmap: cluster n is in use when bit (n - 2) is set, least significant bit first.
// A cluster beyond the bitmap has no answer.
std::optional<bool> bitmap_cluster_in_use(Bytes bitmap, std::uint32_t cluster);
// The bitmap named by the Allocation Bitmap entry in directory cluster `cluster`.
IoResult<ByteVec> read_allocation_bitmap(const ExfatVolume& volume, ByteSource& source,
                                         std::uint32_t cluster);
// Tries the root cluster, then clusters 2 to min(cluster_count, 1024) - 1.
IoResult<ByteVec> load_allocation_bitmap(const ExfatVolume& volume, ByteSource& source);

IoResult<ByteVec> read_directory_clusters(const ExfatVolume& volume, ByteSource& source,
                                          std::uint32_t start);
// A directory's bytes when the cluster starts with an entry set, else the cluster; empty on
// failure.
ByteVec read_directory_block(const ExfatVolume& volume, ByteSource& source, std::uint32_t cluster);

// ---------------------------------------------------------------------------------------------
// Entry sets

// One decoded directory entry set (or what could be rebuilt of one).
struct ExfatEntrySet {
  std::string name;
  std::uint64_t data_length = 0;
  std::uint32_t first_cluster = 0;
  bool deleted = false;       // the set's leading entry is not in use
  bool deleted_name = false;  // `deleted`, or a name entry of the set carries a deleted mark
  bool is_directory = false;
  bool no_fat_chain = false;

  bool any_deleted() const { return deleted || deleted_name; }
};
using ExfatCandidate = ExfatEntrySet;

// A set or residue with the number of bytes the parser used from its start position.
struct ExfatEntrySpan {
  std::size_t consumed = 0;
  ExfatEntrySet set;
};

struct NameEntry {
  bool deleted = false;
  std::string text;
};

inline constexpr std::uint8_t kEntryFile = 0x05;
inline constexpr std::uint8_t kEntryStream = 0x40;
inline constexpr std::uint8_t kEntryName = 0x41;
inline constexpr std::uint8_t kEntryBitmap = 0x81;
inline constexpr std::uint8_t kEntryInUse = 0x80;

NameEntry decode_name_entry(Bytes entry);
std::optional<ExfatEntrySet> parse_exfat_entry_set(Bytes set);
std::optional<ExfatEntrySet> parse_entry_set(Bytes buffer, std::size_t position);
std::optional<ExfatEntrySpan> parse_entry_set_at(Bytes buffer, std::size_t position);
std::optional<ExfatEntrySpan> scan_stream_residues(Bytes buffer);
std::optional<ExfatEntrySpan> parse_stream_residue(Bytes buffer, std::size_t position);
// Window decoder for a deleted File entry whose set cannot be parsed whole.
std::optional<ExfatEntrySet> decode_entry_set(Bytes buffer, std::size_t position);
// The deleted sets of a directory buffer at 32-byte boundaries, in buffer order.
std::vector<ExfatEntrySet> collect_entry_sets(Bytes buffer);

// ---------------------------------------------------------------------------------------------
// Found items

enum ExfatItemKind : std::uint8_t { kKindDel = 0, kKindBroken = 1, kKindLost = 2, kKindCoil = 3 };
inline constexpr std::string_view ITEM_KIND_TAGS[] = {"del", "broken", "lost", "coil"};
std::string_view item_kind_tag(std::uint8_t kind);

struct ExfatFoundItem {
  std::string path;  // Windows path of the find
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t first_cluster = 0;
  std::uint32_t offset = 0;
  bool no_fat_chain = false;
  bool has_real_name = false;
  bool synthetic_name = false;
  bool is_directory = false;
  std::uint8_t kind = kKindDel;
};

using SeenKeys = std::unordered_set<std::string>;
using FoundList = std::vector<ExfatFoundItem>;

// A name read from disk made safe to use as one path component: separators, ':' and control
// characters become '_', and a name of dots only ("." or "..") has its dots replaced too.
std::string safe_component_name(std::string_view name);
// `parent` joined with `name`: one backslash between them unless `parent` ends with one.
std::string join_found_path(std::string_view parent, std::string_view name);

bool is_plausible_name(std::string_view name);
bool is_in_scope(std::string_view path, std::string_view scope);

struct PushOptions {
  const ExfatVolume* volume = nullptr;
  bool strict = false;
  bool skip_self = false;
  std::uint32_t self_cluster = 0;
};

void push_found_item(const ExfatEntrySet& entry, std::string_view parent,
                     const std::optional<std::string>& scope, std::uint8_t kind,
                     SeenKeys& seen_keys, FoundList& found, const PushOptions& options = {});

// Every deleted set at several byte alignments of a directory buffer, pushed as kind "del".
void parse_exfat_directory(Bytes buffer, std::string_view parent,
                           const std::optional<std::string>& scope, const ExfatVolume* volume,
                           SeenKeys& seen_keys, FoundList& found, bool deep, bool dense,
                           bool is_root);
// Every deleted set that an entry of the first 64 KiB of `buffer` belongs to, pushed leniently.
void scan_entry_sets(Bytes buffer, std::string_view parent,
                     const std::optional<std::string>& scope, SeenKeys& seen_keys,
                     FoundList& found);

// ---------------------------------------------------------------------------------------------
// Recover keys, read-back and export

struct ExfatKey {
  std::uint64_t size = 0;
  std::uint32_t first_cluster = 0;
  std::uint32_t offset = 0;
  bool no_fat_chain = false;
};

std::optional<ExfatKey> parse_exfat_key(std::string_view key);

inline constexpr std::uint64_t kExfatReadLimit = 0x4000000;  // 64 MiB per read-back
inline constexpr std::size_t kExfatReadClusters = 4096;

IoResult<ByteVec> read_exfat_file_data(const ExfatVolume& volume, ByteSource& source,
                                       std::uint32_t first_cluster, std::uint32_t offset,
                                       std::uint64_t size, bool no_fat_chain);
bool content_looks_plausible(Bytes data, std::size_t sample_limit, std::string_view name);
inline bool check_content_signature(Bytes data, std::uint64_t size, std::string_view name) {
  return content_looks_plausible(data, static_cast<std::size_t>(size), name);
}

struct DataLocation {
  std::uint32_t cluster = 0;
  std::uint32_t offset = 0;
};
// Where the data most plausibly begins. Other clusters are considered only when `bitmap`
// marks them free (the cluster, its chain and, for a read without the FAT, the run of
// consecutive clusters the read would take), so data is never taken from a live file.
DataLocation locate_file_data(const ExfatVolume& volume, ByteSource& source,
                              std::uint32_t first_cluster, std::uint32_t offset,
                              std::uint64_t size, std::string_view name,
                              const std::optional<ByteVec>& bitmap, bool no_fat_chain = false);

struct ExfatExportResult {
  std::uint64_t bytes_written = 0;
  // The recorded clusters held other content and the data was taken from `location` instead.
  bool relocated = false;
  DataLocation location;
};

// Exports a found file to `destination` (a Windows path). With `within` given the destination
// must lie inside that folder. A destination holding "." or ".." components is refused.
IoResult<ExfatExportResult> export_exfat_file_from(ByteSource& source, std::uint32_t first_cluster,
                                                   std::uint32_t offset, std::uint64_t size,
                                                   bool no_fat_chain,
                                                   const std::optional<std::string>& name,
                                                   const platform::WinPath& destination,
                                                   const std::optional<platform::WinPath>& within = {});
IoResult<ExfatExportResult> export_exfat_file(std::string_view volume_path,
                                              std::uint32_t first_cluster, std::uint32_t offset,
                                              std::uint64_t size, bool no_fat_chain,
                                              const std::optional<std::string>& name,
                                              const platform::WinPath& destination,
                                              const std::optional<platform::WinPath>& within = {});
IoResult<ExfatExportResult> read_exfat_file_by_letter(char letter, std::uint32_t first_cluster,
                                                      std::uint32_t offset, std::uint64_t size,
                                                      bool no_fat_chain,
                                                      const std::optional<std::string>& name,
                                                      const platform::WinPath& destination,
                                                      const std::optional<platform::WinPath>& within = {});

}  // namespace kavro::fat
