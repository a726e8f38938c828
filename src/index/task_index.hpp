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
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/app_error.hpp"
#include "index/flat_map.hpp"
#include "index/string_pool.hpp"
#include "platform/win_path.hpp"
#include "records/task_records.hpp"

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
// The same at a tree path taken as it is, without rerooting: saved results loaded again keep
// the paths they were saved with.
Result<std::uint32_t> add_found_file_at(IndexWriter& writer, std::string_view tree_path,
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

// ---- Tree listings ------------------------------------------------------------------------

// Above this many entries the whole-tree answer holds folders only.
inline constexpr std::size_t FOLDERS_ONLY_THRESHOLD = 8000;

// The listing record of an entry; absent for 0 and ids beyond the entries.
std::optional<records::TreeEntry> to_tree_entry(const TaskIndex& index, std::string_view task_id,
                                                std::uint32_t id);
// True when a folder below `folder_id` (at any depth) has a deleted count.
bool has_deleted_descendant(const TaskIndex& index, std::uint32_t folder_id);
// Every child of a folder (absent, negative or 2^32 and above: the root level), folders first,
// then by name bytes.
std::vector<records::TreeEntry> list_child_entries(const TaskIndex& index, std::string_view task_id,
                                                   std::optional<std::int64_t> parent);
// The child folders of a folder with their deleted statistics, by name bytes.
std::vector<records::TreeNode> list_child_folders(const TaskIndex& index,
                                                  std::optional<std::int64_t> parent);
// The whole tree (folders only above FOLDERS_ONLY_THRESHOLD entries). Needs write access: it
// first adds the missing folders above deleted files.
Result<std::vector<records::TreeNode>> build_file_tree(TaskStoreData& store,
                                                       std::string_view task_id);
// The stored tree path / inode text of a node; absent beyond the entries.
Result<std::optional<std::string>> get_node_tree_path(const TaskStoreData& store,
                                                      std::string_view task_id, std::int64_t node);
Result<std::optional<std::string>> get_node_inode(const TaskStoreData& store,
                                                  std::string_view task_id, std::int64_t node);

// ---- File pages and search ------------------------------------------------------------------

// Deleted filter: 0 existing files, 1 deleted files, 2 all; any other value acts as 1.
using DeletedMode = std::uint8_t;
inline constexpr std::uint64_t MAX_PAGE_LIMIT = 2000;

// The file record of an entry; absent for 0, ids beyond the entries and folders.
std::optional<records::RecoveredFile> to_recovered_file(const TaskIndex& index,
                                                        std::string_view task_id, std::uint32_t id);
// True when `tree_path` lies below `folder_path` ("/" and "" hold everything).
bool is_under_folder(std::string_view tree_path, std::string_view folder_path);
// Valid file ids of the files directly in a folder (by its path id) that pass the mode.
std::vector<std::uint32_t> list_folder_file_ids(const TaskIndex& index,
                                                std::uint32_t folder_path_id, DeletedMode mode);
// One page of the ids in tree-path (or name) byte order, stable, and how many ids there were.
std::pair<std::vector<records::RecoveredFile>, std::int64_t> page_files_by_path(
    const TaskIndex& index, std::string_view task_id, const std::vector<std::uint32_t>& ids,
    std::uint64_t offset, std::uint64_t limit);
std::pair<std::vector<records::RecoveredFile>, std::int64_t> page_files_by_name(
    const TaskIndex& index, std::string_view task_id, const std::vector<std::uint32_t>& ids,
    std::uint64_t offset, std::uint64_t limit);
// A page of a node's files: node 0 all files, a file node itself, a folder its direct files
// by name, or (with `include_subtree`, and always for the root) its whole subtree by path.
Result<records::FilePage> list_folder_files(const TaskStoreData& store, std::string_view task_id,
                                            std::uint64_t node, DeletedMode mode,
                                            std::uint64_t offset, std::uint64_t limit,
                                            bool include_subtree);
// Files whose name holds the query (ASCII letters compared without case), deleted first, then
// by name bytes; at most `limit`.
std::vector<records::RecoveredFile> search_task_files(const TaskIndex& index,
                                                      std::string_view task_id,
                                                      std::string_view query,
                                                      std::optional<std::string_view> category,
                                                      DeletedMode mode, std::uint64_t limit);

// ---- Export, import and known-file keys ----------------------------------------------------

// (content hash, size): equal files give equal keys.
using KnownFileKey = std::pair<std::uint64_t, std::uint64_t>;

// FNV-1a 64 of the bytes (the offset basis for none).
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);
// FNV-1a 64 of up to the first 8192 bytes of a file; 0 for an empty file, absent when it
// cannot be read.
std::optional<std::uint64_t> hash_file_head(const WinPath& path);

// Every file of a task in first-insertion order, live and deleted.
Result<std::vector<records::RecoveredFile>> export_task_files(const TaskStoreData& store,
                                                              std::string_view task_id);
// Stores the task record and a fresh index built from the files, replacing what the store
// held under its id; the task id. The record ends "completed" with "Imported: {} files".
Result<std::string> import_task_with_files(TaskStoreData& store, const records::ScanTask& task,
                                           const std::vector<records::RecoveredFile>& files);
// The content keys of a task's files: the head hash of a readable recoverable path, else the
// hash of the name's lower-cased extension, each with the file's size.
Result<std::set<KnownFileKey>> collect_known_file_keys(const TaskStoreData& store,
                                                       std::string_view task_id);

}  // namespace kavro::index
