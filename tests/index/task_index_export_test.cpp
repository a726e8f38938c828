/*
 * Checks exporting a task's index as RecoveredFile records, importing them into a new task, and
 * collecting the content keys of its found files. Files are added through an IndexWriter on a
 * TaskStoreData, and export walks the entries in insertion order. Import builds a fresh index and
 * task record from the exported list. A round trip must give the same tree paths, deletion flags,
 * sizes, categories and inodes, while duplicate names and MIME types are worked out again.
 */
#include <gtest/gtest.h>

#include "index/task_index.hpp"
#include "index/task_store.hpp"
#include "temp_files.hpp"

using namespace kavro::index;
using kavro::index::testing::TempFiles;
using kavro::records::RecoveredFile;
using kavro::records::ScanTask;
namespace t = kavro::index::testing;

namespace {

// Builds a task record with fixed times and partial progress, so the import's own status, progress
// and message can be told apart from it.
ScanTask task_record(const std::string& id) {
  ScanTask task;
  task.id = id;
  task.name = "saved";
  task.mode = "quick";
  task.source_type = "volume";
  task.source = "C";
  task.status = "running";
  task.progress = 0.4;
  task.created_at = "2026-12-15T20:00:00+00:00";
  task.updated_at = "2026-12-15T20:10:00+00:00";
  return task;
}

// Lists every entry's tree path in index order, root included, so two indexes can be compared.
std::vector<std::string> tree_paths(const TaskIndex& ix) {
  std::vector<std::string> out;
  for (const auto& e : ix.entries) out.push_back(std::string(ix.text(e.tree_path)));
  return out;
}

}  // namespace

TEST(TaskExport, ExportThenImportKeepsEntriesAndTreePaths) {
  TempFiles files;
  WinPath png = files.write("p.png", t::png_bytes());
  WinPath pdf = files.write("$RX1.txt", t::pdf_bytes());
  TaskStoreData store;
  store.indexes.emplace("a", new_task_index());
  {
    // The writer's block ends before the export, so the writer no longer exists when the store is
    // read.
    IndexWriter w = new_index_writer(store, "a");
    // A Recycle Bin item goes in at its per-drive path, deleted.
    ASSERT_TRUE(add_live_file(w, "/Recycle Bin/C/a/b.txt", pdf, true, "7", false));
    ASSERT_TRUE(add_live_file(w, "/E/docs/p.png", png, false, std::nullopt, false));
    ASSERT_TRUE(add_found_file(w, "/Deleted/C/r.doc", std::nullopt, std::nullopt, 5, "1", {}));
    // The tree path is the same but the inode differs, so this call makes a separate duplicate
    // entry instead of updating the first.
    ASSERT_TRUE(add_found_file(w, "/Deleted/C/r.doc", std::nullopt, std::nullopt, 6, "2", {}));
  }
  auto exported = *export_task_files(store, "a");
  ASSERT_EQ(exported.size(), 4u);  // insertion order, deleted and live mixed, no markers
  EXPECT_EQ(exported[0].path, "/Recycle Bin/C/a/b.txt");
  EXPECT_TRUE(exported[0].deleted);
  EXPECT_EQ(exported[1].path, "/E/docs/p.png");
  // The /Deleted/C/ tree path is exported as /C:/Deleted/, and the duplicate carries its inode in
  // its name rather than a marker in its path.
  EXPECT_EQ(exported[3].path, "/C:/Deleted/r.doc");
  EXPECT_EQ(exported[3].name, "r_inode2.doc");

  auto id = import_task_with_files(store, task_record("b"), exported);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "b");
  const TaskIndex& a = store.indexes.at("a");
  const TaskIndex& b = store.indexes.at("b");
  EXPECT_EQ(tree_paths(a), tree_paths(b));
  auto again = *export_task_files(store, "b");
  ASSERT_EQ(again.size(), exported.size());
  for (std::size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].path, exported[i].path);
    EXPECT_EQ(again[i].deleted, exported[i].deleted);
    EXPECT_EQ(again[i].size, exported[i].size);
    EXPECT_EQ(again[i].category, exported[i].category);
    EXPECT_EQ(again[i].inode, exported[i].inode);
  }
  EXPECT_EQ(again[1].mime_type, "image/png");       // worked out again from the file
  EXPECT_EQ(again[3].name, "r_inode2_inode2.doc");  // a second item named from its saved name

  const ScanTask& rec = store.tasks.at("b");
  // Import marks the task finished with progress 1 and a message counting the records, but keeps
  // the record's own update time.
  EXPECT_EQ(rec.status, "completed");
  EXPECT_EQ(rec.progress, 1.0);
  EXPECT_EQ(rec.message, "Imported: 4 files");
  EXPECT_EQ(rec.updated_at, "2026-12-15T20:10:00+00:00");
}

TEST(TaskExport, ImportReplacesAndHandlesMissingFiles) {
  TaskStoreData store;
  ASSERT_TRUE(import_task_with_files(store, task_record("x"), {}));
  EXPECT_EQ(store.tasks.at("x").message, "Imported: 0 files");
  // An empty import still creates the root folder.
  EXPECT_EQ(tree_paths(store.indexes.at("x")), std::vector<std::string>{"/"});

  RecoveredFile live;
  live.path = "/E/gone.mp3";
  live.name = "gone.mp3";
  live.size = 999;
  live.recoverable_path = "C:\\no\\such\\gone.mp3";
  ASSERT_TRUE(import_task_with_files(store, task_record("x"), {live}));
  const TaskIndex& ix = store.indexes.at("x");
  // The three entries are the root, the /E folder and gone.mp3.
  ASSERT_EQ(ix.entries.size(), 3u);  // the old index is gone
  const IndexEntry& e = ix.entries.back();
  // The recoverable file is absent, so the stored size is 0 rather than the 999 in the record, and
  // the category comes from the .mp3 name.
  EXPECT_EQ(e.size, 0u);
  EXPECT_EQ(ix.text(e.category), "audio");
  EXPECT_FALSE(export_task_files(store, "nope"));
}

// A found file's key pairs a hash with a size. With a recoverable file, the key uses the hash of
// its bytes and its real length. Without one, it uses the hash of the lower-cased extension and
// the given size. Keys go into a set, so a.JPG and b.jpg give one key.
TEST(KnownFileKeys, ContentHashOrExtension) {
  TempFiles files;
  WinPath empty = files.write("empty.bin", {});
  WinPath png = files.write("p.png", t::png_bytes());
  TaskStoreData store;
  store.indexes.emplace("k", new_task_index());
  IndexWriter w = new_index_writer(store, "k");
  auto found = [&](std::string_view path, std::uint64_t size, std::optional<WinPath> rec) {
    ASSERT_TRUE(add_found_file(w, path, std::nullopt, rec, size, std::nullopt, std::nullopt));
  };
  found("/Deleted/C/a.JPG", 100, std::nullopt);
  found("/Deleted/C/b.jpg", 100, std::nullopt);  // same key as a.JPG
  found("/Deleted/C/c.jpg", 200, std::nullopt);
  found("/Deleted/C/noext", 1, std::nullopt);
  // An empty recoverable file keys as zero hash and zero size.
  found("/Deleted/C/e.bin", 0, empty);
  found("/Deleted/C/p.png", 0, png);
  auto keys = *collect_known_file_keys(store, "k");
  const std::string jpg = "jpg";
  std::uint64_t jpg_hash = fnv1a64({reinterpret_cast<const std::uint8_t*>(jpg.data()), 3});
  auto bytes = t::png_bytes();
  std::set<KnownFileKey> expected = {{jpg_hash, 100},
                                     {jpg_hash, 200},
                                     {0xcbf29ce484222325ull, 1},
                                     {0, 0},
                                     {fnv1a64(bytes), bytes.size()}};
  EXPECT_EQ(keys, expected);
  // An unknown task id is an error that names the id.
  EXPECT_EQ(collect_known_file_keys(store, "z").error().to_string(), "task not found: z");
}
