// Locating the scope folder of a scan when it was itself deleted: from the finds so far, from
// the deleted entries of its parent, or by sweeping clusters for a directory naming it.

#include <algorithm>

#include "fat/exfat_deleted.hpp"
#include "platform/text.hpp"
#include "platform/win_path.hpp"

namespace kavro::fat {

using platform::WinPath;

namespace {

// Normalises a path for comparison by dropping trailing backslashes and upper-casing ASCII
// letters, so "D:\Docs\" and "d:\docs" give the same key.
std::string scope_key(std::string_view text) {
  std::string s(text);
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return platform::to_upper_ascii(s);
}

// Returns the first entry set in data whose name matches name (ASCII case-insensitive) and whose
// first cluster passes is_valid_cluster. A set with a bad cluster is skipped and the search goes
// on. With use_entry_name the result path is parent joined with the set's sanitised name.
// Otherwise the caller's scope string is used unchanged. Returns nullopt when no set qualifies.
std::optional<ScopeFolder> first_named_set(const ExfatVolume& volume, Bytes data, std::string_view name,
                                           std::string_view parent, bool use_entry_name,
                                           std::string_view scope) {
  for (const auto& set : collect_entry_sets(data)) {
    if (!platform::iequals_ascii(set.name, name) || !volume.is_valid_cluster(set.first_cluster)) continue;
    if (use_entry_name) return ScopeFolder{set.first_cluster, join_found_path(parent, safe_component_name(set.name))};
    return ScopeFolder{set.first_cluster, std::string(scope)};
  }
  return std::nullopt;
}

// Scopes deeper than any path the scan keeps are not resolved.
constexpr int kMaxScopeDepth = 48;

// Resolves scope in stages, cheapest first, and returns the first stage that yields a folder. It
// first looks for an exact match among the finds. Next it looks up the name inside the resolved
// parent, recursing one level up per call with depth counting the levels. Last it sweeps a bounded
// range of clusters near the root.
std::optional<ScopeFolder> expand(const ExfatVolume& volume, ByteSource& source, std::string_view root_path,
                                  std::string_view scope, const FoundList& found, int depth) {
  // Keys ignore case and trailing separators, so a find recorded as "X:\A\B\" matches scope
  // "x:\a\b".
  const std::string key = scope_key(scope);
  for (const auto& item : found)
    if (volume.is_valid_cluster(item.first_cluster) && scope_key(item.path) == key)
      return ScopeFolder{item.first_cluster, std::string(scope)};

  const WinPath path{std::string(scope)};
  const auto name = path.file_name();
  // A path with no final name cannot be looked up by name. The depth cap ends the climb once
  // kMaxScopeDepth levels of recursion have been used.
  if (!name || depth >= kMaxScopeDepth) return std::nullopt;
  const auto parent = path.parent();
  // A parent with no components ends the climb, and control falls through to the root stages.
  if (parent && !parent->components().empty()) {
    if (auto up = expand(volume, source, root_path, parent->str(), found, depth + 1)) {
      // The name is looked up in the resolved parent's first cluster first; the sweep around it
      // runs only when that fails.
      if (auto child = find_child_entry(volume, source, up->cluster, up->path, *name)) return child;
      // The window runs from 16 clusters below the parent to 2048 above, clamped to the last
      // cluster. A parent at 5000 gives 4984..7048, and a parent at 10 gives 0..2058, whose start
      // walk_scope_directory raises to 2. The upper sum is done in 64 bits so it cannot wrap.
      const std::uint32_t from = up->cluster > 16 ? up->cluster - 16 : 0;
      const std::uint32_t to = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(volume.cluster_count - 1, std::uint64_t{up->cluster} + 2048));
      if (auto swept = walk_scope_directory(volume, source, from, to, *name, scope)) return swept;
    }
  }
  // When the parent is the scan root itself, the root directory's first cluster is tried directly.
  // Only a root cluster above 1 is a heap cluster.
  if (parent && *parent == WinPath(std::string(root_path)) && volume.root_cluster > 1)
    if (auto child = find_child_entry(volume, source, volume.root_cluster, root_path, *name)) return child;
  // The last resort sweeps from 16 clusters below the root (never below 2) up to cluster 4096 or
  // the last cluster, whichever is lower.
  const std::uint32_t from = std::max<std::uint32_t>(volume.root_cluster > 16 ? volume.root_cluster - 16 : 0, 2);
  const std::uint32_t to = std::min<std::uint32_t>(volume.cluster_count - 1, 4096);
  return walk_scope_directory(volume, source, from, to, *name, scope);
}

}  // namespace

// Reads only the given cluster in full, not its chain. An unreadable cluster gives an empty buffer
// and nullopt. A match's path is parent_path joined with its sanitised entry name.
std::optional<ScopeFolder> find_child_entry(const ExfatVolume& volume, ByteSource& source, std::uint32_t cluster,
                                            std::string_view parent_path, std::string_view name) {
  ByteVec data = read_exfat_cluster_full(volume, source, cluster);
  if (data.empty()) return std::nullopt;
  return first_named_set(volume, data, name, parent_path, true, {});
}

// Scans clusters from..to inclusive, with from raised to 2 and to clamped to the last cluster. It
// returns the first cluster that holds a set named name. Reading only the first 4 KiB acts as a
// cheap filter before read_directory_block loads the whole directory. A hit reports the caller's
// scope as its path.
std::optional<ScopeFolder> walk_scope_directory(const ExfatVolume& volume, ByteSource& source, std::uint32_t from,
                                                std::uint32_t to, std::string_view name, std::string_view scope) {
  // cluster_count holds the heap count plus 2, so a value below 3 means there is no cluster 2 to
  // scan.
  if (volume.cluster_count < 3) return std::nullopt;
  const std::uint64_t last = std::min<std::uint64_t>(to, volume.cluster_count - 1);
  for (std::uint64_t a = std::max<std::uint32_t>(from, 2); a <= last; ++a) {
    const auto c = static_cast<std::uint32_t>(a);
    auto head = read_exfat_cluster(volume, source, c, 4096);
    // Byte 1 of a File entry is its secondary count. Zero means no Stream or Name entries follow,
    // so no named set can start here.
    if (!head || head->size() < 2 || ((*head)[0] & 0x7F) != kEntryFile || (*head)[1] == 0) continue;
    ByteVec dir = read_directory_block(volume, source, c);
    if (auto hit = first_named_set(volume, dir, name, {}, false, scope)) return hit;
  }
  return std::nullopt;
}

// Without a scope there is nothing to resolve. Otherwise the recursive expand starts at depth 0.
std::optional<ScopeFolder> expand_scope_subtree(const ExfatVolume& volume, ByteSource& source,
                                                std::string_view root_path,
                                                const std::optional<std::string>& scope,
                                                const FoundList& found) {
  if (!scope) return std::nullopt;
  return expand(volume, source, root_path, *scope, found, 0);
}

}  // namespace kavro::fat
