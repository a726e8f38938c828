// The index of names that folders' deleted entries give their children, and the three uses of
// it in a tree rebuild: folders nothing found yet, finds moved to their indexed path, and
// folder finds that sit on a small file's cluster.

#include <algorithm>

#include "fat/exfat_deleted.hpp"
#include "platform/text.hpp"
#include "platform/win_path.hpp"

namespace kavro::fat {

using platform::WinPath;

namespace {

// Depth is the number of WinPath components.
std::size_t depth_of(const std::string& path) { return WinPath(path).components().size(); }

}  // namespace

// Keyed by cluster and upper-ASCII name, so "src" and "SRC" on one cluster share an entry. On a
// clash the deeper path wins; at equal depth the first one stays.
void insert_subdirectory_name(SubdirectoryIndex& index, std::uint32_t cluster, std::string_view name,
                              std::string path) {
  auto key = std::make_pair(cluster, platform::to_upper_ascii(name));
  auto it = index.find(key);
  if (it == index.end())
    index.emplace(std::move(key), std::move(path));
  else if (depth_of(path) > depth_of(it->second))
    it->second = std::move(path);
}

// Only entries whose first cluster is above max(bound, 1) are indexed. A bound of 1 drops clusters
// 0 and 1; a bound of c keeps only clusters after c.
void index_subdirectory_names(Bytes buffer, std::string_view parent, std::uint32_t bound,
                              SubdirectoryIndex& index) {
  const std::uint32_t floor = std::max<std::uint32_t>(bound, 1);
  for (const auto& set : collect_entry_sets(buffer)) {
    if (set.name.empty() || !is_plausible_name(set.name) || set.first_cluster <= floor) continue;
    insert_subdirectory_name(index, set.first_cluster, set.name,
                             join_found_path(parent, safe_component_name(set.name)));
  }
}

// Directory finds are processed deepest first; the stable sort keeps found order within each
// depth. A root-level folder whose valid name is missing from a non-empty root listing is skipped.
// A block with entry sets is indexed directly. A listed root folder without sets has its
// neighbours probed instead: for c = 100, clusters 98 to 116 except 100, indexing only names above
// cluster 100.
SubdirectoryIndex build_subdirectory_index(const ExfatVolume& volume, ByteSource& source, const FoundList& found,
                                           std::string_view root_path, const NameSet& root_listing) {
  std::vector<DirectoryRef> work;
  for (const auto& i : found)
    if (i.is_directory && i.first_cluster > 1) work.push_back({i.path, i.first_cluster, i.size});
  std::stable_sort(work.begin(), work.end(), [](const DirectoryRef& a, const DirectoryRef& b) {
    return depth_of(a.path) > depth_of(b.path);
  });
  const WinPath root{std::string(root_path)};
  SubdirectoryIndex index;
  for (const auto& [p, c, s] : work) {
    const WinPath path{p};
    auto parent = path.parent();
    const bool at_root = parent && *parent == root;
    auto last = path.file_name();
    const bool last_valid = last && platform::is_valid_utf8(*last);
    const bool listed = last_valid && root_listing.count(platform::to_upper_ascii(*last)) > 0;
    if (at_root && !root_listing.empty() && last_valid && !listed) continue;
    if (!cluster_has_entries(volume, source, c, s)) continue;
    ByteVec data = read_directory_block(volume, source, c);
    const bool has_sets = !all_zero_bytes(data) && !collect_entry_sets(data).empty();
    if (has_sets) index_subdirectory_names(data, p, 1, index);
    if (!has_sets && at_root && !root_listing.empty() && listed) {
      const std::uint32_t from = c >= 2 ? c - 2 : 0;
      // The upper end is clamped to the last cluster and widened to 64 bits so c + 16 cannot wrap.
      const std::uint64_t to = std::min<std::uint64_t>(volume.cluster_count - 1, std::uint64_t{c} + 16);
      for (std::uint64_t d64 = from; d64 <= to; ++d64) {
        const auto d = static_cast<std::uint32_t>(d64);
        if (d == c || !volume.is_valid_cluster(d)) continue;
        auto bytes = read_exfat_cluster(volume, source, d, 8192);
        if (!bytes || !is_directory_cluster(volume, source, d, *bytes)) continue;
        index_subdirectory_names(*bytes, p, c, index);
      }
    }
  }
  return index;
}

// Each plausible indexed name on cluster 2 or above becomes a one-cluster, real-named deleted
// directory find, unless a directory with that cluster and name (ASCII case ignored) is already
// listed or the cluster shows no entries. Finds added in this loop count as known for later index
// entries.
void add_missing_directory_items(const ExfatVolume& volume, ByteSource& source, FoundList& found,
                                 const SubdirectoryIndex& index) {
  for (const auto& [key, path] : index) {
    const auto& [d, name] = key;
    if (d < 2 || name.empty() || !is_plausible_name(name)) continue;
    const bool known = std::any_of(found.begin(), found.end(), [&](const ExfatFoundItem& i) {
      return i.is_directory && i.first_cluster == d && platform::iequals_ascii(i.name, name);
    });
    if (known || !cluster_has_entries(volume, source, d, volume.cluster_size)) continue;
    ExfatFoundItem item;
    item.path = path;
    item.name = safe_component_name(name);
    item.size = volume.cluster_size;
    item.first_cluster = d;
    item.has_real_name = true;
    item.is_directory = true;
    item.kind = kKindDel;
    found.push_back(std::move(item));
  }
}

// A find whose cluster and name match the index is moved to the indexed path only if that path
// passes is_sane_component_path, and either the find's own path fails it or the indexed path is
// strictly shallower.
void adopt_indexed_paths(FoundList& found, const SubdirectoryIndex& index) {
  if (index.empty()) return;
  for (auto& item : found) {
    auto it = index.find({item.first_cluster, platform::to_upper_ascii(item.name)});
    if (it == index.end()) continue;
    const std::string& q = it->second;
    if (WinPath(item.path) == WinPath(q) || !is_sane_component_path(q)) continue;
    if (!is_sane_component_path(item.path) || depth_of(q) < depth_of(item.path)) item.path = q;
  }
}

// A directory find sharing its first cluster with a non-empty file smaller than one cluster is
// dropped.
void drop_directories_on_file_clusters(const ExfatVolume& volume, FoundList& found) {
  ClusterSet small_files;
  for (const auto& i : found)
    if (!i.is_directory && i.first_cluster > 1 && i.size > 0 && i.size < volume.cluster_size)
      small_files.insert(i.first_cluster);
  drop_directories_in_set(found, small_files);
}

}  // namespace kavro::fat
