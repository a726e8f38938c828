// The index writer: folder chains, the five inserts and the back-filling of folders above
// deleted files.

#include <fmt/format.h>

#include "index/classify.hpp"
#include "index/task_index.hpp"
#include "index/task_store.hpp"
#include "index/tree_index.hpp"
#include "platform/live_fs.hpp"
#include "platform/text.hpp"

namespace kavro::index {

namespace {

// Folder "/" has no segments to walk, so it maps straight to the root entry. Any other folder goes
// through the chain walk, which ensures the root on its way.
Result<std::uint32_t> ensure_parent_folder(IndexWriter& writer, const std::string& folder) {
  if (folder == "/") return ensure_root_folder(writer, TREE_ROOT_NAME);
  return ensure_folder_chain(writer, folder);
}

// "/{}" for the first segment, "{}/{}" after it.
void append_segment(std::string& current, std::string_view segment) {
  current += '/';
  current += segment;
}

}  // namespace

// Returns the root id from the writer's cache under key "/" when present, so `name` only matters
// on the first call. Otherwise it finds or creates the parentless root entry in this task's index
// and caches it. A missing task index fails with that lookup's error.
Result<std::uint32_t> ensure_root_folder(IndexWriter& writer, std::string_view name) {
  if (auto it = writer.folder_cache_.find("/"); it != writer.folder_cache_.end()) return it->second;
  auto index = find_task_index(writer.store(), writer.task_id());
  if (!index) return foundation::fail(index.error());
  auto id = ensure_folder_entry(**index, std::nullopt, name, "/");
  if (!id) return id;
  writer.folder_cache_.emplace("/", *id);
  return id;
}

// Ensures each folder on the path from the root down and returns the deepest one's id. Prefixes
// are cached in normalized form: "a\b" becomes "/a/b", "/a" and then "/a/b" are checked, and a
// later "/a/b/c" only creates "c". A path with no segments returns the root id.
Result<std::uint32_t> ensure_folder_chain(IndexWriter& writer, std::string_view folder_path) {
  std::string norm = normalize_tree_path(folder_path);
  if (auto it = writer.folder_cache_.find(norm); it != writer.folder_cache_.end())
    return it->second;
  auto parent = ensure_root_folder(writer, TREE_ROOT_NAME);
  if (!parent) return parent;
  std::uint32_t parent_id = *parent;
  std::string current;
  for (std::string_view segment : collect_path_components(norm)) {
    append_segment(current, segment);
    if (auto it = writer.folder_cache_.find(current); it != writer.folder_cache_.end()) {
      parent_id = it->second;
      continue;
    }
    // The store is looked up only for a prefix missing from the cache, so a fully cached chain
    // never touches the index.
    auto index = find_task_index(writer.store(), writer.task_id());
    if (!index) return foundation::fail(index.error());
    auto id = ensure_folder_entry(**index, parent_id, segment, current);
    if (!id) return id;
    writer.folder_cache_.emplace(current, *id);
    parent_id = *id;
  }
  return parent_id;
}

// Found items arrive under per-drive virtual folders such as "/Deleted/C/x". Rerooting files them
// under their drive, "/C:/Deleted/x", before the plain insert.
Result<std::uint32_t> add_found_file(IndexWriter& writer, std::string_view tree_path,
                                     std::optional<std::string_view> name,
                                     const std::optional<WinPath>& recoverable_path,
                                     std::uint64_t size, std::optional<std::string_view> inode,
                                     std::optional<std::int64_t> time) {
  return add_found_file_at(writer, reroot_drive_virtual_path(tree_path), name, recoverable_path,
                           size, inode, time);
}

Result<std::uint32_t> add_found_file_at(IndexWriter& writer, std::string_view tree_path,
                                        std::optional<std::string_view> name,
                                        const std::optional<WinPath>& recoverable_path,
                                        std::uint64_t size, std::optional<std::string_view> inode,
                                        std::optional<std::int64_t> time) {
  std::string path = normalize_tree_path(tree_path);
  auto [folder, last] = split_tree_path(path);
  // Without an explicit name, the display name is the last segment with its inode marker stripped.
  // The stored tree path keeps that segment as given.
  std::string display = name ? std::string(*name) : strip_inode_marker(last);
  auto parent = ensure_parent_folder(writer, folder);
  if (!parent) return parent;

  std::optional<std::string> mime;
  std::string_view category = file_category(std::nullopt, "");
  std::optional<std::string> rec_text;
  if (recoverable_path) {
    auto facts = platform::metadata(*recoverable_path);
    // Only a recoverable path that exists as a regular file refines the entry: MIME type, category
    // from type and extension, and its on-disk length replacing the scan's size. Otherwise the
    // entry keeps the caller's size, the no-type category and no recoverable path.
    if (facts && facts->type.is_file()) {
      std::string ext = path_extension(*recoverable_path).value_or("");
      mime = sniff_mime_type(*recoverable_path);
      category = file_category(mime, ext);
      size = facts->len;
      rec_text = platform::utf8_lossy(recoverable_path->str());
    }
  }
  auto index = find_task_index(writer.store(), writer.task_id());
  if (!index) return foundation::fail(index.error());
  // Found files are always stored as non-folders with the deleted flag set.
  return upsert_entry(**index, *parent, display, path, false, size,
                      mime ? std::optional<std::string_view>(*mime) : std::nullopt, category, true,
                      rec_text ? std::optional<std::string_view>(*rec_text) : std::nullopt, inode,
                      time);
}

Result<std::uint32_t> add_found_folder(IndexWriter& writer, std::string_view tree_path,
                                       std::uint64_t size, std::optional<std::string_view> inode) {
  std::string path = normalize_tree_path(reroot_drive_virtual_path(tree_path));
  auto [folder, last] = split_tree_path(path);
  auto parent = ensure_parent_folder(writer, folder);
  if (!parent) return parent;
  auto index = find_task_index(writer.store(), writer.task_id());
  if (!index) return foundation::fail(index.error());
  auto id = upsert_entry(**index, *parent, last, path, true, size, std::nullopt, FOLDER_CATEGORY,
                         true, std::nullopt, inode, std::nullopt);
  if (!id) return id;
  // This is assignment rather than emplace, so a cached id for this path is replaced. Later chain
  // walks below it then attach children to this entry.
  writer.folder_cache_[path] = *id;
  return id;
}

// Live files are not rerooted. They take the deleted flag from the caller, leave time empty, and
// with skip_sniff get their category from the extension alone.
Result<std::uint32_t> add_live_file(IndexWriter& writer, std::string_view tree_path,
                                    const WinPath& real_path, bool deleted,
                                    std::optional<std::string_view> inode, bool skip_sniff) {
  std::string path = normalize_tree_path(tree_path);
  auto [folder, last] = split_tree_path(path);
  auto parent = ensure_parent_folder(writer, folder);
  if (!parent) return parent;
  auto facts = platform::metadata(real_path);
  // Unreadable metadata gives size 0 rather than failing the insert.
  std::uint64_t size = facts ? facts->len : 0;
  std::string ext = path_extension(real_path).value_or("");
  std::optional<std::string> mime;
  if (!skip_sniff) mime = sniff_mime_type(real_path);
  std::string_view category = file_category(mime, ext);
  std::string rec_text = platform::utf8_lossy(real_path.str());
  auto index = find_task_index(writer.store(), writer.task_id());
  if (!index) return foundation::fail(index.error());
  return upsert_entry(**index, *parent, last, path, false, size,
                      mime ? std::optional<std::string_view>(*mime) : std::nullopt, category,
                      deleted, rec_text, inode, std::nullopt);
}

// Back-fills, directly in the store and without the writer cache, every missing ancestor folder of
// each deleted file, and returns how many folders it created. Existing folder entries are
// collected by path id so they are reused rather than recreated.
Result<std::uint64_t> ensure_folder_tree(TaskStoreData& store, std::string_view task_id) {
  auto found = find_task_index(store, task_id);
  if (!found) return foundation::fail(found.error());
  TaskIndex& index = **found;
  auto root = ensure_folder_entry(index, std::nullopt, TREE_ROOT_NAME, "/");
  if (!root) return foundation::fail(root.error());

  U32Map folders;  // path ids of folder entries, used as a set
  for (const IndexEntry& e : index.entries)
    if (e.is_dir()) folders.set(e.tree_path, 1);

  // Folder parts already walked: walking one again finds every folder in place and changes
  // nothing, so files of one folder cost one lookup after the first.
  U32Map walked;
  std::uint64_t count = 0;
  const std::size_t files = index.file_ids.size();
  for (std::size_t k = 0; k < files; ++k) {
    const IndexEntry* file = index.entry(index.file_ids[k]);
    if (!file || !file->is_deleted()) continue;
    std::string path = normalize_tree_path(index.text(file->tree_path));
    auto segments = collect_path_components(path);
    // A file straight under the root, such as "/x", has no folder to create.
    if (segments.size() < 2) continue;
    std::string folder_part;
    for (std::size_t s = 0; s + 1 < segments.size(); ++s) append_segment(folder_part, segments[s]);
    auto walked_id = index.pool.find(folder_part);
    if (walked_id && walked.find(*walked_id)) continue;

    std::optional<std::uint32_t> parent = *root;
    std::string current;
    for (std::size_t s = 0; s + 1 < segments.size(); ++s) {
      append_segment(current, segments[s]);
      auto p = index.pool.intern(normalize_tree_path(current));
      if (!p) return foundation::fail(p.error());
      if (folders.find(*p)) {
        const std::uint32_t* at = index.path_index.find(*p);
        // An existing folder becomes the next segment's parent through the path index. With no
        // entry there, the next folder is created without a parent.
        parent = at ? std::optional<std::uint32_t>(*at) : std::nullopt;
        continue;
      }
      auto id = ensure_folder_entry(index, parent, segments[s], current);
      if (!id) return foundation::fail(id.error());
      parent = *id;
      // Marks the new folder so later files under the same prefix reuse it at the check above
      // instead of creating it again.
      folders.set(*p, 1);
      ++count;
    }
    // Example: "/C:/Deleted/a/f.txt" gives folder part "/C:/Deleted/a", which the walk's last step
    // interned. A second deleted file in that folder is then skipped before walking.
    if (auto id = index.pool.find(folder_part)) walked.set(*id, 1);
  }
  return count;
}

}  // namespace kavro::index
