// The rules that decide which finds of the exFAT scan are believable and where they belong:
// name and path tests, the final keep test, placement under "Lost Files", and the list filters
// and collectors the scan runs between its phases.

#include <algorithm>
#include <limits>
#include <set>

#include "fat/exfat_deleted.hpp"
#include "foundation/volume_path.hpp"
#include "platform/text.hpp"

namespace kavro::fat {

using platform::WinPath;

namespace {

// Passes the text through only when it is present and valid UTF-8.
std::optional<std::string> valid_text(std::optional<std::string> s) {
  if (!s || !platform::is_valid_utf8(*s)) return std::nullopt;
  return s;
}

std::optional<WinPath> parent_of(const std::string& path) { return WinPath(path).parent(); }

bool parent_is(const ExfatFoundItem& item, const WinPath& folder) {
  auto parent = parent_of(item.path);
  return parent && *parent == folder;
}

using NameKey = std::pair<std::uint32_t, std::string>;
// Files are matched on first cluster plus lower-ASCII name, so "A.TXT" and "a.txt" on the same
// cluster match.
NameKey name_key(const ExfatFoundItem& item) {
  return {item.first_cluster, platform::to_lower_ascii(item.name)};
}

// Listings of names come lower-cased from some callers and upper-cased from others.
bool listed(const NameSet& names, std::string_view name) {
  return names.count(platform::to_lower_ascii(name)) > 0 || names.count(platform::to_upper_ascii(name)) > 0;
}

// Keeps the items for which keep is true, in their original order.
template <class Pred>
void retain_if(FoundList& found, Pred keep) {
  found.erase(std::remove_if(found.begin(), found.end(), [&](const ExfatFoundItem& i) { return !keep(i); }),
              found.end());
}

}  // namespace

// Components that are not valid UTF-8 are silently left out, so the count can be lower than
// WinPath's component count.
std::vector<std::string> path_component_texts(std::string_view path) {
  std::vector<std::string> out;
  const WinPath p{std::string(path)};
  for (const auto& c : p.components()) {
    std::string text(c.text);
    if (platform::is_valid_utf8(text)) out.push_back(std::move(text));
  }
  return out;
}

// True when the last name equals its parent's name, or when any two adjacent components match
// (ASCII case ignored). For example, "D:\src\SRC" is true. A path without a valid name or parent
// is false.
bool has_repeated_name(std::string_view path) {
  const WinPath p{std::string(path)};
  auto name = valid_text(p.file_name());
  auto parent = p.parent();
  if (!name || !parent) return false;
  auto parent_name = valid_text(parent->file_name());
  if (!parent_name) return false;
  if (platform::iequals_ascii(*name, *parent_name)) return true;
  const auto parts = path_component_texts(path);
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (platform::iequals_ascii(parts[i - 1], parts[i])) return true;
  return false;
}

// Paths of 23 or more components are rejected, as are paths with two adjacent-equal pairs, such as
// "a\a\a" or "a\a\b\b". A single pair such as "a\a" passes.
bool is_plausible_path(std::string_view path) {
  const auto parts = path_component_texts(path);
  if (parts.size() >= 23) return false;
  int repeats = 0;
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (platform::iequals_ascii(parts[i - 1], parts[i]) && ++repeats == 2) return false;
  return true;
}

// The final keep test: a deleted find with a real, plausible name, a valid cluster, at most 48
// components and a plausible path. Directories stop there. Files must also be 1 byte to 256 MiB
// and span at most 4096 clusters.
bool is_recoverable_named_item(const ExfatVolume& volume, const ExfatFoundItem& item) {
  if (item.kind != kKindDel || !item.has_real_name || item.synthetic_name || !is_plausible_name(item.name))
    return false;
  if (!volume.is_valid_cluster(item.first_cluster)) return false;
  if (WinPath(item.path).components().size() > 48 || !is_plausible_path(item.path)) return false;
  if (item.is_directory) return true;
  if (item.size < 1 || item.size > 268'435'456) return false;
  // At 2^52 bytes per cluster, cluster_size * 4096 would reach 2^64, so the cluster limit applies
  // only below that.
  const bool bounded = volume.cluster_size < (std::uint64_t{1} << 52);
  return !bounded || item.size <= volume.cluster_size * 4096;
}

void retain_recoverable_items(FoundList& found, const ExfatVolume& volume) {
  retain_if(found, [&](const ExfatFoundItem& i) { return is_recoverable_named_item(volume, i); });
}

// The results are enough at 5000 finds in total, or at 4500 deleted finds with real names.
bool has_enough_results(const FoundList& found) {
  if (found.size() >= 5000) return true;
  const auto real = std::count_if(found.begin(), found.end(), [](const ExfatFoundItem& i) {
    return i.kind == kKindDel && i.has_real_name && !i.synthetic_name;
  });
  return real >= 4500;
}

// Wraps a name, cluster and size into an entry set flagged deleted_name and no_fat_chain and
// pushes it as a coil find. An empty name therefore becomes "Deleted_" plus the cluster.
void push_exfat_item(std::string_view name, std::string_view base, std::uint32_t first_cluster,
                     std::uint64_t size, const std::optional<std::string>& scope, SeenKeys& seen_keys,
                     FoundList& found) {
  ExfatEntrySet set;
  set.name = std::string(name);
  set.data_length = size;
  set.first_cluster = first_cluster;
  set.deleted = false;
  set.deleted_name = true;
  set.is_directory = false;
  set.no_fat_chain = true;
  push_found_item(set, base, scope, kKindCoil, seen_keys, found);
}

std::string lost_files_path_for_cluster(const ExfatVolume& volume, std::uint32_t parent_cluster,
                                        std::string_view base, const DirectoryMap& dirs, bool a,
                                        bool b) {
  // A parent cluster with a known folder maps straight to that folder.
  if (auto it = dirs.find(parent_cluster); it != dirs.end()) return it->second;
  const std::uint32_t root = volume.root_cluster;
  const std::uint32_t lo = root < 2 ? 0 : root - 2;
  // hi saturates at the largest cluster number instead of wrapping.
  const std::uint32_t hi = root > std::numeric_limits<std::uint32_t>::max() - 16
                               ? std::numeric_limits<std::uint32_t>::max()
                               : root + 16;
  // For example, with root cluster 5 and both flags set, parents 3 to 21 map to base itself. Any
  // other unknown parent maps to base\Lost Files.
  if (parent_cluster == root || (a && b && parent_cluster >= lo && parent_cluster <= hi))
    return std::string(base);
  return join_found_path(base, "Lost Files");
}

// Moves every find under root\Lost Files up one level, so "root\Lost Files\x\y" becomes
// "root\x\y". Every path, moved or not, is then passed through rebase_found_path against the root.
void hoist_lost_files_items(FoundList& found, std::string_view root) {
  const WinPath root_path{std::string(root)};
  const WinPath lost = root_path.join(WinPath("Lost Files"));
  const std::size_t lost_parts = lost.components().size();
  for (auto& item : found) {
    const WinPath p{item.path};
    if (!p.starts_with(lost)) continue;
    const auto parts = p.components();
    WinPath moved = root_path;
    for (std::size_t i = lost_parts; i < parts.size(); ++i) moved = moved.join(WinPath(std::string(parts[i].text)));
    item.path = moved.str();
  }
  for (auto& item : found) item.path = foundation::rebase_found_path(WinPath(item.path), root_path).str();
}

// Files directly in folder are recorded by cluster and name, and a file with the same key anywhere
// else is dropped. Directories whose path repeats a name are dropped wherever they sit. Items
// whose path has no parent are kept.
void drop_copies_outside_folder(FoundList& found, std::string_view folder) {
  const WinPath dir{std::string(folder)};
  std::set<NameKey> in_folder;
  for (const auto& i : found)
    if (!i.is_directory && parent_is(i, dir)) in_folder.insert(name_key(i));
  retain_if(found, [&](const ExfatFoundItem& i) {
    if (i.is_directory && has_repeated_name(i.path)) return false;
    auto parent = parent_of(i.path);
    if (!parent || *parent == dir || i.is_directory) return true;
    return in_folder.count(name_key(i)) == 0;
  });
}

// Only directories sitting directly in folder are filtered. With an empty name list they stay when
// their cluster is at most bound; otherwise they stay only when listed.
void retain_outside_folder(FoundList& found, std::string_view folder, const NameSet& names,
                           std::uint32_t bound) {
  const WinPath dir{std::string(folder)};
  retain_if(found, [&](const ExfatFoundItem& i) {
    if (!i.is_directory || !parent_is(i, dir)) return true;
    if (names.empty()) return i.first_cluster <= bound;
    return listed(names, i.name);
  });
}

// Every item directly in folder is removed unless a non-empty list names it; an empty list removes
// them all.
void retain_outside_paths(FoundList& found, std::string_view folder, const NameSet& names) {
  const WinPath dir{std::string(folder)};
  retain_if(found, [&](const ExfatFoundItem& i) {
    if (!parent_is(i, dir)) return true;
    return !names.empty() && listed(names, i.name);
  });
}

void retain_deleted_entries(FoundList& found) {
  retain_if(found, [](const ExfatFoundItem& i) { return i.kind == kKindDel; });
}

void drop_directories_in_set(FoundList& found, const ClusterSet& clusters) {
  // An empty set returns early and leaves the list untouched.
  if (clusters.empty()) return;
  retain_if(found, [&](const ExfatFoundItem& i) { return !i.is_directory || !clusters.count(i.first_cluster); });
}

// Duplicates are kept; clusters 0 and 1 are left out.
std::vector<std::uint32_t> collect_item_clusters(const FoundList& found) {
  std::vector<std::uint32_t> out;
  for (const auto& i : found)
    if (i.first_cluster > 1) out.push_back(i.first_cluster);
  return out;
}

std::vector<DirectoryRef> collect_scope_entries(const FoundList& found) {
  std::vector<DirectoryRef> out;
  for (const auto& i : found)
    if (i.is_directory && i.first_cluster >= 2) out.push_back({i.path, i.first_cluster, i.size});
  return out;
}

// Directory finds on cluster 2 or above, of deleted or broken kind, whose cluster has not been
// visited.
std::vector<DirectoryRef> select_unvisited_items(const FoundList& found, const ClusterSet& visited) {
  std::vector<DirectoryRef> out;
  for (const auto& i : found)
    if (i.is_directory && i.first_cluster >= 2 && (i.kind == kKindDel || i.kind == kKindBroken) &&
        !visited.count(i.first_cluster))
      out.push_back({i.path, i.first_cluster, i.size});
  return out;
}

// Gathers free clusters in three passes: root-2 to root+16, then a-16 to a+1536 around each
// anchor, then, unless no_sweep is set, a sweep from 2 in steps of stride+1 (stride 0 is every
// cluster, stride 3 every fourth). Each cluster must be valid and not excluded. When a bitmap is
// given it must read as free, and an unreadable bit skips it. Duplicates are listed once and the
// total stops at 4000.
std::vector<std::uint32_t> list_candidate_clusters(const ExfatVolume& volume,
                                                   const std::optional<ByteVec>& bitmap,
                                                   const ClusterSet& excluded,
                                                   const std::vector<std::uint32_t>& anchors,
                                                   std::uint8_t stride, bool no_sweep) {
  constexpr std::size_t kCap = 4000;
  std::vector<std::uint32_t> out;
  ClusterSet listed;
  auto consider = [&](std::uint64_t x) {
    if (!volume.is_valid_cluster(x)) return;
    const auto c = static_cast<std::uint32_t>(x);
    if (excluded.count(c)) return;
    if (bitmap) {
      auto used = bitmap_cluster_in_use(*bitmap, c);
      if (!used || *used) return;
    }
    if (listed.insert(c).second) out.push_back(c);
  };
  const std::uint64_t last = volume.cluster_count > 0 ? volume.cluster_count - 1 : 0;
  if (volume.root_cluster >= 2) {
    const std::uint64_t hi = std::min<std::uint64_t>(last, std::uint64_t{volume.root_cluster} + 16);
    for (std::uint64_t x = volume.root_cluster - 2; x <= hi && out.size() < kCap; ++x) consider(x);
  }
  for (std::uint32_t a : anchors) {
    if (a < 2) continue;
    const std::uint64_t hi = std::min<std::uint64_t>(last, std::uint64_t{a} + 1536);
    for (std::uint64_t x = a < 16 ? 0 : a - 16; x <= hi && out.size() < kCap; ++x) consider(x);
    if (out.size() >= kCap) break;
  }
  if (!no_sweep)
    for (std::uint64_t x = 2; x < volume.cluster_count && out.size() < kCap; x += std::uint64_t{stride} + 1)
      consider(x);
  if (out.size() > kCap) out.resize(kCap);
  return out;
}

}  // namespace kavro::fat
