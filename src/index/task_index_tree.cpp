// Tree listings: folder levels, child folders with deleted statistics, the whole tree and the
// node lookups. The walks keep their own stacks: trees from damaged disks can be deep.

#include <algorithm>

#include <fmt/format.h>

#include "index/task_index.hpp"
#include "index/task_store.hpp"
#include "index/tree_index.hpp"

namespace kavro::index {

using records::TreeEntry;
using records::TreeNode;

namespace {

// An absent, negative or too large parent selects the root level (key 0).
std::uint32_t parent_key(std::optional<std::int64_t> parent) {
  if (!parent || *parent < 0 || *parent > 0xFFFFFFFFll) return 0;
  // -1 and 4294967296 both select the root level; 5 selects parent 5.
  return static_cast<std::uint32_t>(*parent);
}

std::uint32_t stored_count(const TaskIndex& index, std::uint32_t id) {
  // A folder with no stored count has 0 deleted files.
  const std::uint32_t* c = index.deleted_counts.find(id);
  return c ? *c : 0;
}

// Stable order of ids by a text of their entries (byte order, a prefix first), folders first
// when asked.
void sort_ids_by_text(const TaskIndex& index, std::vector<std::uint32_t>& ids, bool folders_first,
                      std::uint32_t IndexEntry::*field) {
  struct Key {
    std::string_view text;
    // This flag is true only for files when folders_first is set, so without it every key ties on
    // the flag and only the text decides.
    bool file;
    std::uint32_t id;
  };
  std::vector<Key> keys;
  keys.reserve(ids.size());
  for (std::uint32_t id : ids) {
    const IndexEntry* e = index.entry(id);
    keys.push_back(
        {e ? index.text(e->*field) : std::string_view{}, folders_first && e && !e->is_dir(), id});
  }
  // The stable sort keeps input order for equal texts. Missing entries have empty text and come
  // first.
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.file != b.file) return !a.file;
    return a.text < b.text;
  });
  for (std::size_t i = 0; i < keys.size(); ++i) ids[i] = keys[i].id;
}

// The children of each entry in tree-path order, for the given entries.
std::vector<std::vector<std::uint32_t>> children_by_path(const TaskIndex& index,
                                                         std::vector<std::uint32_t>& ids) {
  // Sorting before bucketing leaves each bucket's children in tree-path order.
  sort_ids_by_text(index, ids, false, &IndexEntry::tree_path);
  // Ids run from 1 to n, so n + 1 slots are needed. Slot 0 collects the top level, whose parent is
  // 0.
  std::vector<std::vector<std::uint32_t>> kids(index.entries.size() + 1);
  for (std::uint32_t id : ids) {
    // Each id must name an entry, because this pointer is dereferenced unchecked.
    std::uint32_t parent = index.entry(id)->parent_id;
    if (parent < kids.size()) kids[parent].push_back(id);  // else never reached
  }
  return kids;
}

// The node carries no children or statistics; nest and the callers fill those in.
TreeNode plain_node(const TaskIndex& index, std::uint32_t id) {
  const IndexEntry& e = *index.entry(id);
  TreeNode n;
  n.id = id;
  n.name = std::string(index.text(e.name));
  n.is_directory = e.is_dir();
  n.size = static_cast<std::int64_t>(e.size);
  n.deleted = e.is_deleted();
  return n;
}

// Builds the nested nodes from the top level (parent 0) down without recursion. `kids` lists
// each entry's children in order; `descend` says whether a node takes its children; `finish`
// sets a node's statistics once its children are complete.
template <class Descend, class Finish>
std::vector<TreeNode> nest(const TaskIndex& index,
                           const std::vector<std::vector<std::uint32_t>>& kids, Descend descend,
                           Finish finish) {
  struct Frame {
    TreeNode node;
    // The index of the next child to push.
    std::size_t next = 0;
    // When open is false the children are never visited, so the node finishes as soon as it is on
    // top.
    bool open;
  };
  std::vector<TreeNode> top;
  std::vector<Frame> stack;
  auto push = [&](std::uint32_t id) {
    TreeNode n = plain_node(index, id);
    bool open = descend(n);
    stack.push_back({std::move(n), 0, open});
  };
  for (std::uint32_t id : kids[0]) {
    push(id);
    while (!stack.empty()) {
      Frame& f = stack.back();
      const auto& list = kids[static_cast<std::size_t>(f.node.id)];
      if (f.open && f.next < list.size()) {
        // The loop continues right after push, so f, which push may invalidate, is not used again.
        push(list[f.next++]);
        continue;
      }
      // Nodes finish in post-order, so every child is complete before its parent's statistics are
      // set.
      finish(f.node);
      TreeNode done = std::move(f.node);
      stack.pop_back();
      (stack.empty() ? top : stack.back().node.children).push_back(std::move(done));
    }
  }
  return top;
}

}  // namespace

std::optional<TreeEntry> to_tree_entry(const TaskIndex& index, std::string_view task_id,
                                       std::uint32_t id) {
  const IndexEntry* e = index.entry(id);
  if (!e) return std::nullopt;
  TreeEntry t;
  t.id = id;
  t.task_id = std::string(task_id);
  // Parent 0 is the top level and leaves parent_id unset.
  if (e->parent_id != 0) t.parent_id = e->parent_id;
  t.name = std::string(index.text(e->name));
  t.tree_path = std::string(index.text(e->tree_path));
  t.is_directory = e->is_dir();
  t.size = static_cast<std::int64_t>(e->size);
  t.mime_type = resolve_string_opt(index.pool, e->mime_type);
  t.category = std::string(index.text(e->category));
  t.deleted = e->is_deleted();
  t.recoverable_path = resolve_string_opt(index.pool, e->recoverable_path);
  t.inode = resolve_string_opt(index.pool, e->inode);
  if (e->is_dir()) {
    t.deleted_file_count = stored_count(index, id);
    // The flag is also set when no count is stored here but a deeper folder has one.
    t.has_deleted_children = t.deleted_file_count != 0 || has_deleted_descendant(index, id);
  }
  if (auto it = index.recovery_sources.find(id); it != index.recovery_sources.end())
    t.recovery_source = it->second;
  if (auto it = index.recovery_scores.find(id); it != index.recovery_scores.end())
    t.recovery_score = static_cast<double>(it->second);
  return t;
}

bool has_deleted_descendant(const TaskIndex& index, std::uint32_t folder_id) {
  // Any child with a count, or a child folder with such a descendant: the answer does not
  // depend on the order of the walk, so an explicit stack stands in for the recursion.
  std::vector<std::uint32_t> stack{folder_id};
  U32Map seen;
  // Marking folders as seen stops the walk from revisiting a folder even if children lists form a
  // loop. The folder's own count is not checked, only its descendants' counts.
  seen.set(folder_id, 1);
  while (!stack.empty()) {
    std::uint32_t f = stack.back();
    stack.pop_back();
    const auto* list = index.children.find(f);
    if (!list) continue;
    for (std::uint32_t c : *list) {
      if (stored_count(index, c) != 0) return true;
      const IndexEntry* e = index.entry(c);
      if (e && e->is_dir() && !seen.find(c)) {
        seen.set(c, 1);
        stack.push_back(c);
      }
    }
  }
  return false;
}

std::vector<TreeEntry> list_child_entries(const TaskIndex& index, std::string_view task_id,
                                          std::optional<std::int64_t> parent) {
  std::vector<TreeEntry> out;
  const auto* list = index.children.find(parent_key(parent));
  if (!list) return out;
  std::vector<std::uint32_t> ids;
  ids.reserve(list->size());
  for (std::uint32_t id : *list)
    if (index.entry(id)) ids.push_back(id);
  sort_ids_by_text(index, ids, true, &IndexEntry::name);
  out.reserve(ids.size());
  for (std::uint32_t id : ids) out.push_back(*to_tree_entry(index, task_id, id));
  return out;
}

std::vector<TreeNode> list_child_folders(const TaskIndex& index,
                                         std::optional<std::int64_t> parent) {
  std::vector<TreeNode> out;
  const auto* list = index.children.find(parent_key(parent));
  if (!list) return out;
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id : *list) {
    const IndexEntry* e = index.entry(id);
    if (e && e->is_dir()) ids.push_back(id);
  }
  sort_ids_by_text(index, ids, false, &IndexEntry::name);
  for (std::uint32_t id : ids) {
    TreeNode n = plain_node(index, id);
    n.deleted_file_count = stored_count(index, id);
    // Each folder runs its own descendant walk when its stored count is 0.
    n.has_deleted_children = n.deleted_file_count != 0 || has_deleted_descendant(index, id);
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<TreeNode>> build_file_tree(TaskStoreData& store, std::string_view task_id) {
  (void)ensure_folder_tree(store, task_id);  // completes the tree; cannot fail the request
  auto found = find_task_index(store, task_id);
  if (!found) return foundation::fail(found.error());
  const TaskIndex& index = **found;
  const std::uint32_t n = static_cast<std::uint32_t>(index.entries.size());

  // Small indexes nest every entry, files included, using ids 1 to n. Larger ones nest only
  // folders.
  if (index.entries.size() <= FOLDERS_ONLY_THRESHOLD) {
    std::vector<std::uint32_t> ids(n);
    for (std::uint32_t i = 0; i < n; ++i) ids[i] = i + 1;
    auto kids = children_by_path(index, ids);
    return nest(
        index, kids,
        [&](TreeNode& node) {
          if (!node.is_directory)
            node.category = std::string(index.text(index.entry(node.id)->category));
          return node.is_directory;  // a file takes no children
        },
        [](TreeNode& node) {
          if (!node.is_directory) return;
          // A folder counts itself if deleted, 1 for each deleted file child, and each child
          // folder's total. A deleted folder with 2 deleted files and a subfolder totalling 3
          // gives 6.
          std::uint32_t count = node.deleted ? 1 : 0;
          for (const TreeNode& c : node.children)
            count += c.is_directory ? c.deleted_file_count : (c.deleted ? 1 : 0);
          node.deleted_file_count = count;
          node.has_deleted_children = count != 0;
        });
  }

  std::vector<std::uint32_t> folders;
  for (std::uint32_t i = 1; i <= n; ++i)
    if (index.entry(i)->is_dir()) folders.push_back(i);
  auto kids = children_by_path(index, folders);
  // Deleted files directly in each folder: the files recorded under the folder's path text
  // are exactly those whose tree path has that text as its parent path.
  std::vector<std::uint32_t> own(n + 1, 0);
  for (std::uint32_t id : folders) {
    const auto* files = index.folder_files.find(index.entry(id)->tree_path);
    if (!files) continue;
    for (std::uint32_t f : *files)
      if (const IndexEntry* e = index.entry(f); e && e->is_deleted()) ++own[id];
  }
  return nest(
      index, kids, [](TreeNode&) { return true; },
      [&](TreeNode& node) {
        // Own deleted files plus the child folders' totals: 2 own with children at 1 and 0 gives
        // 3. A deleted folder is flagged but, unlike the small-tree count, does not count itself.
        std::uint32_t total = own[static_cast<std::size_t>(node.id)];
        for (const TreeNode& c : node.children) total += c.deleted_file_count;
        node.deleted_file_count = total;
        node.has_deleted_children = total != 0 || node.deleted;
      });
}

namespace {

Result<const IndexEntry*> node_entry(const TaskStoreData& store, std::string_view task_id,
                                     std::int64_t node) {
  auto found = find_task_index(store, task_id);
  if (!found) return foundation::fail(found.error());
  // Ids below 1 or wider than 32 bits are errors. An in-range id without an entry gives a null
  // entry, and the callers return an empty optional for it.
  if (node < 1 || node > 0xFFFFFFFFll)
    return foundation::fail(AppError::other(fmt::format("无效目录节点 id: {}", node)));
  return (*found)->entry(static_cast<std::uint32_t>(node));
}

}  // namespace

Result<std::optional<std::string>> get_node_tree_path(const TaskStoreData& store,
                                                      std::string_view task_id, std::int64_t node) {
  auto e = node_entry(store, task_id, node);
  if (!e) return foundation::fail(e.error());
  if (!*e) return std::optional<std::string>();
  // node_entry already found this task, so the lookup is dereferenced unchecked.
  const TaskIndex& index = **find_task_index(store, task_id);
  return std::optional<std::string>(std::string(index.text((*e)->tree_path)));
}

Result<std::optional<std::string>> get_node_inode(const TaskStoreData& store,
                                                  std::string_view task_id, std::int64_t node) {
  auto e = node_entry(store, task_id, node);
  if (!e) return foundation::fail(e.error());
  if (!*e) return std::optional<std::string>();
  const TaskIndex& index = **find_task_index(store, task_id);
  // An inode pool id of 0 resolves to an empty optional.
  return resolve_string_opt(index.pool, (*e)->inode);
}

}  // namespace kavro::index
