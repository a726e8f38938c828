// Scan options, the scope tests, the accept step and the audit line.

#include <sched.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "foundation/volume_path.hpp"
#include "ntfs/folder_mft_scan.hpp"
#include "ntfs/name_filter.hpp"
#include "platform/live_fs.hpp"
#include "platform/text.hpp"

namespace kavro::ntfs {

using namespace platform;

// Counts the CPUs in this thread's affinity mask and clamps to 2..8, so 16 CPUs give 8 and one CPU
// gives 2; an unreadable mask or a count of zero gives 4.
std::uint64_t scan_thread_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 4;
  const int n = CPU_COUNT(&set);
  if (n <= 0) return 4;
  return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(n), 2, 8);
}

MftScanOptions folder_scan_options_standard() {
  MftScanOptions o;
  o.threads = scan_thread_count();
  return o;
}

// Starts from the standard folder options, so it keeps their thread count.
MftScanOptions folder_scan_options_deep() {
  MftScanOptions o = folder_scan_options_standard();
  o.vicinity_dirs = 512;
  o.index_band = true;
  o.dir_vicinity = true;
  o.fallback_names = true;
  o.wide = true;
  o.whole_folder = true;
  return o;
}

// volume_scan_options_deep builds on these, so a field set here also reaches the deep volume
// options.
MftScanOptions volume_scan_options_standard() {
  MftScanOptions o = folder_scan_options_standard();
  o.volume_order = true;
  o.folder_vicinity = false;
  o.dir_vicinity = true;
  return o;
}

MftScanOptions volume_scan_options_deep() {
  MftScanOptions o = volume_scan_options_standard();
  o.vicinity_dirs = 32768;
  o.fallback_names = true;
  o.wide = true;
  o.whole_folder = true;
  o.index_first = true;
  return o;
}

// The scope set may hold a directory by its masked number or by its full reference, so both forms
// are looked up.
bool is_scope_dir_frn(const DirectoryScope& scope, std::uint64_t frn) {
  return scope.scope_set.count(frn & kFrnMask) || scope.scope_set.count(frn);
}

std::optional<std::string> path_in_scope(const DirectoryScope& scope, std::uint64_t parent, std::string_view name) {
  // An empty name or one carrying a separator cannot be a single component under parent, so it has
  // no in-scope path.
  if (name.empty() || name.find('\\') != std::string_view::npos || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  if (!is_scope_dir_frn(scope, parent)) return std::nullopt;
  // The path is rebuilt from the masked parent and the scope's root, folder and directory map, not
  // taken from any recorded path.
  NameCandidate c{std::string(name), parent & kFrnMask, 0, 0};
  return resolve_parent_path(c, scope_base(scope.root), scope.folder_frn, scope.dir_map, false);
}

namespace {

// The final component of a path when it is valid UTF-8 and not empty.
std::optional<std::string> final_name(const std::string& path) {
  auto name = WinPath(path).file_name();
  if (!name || name->empty() || !is_valid_utf8(*name)) return std::nullopt;
  return name;
}

bool exists_live(const std::string& path) { return metadata(WinPath(path)).has_value(); }

}  // namespace

bool in_folder_scope(const DirectoryScope& scope, const FoundEntry& entry) {
  if (!scope.scope_set.count(entry.parent_frn & kFrnMask)) return false;
  const std::string root = scope_base(scope.root);
  if (!foundation::is_path_within(entry.path, root)) return false;
  auto name = final_name(entry.path);
  if (!name) return false;
  auto rebuilt = path_in_scope(scope, entry.parent_frn, *name);
  // The stored path must equal the path rebuilt from its parent once both are normalised, so an
  // entry whose path and parent disagree is dropped.
  return rebuilt && foundation::normalize_recycle_path(entry.path) == foundation::normalize_recycle_path(*rebuilt);
}

bool in_volume_scope(const DirectoryScope& scope, const FoundEntry& entry) {
  if (!foundation::is_path_within(entry.path, scope_base(scope.root))) return false;
  // Only entries whose path no longer exists on the live file system are kept.
  if (exists_live(entry.path)) return false;
  auto name = final_name(entry.path);
  if (!name || !passes_noise_filter(*name, scope.wide)) return false;
  // Outside a folder scope, a parent in the scope set is enough even when the rebuilt path does
  // not match.
  return in_folder_scope(scope, entry) || (!scope.is_folder_scope && is_scope_dir_frn(scope, entry.parent_frn));
}

std::string accept_key(const FoundEntry& entry) {
  // Hashes the eight bytes of the masked parent, lowest byte first, then the final name's bytes; a
  // path without a valid final name hashes the parent alone.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&](std::uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ULL;
  };
  const std::uint64_t parent = entry.parent_frn & kFrnMask;
  for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(parent >> (8 * i)));
  if (auto name = final_name(entry.path)) {
    for (char c : *name) mix(static_cast<std::uint8_t>(c));
  }
  // Two candidates share a key only when FRN, path and hash all agree, so one file found by two
  // passes is kept once.
  return fmt::format("{}|{}|{:016x}", entry.frn, utf8_lossy(entry.path), h);
}

void accept_candidates(const DirectoryScope& scope, MftAuditStats& stats, std::vector<FoundEntry>& found,
                       std::unordered_set<std::string>& keys, FrnSet& frns, std::vector<FoundEntry> candidates) {
  // Noise-filtered and out-of-scope entries both count as filtered_cross_dir; a path with no valid
  // final name passes this test but fails either scope test.
  for (auto& c : candidates) {
    if (auto name = final_name(c.path); name && !passes_noise_filter(*name, scope.wide)) {
      ++stats.filtered_cross_dir;
      continue;
    }
    const bool in_scope = scope.is_folder_scope ? in_folder_scope(scope, c) : in_volume_scope(scope, c);
    if (!in_scope) {
      ++stats.filtered_cross_dir;
      continue;
    }
    std::string key = accept_key(c);
    // keys and frns persist across calls, so a duplicate of an entry from an earlier batch is also
    // skipped and adds nothing to frns.
    if (!keys.insert(std::move(key)).second) continue;
    frns.insert(c.frn);
    found.push_back(std::move(c));
  }
}

std::string format_mft_audit(const MftAuditStats& s) {
  // The block pair is pages done over pages total; the number after thread is the page thread
  // count.
  return fmt::format(
      "MFT Audit: folder={} FRN={} $MFT\u2248{} index={} deleted-dir={} local-band={} expand={} USN={} paged={} "
      "LogFile={} retry={} pending={} cache-read={} filtered-cross-dir={} block{}/{} thread{} {}ms {}",
      s.folder, s.dir_count, s.mft_estimate, s.index, s.deleted_dir, s.local_band, s.expand, s.usn, s.paged,
      s.logfile, s.retry, s.pending, s.cache_reads, s.filtered_cross_dir, s.pages.pages_done, s.pages.pages_total,
      s.pages.threads, s.elapsed_ms, s.status);
}

// The order is the unordered set's iteration order, not sorted.
std::vector<std::uint64_t> collect_frn_list(const FrnSet& set) { return std::vector<std::uint64_t>(set.begin(), set.end()); }

}  // namespace kavro::ntfs
