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

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/scan_progress.hpp"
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

inline bool all_zero_bytes(Bytes b) {
  for (std::uint8_t c : b)
    if (c != 0) return false;
  return true;
}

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
// Found-item rules and list filters

using ClusterSet = std::unordered_set<std::uint32_t>;
using NameSet = std::unordered_set<std::string>;  // names in one ASCII letter case
using DirectoryMap = std::unordered_map<std::uint32_t, std::string>;  // cluster -> path

// A found directory reduced to what the directory walkers need.
struct DirectoryRef {
  std::string path;
  std::uint32_t first_cluster = 0;
  std::uint64_t size = 0;
};

// The components of a path as texts (drive, root separator, names); invalid text is skipped.
std::vector<std::string> path_component_texts(std::string_view path);
bool has_repeated_name(std::string_view path);
bool is_plausible_path(std::string_view path);
inline bool is_sane_component_path(std::string_view path) { return is_plausible_path(path); }

// The final keep test: real-named deleted finds with a believable name, path, cluster and size.
bool is_recoverable_named_item(const ExfatVolume& volume, const ExfatFoundItem& item);
void retain_recoverable_items(FoundList& found, const ExfatVolume& volume);
bool has_enough_results(const FoundList& found);

// A find rebuilt from cluster contents (kind "coil").
void push_exfat_item(std::string_view name, std::string_view base, std::uint32_t first_cluster,
                     std::uint64_t size, const std::optional<std::string>& scope,
                     SeenKeys& seen_keys, FoundList& found);
std::string lost_files_path_for_cluster(const ExfatVolume& volume, std::uint32_t parent_cluster,
                                        std::string_view base, const DirectoryMap& dirs, bool a,
                                        bool b);
void hoist_lost_files_items(FoundList& found, std::string_view root);

void drop_copies_outside_folder(FoundList& found, std::string_view folder);
void retain_outside_folder(FoundList& found, std::string_view folder, const NameSet& names,
                           std::uint32_t bound);
void retain_outside_paths(FoundList& found, std::string_view folder, const NameSet& names);
void retain_deleted_entries(FoundList& found);
void drop_directories_in_set(FoundList& found, const ClusterSet& clusters);

std::vector<std::uint32_t> collect_item_clusters(const FoundList& found);
std::vector<DirectoryRef> collect_scope_entries(const FoundList& found);
std::vector<DirectoryRef> select_unvisited_items(const FoundList& found, const ClusterSet& visited);
// Distinct free clusters to examine, at most 4000.
std::vector<std::uint32_t> list_candidate_clusters(const ExfatVolume& volume,
                                                   const std::optional<ByteVec>& bitmap,
                                                   const ClusterSet& excluded,
                                                   const std::vector<std::uint32_t>& anchors,
                                                   std::uint8_t stride, bool no_sweep);

// ---------------------------------------------------------------------------------------------
// Directory content tests, slack traces, the directory walk and lost chains

// A phase's deadline with its clock, so tests can run deadline cases without waiting.
struct Deadline {
  using Clock = std::chrono::steady_clock;
  Clock::time_point at;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  bool passed() const { return !(now() < at); }
};

// Directory-like bytes: a File, Stream or Name entry with content in a slot other than the
// last, or else a name-like UTF-16 fragment.
bool looks_like_directory(Bytes buffer);
// The first 8 KiB of a cluster begin an entry set, or are all zero where a folder of
// `expected_length` (0 or one cluster) would be.
bool cluster_has_entries(const ExfatVolume& volume, ByteSource& source, std::uint32_t cluster,
                         std::uint64_t expected_length);
// Directory data in a cluster that does not itself begin an entry set.
bool directory_data_rule(const ExfatVolume& volume, ByteSource& source, std::uint32_t cluster,
                         Bytes buffer);
bool is_directory_cluster(const ExfatVolume& volume, ByteSource& source, std::uint32_t cluster,
                          Bytes buffer);

// Name-like runs of UTF-16LE text at any byte offset.
std::vector<std::string> collect_utf16_fragments(Bytes buffer);
// Every Stream Extension entry at any byte offset as a nameless find "STREAM_<cluster>".
void scan_stream_entries(Bytes buffer, std::string_view folder,
                         const std::optional<std::string>& scope, SeenKeys& seen_keys,
                         FoundList& found);
// UTF-16 name fragments paired with the stream entry nearest to them (at most 768 bytes).
void scan_slack_names(Bytes buffer, std::string_view folder, const std::optional<std::string>& scope,
                      SeenKeys& seen_keys, FoundList& found);

// Whether a deleted entry set names a folder: its first cluster holds directory entries.
bool file_entry_is_directory(const ExfatVolume& volume, ByteSource& source, const ExfatEntrySet& set);
// Free clusters whose FAT entry still links on, as "BITMAP_<cluster>.dat" finds of their chain.
IoResult<void> scan_bitmap_orphans(const ExfatVolume& volume, ByteSource& source, std::string_view base,
                                   const std::optional<std::string>& scope, Bytes bitmap,
                                   ClusterSet& known_clusters, SeenKeys& seen_keys, FoundList& found,
                                   const Deadline& deadline);
// One leftover cluster as "RECOVER_<cluster>.dat".
void push_lost_chain(const ExfatVolume& volume, std::string_view base,
                     const std::optional<std::string>& scope, std::uint32_t cluster,
                     SeenKeys& seen_keys, ClusterSet& known_clusters, FoundList& found);

// The progress of one exFAT scan: its start, its budget and where its lines go.
struct ProgressContext {
  Deadline::Clock::time_point start;
  double budget_seconds = 1.0;
  foundation::ScanProgressFn sink;
  std::function<Deadline::Clock::time_point()> now = [] { return Deadline::Clock::now(); };
};
// 0.82 + 0.06 * min(0.98, max(floor, 0.88 * min(elapsed / budget, 0.98))).
double exfat_progress_value(const ProgressContext& context, double floor);

// Stream entries and name fragments in the first cluster of each directory, at every start
// offset, until the deadline.
void scan_directory_slack(const ExfatVolume& volume, ByteSource& source,
                          const std::vector<std::pair<std::uint32_t, std::string>>& directories,
                          const std::optional<std::string>& scope, SeenKeys& seen_keys,
                          FoundList& found, const Deadline& deadline, const ProgressContext& progress);

using DirectoryQueue = std::deque<std::pair<std::uint32_t, std::string>>;

// What one directory walk reads and fills; everything but the options belongs to the caller.
struct DirectoryScan {
  std::string base;  // the directory's own path
  std::optional<std::string> scope;
  const ExfatVolume& volume;
  ByteSource& source;
  const ByteVec* bitmap;  // may be null
  DirectoryQueue& queue;
  DirectoryMap& dir_paths;
  SeenKeys& seen_keys;
  ClusterSet& used_clusters;
  FoundList& found;
  bool extra_passes = false;
  bool single_offset = false;
  bool slack_names_only = false;
  bool strict = false;
  bool skip_own_cluster = false;
  std::uint32_t own_cluster = 0;
};

void scan_directory_cluster(Bytes buffer, DirectoryScan& scan);

// ---------------------------------------------------------------------------------------------
// Scope folder location

struct ScopeFolder {
  std::uint32_t cluster = 0;
  std::string path;
};

// The first deleted set of a directory cluster named `name` (ASCII case ignored) with a valid
// first cluster, placed under `parent_path`.
std::optional<ScopeFolder> find_child_entry(const ExfatVolume& volume, ByteSource& source,
                                            std::uint32_t cluster, std::string_view parent_path,
                                            std::string_view name);
// The first directory in clusters `from`..`to` holding a deleted set named `name`, as `scope`.
std::optional<ScopeFolder> walk_scope_directory(const ExfatVolume& volume, ByteSource& source,
                                                std::uint32_t from, std::uint32_t to,
                                                std::string_view name, std::string_view scope);
// The scope folder's first cluster: from a find, from its parent's deleted entries (resolved
// one component at a time), or from a sweep near the parent or the root.
std::optional<ScopeFolder> expand_scope_subtree(const ExfatVolume& volume, ByteSource& source,
                                                std::string_view root_path,
                                                const std::optional<std::string>& scope,
                                                const FoundList& found);

// ---------------------------------------------------------------------------------------------
// Deleted subdirectories and the old root

// A folder set's first cluster holds entries; another set looks like a folder that lost its
// directory attribute.
bool verify_item_clusters(const ExfatVolume& volume, ByteSource& source, const ExfatEntrySet& set);
// Above 5000 finds only kind "del" is kept, and at most the first 5000 of those.
void cap_found_items(FoundList& found);
// With a zeroed root: the cluster near it that holds the most deleted sets of an old root.
std::optional<std::uint32_t> find_alternate_root_cluster(const ExfatVolume& volume, ByteSource& source,
                                                         bool root_zeroed);
// The ASCII upper-cased names of the old root's deleted sets; empty without one.
NameSet list_directory_cluster_entries(const ExfatVolume& volume, ByteSource& source, bool root_zeroed);
bool is_root_or_listed_child(std::string_view path, std::string_view root_path, const NameSet& listing);
void scan_nearby_directory_clusters(const ExfatVolume& volume, ByteSource& source, std::uint32_t cluster,
                                    std::string_view path, std::string_view root_path, bool root_zeroed,
                                    const std::optional<std::string>& scope, const ByteVec* bitmap,
                                    SeenKeys& seen_keys, ClusterSet& dir_clusters, FoundList& found,
                                    bool deep, const Deadline& deadline);
// Up to four sweeps over the deleted folders found so far, walking each folder's clusters and
// the subfolders met there (each at most once per call).
void scan_deleted_subdirectories(const ExfatVolume& volume, ByteSource& source, std::string_view root_path,
                                 bool root_zeroed, const std::optional<std::string>& scope,
                                 const ByteVec* bitmap, SeenKeys& seen_keys, ClusterSet& dir_clusters,
                                 FoundList& found, const Deadline& deadline, bool deep);

// ---------------------------------------------------------------------------------------------
// Subdirectory name index and re-parenting

struct ClusterNameHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::string>& k) const {
    return std::hash<std::string>()(k.second) * 31 + k.first;
  }
};
// (first cluster, name upper-cased in ASCII) -> the path the name implies.
using SubdirectoryIndex =
    std::unordered_map<std::pair<std::uint32_t, std::string>, std::string, ClusterNameHash>;

// A new key takes its path; an existing one is replaced only by a path with more components.
void insert_subdirectory_name(SubdirectoryIndex& index, std::uint32_t cluster, std::string_view name,
                              std::string path);
// The deleted sets of a directory buffer whose first cluster lies above `bound` (at least 1).
void index_subdirectory_names(Bytes buffer, std::string_view parent, std::uint32_t bound,
                              SubdirectoryIndex& index);
SubdirectoryIndex build_subdirectory_index(const ExfatVolume& volume, ByteSource& source,
                                           const FoundList& found, std::string_view root_path,
                                           const NameSet& root_listing);
void add_missing_directory_items(const ExfatVolume& volume, ByteSource& source, FoundList& found,
                                 const SubdirectoryIndex& index);
void adopt_indexed_paths(FoundList& found, const SubdirectoryIndex& index);
void drop_directories_on_file_clusters(const ExfatVolume& volume, FoundList& found);

// ---------------------------------------------------------------------------------------------
// Scan state and the directory walk phases

// The working state of one exFAT scan, handed to every phase.
struct ExfatScanState {
  FoundList found;
  SeenKeys seen_keys;
  ClusterSet dir_clusters;  // starts with the root cluster
  DirectoryMap dir_paths;
  DirectoryQueue dir_queue;
  std::optional<ByteVec> bitmap;
  std::string lost_dir;
};

struct ScanDeadlines {
  Deadline::Clock::time_point overall, early, rebuild;
};
// overall = start + budget (at least 1 s); early = overall - budget/3 above 120 s, else
// overall; rebuild = start + 3/5 of the early window.
ScanDeadlines make_scan_deadlines(Deadline::Clock::time_point start, std::chrono::nanoseconds budget);
std::size_t named_deleted_count(const FoundList& found);

// Loads the bitmap, scans the root, takes in the scope folder and rebuilds the directory tree
// breadth first until `rebuild_deadline`.
void run_directory_walk(const ExfatVolume& volume, ByteSource& source, std::string_view root_path,
                        const std::optional<std::string>& scope, bool deep, ExfatScanState& state,
                        const Deadline& rebuild_deadline, const ProgressContext& progress);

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


// =============================================================================================
// Content-based recovery: cluster classification, chain inference and the tree rebuild.
// Everything below works over the volume reads and found items declared above.

// ---------------------------------------------------------------------------------------------
// Cluster classification

enum ClusterAllocation : std::uint8_t {
  kClusterFree = 0,
  kClusterAllocated = 1,  // also without a bitmap or beyond it
  kClusterEmpty = 2,      // every byte zero; no other field of the profile is filled
};

// What one examined cluster looks like. A fixed-size record (two 64-byte windows, no copy of
// the cluster) so that one can be kept for every cluster examined.
struct ClusterProfile {
  std::array<std::uint8_t, 64> head{};  // first bytes of the used part, zero-filled
  std::array<std::uint8_t, 64> tail{};  // last 64 bytes of the used part, or `head`
  std::uint32_t cluster = 0;
  float confidence = 0.0f;
  float entry_share = 0.0f;  // share of 32-byte slots starting with a directory entry type
  float start_weight = 0.0f;
  float tail_weight = 0.0f;
  float size_weight = 0.0f;
  float entropy = 0.0f;        // bits per byte over the used part
  std::uint32_t used_length = 0;  // bytes up to and including the last non-zero byte
  std::uint32_t fat_entry = 0;
  bool is_text = false;
  std::uint8_t allocation = kClusterEmpty;
};
// Profiles by cluster number; iteration is in ascending cluster order.
using ClusterProfiles = std::map<std::uint32_t, ClusterProfile>;

// `data` is the whole cluster; `allocated` the bitmap bit (true without a bitmap); `known`
// whether the cluster is a directory cluster or part of a chain already recorded.
ClusterProfile classify_cluster(std::uint32_t cluster, Bytes data, std::uint32_t fat_entry,
                                bool allocated, bool known);

// Allocated in the bitmap, or no answer from it (no bitmap, below 2, beyond it).
bool counts_as_allocated(const std::optional<ByteVec>& bitmap, std::uint32_t cluster);

// The order in which candidate clusters are examined: near the root first, then the first
// clusters of finds still looking for data, then clusters nobody claims, then allocated ones.
struct ClusterPriority {
  const ExfatVolume* volume = nullptr;
  const ClusterSet* known = nullptr;             // directory and recorded chain clusters
  const std::optional<ByteVec>* bitmap = nullptr;
  const ClusterSet* anchors = nullptr;           // first clusters of anchors
  int score(std::uint32_t x) const;
};
// True when `a` comes before `b`; equal scores keep their order under a stable sort.
bool cmp_cluster_priority(const ClusterPriority& context, std::uint32_t a, std::uint32_t b);

// Clusters 2 .. cluster_count - 1 in the order a stable sort by `cmp_cluster_priority` gives,
// produced one at a time: a volume of billions of clusters is never listed or sorted. Scores
// take few values, so each is served in turn by a pass over the clusters holding it.
class ClusterPriorityOrder {
 public:
  explicit ClusterPriorityOrder(const ClusterPriority& context);
  // The next cluster, or nothing when all were produced or `deadline` passed during a long
  // stretch without one (the caller tells the two apart by the clock).
  std::optional<std::uint32_t> next(const Deadline* deadline = nullptr);
  std::uint64_t total() const;  // number of clusters the order produces

 private:
  bool is_special(std::uint32_t x) const;
  ClusterPriority ctx_;
  std::vector<std::uint32_t> special_;  // near the root or anchors, ascending
  std::vector<int> tiers_;              // the scores, highest first
  std::size_t tier_ = 0;
  std::size_t special_pos_ = 0;
  std::uint64_t scan_ = 2;  // next cluster of the current tier's pass over the others
  bool tier_started_ = false;
};

// ---------------------------------------------------------------------------------------------
// Chain inference

struct InferredChain {
  std::vector<std::uint32_t> clusters;  // in chain order
  std::uint64_t total_size = 0;         // sum of the used lengths of its clusters
  std::size_t count() const { return clusters.size(); }
};

// A find that may give a chain its name, or take a chain's data.
struct ChainAnchor {
  std::string name;
  std::string parent;  // the find's folder, or the scan's base path
  std::uint64_t size = 0;
  std::uint32_t first_cluster = 0;
  bool needs_home = false;  // its data location is missing or in doubt
};

inline constexpr std::size_t kMaxInferredChains = 4096;

std::vector<std::uint32_t> select_chain_starts(const ClusterProfiles& profiles);
std::vector<InferredChain> build_inferred_chains(const ClusterProfiles& profiles,
                                                 const ExfatVolume& volume);
std::vector<ChainAnchor> collect_chain_anchors(const FoundList& found, std::string_view base);
float score_chain_for_anchor(const ChainAnchor& anchor, std::span<const std::uint32_t> clusters,
                             std::uint64_t size, const ExfatVolume& volume);
std::vector<std::uint32_t> select_text_clusters(const ClusterProfiles& profiles,
                                                const ExfatVolume& volume);
// The file name a text cluster mentions: the first ".txt" name, else the first dotted name.
std::optional<std::string> name_in_text(Bytes text);
void name_text_clusters(const ExfatVolume& volume, ByteSource& source,
                        const ClusterProfiles& profiles, std::string_view base,
                        const std::optional<std::string>& scope, SeenKeys& seen_keys,
                        FoundList& found);

// "PREFIX_" + the cluster in eight upper-case hexadecimal digits + "." + extension.
std::string synthetic_cluster_name(std::string_view prefix, std::uint32_t cluster,
                                   std::string_view extension);

// ---------------------------------------------------------------------------------------------
// Content phases of the deleted-file scan

// The part of the scan's state the content phases read and extend.
struct ExfatPhaseContext {
  const ExfatVolume& volume;
  ByteSource& source;
  std::string root_path;  // "X:\"
  std::string lost_dir;   // root_path joined with "Lost Files"
  std::optional<std::string> scope;
  const std::optional<ByteVec>& bitmap;
  bool deep = false;
  ClusterSet& dir_clusters;  // directory clusters and the clusters of recorded chains
  SeenKeys& seen_keys;
  FoundList& found;
  Deadline early_deadline;
  Deadline overall_deadline;
  const ProgressContext& progress;
  const DirectoryMap* dir_paths = nullptr;  // cluster -> path of every directory rebuilt

  // A progress line: its text and the lowest progress value it stands for.
  void emit(std::string_view text, double floor) const {
    if (progress.sink) progress.sink(exfat_progress_value(progress, floor), text);
  }
};

inline constexpr std::size_t kMaxLostItems = 16'383;

// Classifies a prioritised sample of clusters, gives chains to finds whose data location is
// missing or in doubt, and turns the other chains into "COIL_" finds.
void cluster_inference(ExfatPhaseContext& ctx);
// Every allocation-table chain and every single used-looking cluster nobody claims becomes a
// "RECOVER_" find under the root.
void lost_chain_rebuild(ExfatPhaseContext& ctx);
// Stream entries and name fragments left in the first cluster of every rebuilt directory.
void directory_slack_scan(ExfatPhaseContext& ctx);
// The scope folder's subtree read straight from its directory clusters (at most 48 folders).
void scope_subtree_expansion(ExfatPhaseContext& ctx);

// ---------------------------------------------------------------------------------------------
// Directory tree rebuild: moving finds to the folder they most likely belong to

// A directory find: its first cluster and path.
struct SubdirRef {
  std::uint32_t first_cluster = 0;
  std::string path;
};
// (first cluster, lower-cased name) -> path.
using NameTable = std::map<std::pair<std::uint32_t, std::string>, std::string>;

// The directory finds directly in `folder` named in `names` (any when empty), by first
// cluster; when there is none, the one there with the lowest first cluster.
std::vector<SubdirRef> list_subdirectories(const FoundList& found, std::string_view folder,
                                           const NameSet& names);
// Keeps for every key the path with the most components.
void insert_name_lowercase(NameTable& table, std::uint32_t first_cluster, std::string_view name,
                           std::string_view path);
// Root finds not named in the old root listing move into the root subdirectory whose first
// cluster lies just below theirs: within 16 clusters when `window` is set, else any distance.
void file_root_strays(FoundList& found, std::string_view root, const NameSet& old_root_names,
                      bool window);
// Directory paths before a rebuild, to carry descendants along when their directory moves.
struct DirectorySnapshot {
  std::string name;  // lower-cased
  std::uint32_t first_cluster = 0;
  std::string path;
};
std::vector<DirectorySnapshot> collect_named_directories(const FoundList& found);
void follow_moved_directories(FoundList& found, const std::vector<DirectorySnapshot>& before);

}  // namespace kavro::fat
