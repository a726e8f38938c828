// File pages and search. Matching ids are ordered by their key texts and only the records on
// the page are built; the order is the stable byte order of the keys, so a page holds exactly
// what sorting everything and cutting would give.

#include <algorithm>
#include <cstring>

#include "index/task_index.hpp"
#include "index/task_store.hpp"
#include "index/tree_index.hpp"

namespace kavro::index {

using records::FilePage;
using records::RecoveredFile;

namespace {

// Mode 0 keeps non-deleted entries and 2 keeps all of them. Any other value keeps only deleted
// entries, so mode 1 means deleted only.
bool passes_mode(const IndexEntry& e, DeletedMode mode) {
  if (mode == 0) return !e.is_deleted();
  if (mode == 2) return true;
  return e.is_deleted();
}

// A sort key: group first (search puts deleted files first), then the text's bytes, then the
// position in the input, which makes the order total and equal to a stable sort's.
struct Key {
  std::uint8_t group;
  std::string_view text;
  // The index in the input sequence; it is unique, so no two keys compare equal.
  std::uint32_t pos;
  std::uint32_t id;
};

// string_view compare orders by bytes with a prefix first, so "A" < "a" < "ab" < "b" within a
// group.
bool key_less(const Key& a, const Key& b) {
  if (a.group != b.group) return a.group < b.group;
  int c = a.text.compare(b.text);
  if (c != 0) return c < 0;
  return a.pos < b.pos;
}

// The ids at ranks offset .. offset + limit - 1 of the keys' order.
std::vector<std::uint32_t> select_page(std::vector<Key>& keys, std::uint64_t offset,
                                       std::uint64_t limit) {
  std::vector<std::uint32_t> out;
  // An offset at or past the end, or a zero limit, gives an empty page.
  if (offset >= keys.size() || limit == 0) return out;
  const std::size_t first = static_cast<std::size_t>(offset);
  const std::size_t last =
      static_cast<std::size_t>(std::min<std::uint64_t>(keys.size(), offset + limit));
  // nth_element puts rank `first` at position `first`, with every smaller key before it.
  // partial_sort then orders the next limit smallest keys of the rest. Because the order is total,
  // this matches a full sort cut to [first, last).
  if (first > 0) std::nth_element(keys.begin(), keys.begin() + first, keys.end(), key_less);
  std::partial_sort(keys.begin() + first, keys.begin() + last, keys.end(), key_less);
  out.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) out.push_back(keys[i].id);
  return out;
}

std::pair<std::vector<RecoveredFile>, std::int64_t> page_by(
    const TaskIndex& index, std::string_view task_id, const std::vector<std::uint32_t>& ids,
    std::uint64_t offset, std::uint64_t limit, std::uint32_t IndexEntry::*field) {
  std::vector<Key> keys;
  keys.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const IndexEntry* e = index.entry(ids[i]);
    // Missing entries get empty text and so sort before all others. Group is 0 for every key, so
    // only text and input position decide the order.
    keys.push_back(
        {0, e ? index.text(e->*field) : std::string_view{}, static_cast<std::uint32_t>(i), ids[i]});
  }
  std::vector<RecoveredFile> files;
  for (std::uint32_t id : select_page(keys, offset, limit))
    if (auto f = to_recovered_file(index, task_id, id)) files.push_back(std::move(*f));
  // The total counts every candidate id. The page can hold fewer than limit items when
  // to_recovered_file drops folders or missing entries.
  return {std::move(files), static_cast<std::int64_t>(ids.size())};
}

// Whether the stored text at `id` starts with `prefix` followed by "/", read in place.
bool stored_under(const StringPool& pool, std::uint32_t id, std::string_view prefix) {
  const auto& bytes = pool.bytes();
  // Pool ids here are byte offsets into the pool. The bound covers the prefix plus the '/' byte
  // after it, and id 0 means no text.
  if (id == 0 || static_cast<std::size_t>(id) + prefix.size() + 1 > bytes.size()) return false;
  const char* p = bytes.data() + id;
  // "/C:" matches "/C:/x" but not "/C:x" or "/C:" itself.
  return std::memcmp(p, prefix.data(), prefix.size()) == 0 && p[prefix.size()] == '/';
}

char lower(char c) {
  // Only ASCII letters are lowered; other bytes, including UTF-8 sequences, must match exactly.
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `needle` is lower-cased already; the name's ASCII letters are lowered as they are compared.
bool contains_folded(std::string_view name, std::string_view needle) {
  // An empty needle passes this test and matches at i = 0.
  if (needle.size() > name.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= name.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lower(name[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

}  // namespace

std::optional<RecoveredFile> to_recovered_file(const TaskIndex& index, std::string_view task_id,
                                               std::uint32_t id) {
  const IndexEntry* e = index.entry(id);
  // Folders have no file record, so they give none, as do ids without an entry.
  if (!e || e->is_dir()) return std::nullopt;
  RecoveredFile f;
  f.id = id;
  f.task_id = std::string(task_id);
  // Inode markers are removed from the path and the name. The raw texts stay in the index.
  f.path = strip_inode_markers_in_path(index.text(e->tree_path));
  f.name = strip_inode_marker(index.text(e->name));
  f.size = static_cast<std::int64_t>(e->size);
  f.mime_type = resolve_string_opt(index.pool, e->mime_type);
  f.category = std::string(index.text(e->category));
  f.deleted = e->is_deleted();
  f.recoverable_path = resolve_string_opt(index.pool, e->recoverable_path);
  f.inode = resolve_string_opt(index.pool, e->inode);
  return f;
}

bool is_under_folder(std::string_view tree_path, std::string_view folder_path) {
  // Trailing slashes are ignored: "/C:/Users/" acts as "/C:/Users". An empty folder or one of only
  // slashes is the root, and every path is under it.
  std::size_t end = folder_path.find_last_not_of('/');
  if (end == std::string_view::npos) return true;
  std::string_view folder = folder_path.substr(0, end + 1);
  // "/C:/Users/a.txt" is under "/C:/Users", but "/C:/UsersX/a" and "/C:/Users" itself are not.
  return tree_path.size() > folder.size() && tree_path.substr(0, folder.size()) == folder &&
         tree_path[folder.size()] == '/';
}

std::vector<std::uint32_t> list_folder_file_ids(const TaskIndex& index,
                                                std::uint32_t folder_path_id, DeletedMode mode) {
  std::vector<std::uint32_t> out;
  // folder_files is keyed by the pool id of the folder's path text and holds only the files
  // directly in that folder.
  const auto* list = index.folder_files.find(folder_path_id);
  if (!list) return out;
  for (std::uint32_t id : *list) {
    const IndexEntry* e = index.entry(id);
    if (e && !e->is_dir() && passes_mode(*e, mode)) out.push_back(id);
  }
  return out;
}

std::pair<std::vector<RecoveredFile>, std::int64_t> page_files_by_path(
    const TaskIndex& index, std::string_view task_id, const std::vector<std::uint32_t>& ids,
    std::uint64_t offset, std::uint64_t limit) {
  return page_by(index, task_id, ids, offset, limit, &IndexEntry::tree_path);
}

std::pair<std::vector<RecoveredFile>, std::int64_t> page_files_by_name(
    const TaskIndex& index, std::string_view task_id, const std::vector<std::uint32_t>& ids,
    std::uint64_t offset, std::uint64_t limit) {
  return page_by(index, task_id, ids, offset, limit, &IndexEntry::name);
}

Result<FilePage> list_folder_files(const TaskStoreData& store, std::string_view task_id,
                                   std::uint64_t node, DeletedMode mode, std::uint64_t offset,
                                   std::uint64_t limit, bool include_subtree) {
  auto found = find_task_index(store, task_id);
  if (!found) return foundation::fail(found.error());
  const TaskIndex& index = **found;
  // A limit of 0 becomes 1, and larger values are capped at MAX_PAGE_LIMIT.
  limit = std::clamp<std::uint64_t>(limit, 1, MAX_PAGE_LIMIT);
  FilePage page;
  page.offset = offset;
  page.limit = limit;

  auto fill = [&](std::pair<std::vector<RecoveredFile>, std::int64_t> result) {
    page.files = std::move(result.first);
    page.total = result.second;
    return page;
  };
  // Node 0 means every file in the task that passes the mode, ordered by tree path.
  if (node == 0) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id : index.file_ids)
      if (const IndexEntry* e = index.entry(id); e && passes_mode(*e, mode)) ids.push_back(id);
    return fill(page_files_by_path(index, task_id, ids, offset, limit));
  }
  // Entry ids run from 1 to the entry count, so larger values and values wider than 32 bits name
  // no node.
  if (node > 0xFFFFFFFFull || node > index.entries.size())
    return foundation::fail(AppError::file_not_found(static_cast<std::int64_t>(node)));
  const std::uint32_t id = static_cast<std::uint32_t>(node);
  const IndexEntry& target = *index.entry(id);
  // A file node gives a one-item page with offset 0 and limit 1, whatever mode and offset were
  // asked.
  if (!target.is_dir()) {
    page.files.push_back(*to_recovered_file(index, task_id, id));
    page.total = 1;
    page.offset = 0;
    page.limit = 1;
    return page;
  }
  std::string_view folder = index.text(target.tree_path);
  // A non-root folder without subtree lists only its direct files, ordered by name. The root
  // always takes the whole-subtree path.
  if (!include_subtree && !is_root_tree_path(folder))
    return fill(page_files_by_name(
        index, task_id, list_folder_file_ids(index, target.tree_path, mode), offset, limit));
  // For "/", find_last_not_of returns npos and npos + 1 wraps to 0, so the prefix is empty and
  // every file matches.
  std::string_view prefix = folder.substr(0, folder.find_last_not_of('/') + 1);
  std::vector<std::uint32_t> ids;
  for (std::uint32_t fid : index.file_ids) {
    const IndexEntry* e = index.entry(fid);
    if (!e || e->is_dir() || !passes_mode(*e, mode)) continue;
    // stored_under compares inside the pool, so no path string is built for each file.
    if (prefix.empty() || stored_under(index.pool, e->tree_path, prefix)) ids.push_back(fid);
  }
  return fill(page_files_by_path(index, task_id, ids, offset, limit));
}

std::vector<RecoveredFile> search_task_files(const TaskIndex& index, std::string_view task_id,
                                             std::string_view query,
                                             std::optional<std::string_view> category,
                                             DeletedMode mode, std::uint64_t limit) {
  std::string needle(query);
  // The query is lowered in ASCII only, to match contains_folded.
  for (char& c : needle) c = lower(c);
  // A category no entry can carry (not in the pool) sets no filter.
  std::optional<std::uint32_t> category_id;
  if (category) category_id = index.pool.find(*category);

  std::vector<Key> keys;
  for (std::uint32_t id : index.file_ids) {
    const IndexEntry* e = index.entry(id);
    if (!e || e->is_dir() || !passes_mode(*e, mode)) continue;
    if (category_id && e->category != *category_id) continue;
    std::string_view name = index.text(e->name);
    // An empty query matches every name.
    if (!needle.empty() && !contains_folded(name, needle)) continue;
    // The sort text stops at INODE_MARKER, so the marker and what follows it do not affect order.
    // With no marker, npos keeps the whole name.
    std::string_view shown = name.substr(0, name.find(INODE_MARKER));
    // Group 0 puts deleted files before live ones. The position is the count of matches so far,
    // which keeps ties in scan order.
    keys.push_back({static_cast<std::uint8_t>(e->is_deleted() ? 0 : 1), shown,
                    static_cast<std::uint32_t>(keys.size()), id});
  }
  std::vector<RecoveredFile> out;
  // With offset 0 this is a partial sort of the first limit keys, and a limit of 0 returns
  // nothing. Folders were excluded above, so each lookup yields a record.
  for (std::uint32_t id : select_page(keys, 0, limit))
    out.push_back(*to_recovered_file(index, task_id, id));
  return out;
}

}  // namespace kavro::index
