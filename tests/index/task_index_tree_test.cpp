/*
 * Tests the tree listings of a task's index: the children or child folders of one parent, the
 * whole tree built from the store, and lookups of one node's tree path and inode. Each test fills
 * a fresh TaskStoreData that holds one index under task id "t", either through an IndexWriter or
 * straight through upsert_entry, and then reads it back through the listing functions. Found paths
 * given as "/Deleted/<drive>/..." are stored rerooted as "/<drive>:/Deleted/...", so lookups use
 * the rerooted form. The expectations fix the order (folders first, then byte order), the
 * deleted-entry statistics, and the behaviour at FOLDERS_ONLY_THRESHOLD, above which the whole
 * tree holds folders only.
 */
#include <gtest/gtest.h>

#include "index/task_index.hpp"
#include "index/task_store.hpp"
#include "index/tree_index.hpp"

using namespace kavro::index;
using kavro::records::TreeEntry;
using kavro::records::TreeNode;

namespace {

// Holds one store with an empty index under "t"; every helper reaches that index by its task id,
// so the id must stay "t".
struct Tree {
  TaskStoreData store;
  Tree() { store.indexes.emplace("t", new_task_index()); }
  TaskIndex& ix() { return store.indexes.at("t"); }
  IndexWriter writer() { return new_index_writer(store, "t"); }
  // Both lookups are dereferenced without checks, so this is only for paths the test has already
  // added: the path is found in the pool first, and that result is then turned into an entry id
  // through path_index.
  std::uint32_t id_at(std::string_view path) {
    return *ix().path_index.find(*ix().pool.find(path));
  }
  void live(IndexWriter& w, std::string_view path) {
    // An ASSERT inside a void helper ends only the helper, not the test. The trailing true selects
    // bulk live indexing, in which no mime type is sniffed; the FoldersFirst test relies on this
    // when it expects an empty mime_type.
    ASSERT_TRUE(add_live_file(w, path, "C:\\nowhere\\x", false, std::nullopt, true));
  }
  void found(IndexWriter& w, std::string_view path) {
    // Adds a deleted file of size 1 and gives no name, recoverable path, inode or other option.
    ASSERT_TRUE(add_found_file(w, path, std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt));
  }
};

std::vector<std::string> names(const std::vector<TreeEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

// Returns a pointer into nodes, which is valid only while that vector lives. When names repeat,
// the first match wins; when no node has the name, it returns null.
const TreeNode* child(const std::vector<TreeNode>& nodes, std::string_view name) {
  for (const auto& n : nodes)
    if (n.name == name) return &n;
  return nullptr;
}

}  // namespace

// Any parent that is not a real folder id lists the single root folder: no id, 0, a negative id,
// or 4294967296 (2^32, one past the largest uint32). The root has tree path "/" and no parent.
TEST(TreeListings, RootLevelAndParentSelection) {
  Tree t;
  IndexWriter w = t.writer();
  ASSERT_TRUE(ensure_root_folder(w, TREE_ROOT_NAME));
  t.live(w, "/E/f.txt");
  for (std::optional<std::int64_t> parent :
       {std::optional<std::int64_t>(), std::optional<std::int64_t>(0),
        std::optional<std::int64_t>(-5), std::optional<std::int64_t>(4294967296ll)}) {
    auto level = list_child_entries(t.ix(), "t", parent);
    ASSERT_EQ(level.size(), 1u);
    EXPECT_EQ(level[0].name, "Scan Results");
    EXPECT_EQ(level[0].tree_path, "/");
    EXPECT_EQ(level[0].parent_id, std::nullopt);
    EXPECT_EQ(level[0].category, "folder");
    EXPECT_EQ(level[0].task_id, "t");
  }
  // A file's id or an id no entry has lists nothing.
  EXPECT_TRUE(list_child_entries(t.ix(), "t", t.id_at("/E/f.txt")).empty());
  EXPECT_TRUE(list_child_entries(t.ix(), "t", 999).empty());
}

// Folders come before files, and each group is in byte order, so upper-case ASCII sorts before
// lower-case: "Zeta" precedes "alpha", and "B.txt" precedes "b.txt".
TEST(TreeListings, FoldersFirstInByteOrder) {
  Tree t;
  IndexWriter w = t.writer();
  t.live(w, "/D/b.txt");
  t.live(w, "/D/Zeta/x");
  t.live(w, "/D/alpha/y");
  t.live(w, "/D/B.txt");
  auto level = list_child_entries(t.ix(), "t", t.id_at("/D"));
  EXPECT_EQ(names(level), (std::vector<std::string>{"Zeta", "alpha", "B.txt", "b.txt"}));
  EXPECT_EQ(level[2].mime_type, std::nullopt);
  EXPECT_EQ(level[2].recoverable_path, "C:\\nowhere\\x");
  // list_child_folders fills one level only. Its nodes carry no category and an empty children
  // list, even though Zeta holds a file.
  auto folders = list_child_folders(t.ix(), t.id_at("/D"));
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].name, "Zeta");
  EXPECT_EQ(folders[0].category, std::nullopt);
  EXPECT_TRUE(folders[0].children.empty());
}

// Two found files share a path but have inodes "1" and "2", and both are kept. The second gets
// "#inode=2" appended to its tree path and "_inode2" inserted before its extension, so the two
// rows stay distinct.
TEST(TreeListings, InodeDuplicateShowsItsMarkedPath) {
  Tree t;
  IndexWriter w = t.writer();
  ASSERT_TRUE(add_found_file(w, "/Deleted/C/a.txt", std::nullopt, std::nullopt, 1, "1", {}));
  ASSERT_TRUE(add_found_file(w, "/Deleted/C/a.txt", std::nullopt, std::nullopt, 1, "2", {}));
  auto level = list_child_entries(t.ix(), "t", t.id_at("/C:/Deleted"));
  ASSERT_EQ(level.size(), 2u);
  EXPECT_EQ(level[0].tree_path, "/C:/Deleted/a.txt");
  EXPECT_EQ(level[1].tree_path, "/C:/Deleted/a.txt#inode=2");
  EXPECT_EQ(level[1].name, "a_inode2.txt");
  EXPECT_EQ(level[1].inode, "2");
}

// deleted_file_count in a listing is read from the index's stored deleted_counts. Even so, /F/a
// must still report has_deleted_children after its stored count is erased, so that flag does not
// come from the folder's own count alone.
TEST(TreeListings, LevelStatisticsFromStoredCounts) {
  Tree t;
  IndexWriter w = t.writer();
  t.live(w, "/E/top/mid/x");
  t.found(w, "/E/top/mid/deep/gone.txt");  // no rerooting rule applies: stays under /E
  std::uint32_t top = t.id_at("/E/top");
  // /E/top counts the deleted file below it; make a folder whose own count is 0 but whose
  // subfolder two levels down has one.
  t.live(w, "/F/a/b/c/keep");
  // Inserted straight into the index with the deleted flag set and category "other", bypassing the
  // writer.
  ASSERT_TRUE(upsert_entry(t.ix(), t.id_at("/F/a/b/c"), "gone", "/F/a/b/c/gone", false, 0,
                           std::nullopt, "other", true, std::nullopt, std::nullopt, std::nullopt));
  // Erasing the stored counts of /F/a and /F/a/b leaves /F/a with an own count that reads 0, while
  // the deleted file sits under /F/a/b/c.
  t.ix().deleted_counts.erase(t.id_at("/F/a"));
  t.ix().deleted_counts.erase(t.id_at("/F/a/b"));
  auto f_level = list_child_folders(t.ix(), t.id_at("/F"));
  ASSERT_EQ(f_level.size(), 1u);
  EXPECT_EQ(f_level[0].deleted_file_count, 0u);
  EXPECT_TRUE(f_level[0].has_deleted_children);

  auto e_level = list_child_entries(t.ix(), "t", t.id_at("/E"));
  ASSERT_EQ(e_level.size(), 1u);
  EXPECT_EQ(e_level[0].id, top);
  EXPECT_EQ(e_level[0].deleted_file_count, 1u);
  EXPECT_TRUE(e_level[0].has_deleted_children);
  // A live file carries no statistics.
  auto mid = list_child_entries(t.ix(), "t", t.id_at("/E/top/mid"));
  // /E/top/mid holds the folder "deep" and the file "x". Because folders sort first, the file is
  // at index 1.
  ASSERT_EQ(mid.size(), 2u);
  EXPECT_EQ(mid[1].name, "x");
  EXPECT_FALSE(mid[1].has_deleted_children);
}

// At exactly FOLDERS_ONLY_THRESHOLD index entries the whole tree still lists files with their
// categories. One entry more, and only folders remain.
TEST(TreeListings, WholeTreeAtTheThreshold) {
  for (std::size_t total : {FOLDERS_ONLY_THRESHOLD, FOLDERS_ONLY_THRESHOLD + 1}) {
    Tree t;
    IndexWriter w = t.writer();
    // Root and /E are 2 entries; the rest are files.
    for (std::size_t i = 0; i + 2 < total; ++i) t.live(w, "/E/f" + std::to_string(i) + ".jpg");
    // Confirms the entry count the loop above aims for: the root and /E plus total − 2 files.
    ASSERT_EQ(t.ix().entries.size(), total);
    auto tree = *build_file_tree(t.store, "t");
    ASSERT_EQ(tree.size(), 1u);
    ASSERT_EQ(tree[0].children.size(), 1u);
    const TreeNode& e = tree[0].children[0];
    if (total == FOLDERS_ONLY_THRESHOLD) {
      ASSERT_EQ(e.children.size(), total - 2);
      EXPECT_EQ(e.children[0].name, "f0.jpg");
      EXPECT_EQ(e.children[1].name, "f1.jpg");
      EXPECT_EQ(e.children[2].name, "f10.jpg");    // tree-path byte order
      EXPECT_EQ(e.children[0].category, "other");  // from the real path's extension
      EXPECT_EQ(e.category, std::nullopt);
    } else {
      EXPECT_TRUE(e.children.empty());  // folders only, no category anywhere
      EXPECT_EQ(tree[0].category, std::nullopt);
    }
  }
}

TEST(TreeListings, WholeTreeDeletedStatistics) {
  // Builds the deleted folders /C:/Deleted/old (holding one deleted file) and /C:/Deleted/empty,
  // plus extra_files live files under /E as padding.
  auto make = [](Tree& t, int extra_files) {
    IndexWriter w = t.writer();
    ASSERT_TRUE(add_found_folder(w, "/Deleted/C/old", 0, std::nullopt));
    t.found(w, "/Deleted/C/old/x.txt");
    ASSERT_TRUE(add_found_folder(w, "/Deleted/C/empty", 0, std::nullopt));
    for (int i = 0; i < extra_files; ++i) t.live(w, "/E/pad" + std::to_string(i));
  };
  {
    Tree t;
    make(t, 0);
    auto tree = *build_file_tree(t.store, "t");
    const TreeNode* c = child(tree[0].children, "C:");
    const TreeNode* deleted = child(c->children, "Deleted");
    const TreeNode* old = child(deleted->children, "old");
    // In the small tree a deleted folder counts itself plus its deleted files, and Deleted sums
    // its children: old 2 + empty 1 = 3.
    EXPECT_EQ(old->deleted_file_count, 2u);  // itself and its file
    EXPECT_EQ(child(deleted->children, "empty")->deleted_file_count, 1u);
    EXPECT_EQ(deleted->deleted_file_count, 3u);
    EXPECT_TRUE(deleted->has_deleted_children);
  }
  {
    Tree t;
    // With 8001 padding files the same deleted folders give different numbers: only deleted files
    // are counted (old 1, empty 0, Deleted 1), yet has_deleted_children stays true for both
    // folders.
    make(t, 8001);
    auto tree = *build_file_tree(t.store, "t");
    const TreeNode* deleted = child(child(tree[0].children, "C:")->children, "Deleted");
    const TreeNode* old = child(deleted->children, "old");
    EXPECT_EQ(old->deleted_file_count, 1u);
    EXPECT_TRUE(old->has_deleted_children);
    const TreeNode* empty = child(deleted->children, "empty");
    EXPECT_EQ(empty->deleted_file_count, 0u);
    EXPECT_TRUE(empty->has_deleted_children);
    EXPECT_EQ(deleted->deleted_file_count, 1u);
  }
}

// A deleted file upserted with no parent still gets its folders /C and /C/a from build_file_tree.
// A chain of "Z" plus 5000 "d" folders must come back whole.
TEST(TreeListings, WholeTreeCompletesFoldersAndSurvivesDepth) {
  Tree t;
  // A deleted file inserted without its folders gets them from the tree build.
  ASSERT_TRUE(upsert_entry(t.ix(), std::nullopt, "x", "/C/a/x", false, 0, std::nullopt, "other",
                           true, std::nullopt, std::nullopt, std::nullopt));
  // A chain 5,000 folders deep.
  IndexWriter w = t.writer();
  std::string deep = "/Z";
  for (int i = 0; i < 5000; ++i) deep += "/d";
  t.found(w, deep + "/leaf");
  auto tree = build_file_tree(t.store, "t");
  ASSERT_TRUE(tree);
  // The missing folder was written into the index itself, not only into the returned tree.
  EXPECT_TRUE(t.ix().pool.find("/C/a").has_value());
  const TreeNode* node = child(*tree, "Scan Results");
  ASSERT_NE(node, nullptr);
  node = child(node->children, "Z");
  int depth = 0;
  // The walk counts every node that has children: Z and the 5000 "d" folders, giving 5001, because
  // only the leaf has none. Each folder counts the single deleted leaf below it.
  while (node && !node->children.empty()) {
    EXPECT_EQ(node->deleted_file_count, 1u);
    node = &node->children[0];
    ++depth;
  }
  EXPECT_EQ(depth, 5001);
  EXPECT_FALSE(build_file_tree(t.store, "nope"));
}

// For a folder's inode, or for an in-range id that no entry has, the lookups return an empty
// optional. They return an error for ids outside 1 to 4294967295 and for an unknown task.
TEST(TreeListings, NodeLookups) {
  Tree t;
  IndexWriter w = t.writer();
  ASSERT_TRUE(add_found_file(w, "/Deleted/C/a.txt", std::nullopt, std::nullopt, 1, "42", {}));
  std::uint32_t file = t.id_at("/C:/Deleted/a.txt");
  std::uint32_t folder = t.id_at("/C:/Deleted");
  EXPECT_EQ(*get_node_tree_path(t.store, "t", file), "/C:/Deleted/a.txt");
  EXPECT_EQ(*get_node_inode(t.store, "t", file), "42");
  EXPECT_EQ(*get_node_inode(t.store, "t", folder), std::nullopt);
  EXPECT_EQ(*get_node_tree_path(t.store, "t", 4000000000ll), std::nullopt);
  for (std::int64_t bad : {0ll, -1ll, 4294967296ll}) {
    auto r = get_node_inode(t.store, "t", bad);
    ASSERT_FALSE(r);
    // The error text names the rejected id.
    EXPECT_EQ(r.error().to_string(), "无效目录节点 id: " + std::to_string(bad));
  }
  EXPECT_EQ(get_node_tree_path(t.store, "x", 1).error().to_string(), "task not found: x");
}
