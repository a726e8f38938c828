/*
 * Tests the IndexWriter functions that turn scanner paths into index entries: found files and
 * folders, live files, the root folder and folder completion. Found paths under "/Deleted/<drive>"
 * or "/Lost Files/<drive>" are rerooted before storing, and each missing parent folder is created
 * from "/" downward. The writer also caches folder ids, so a later file in the same folder finds
 * its parent there. Classification comes from the bytes at an existing recoverable path, from the
 * extension in bulk live mode, and otherwise falls back to "other". String fields are ids into the
 * index's text pool and are read back through text(); an unset string field holds 0.
 */
#include <gtest/gtest.h>

#include "index/task_index.hpp"
#include "index/task_store.hpp"
#include "temp_files.hpp"

using namespace kavro::index;
using kavro::index::testing::TempFiles;
namespace t = kavro::index::testing;

namespace {

// id_at returns an empty optional when either lookup misses, so tests can check that a path was
// not created. at() still dereferences the result and needs an existing path.
struct Fixture {
  TaskStoreData store;
  Fixture() { store.indexes.emplace("t", new_task_index()); }
  TaskIndex& ix() { return store.indexes.at("t"); }
  std::optional<std::uint32_t> id_at(std::string_view path) {
    auto p = ix().pool.find(path);
    if (!p) return std::nullopt;
    const std::uint32_t* id = ix().path_index.find(*p);
    return id ? std::optional<std::uint32_t>(*id) : std::nullopt;
  }
  const IndexEntry& at(std::string_view path) { return *ix().entry(*id_at(path)); }
  std::string text(std::uint32_t id) { return std::string(ix().text(id)); }
};

}  // namespace

TEST(IndexWriter, FoundFileBuildsItsRerootedFolderChain) {
  Fixture f;
  IndexWriter w = new_index_writer(f.store, "t");
  auto id = add_found_file(w, "/Deleted/C/Users/a.txt", std::nullopt, std::nullopt, 42, "100",
                           std::nullopt);
  ASSERT_TRUE(id);
  // Each folder of the rerooted path must exist, be a directory, and have the folder before it as
  // its parent. The root's parent_id is 0.
  const char* folders[] = {"/", "/C:", "/C:/Deleted", "/C:/Deleted/Users"};
  std::uint32_t parent = 0;
  for (const char* folder : folders) {
    auto fid = f.id_at(folder);
    ASSERT_TRUE(fid) << folder;
    const IndexEntry& e = *f.ix().entry(*fid);
    EXPECT_TRUE(e.is_dir()) << folder;
    EXPECT_EQ(e.parent_id, parent) << folder;
    parent = *fid;
  }
  EXPECT_EQ(f.text(f.at("/").name), "Scan Results");
  EXPECT_EQ(f.text(f.at("/C:").name), "C:");
  const IndexEntry& file = f.at("/C:/Deleted/Users/a.txt");
  EXPECT_EQ(file.parent_id, parent);
  EXPECT_EQ(f.text(file.name), "a.txt");
  EXPECT_TRUE(file.is_deleted());
  EXPECT_EQ(f.text(file.category), "other");
  EXPECT_EQ(file.size, 42u);
  EXPECT_EQ(file.recoverable_path, 0u);
  // Four folders plus the file make 5 entries.
  EXPECT_EQ(f.ix().entries.size(), 5u);

  // A second file in the same folder adds only itself, and finds its folder in the cache
  // even when the index's own path map no longer knows it.
  f.ix().path_index.erase(*f.ix().pool.find("/C:/Deleted/Users"));
  ASSERT_TRUE(add_found_file(w, "/Deleted/C/Users/b.txt", std::nullopt, std::nullopt, 1,
                             std::nullopt, std::nullopt));
  // Only the file was added; no second Users folder was made, and the new file's parent is still
  // the cached folder.
  EXPECT_EQ(f.ix().entries.size(), 6u);
  EXPECT_EQ(f.ix().entries.back().parent_id, parent);
}

// The recoverable path decides classification. shot.txt holds PNG bytes, so it is sniffed as
// image/png, and its size on disk replaces the 999 that was passed. gone.png names no existing
// file, so no size, mime type or recoverable path is taken from it.
TEST(IndexWriter, FoundFileClassificationFromItsRecoverablePath) {
  Fixture f;
  TempFiles files;
  WinPath png = files.write("shot.txt", t::png_bytes());
  IndexWriter w = new_index_writer(f.store, "t");
  ASSERT_TRUE(
      add_found_file(w, "/Deleted/C/shot.txt", std::nullopt, png, 999, std::nullopt, std::nullopt));
  ASSERT_TRUE(add_found_file(w, "/Deleted/C/gone.png", std::nullopt, files.path("gone.png"), 7,
                             std::nullopt, std::nullopt));
  // An "#inode=N" suffix is dropped from the stored name but stays in the tree path. A name passed
  // explicitly is kept verbatim, suffix included.
  ASSERT_TRUE(add_found_file(w, "/Deleted/C/a.jpg#inode=5", std::nullopt, std::nullopt, 1,
                             std::nullopt, std::nullopt));
  ASSERT_TRUE(add_found_file(w, "/Deleted/C/named", std::string_view("given#inode=1"), std::nullopt,
                             1, std::nullopt, std::nullopt));

  const IndexEntry& shot = f.at("/C:/Deleted/shot.txt");
  EXPECT_EQ(shot.size, t::png_bytes().size());  // the size on disk wins
  EXPECT_EQ(f.text(shot.mime_type), "image/png");
  EXPECT_EQ(f.text(shot.category), "image");
  EXPECT_EQ(f.text(shot.recoverable_path), png.str());

  const IndexEntry& gone = f.at("/C:/Deleted/gone.png");
  EXPECT_EQ(gone.size, 7u);
  EXPECT_EQ(gone.recoverable_path, 0u);
  EXPECT_EQ(gone.mime_type, 0u);
  EXPECT_EQ(f.text(gone.category), "other");  // not classified by its name either

  EXPECT_EQ(f.text(f.at("/C:/Deleted/a.jpg#inode=5").name), "a.jpg");
  EXPECT_EQ(f.text(f.at("/C:/Deleted/named").name), "given#inode=1");  // a given name stays
}

// The found file first creates /C:/Deleted/old as a plain chain folder. add_found_folder then
// marks that same entry deleted, with its size and inode, and returns its id instead of adding a
// second entry.
TEST(IndexWriter, FoundFolderUpdatesTheChainFolder) {
  Fixture f;
  IndexWriter w = new_index_writer(f.store, "t");
  ASSERT_TRUE(add_found_file(w, "/Deleted/C/old/x.txt", std::nullopt, std::nullopt, 1, std::nullopt,
                             std::nullopt));
  std::uint32_t chain = *f.id_at("/C:/Deleted/old");
  EXPECT_FALSE(f.ix().entry(chain)->is_deleted());
  auto id = add_found_folder(w, "/Deleted/C/old", 4096, "77");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, chain);
  const IndexEntry& e = *f.ix().entry(chain);
  EXPECT_TRUE(e.is_deleted());
  EXPECT_TRUE(e.is_dir());
  EXPECT_EQ(e.size, 4096u);
  EXPECT_EQ(f.text(e.inode), "77");
  EXPECT_EQ(f.ix().deleted_file_count, 1u);  // the folder does not count as a deleted file

  // A new deleted folder goes into the writer's cache for the files below it.
  std::uint32_t gone = *add_found_folder(w, "/Lost Files/D/gone", 0, std::nullopt);
  ASSERT_TRUE(add_found_file(w, "/D:/Deleted/gone/y", std::nullopt, std::nullopt, 1, std::nullopt,
                             std::nullopt));
  EXPECT_EQ(f.at("/D:/Deleted/gone/y").parent_id, gone);
}

TEST(IndexWriter, LiveFiles) {
  Fixture f;
  TempFiles files;
  WinPath png = files.write("img.txt", t::png_bytes());
  IndexWriter w = new_index_writer(f.store, "t");
  // Bulk live indexing: no sniffing, the category from the extension alone.
  ASSERT_TRUE(add_live_file(w, "/E/docs/img.txt", png, false, std::nullopt, true));
  const IndexEntry& quick = f.at("/E/docs/img.txt");
  EXPECT_EQ(quick.mime_type, 0u);
  // The category comes from the ".txt" extension alone, even though the bytes are PNG. The size is
  // still read from the file on disk.
  EXPECT_EQ(f.text(quick.category), "document");
  EXPECT_EQ(quick.size, t::png_bytes().size());
  EXPECT_FALSE(quick.is_deleted());
  EXPECT_EQ(f.text(quick.recoverable_path), png.str());
  // An outside tool's output: sniffed, marked deleted, no rerooting of "/Deleted/...".
  ASSERT_TRUE(add_live_file(w, "/Deleted/C/img.txt", png, true, "9", false));
  const IndexEntry& carved = f.at("/Deleted/C/img.txt");
  EXPECT_EQ(f.text(carved.category), "image");
  EXPECT_TRUE(carved.is_deleted());
  // A real path that does not exist: size 0, category from the extension.
  ASSERT_TRUE(add_live_file(w, "/E/x.mp3", files.path("nothing.mp3"), false, std::nullopt, false));
  EXPECT_EQ(f.at("/E/x.mp3").size, 0u);
  EXPECT_EQ(f.text(f.at("/E/x.mp3").category), "audio");
}

TEST(IndexWriter, RootFolderAndMissingTask) {
  Fixture f;
  // The root is created by hand with another name before any writer exists.
  std::uint32_t root = *ensure_folder_entry(f.ix(), std::nullopt, "Old Name", "/");
  IndexWriter w = new_index_writer(f.store, "t");
  // ensure_root_folder finds the existing "/" entry by path and leaves its name as it was.
  // ensure_folder_chain normalises "//" to the root and returns the same id.
  EXPECT_EQ(*ensure_root_folder(w, "Scan Results"), root);
  EXPECT_EQ(f.text(f.ix().entry(root)->name), "Old Name");
  EXPECT_EQ(*ensure_folder_chain(w, "//"), root);

  IndexWriter other = new_index_writer(f.store, "nope");
  auto missing =
      add_found_file(other, "/x", std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  // A writer for an unknown task is created without complaint; the error only shows when it is
  // used.
  EXPECT_EQ(missing.error().to_string(), "task not found: nope");
  EXPECT_FALSE(ensure_folder_tree(f.store, "nope"));
}

// ensure_folder_tree creates the missing folders of deleted entries and returns how many it made.
// It reuses existing folders such as /C and skips live entries. The returned count never includes
// the root, which ends up named "Scan Results".
TEST(IndexWriter, EnsureFolderTree) {
  Fixture f;
  TaskIndex& ix = f.ix();
  // Deleted files inserted without their folders, as some listing imports do.
  auto file = [&](const char* path, bool deleted) {
    ASSERT_TRUE(upsert_entry(ix, std::nullopt, "n", path, false, 0, std::nullopt, "other", deleted,
                             std::nullopt, std::nullopt, std::nullopt));
  };
  file("/top.txt", true);
  EXPECT_EQ(*ensure_folder_tree(f.store, "t"), 0u);  // files directly in the root need none

  std::uint32_t existing = *ensure_folder_entry(ix, std::nullopt, "C", "/C");
  // /C/a/b is needed twice and /C/a three times, but each is created once, which makes the count
  // 2.
  file("/C/a/b/x", true);
  file("/C/a/b/y", true);
  file("/C/a/z", true);
  file("/D/live/w", false);                          // not deleted: no folders for it
  EXPECT_EQ(*ensure_folder_tree(f.store, "t"), 2u);  // /C/a and /C/a/b
  EXPECT_EQ(f.at("/C/a").parent_id, existing);
  EXPECT_EQ(f.at("/C/a/b").parent_id, *f.id_at("/C/a"));
  EXPECT_TRUE(f.at("/C/a/b").is_dir());
  EXPECT_FALSE(f.id_at("/D/live").has_value());
  EXPECT_EQ(f.text(f.at("/").name), "Scan Results");
  EXPECT_EQ(*ensure_folder_tree(f.store, "t"), 0u);  // everything is in place now
}
