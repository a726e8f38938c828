#pragma once
// The in-memory index of one scan task's found items: live and deleted files, deleted folders
// and the folders and virtual folders that hold them, each keyed by its tree path. Entries are
// never removed; an item added again at its path updates its entry, except a file that brings
// another inode text, which becomes an entry of its own at "<path>#inode=<inode>".
//
// Nothing here takes a lock: callers hold the task store's lock (read access for queries,
// write access for inserts).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/app_error.hpp"
#include "index/flat_map.hpp"
#include "index/string_pool.hpp"
#include "platform/win_path.hpp"

namespace kavro::index {

using foundation::AppError;
using foundation::Result;
using platform::WinPath;

inline constexpr std::uint8_t DIR_FLAG = 1;
inline constexpr std::uint8_t DELETED_FLAG = 2;
inline constexpr std::string_view FOLDER_CATEGORY = "folder";
inline constexpr std::string_view INODE_MARKER = "#inode=";

// One found file or folder. The texts are pool ids (0: absent or empty). The fields are laid
// out so that an entry takes 40 bytes.
struct IndexEntry {
  std::uint32_t parent_id = 0;  // 0: root level
  std::uint32_t name = 0;
  std::uint32_t tree_path = 0;  // never changes after creation
  std::uint32_t mime_type = 0;
  std::uint32_t category = 0;
  std::uint32_t recoverable_path = 0;
  std::uint32_t inode = 0;
  std::uint8_t flags = 0;
  std::uint64_t size = 0;

  bool is_dir() const { return flags & DIR_FLAG; }
  bool is_deleted() const { return flags & DELETED_FLAG; }
};

struct TaskIndex {
  StringPool pool;
  std::vector<IndexEntry> entries;      // entry id N is element N - 1
  std::vector<std::uint32_t> file_ids;  // non-folder entries in first-insertion order
  U32Map path_index;                    // pool id of a tree path -> entry id
  U32ListMap children;                  // parent entry id (0: root level) -> child ids
  U32ListMap folder_files;              // pool id of a folder path -> ids of files directly in it
  U32Map deleted_counts;                // folder entry id -> deleted files below it
  std::unordered_map<std::uint32_t, std::string> recovery_sources;
  std::unordered_map<std::uint32_t, float> recovery_scores;
  std::uint64_t file_count = 0;
  std::uint64_t deleted_file_count = 0;
  std::uint64_t deleted_inode_count = 0;
  std::uint32_t next_id = 1;
  std::uint32_t folder_category_id = 0;

  // The entry of a valid id (1 to the number of entries), else null.
  const IndexEntry* entry(std::uint32_t id) const {
    return id >= 1 && id <= entries.size() ? &entries[id - 1] : nullptr;
  }
  IndexEntry* entry(std::uint32_t id) {
    return id >= 1 && id <= entries.size() ? &entries[id - 1] : nullptr;
  }
  std::string_view text(std::uint32_t id) const { return pool.text(id); }
};

// A fresh index: the pool holds only the empty text and "folder" (id 1).
TaskIndex new_task_index();

// Inserts the item or updates the entry already at its (normalised) tree path; the entry id.
// Fails only when the index is full (4 GiB of text, or 2^32 - 2 entries).
Result<std::uint32_t> upsert_entry(TaskIndex& index, std::optional<std::uint32_t> parent,
                                   std::string_view name, std::string_view tree_path, bool is_dir,
                                   std::uint64_t size, std::optional<std::string_view> mime_type,
                                   std::string_view category, bool deleted,
                                   std::optional<std::string_view> recoverable_path,
                                   std::optional<std::string_view> inode,
                                   std::optional<std::int64_t> time);

// The entry at the normalised path, whatever kind it is; a new folder entry when there is none.
Result<std::uint32_t> ensure_folder_entry(TaskIndex& index, std::optional<std::uint32_t> parent,
                                          std::string_view name, std::string_view tree_path);

// Appends a child to its parent's list (key 0 for none) unless the list holds it already.
// `known_new` skips that scan for an entry created just now, which no list can hold yet.
void add_child_link(TaskIndex& index, std::optional<std::uint32_t> parent, std::uint32_t child,
                    bool known_new = false);

// Adds one to the deleted count of each folder entry above a newly deleted file at path id
// `path_id`, nearest first, at most 128 levels; the root folder counts only files directly
// in it.
void bump_deleted_counts(TaskIndex& index, std::uint32_t path_id);

// "/a/b" and "/a/b/" -> "/a"; "/a", "/", "" and "a" -> "/"; "a/b" -> "a". Not normalised.
std::string parent_tree_path(std::string_view text);
Result<std::uint32_t> intern_parent_path(TaskIndex& index, std::uint32_t path_id);
std::optional<std::uint32_t> find_parent_path_id(const StringPool& pool, std::uint32_t path_id);

// The text before the first "#inode=" (all of it when there is none).
std::string strip_inode_marker(std::string_view name);
// The marker cut from every "/"-separated piece: "/a#inode=5/b#inode=7" -> "/a/b".
std::string strip_inode_markers_in_path(std::string_view path);

// ---- Inserts ------------------------------------------------------------------------------

struct TaskStoreData;

// The short-lived insert handle of one batch, used while its caller holds the store's write
// lock; it must not outlive that lock section. It remembers the folders it has ensured, so a
// batch into one folder looks the folder chain up once.
class IndexWriter {
 public:
  IndexWriter(TaskStoreData& store, std::string task_id)
      : store_(&store), task_id_(std::move(task_id)) {}

  TaskStoreData& store() const { return *store_; }
  const std::string& task_id() const { return task_id_; }

 private:
  friend Result<std::uint32_t> ensure_root_folder(IndexWriter&, std::string_view);
  friend Result<std::uint32_t> ensure_folder_chain(IndexWriter&, std::string_view);
  friend Result<std::uint32_t> add_found_folder(IndexWriter&, std::string_view, std::uint64_t,
                                                std::optional<std::string_view>);
  TaskStoreData* store_;
  std::string task_id_;
  std::unordered_map<std::string, std::uint32_t> folder_cache_;
};

inline IndexWriter new_index_writer(TaskStoreData& store, std::string task_id) {
  return IndexWriter(store, std::move(task_id));
}

// The root folder "/" (created with `name` when missing; an existing root keeps its name).
Result<std::uint32_t> ensure_root_folder(IndexWriter& writer, std::string_view name);
// The deepest folder of the path, every folder on it ensured.
Result<std::uint32_t> ensure_folder_chain(IndexWriter& writer, std::string_view folder_path);
// A deleted file found on a volume or in a listing; its per-drive virtual path is rerooted.
Result<std::uint32_t> add_found_file(IndexWriter& writer, std::string_view tree_path,
                                     std::optional<std::string_view> name,
                                     const std::optional<WinPath>& recoverable_path,
                                     std::uint64_t size, std::optional<std::string_view> inode,
                                     std::optional<std::int64_t> time);
// A deleted folder; its per-drive virtual path is rerooted.
Result<std::uint32_t> add_found_folder(IndexWriter& writer, std::string_view tree_path,
                                       std::uint64_t size, std::optional<std::string_view> inode);
// An item whose data is an existing file on disk; the tree path is used as it is.
Result<std::uint32_t> add_live_file(IndexWriter& writer, std::string_view tree_path,
                                    const WinPath& real_path, bool deleted,
                                    std::optional<std::string_view> inode, bool skip_sniff);
// Adds the missing folder entries above the deleted files of a task; how many it ensured.
Result<std::uint64_t> ensure_folder_tree(TaskStoreData& store, std::string_view task_id);

}  // namespace kavro::index
