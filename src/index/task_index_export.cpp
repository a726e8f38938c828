// Export of a task's files, import of saved files into a fresh index, and the content keys
// by which a disk scan recognises files a task already holds.

#include <fmt/format.h>

#include "index/task_index.hpp"
#include "index/task_store.hpp"
#include "index/tree_index.hpp"
#include "platform/live_fs.hpp"
#include "platform/text.hpp"

namespace kavro::index {

using records::RecoveredFile;
using records::ScanTask;

namespace {

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;

// The extension of a stored name: after its last ".", none for no ".", a leading only ".",
// "..", or bytes that are not UTF-8.
std::optional<std::string_view> name_extension(std::string_view name) {
  // rfind takes the last dot, so "a.tar.gz" gives "gz" and "a." gives an empty extension. A dot at
  // position 0 gives none, so ".bashrc" has no extension. ".." needs its own test because its last
  // dot is at position 1.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  // Only a valid UTF-8 extension becomes a key; any other byte run counts as no extension.
  if (!platform::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

}  // namespace

// Each byte is XORed into the hash and then multiplied, with unsigned wraparound modulo 2^64, so
// byte order changes the result. An empty span returns kFnvBasis unchanged.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = kFnvBasis;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::optional<std::uint64_t> hash_file_head(const WinPath& path) {
  auto head = platform::read_file(path, 8192);
  // A failed read gives none, and the caller then falls back to the name key.
  if (!head) return std::nullopt;
  // An empty read gives 0 rather than fnv1a64's value for no bytes, so empty files share hash 0.
  if (head->empty()) return 0;
  return fnv1a64(*head);
}

Result<std::vector<RecoveredFile>> export_task_files(const TaskStoreData& store,
                                                     std::string_view task_id) {
  auto found = find_task_index(store, task_id);
  if (!found) return foundation::fail(found.error());
  const TaskIndex& index = **found;
  std::vector<RecoveredFile> files;
  files.reserve(index.file_ids.size());
  // Folders and ids without an entry are skipped by to_recovered_file. The result follows file_ids
  // order and can be shorter than it.
  for (std::uint32_t id : index.file_ids)
    if (auto f = to_recovered_file(index, task_id, id)) files.push_back(std::move(*f));
  return files;
}

Result<std::string> import_task_with_files(TaskStoreData& store, const ScanTask& task,
                                           const std::vector<RecoveredFile>& files) {
  const std::string id = task.id;
  // Any task and index already held under this id are replaced, so importing twice starts from an
  // empty index rather than merging.
  store.tasks.insert_or_assign(id, task);
  store.indexes.insert_or_assign(id, new_task_index());
  IndexWriter writer = new_index_writer(store, id);
  // The root folder must exist before files are added beneath it.
  if (auto root = ensure_root_folder(writer, TREE_ROOT_NAME); !root)
    return foundation::fail(root.error());
  for (const RecoveredFile& f : files) {
    std::string path = normalize_tree_path(f.path);
    Result<std::uint32_t> added;
    if (f.deleted) {
      // A saved item comes back at the tree path it was saved with: rerooting it again would
      // move "/Recycle Bin/C/..." items to "/C:/Recycle Bin/...".
      std::optional<WinPath> rec;
      if (f.recoverable_path) rec = WinPath(*f.recoverable_path);
      added = add_found_file_at(writer, path, f.name, rec, static_cast<std::uint64_t>(f.size),
                                f.inode.value_or(""), std::nullopt);
    } else {
      // A live file is read from its saved recoverable path, or from its tree path when none was
      // saved.
      WinPath real(f.recoverable_path.value_or(f.path));
      added =
          add_live_file(writer, path, real, false,
                        f.inode ? std::optional<std::string_view>(*f.inode) : std::nullopt, false);
    }
    // The first failure ends the import: the files added so far stay, and the status below is not
    // set.
    if (!added) return foundation::fail(added.error());
  }
  if (auto it = store.tasks.find(id); it != store.tasks.end()) {
    it->second.status = "completed";
    it->second.progress = 1.0;
    // Every file was added by this point, so files.size() is the imported count.
    it->second.message = fmt::format("Imported: {} files", files.size());
  }
  return id;
}

Result<std::set<KnownFileKey>> collect_known_file_keys(const TaskStoreData& store,
                                                       std::string_view task_id) {
  auto found = find_task_index(store, task_id);
  if (!found) return foundation::fail(found.error());
  const TaskIndex& index = **found;
  std::set<KnownFileKey> keys;
  for (std::uint32_t id : index.file_ids) {
    const IndexEntry* e = index.entry(id);
    if (!e || e->is_dir()) continue;
    std::optional<std::uint64_t> hash;
    // A pool id of 0 means no recoverable path is stored. Files with a readable path are keyed by
    // their content head.
    if (e->recoverable_path != 0) hash = hash_file_head(WinPath(index.text(e->recoverable_path)));
    if (!hash) {
      auto ext = name_extension(index.text(e->name));
      std::string lowered = ext ? platform::to_lower_ascii(*ext) : std::string();
      // Fallback key from the lowercased extension: "Photo.JPG" and "x.jpg" both hash "jpg". With
      // no extension, the empty input hashes to kFnvBasis.
      hash = fnv1a64({reinterpret_cast<const std::uint8_t*>(lowered.data()), lowered.size()});
    }
    // Keys pair the hash with the size; the set merges files whose pairs are equal.
    keys.insert({*hash, e->size});
  }
  return keys;
}

}  // namespace kavro::index
