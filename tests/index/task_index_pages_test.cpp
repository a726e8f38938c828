/*
 * Checks paging through a folder's files and searching a task's files by name. The Pages fixture
 * keeps one task t in a TaskStoreData and writes entries with their folder chains, so tests can
 * build a tree and look up node ids by tree path. Paging takes a node id, a deleted mode, an
 * offset and a limit. Mode 2 lists all files, 1 only deleted ones and 0 only live ones. The page
 * reports the clamped limit and the total before paging.
 */
#include <gtest/gtest.h>

#include "index/task_index.hpp"
#include "index/task_store.hpp"
#include "index/tree_index.hpp"

using namespace kavro::index;
using kavro::records::RecoveredFile;

namespace {

struct Pages {
  TaskStoreData store;
  Pages() { store.indexes.emplace("t", new_task_index()); }
  TaskIndex& ix() { return store.indexes.at("t"); }
  // Maps a tree path to its node id through the pool and the path index; the path must already be
  // stored.
  std::uint32_t id_at(std::string_view path) {
    return *ix().path_index.find(*ix().pool.find(path));
  }
  // Files straight into the index at their paths, with their folders.
  void file(std::string_view path, bool deleted, std::string_view category = "other",
            std::optional<std::string_view> inode = std::nullopt) {
    // The root goes in under TREE_ROOT_NAME and any deeper folder through ensure_folder_chain. The
    // file is then upserted with size 10 under that parent.
    IndexWriter w = new_index_writer(store, "t");
    auto [folder, name] = split_tree_path(path);
    std::uint32_t parent =
        folder == "/" ? *ensure_root_folder(w, TREE_ROOT_NAME) : *ensure_folder_chain(w, folder);
    ASSERT_TRUE(upsert_entry(ix(), parent, name, path, false, 10, std::nullopt, category, deleted,
                             std::nullopt, inode, std::nullopt));
  }
  kavro::records::FilePage page(std::uint64_t node, DeletedMode mode, std::uint64_t offset,
                                std::uint64_t limit, bool subtree = false) {
    return *list_folder_files(store, "t", node, mode, offset, limit, subtree);
  }
};

std::vector<std::string> paths(const std::vector<RecoveredFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

}  // namespace

TEST(FilePages, LimitsAndNodeZero) {
  Pages p;
  p.file("/C/b.txt", true);
  p.file("/C/Z.txt", false);
  p.file("/C/a", true);
  p.file("/C/a.txt", true);
  // A limit is raised to at least 1 and cut to at most 2000.
  struct Case {
    std::uint64_t limit;
    std::uint64_t clamped;
  } limits[] = {{0, 1}, {3, 3}, {5000, 2000}};
  for (const auto& c : limits) {
    // Node 0 lists all files of the task, here the four under /C.
    auto page = p.page(0, 2, 0, c.limit);
    EXPECT_EQ(page.limit, c.clamped);
    EXPECT_EQ(page.total, 4);
    EXPECT_EQ(page.files.size(), std::min<std::uint64_t>(4, c.clamped));
  }
  // Byte order by tree path: upper case first, a prefix first.
  EXPECT_EQ(paths(p.page(0, 2, 0, 10).files),
            (std::vector<std::string>{"/C/Z.txt", "/C/a", "/C/a.txt", "/C/b.txt"}));
  EXPECT_EQ(paths(p.page(0, 1, 0, 10).files),
            (std::vector<std::string>{"/C/a", "/C/a.txt", "/C/b.txt"}));
  EXPECT_EQ(paths(p.page(0, 0, 0, 10).files), (std::vector<std::string>{"/C/Z.txt"}));
  EXPECT_EQ(p.page(0, 9, 0, 10).total, 3);  // any other mode acts as "deleted"
  // An offset past the end gives an empty page but keeps the total and the requested offset.
  auto beyond = p.page(0, 2, 10, 10);
  EXPECT_TRUE(beyond.files.empty());
  EXPECT_EQ(beyond.total, 4);
  EXPECT_EQ(beyond.offset, 10u);
}

TEST(FilePages, NodesOfEachKind) {
  Pages p;
  p.file("/C/a/x", true);
  p.file("/C/a/b/y", false);
  p.file("/C/ab/z", true);
  p.file("/top", false);
  std::uint32_t x = p.id_at("/C/a/x");
  auto one = p.page(x, 0, 7, 50);  // a file node: itself, whatever was asked
  ASSERT_EQ(one.files.size(), 1u);
  EXPECT_EQ(one.files[0].id, x);
  EXPECT_EQ(one.total, 1);
  EXPECT_EQ(one.offset, 0u);
  EXPECT_EQ(one.limit, 1u);

  std::uint32_t a = p.id_at("/C/a");
  // Without subtree, only files directly in /C/a are listed. With it, /C/a/b/y joins, and /C/ab/z
  // stays out because ab is a different folder.
  EXPECT_EQ(paths(p.page(a, 2, 0, 10).files), (std::vector<std::string>{"/C/a/x"}));
  EXPECT_EQ(paths(p.page(a, 2, 0, 10, true).files),
            (std::vector<std::string>{"/C/a/b/y", "/C/a/x"}));
  // The root lists its whole subtree even without asking.
  EXPECT_EQ(p.page(p.id_at("/"), 2, 0, 10).total, 4);

  // Ids past the entries, beyond 32 bits, or all ones are not found. The message prints the id as
  // a signed 64-bit number, so all ones shows as -1.
  for (std::uint64_t bad : {std::uint64_t{99}, std::uint64_t{1} << 32, ~std::uint64_t{0}}) {
    auto r = list_folder_files(p.store, "t", bad, 2, 0, 10, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "file not found: " + std::to_string(static_cast<std::int64_t>(bad)));
  }
  EXPECT_EQ(list_folder_files(p.store, "u", 0, 2, 0, 10, false).error().to_string(),
            "task not found: u");
  // Trailing slashes on the folder are ignored, and a path is not under itself. /a/bc is not under
  // /a/b because the match must end at a separator.
  EXPECT_TRUE(is_under_folder("/a/b/c", "/a/b//"));
  EXPECT_FALSE(is_under_folder("/a/bc", "/a/b"));
  EXPECT_FALSE(is_under_folder("/a/b", "/a/b"));
  EXPECT_TRUE(is_under_folder("/x", "//"));
}

TEST(FilePages, DirectFilesByNameAndTotals) {
  Pages p;
  for (int i = 0; i < 2500; ++i) p.file("/D/f" + std::to_string(10000 + i) + ".bin", true);
  // Offset 2400 of 2500 leaves 100 files even though 500 were asked. The names start at f12400
  // because the numbers begin at 10000.
  auto page = p.page(p.id_at("/D"), 1, 2400, 500);
  EXPECT_EQ(page.total, 2500);
  ASSERT_EQ(page.files.size(), 100u);
  EXPECT_EQ(page.files.front().name, "f12400.bin");
  EXPECT_EQ(page.files.back().name, "f12499.bin");
  // Pages cut from the whole order, in both directions.
  std::vector<std::string> joined;
  // Offsets 0, 700, 1400 and 2100 give 700, 700, 700 and 400 files, which joined must be all 2500
  // in sorted order.
  for (std::uint64_t off = 0; off < 2500; off += 700)
    for (const auto& f : p.page(p.id_at("/D"), 1, off, 700).files) joined.push_back(f.name);
  ASSERT_EQ(joined.size(), 2500u);
  EXPECT_TRUE(std::is_sorted(joined.begin(), joined.end()));
}

TEST(FilePages, MarkedPathsShowWithoutTheMarker) {
  Pages p;
  p.file("/C/r.pdf", true, "document", "1");
  // A second inode at the same path makes a duplicate whose tree path carries the marker.
  p.file("/C/r.pdf", true, "document", "2");
  auto page = p.page(p.id_at("/C"), 2, 0, 10);
  ASSERT_EQ(page.files.size(), 2u);
  // The listing shows the path without the marker, while the name and the inode field tell the
  // duplicate apart. Entries added without a time have no modified date.
  EXPECT_EQ(page.files[1].path, "/C/r.pdf");
  EXPECT_EQ(page.files[1].name, "r_inode2.pdf");
  EXPECT_EQ(page.files[1].inode, "2");
  EXPECT_EQ(page.files[0].modified_at, std::nullopt);
}

TEST(Search, CaseFoldingModesCategoriesAndOrder) {
  Pages p;
  p.file("/C/report.pdf", false, "document");
  p.file("/C/MyReport.docx", true, "document");
  p.file("/C/photo.jpg", true, "image");
  p.file("/C/\xC3\xA9t\xC3\xA9.txt", false, "document");  // "été"
  for (int i = 0; i < 5; ++i) p.file("/D/rep" + std::to_string(4 - i) + ".log", true, "other");
  auto names = [](const std::vector<RecoveredFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.name);
    return out;
  };
  const TaskIndex& ix = p.ix();
  EXPECT_EQ(names(search_task_files(ix, "t", "REPORT", std::nullopt, 2, 500)),
            (std::vector<std::string>{"MyReport.docx", "report.pdf"}));  // deleted first
  // Only ASCII letters are folded, so a non-ASCII capital does not match its lower-case form in
  // the stored name.
  EXPECT_TRUE(search_task_files(ix, "t", "\xC3\x89", std::nullopt, 2, 500).empty());  // "É"
  // Mode 1 keeps deleted files only, and the limit of 2 takes the first two matches in the search
  // order.
  EXPECT_EQ(names(search_task_files(ix, "t", "rep", std::nullopt, 1, 2)),
            (std::vector<std::string>{"MyReport.docx", "rep0.log"}));
  EXPECT_EQ(names(search_task_files(ix, "t", "", "image", 2, 500)),
            (std::vector<std::string>{"photo.jpg"}));
  // A category the pool does not hold sets no filter.
  EXPECT_EQ(search_task_files(ix, "t", "", "video", 2, 500).size(), 9u);
  // Unlike paging, a limit of 0 here returns nothing.
  EXPECT_TRUE(search_task_files(ix, "t", "", std::nullopt, 2, 0).empty());
  // Mode 0 keeps only live files.
  EXPECT_EQ(names(search_task_files(ix, "t", "", std::nullopt, 0, 500)),
            (std::vector<std::string>{"report.pdf", "\xC3\xA9t\xC3\xA9.txt"}));
}
