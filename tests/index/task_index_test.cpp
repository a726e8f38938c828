/*
 * Checks the task index's entry store: creating folders and files, updating an entry in place when
 * the same item is written again, splitting inode duplicates, and counting deleted files per
 * folder. It also checks moving child links, repairing a stale path mapping, and refusing entries
 * when the string pool is full. Entries live in a vector with 1-based ids. Side maps must stay in
 * step with it: children by parent id, folder_files and path_index by pool id of a path, and
 * deleted_counts by folder id. The last test checks TaskStore's read and write guards and its
 * poisoned flag.
 */
#include "index/task_index.hpp"

#include <gtest/gtest.h>

#include "index/task_store.hpp"

using namespace kavro::index;

namespace {

// A file upsert with the arguments the tests vary.
std::uint32_t put_file(TaskIndex& ix, std::optional<std::uint32_t> parent, std::string_view path,
                       std::string_view name, bool deleted,
                       std::optional<std::string_view> inode = std::nullopt,
                       std::optional<std::int64_t> time = std::nullopt, std::uint64_t size = 1,
                       std::optional<std::string_view> mime = std::nullopt) {
  return *upsert_entry(ix, parent, name, path, false, size, mime, "other", deleted, std::nullopt,
                       inode, time);
}

std::uint32_t put_folder(TaskIndex& ix, std::optional<std::uint32_t> parent,
                         std::string_view path) {
  auto [folder, name] = std::pair{path, path.substr(path.rfind('/') + 1)};
  (void)folder;
  // The root "/" is named Scan Results; any other folder is named by the text after its last
  // slash.
  return *ensure_folder_entry(ix, parent, path == "/" ? "Scan Results" : name, path);
}

std::uint32_t count_of(const TaskIndex& ix, std::uint32_t id) {
  // A folder with no deleted files has no map entry, which reads as 0.
  const std::uint32_t* c = ix.deleted_counts.find(id);
  return c ? *c : 0;
}

}  // namespace

TEST(TaskIndex, FirstEntryAndFolderCategory) {
  TaskIndex ix = new_task_index();
  EXPECT_EQ(ix.folder_category_id, 1u);
  EXPECT_EQ(ix.next_id, 1u);
  std::uint32_t root = put_folder(ix, std::nullopt, "/");
  EXPECT_EQ(root, 1u);
  // Entry ids start at 1, so id 1 is stored at entries[0]. A folder gets category id 1, the id the
  // fresh pool gives to folder.
  EXPECT_EQ(ix.entries[0].category, 1u);
  EXPECT_TRUE(ix.entries[0].is_dir());
  EXPECT_EQ(ix.next_id, 2u);
  // A folder with no parent is linked under key 0.
  EXPECT_EQ(*ix.children.find(0), std::vector<std::uint32_t>{1});
}

TEST(TaskIndex, SameItemUpdatesInPlace) {
  TaskIndex ix = new_task_index();
  std::uint32_t root = put_folder(ix, std::nullopt, "/");
  std::uint32_t a =
      put_file(ix, root, "/a.txt", "a.txt", false, "12", std::nullopt, 5, "text/plain");
  // The backslash path finds the same entry as the forward-slash one, and the same inode means an
  // update: name and size change, while the id and the entry count stay.
  std::uint32_t again = put_file(ix, root, "\\a.txt", "renamed.txt", false, "12", std::nullopt, 9);
  EXPECT_EQ(a, again);
  EXPECT_EQ(ix.entries.size(), 2u);
  EXPECT_EQ(ix.file_count, 1u);
  const IndexEntry& e = *ix.entry(a);
  EXPECT_EQ(ix.text(e.name), "renamed.txt");
  EXPECT_EQ(e.size, 9u);
  EXPECT_EQ(ix.text(e.mime_type), "text/plain");  // no MIME type given: kept
  // An empty MIME type clears it; a call without an inode text always updates.
  put_file(ix, root, "/a.txt", "a.txt", false, std::nullopt, std::nullopt, 9, "");
  EXPECT_EQ(ix.entry(a)->mime_type, 0u);
  EXPECT_EQ(ix.text(ix.entry(a)->inode), "12");
  EXPECT_EQ(*ix.children.find(root), std::vector<std::uint32_t>{a});
  // The file is listed once in folder_files, keyed by the pool id of its folder's path.
  EXPECT_EQ(*ix.folder_files.find(*ix.pool.find("/")), std::vector<std::uint32_t>{a});
}

// A second inode at the same tree path makes a new entry whose tree path has "#inode=" and the
// inode appended. Its name gets a suffix before the last extension: a positive time gives that
// timestamp's date and time, while no time or 0 gives the inode, and a negative time is still
// formatted as a time. A leading dot does not start an extension, and a marker already in the name
// is removed first.
TEST(TaskIndex, InodeDuplicatesGetPathsAndNamesOfTheirOwn) {
  struct Case {
    const char* name;
    const char* inode;
    std::optional<std::int64_t> time;
    const char* dup_name;
  } cases[] = {
      {"report.docx", "5678", 1700000000, "report_20231114_221320.docx"},
      {"report.docx", "5678", std::nullopt, "report_inode5678.docx"},
      {"report.docx", "5678", 0, "report_inode5678.docx"},
      {"notes", "7", std::nullopt, "notes_inode7"},
      {".bashrc", "7", std::nullopt, ".bashrc_inode7"},
      {"a.tar.gz", "7", std::nullopt, "a.tar_inode7.gz"},
      {"x.txt#inode=3", "7", std::nullopt, "x_inode7.txt"},
      {"old.bin", "7", -1, "old_19691231_235959.bin"},
  };
  for (const auto& c : cases) {
    TaskIndex ix = new_task_index();
    const std::string path = "/C:/Deleted/Users/a/" + std::string(c.name);
    std::uint32_t first = put_file(ix, std::nullopt, path, c.name, true, "1234");
    std::uint32_t dup = put_file(ix, std::nullopt, path, c.name, true, c.inode, c.time);
    ASSERT_NE(first, dup) << c.name;
    EXPECT_EQ(ix.text(ix.entry(dup)->tree_path), path + "#inode=" + c.inode);
    EXPECT_EQ(ix.text(ix.entry(dup)->name), c.dup_name);
    // The same inode again updates the duplicate; the first inode or none updates the first.
    EXPECT_EQ(put_file(ix, std::nullopt, path, c.name, true, c.inode, c.time), dup);
    EXPECT_EQ(put_file(ix, std::nullopt, path, c.name, true, "1234"), first);
    EXPECT_EQ(put_file(ix, std::nullopt, path, c.name, true), first);
    // Two entries at one path count as two files, two deleted files and two deleted inodes.
    EXPECT_EQ(ix.file_count, 2u);
    EXPECT_EQ(ix.deleted_file_count, 2u);
    EXPECT_EQ(ix.deleted_inode_count, 2u);
  }
}

TEST(TaskIndex, FolderAndFileCallsAtOnePath) {
  TaskIndex ix = new_task_index();
  std::uint32_t f = put_file(ix, std::nullopt, "/x", "x", false, "1");
  // A folder call at a file's path updates the file, which stays a file.
  auto again = upsert_entry(ix, std::nullopt, "x", "/x", true, 0, std::nullopt, "folder", false,
                            std::nullopt, "2", std::nullopt);
  // The call carries inode 2 against the file's 1, yet it still returns the file instead of making
  // a duplicate.
  EXPECT_EQ(*again, f);
  EXPECT_FALSE(ix.entry(f)->is_dir());
  // A call without inode text updates even a folder.
  std::uint32_t d = put_folder(ix, std::nullopt, "/d");
  // The file call marks the folder deleted but leaves it a folder.
  EXPECT_EQ(put_file(ix, std::nullopt, "/d", "d", true), d);
  EXPECT_TRUE(ix.entry(d)->is_dir());
  EXPECT_EQ(ix.deleted_file_count, 0u);  // a folder marked deleted never counts
  EXPECT_TRUE(ix.entry(d)->is_deleted());
}

TEST(TaskIndex, DeletedCounts) {
  TaskIndex ix = new_task_index();
  std::uint32_t root = put_folder(ix, std::nullopt, "/");
  std::uint32_t c = put_folder(ix, root, "/C");
  std::uint32_t a = put_folder(ix, c, "/C/a");
  // A deleted file adds 1 to its folder and to the folders above it on its path, here /C/a and /C.
  put_file(ix, a, "/C/a/x", "x", true);
  EXPECT_EQ(count_of(ix, a), 1u);
  EXPECT_EQ(count_of(ix, c), 1u);
  EXPECT_EQ(count_of(ix, root), 0u);  // the root counts only files directly in it
  put_file(ix, root, "/y", "y", true);
  EXPECT_EQ(count_of(ix, root), 1u);

  // A live file marked deleted later counts once.
  std::uint32_t live = put_file(ix, a, "/C/a/live", "live", false, "9");
  EXPECT_EQ(ix.deleted_file_count, 2u);
  put_file(ix, a, "/C/a/live", "live", true);
  put_file(ix, a, "/C/a/live", "live", true);
  // The two earlier deleted files plus the newly deleted one make 3; the repeated call adds
  // nothing.
  EXPECT_EQ(ix.deleted_file_count, 3u);
  EXPECT_EQ(ix.deleted_inode_count, 1u);  // the stored inode text counts
  EXPECT_EQ(count_of(ix, a), 2u);
  EXPECT_TRUE(ix.entry(live)->is_deleted());

  // The walk stops at the first ancestor without an entry.
  put_file(ix, root, "/nofolder/b/z", "z", true);
  EXPECT_EQ(count_of(ix, root), 1u);
}

// The walk from a file updates at most 128 folders. From depth 200 upward, depths 200 through 73
// are counted, and the 72 nearest the root are not, since 200 minus 128 is 72.
TEST(TaskIndex, DeletedCountsStopAt128Levels) {
  TaskIndex ix = new_task_index();
  std::vector<std::uint32_t> folders;
  std::string path;
  std::optional<std::uint32_t> parent = put_folder(ix, std::nullopt, "/");
  for (int depth = 1; depth <= 200; ++depth) {
    path += "/d" + std::to_string(depth);
    parent = put_folder(ix, parent, path);
    folders.push_back(*parent);
  }
  put_file(ix, parent, path + "/f", "f", true);
  for (int depth = 1; depth <= 200; ++depth)
    EXPECT_EQ(count_of(ix, folders[depth - 1]), depth > 72 ? 1u : 0u) << depth;
}

TEST(TaskIndex, ReparentingMovesTheChildLink) {
  TaskIndex ix = new_task_index();
  std::uint32_t p1 = put_folder(ix, std::nullopt, "/p1");
  std::uint32_t p2 = put_folder(ix, std::nullopt, "/p2");
  std::uint32_t f = put_file(ix, p1, "/f", "f", false);
  // Upserting with a new parent moves the child link out of p1 into p2 and updates parent_id.
  EXPECT_EQ(put_file(ix, p2, "/f", "f", false), f);
  EXPECT_TRUE(ix.children.find(p1)->empty());
  EXPECT_EQ(*ix.children.find(p2), std::vector<std::uint32_t>{f});
  EXPECT_EQ(ix.entry(f)->parent_id, p2);
  // No parent given: the link stays where it is.
  put_file(ix, std::nullopt, "/f", "f", false);
  EXPECT_EQ(ix.entry(f)->parent_id, p2);
}

TEST(TaskIndex, StaleMappingIsRepaired) {
  TaskIndex ix = new_task_index();
  // This points the path at id 77, for which no entry exists.
  std::uint32_t p = *ix.pool.intern("/ghost");
  ix.path_index.set(p, 77);
  std::uint32_t id = put_file(ix, std::nullopt, "/ghost", "ghost", false);
  // The upsert ignores the mapping to a missing entry, creates entry 1 and points the path at it.
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(*ix.path_index.find(p), 1u);
}

TEST(TaskIndex, PathHelpers) {
  struct Case {
    const char* in;
    const char* parent;
  } cases[] = {{"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a", "/"}, {"/", "/"},
               {"", "/"},      {"a", "/"},      {"a/b", "a"}};
  // The parent drops the last segment after any trailing slash. A top-level, empty or slash-only
  // path has parent /, and so does a relative path without a slash.
  for (const auto& c : cases) EXPECT_EQ(parent_tree_path(c.in), c.parent) << c.in;
  EXPECT_EQ(strip_inode_marker("a.txt#inode=12"), "a.txt");
  EXPECT_EQ(strip_inode_marker("a.txt"), "a.txt");
  // Everything from the marker on is cut, so a text that is only a marker becomes empty.
  EXPECT_EQ(strip_inode_marker("#inode=1"), "");
  EXPECT_EQ(strip_inode_markers_in_path("/a#inode=5/b#inode=7"), "/a/b");
  // Only markers are removed; doubled and trailing slashes stay.
  EXPECT_EQ(strip_inode_markers_in_path("/a//b/"), "/a//b/");
}

TEST(TaskIndex, IndexFullIsAnErrorNotAWrap) {
  TaskIndex ix = new_task_index();
  // A 64-byte pool has room for the folder category and one short file, so the second upsert fails
  // for lack of space.
  ix.pool = StringPool(64);
  // Replacing the pool drops the folder text, so it is interned again and its id stored.
  ix.folder_category_id = *ix.pool.intern(FOLDER_CATEGORY);
  ASSERT_TRUE(upsert_entry(ix, std::nullopt, "a", "/a", false, 0, std::nullopt, "other", false,
                           std::nullopt, std::nullopt, std::nullopt));
  auto full = upsert_entry(ix, std::nullopt, "a-long-name-that-does-not-fit",
                           "/a-long-path-that-does-not-fit-any-more", false, 0, std::nullopt,
                           "other", false, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(full);
  // The failed call leaves no partial entry behind: entries and file_ids still hold one item.
  EXPECT_EQ(ix.entries.size(), 1u);
  EXPECT_EQ(ix.file_ids.size(), 1u);
}

TEST(TaskStore, FindIndexAndPoisoning) {
  TaskStore store;
  {
    auto w = store.write();
    w->indexes.emplace("t1", new_task_index());
  }
  {
    auto r = store.read();
    EXPECT_TRUE(find_task_index(*r, "t1"));
    // Task ids are matched with case, so T1 is not found.
    auto missing = find_task_index(*r, "T1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "task not found: T1");
  }
  EXPECT_FALSE(store.is_poisoned());
  // An exception thrown while a write guard is held poisons the store.
  try {
    auto w = store.write();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(store.is_poisoned());
  EXPECT_TRUE(store.try_write().has_value());  // the lock itself was released
}
