#pragma once
// Found entries of the NTFS deleted scans: names and paths of MFT records, the rules that turn
// records into found entries, the scan scope with its tests and the accept step, the scan
// options, the audit line, and the paged scan of the whole MFT.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/channel.hpp"
#include "ntfs/raw_mft.hpp"

namespace kavro::ntfs {

// ---- Names and found paths ----------------------------------------------------------------------

inline constexpr std::string_view kLostFolder = "$KavroLost";

struct NameCandidate {
  std::string name;
  std::uint64_t parent_frn = 0;  // 48-bit
  std::uint64_t size = 0;        // $FILE_NAME allocated size
  std::uint64_t time = 0;        // last modification FILETIME; 0 unknown
};

struct FoundEntry {
  std::optional<std::uint64_t> time;
  std::string path;
  std::uint64_t frn = 0;
  std::uint64_t size = 0;
  std::uint64_t parent_frn = 0;
  friend bool operator==(const FoundEntry&, const FoundEntry&) = default;
};

struct DirInfo {
  std::string name;
  std::uint64_t parent = 0;  // 48-bit
};
using DirMap = std::unordered_map<std::uint64_t, DirInfo>;
// Record number -> the names the change journal recorded for it.
using NameHints = std::unordered_map<std::uint64_t, std::unordered_set<std::string>>;

struct FileNamePair {
  std::uint64_t parent = 0;
  std::string name;
};
// The resident, non-DOS $FILE_NAME attributes of a record (empty names left out).
std::vector<FileNamePair> read_file_name_attributes(Bytes record);
// One candidate per distinct name whose parent lies in the scope set.
std::vector<NameCandidate> parse_deleted_record_names(Bytes record, const FrnSet& scope_set);
// The clean names of a record, then only those the change journal recorded for it.
std::vector<NameCandidate> lookup_dir_names(std::uint64_t frn, std::vector<NameCandidate> candidates,
                                            const NameHints* hints, bool wide);
// The full path of a candidate below base, walking parents through the directory map.
std::optional<std::string> resolve_parent_path(const NameCandidate& candidate, std::string_view base,
                                               std::uint64_t root_frn, const DirMap& dir_map, bool allow_partial);
std::vector<std::string> reverse_path_components(const std::vector<std::string>& components);
std::optional<FoundEntry> build_found_path(const NameCandidate& candidate, std::uint64_t frn, std::string_view base,
                                           std::uint64_t root_frn, const DirMap& dir_map, bool allow_lost);
void reresolve_lost_paths(std::vector<FoundEntry>& entries, std::string_view base, std::uint64_t root_frn,
                          const DirMap& dir_map);
// A name read from disk made into one path component: separators, ':' and control characters
// become '_', and "." or ".." get a leading '_'.
std::string safe_component(std::string_view name);
// "X:" (a bare drive) is taken as its root "X:\"; other bases are kept.
std::string scope_base(std::string_view base);
// base joined with part by the Windows rules.
std::string join_under(std::string_view base, std::string_view part);

// ---- Scope, options, acceptance ----------------------------------------------------------------

struct MftScanOptions {
  std::uint64_t threads = 4;
  std::uint64_t vicinity = 1024;
  std::uint64_t vicinity_dirs = 384;
  std::uint32_t page_records = 4096;
  bool index_band = false;
  bool paged = true;
  bool logfile_transactions = true;
  bool logfile_retry = true;
  bool record_cache = true;
  bool volume_order = false;
  bool folder_vicinity = true;
  bool dir_vicinity = false;
  bool fallback_names = false;
  bool wide = false;
  bool whole_folder = false;
  bool index_first = false;
};
MftScanOptions folder_scan_options_standard();
MftScanOptions folder_scan_options_deep();
MftScanOptions volume_scan_options_standard();
MftScanOptions volume_scan_options_deep();
// Processors available to the process, clamped to 2..8; 4 when unknown.
std::uint64_t scan_thread_count();

struct DirectoryScope {
  std::string root;
  FrnSet dir_set;
  FrnSet scope_set;
  DirMap dir_map;
  FrnSet deleted_set;
  std::uint64_t folder_frn = 0;
  std::uint64_t folder_reference = 0;
  bool is_folder_scope = true;
  bool wide = false;
};
inline constexpr std::size_t kFolderScopeDirs = 4096;
inline constexpr std::size_t kVolumeScopeDirs = 32768;

struct PageScanStats {
  std::uint64_t pages_total = 0;
  std::uint64_t pages_done = 0;
  std::uint64_t pages_failed = 0;
  std::uint64_t records_examined = 0;
  std::uint64_t entries_found = 0;
  std::uint64_t threads = 0;
};

struct MftAuditStats {
  std::string folder;
  std::string status;
  std::uint64_t dir_count = 0;
  std::uint64_t mft_estimate = 0;
  PageScanStats pages;
  std::uint64_t elapsed_ms = 0;
  std::uint32_t index = 0;
  std::uint32_t deleted_dir = 0;
  std::uint32_t local_band = 0;
  std::uint32_t expand = 0;
  std::uint32_t usn = 0;
  std::uint32_t paged = 0;
  std::uint32_t logfile = 0;
  std::uint32_t retry = 0;
  std::uint32_t pending = 0;
  std::uint32_t cache_reads = 0;
  std::uint32_t cache_name_hits = 0;
  std::uint32_t filtered_cross_dir = 0;
};

bool is_scope_dir_frn(const DirectoryScope& scope, std::uint64_t frn);
std::optional<std::string> path_in_scope(const DirectoryScope& scope, std::uint64_t parent, std::string_view name);
bool in_folder_scope(const DirectoryScope& scope, const FoundEntry& entry);
bool in_volume_scope(const DirectoryScope& scope, const FoundEntry& entry);
// The identity key of a found item: "{frn}|{path}|{FNV-1a of parent and name}".
std::string accept_key(const FoundEntry& entry);
void accept_candidates(const DirectoryScope& scope, MftAuditStats& stats, std::vector<FoundEntry>& found,
                       std::unordered_set<std::string>& keys, FrnSet& frns, std::vector<FoundEntry> candidates);
std::string format_mft_audit(const MftAuditStats& stats);
std::vector<std::uint64_t> collect_frn_list(const FrnSet& set);

// ---- Found entries from records ------------------------------------------------------------------

struct RecordParseContext {
  char32_t letter = U'C';
  std::string root;
  std::uint64_t root_frn = 5;
  const FrnSet* scope_set = nullptr;
  const DirMap* dir_map = nullptr;
  const NameHints* hints = nullptr;
  std::optional<std::string> name_hint;
  std::optional<std::uint64_t> parent_hint;
  bool include_live_missing = false;
  bool fallback_names = false;
  bool wide = false;
};

std::vector<FoundEntry> parse_mft_record(Bytes record, std::uint64_t record_number, const RecordParseContext& context);
bool record_path_missing(const NameCandidate& candidate, std::uint64_t record_number, std::string_view root,
                         std::uint64_t root_frn, const DirMap& dir_map);
struct PageParse {
  std::vector<FoundEntry> entries;
  std::uint64_t examined = 0;
};
// Parses the records of a page in place (each is fixed up in the buffer).
PageParse parse_mft_page(std::span<std::uint8_t> page, std::uint64_t first_record, std::uint32_t record_size,
                         const RecordParseContext& context, const FrnSet& seen);
std::optional<std::vector<FoundEntry>> read_parse_mft_record(const platform::NtfsVolumeData& data,
                                                             platform::ByteSource& file, std::uint64_t index,
                                                             const RecordParseContext& context);
std::vector<FoundEntry> read_parse_mft_records(char letter, std::string_view root, std::uint64_t root_frn,
                                               const FrnSet& scope_set, const DirMap& dir_map,
                                               const std::vector<std::uint64_t>& records, const NameHints* hints);

// ---- Directory scopes ----------------------------------------------------------------------------

// (step, total, text); single-line reports use step 0 and total 1.
using ProgressFn = std::function<void(std::uint64_t step, std::uint64_t total, std::string_view text)>;

// Enters a directory name: a new FRN as given; a known one takes a longer name, or a name
// without "~" over one with it; a stored parent that is the FRN itself takes the new parent.
void record_dir_name(DirMap& dir_map, std::uint64_t frn, std::uint64_t parent, std::string_view name);
// The scope of one folder: its live tree and what the MFT's index roots still list.
platform::IoResult<DirectoryScope> build_directory_scope(std::string_view folder, const platform::NtfsVolumeData& data,
                                                         platform::ByteSource& volume, std::uint32_t record_size);
// The directories of a whole volume from its MFT records.
DirectoryScope build_volume_dir_index(std::string_view root, const platform::NtfsVolumeData& data,
                                      platform::ByteSource& volume, std::chrono::steady_clock::duration budget,
                                      bool include_deleted, bool wide, bool unlimited, const ProgressFn& progress);
void complete_deleted_folder_names(const platform::NtfsVolumeData& data, platform::ByteSource& volume,
                                   FrnSet& dir_set, DirMap& dir_map, FrnSet& deleted_set, std::uint64_t root_frn,
                                   const ProgressFn& progress);

// ---- Paged scan of the whole MFT ----------------------------------------------------------------

struct DeletedScanMessage;  // ntfs_deleted.hpp

// Estimated record count: 8 records per bitmap byte for a bitmap of at least 131,072 bytes,
// else 4,194,304.
std::uint64_t estimated_record_count(const std::vector<std::uint8_t>* bitmap);
// Page starts 0, step, 2*step, ... for `records` records, nearest first around root_frn.
std::vector<std::uint64_t> page_order(std::uint64_t records, std::uint32_t step, std::uint64_t root_frn);

struct PageScanRequest {
  char letter = 'C';
  std::string root;
  std::uint64_t root_frn = 5;
  const FrnSet* scope_set = nullptr;
  const DirMap* dir_map = nullptr;
  const NameHints* hints = nullptr;  // the sequential form only
  const std::vector<std::uint8_t>* bitmap = nullptr;
  const FrnSet* seen = nullptr;
  std::uint32_t step = 4096;
  std::chrono::steady_clock::duration budget{};
  std::chrono::steady_clock::time_point start{};
  bool fallback_names = false;
  bool wide = false;
};

// Pages of records in nearest-first order, each read through $MFT's run list and parsed,
// until the pages run out or the budget is used up. Progress texts go to `progress`.
std::vector<FoundEntry> scan_mft_pages(const platform::NtfsVolumeData& data, platform::ByteSource& file,
                                       const PageScanRequest& request, PageScanStats& stats,
                                       foundation::Sender<DeletedScanMessage>* progress);
// The same on up to 16 worker threads, each with its own volume handle; no progress texts.
std::vector<FoundEntry> scan_mft_pages_parallel(const platform::NtfsVolumeData& data, const PageScanRequest& request,
                                                std::uint64_t threads, PageScanStats& stats);

}  // namespace kavro::ntfs
