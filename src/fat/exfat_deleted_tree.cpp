// Re-filing finds whose real folder was lost: the finds were placed at the root or under
// "Lost Files", and cluster proximity (a file's first cluster is usually allocated shortly
// after its folder's) and surviving directory names tell where they belong.

#include <algorithm>

#include "fat/exfat_deleted.hpp"
#include "platform/text.hpp"

namespace kavro::fat {

namespace {

using platform::WinPath;

// A direct-child test: the item's parent path must equal folder component-wise.
bool is_in_folder(const ExfatFoundItem& item, const WinPath& folder) {
  const auto parent = WinPath(item.path).parent();
  return parent && *parent == folder;
}

std::size_t component_count(std::string_view path) { return WinPath(path).components().size(); }

}  // namespace

// Lists the direct subdirectories of folder among the finds, keeping those whose lower-cased name
// is in names, or all of them when names is empty. If none match, the one with the lowest first
// cluster is returned alone. The result is stably sorted by first cluster.
std::vector<SubdirRef> list_subdirectories(const FoundList& found, std::string_view folder,
                                           const NameSet& names) {
  const WinPath dir(folder);
  std::vector<SubdirRef> out;
  const ExfatFoundItem* lowest = nullptr;
  for (const ExfatFoundItem& item : found) {
    if (!item.is_directory || !is_in_folder(item, dir)) continue;
    if (lowest == nullptr || item.first_cluster < lowest->first_cluster) lowest = &item;
    if (names.empty() || names.count(platform::to_lower_ascii(item.name)) != 0)
      out.push_back({item.first_cluster, item.path});
  }
  if (out.empty() && lowest != nullptr) out.push_back({lowest->first_cluster, lowest->path});
  std::stable_sort(out.begin(), out.end(), [](const SubdirRef& a, const SubdirRef& b) {
    return a.first_cluster < b.first_cluster;
  });
  return out;
}

// The key is the first cluster plus the lower-cased name. On a duplicate key, a path with more
// components replaces the stored one; at equal depth the first path stays.
void insert_name_lowercase(NameTable& table, std::uint32_t first_cluster, std::string_view name,
                           std::string_view path) {
  auto [it, inserted] =
      table.try_emplace({first_cluster, platform::to_lower_ascii(name)}, std::string(path));
  if (!inserted && component_count(path) > component_count(it->second))
    it->second = std::string(path);
}

// Re-files each direct child of root whose name is not in old_root_names. It goes under the listed
// subdirectory with the greatest first cluster still below the item's own first cluster. With
// window set, that folder must also start at most 16 clusters below: a folder at 100 accepts items
// at 101..116. Only the item's own path changes; paths beneath it are left for
// follow_moved_directories.
void file_root_strays(FoundList& found, std::string_view root, const NameSet& old_root_names,
                      bool window) {
  const WinPath root_dir(root);
  const std::vector<SubdirRef> members = list_subdirectories(found, root, old_root_names);
  for (ExfatFoundItem& item : found) {
    if (!is_in_folder(item, root_dir)) continue;
    if (!old_root_names.empty() && old_root_names.count(platform::to_lower_ascii(item.name)) != 0)
      continue;
    const auto final_name = WinPath(item.path).file_name();
    if (!final_name) continue;
    const std::uint32_t x = item.first_cluster;
    const SubdirRef* best = nullptr;
    for (const SubdirRef& s : members) {
      // A directory is never filed under itself.
      if (item.is_directory && s.path == item.path) continue;
      const std::uint64_t c = s.first_cluster;
      // Only folders that start strictly below the item's first cluster are candidates; an item
      // with no such folder stays where it is.
      if (!(c < x)) continue;
      if (window && x > std::min<std::uint64_t>(c + 16, UINT32_MAX)) continue;
      if (best == nullptr || s.first_cluster > best->first_cluster) best = &s;
    }
    if (best != nullptr) item.path = join_found_path(best->path, *final_name);
  }
}

// The snapshot holds each directory's lower-cased name, first cluster and current path, so it can
// be compared with the finds after they are re-filed.
std::vector<DirectorySnapshot> collect_named_directories(const FoundList& found) {
  std::vector<DirectorySnapshot> out;
  for (const ExfatFoundItem& item : found)
    if (item.is_directory)
      out.push_back({platform::to_lower_ascii(item.name), item.first_cluster, item.path});
  return out;
}

// For each snapshot directory now found under a different path, it rewrites every find beneath the
// old path onto the new one. The directory is matched by first cluster and case-insensitive name,
// and the first match is used. Moves are applied deepest old path first. For example, moving
// "X:\A" to "X:\L\A" turns "X:\A\b.txt" into "X:\L\A\b.txt".
void follow_moved_directories(FoundList& found, const std::vector<DirectorySnapshot>& before) {
  struct Move {
    WinPath from;
    std::string to;
  };
  std::vector<Move> moves;
  for (const DirectorySnapshot& d : before) {
    const auto it = std::find_if(found.begin(), found.end(), [&](const ExfatFoundItem& i) {
      return i.first_cluster == d.first_cluster && platform::iequals_ascii(i.name, d.name);
    });
    if (it != found.end() && it->path != d.path) moves.push_back({WinPath(d.path), it->path});
  }
  std::stable_sort(moves.begin(), moves.end(), [](const Move& a, const Move& b) {
    return a.from.components().size() > b.from.components().size();
  });
  for (const Move& m : moves) {
    const std::string& from = m.from.str();
    for (ExfatFoundItem& item : found) {
      const WinPath path(item.path);
      if (!path.starts_with(m.from) || path == m.from) continue;
      // The prefix length comes from the old path string, and starts_with has already matched it
      // component-wise. A leading separator is then removed from the rest.
      std::string_view rest = std::string_view(item.path).substr(std::min(from.size(), item.path.size()));
      if (!rest.empty() && platform::is_win_separator(rest.front())) rest.remove_prefix(1);
      if (rest.empty()) continue;
      item.path = join_found_path(m.to, rest);
    }
  }
}

}  // namespace kavro::fat
