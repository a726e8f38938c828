/*
 * Tests the pure tree-path functions: normalising and splitting, drive segments, conversion of
 * Windows paths, rerooting of recovery folders under their drive, builders of virtual recovery
 * paths, and the mapping from a tree path back to a real relative Windows path and a drive letter.
 * Most tests are tables of inputs and expected outputs run in a loop, with the input streamed into
 * each failure message. The last test runs 20,000 random strings through real_relative_path and
 * checks that the result, joined to a destination folder, stays inside it.
 */
#include "index/tree_index.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace kavro::index;
using kavro::platform::PathComponent;

// Normalising turns backslashes into slashes, collapses repeated slashes and adds a leading one.
// It keeps a trailing slash, letter case, and "." and ".." segments. The split takes the text
// after the last slash as the name, so a trailing slash gives an empty name.
TEST(TreePaths, NormaliseAndSplit) {
  struct Case {
    const char* in;
    const char* norm;
    const char* folder;
    const char* name;
  } cases[] = {
      {"", "/", "/", ""},
      {"a\\b", "/a/b", "/a", "b"},
      {"///a//b/", "/a/b/", "/a/b", ""},
      {"/a/b/c", "/a/b/c", "/a/b", "c"},
      {"/a", "/a", "/", "a"},
      {"/", "/", "/", ""},
      {"/A/./../b", "/A/./../b", "/A/./..", "b"},  // case, "." and ".." stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_tree_path(c.in), c.norm) << c.in;
    auto [folder, name] = split_tree_path(c.in);
    EXPECT_EQ(folder, c.folder) << c.in;
    EXPECT_EQ(name, c.name) << c.in;
  }
  // Any string made only of slashes and backslashes counts as the root, including the empty
  // string.
  EXPECT_TRUE(is_root_tree_path(""));
  EXPECT_TRUE(is_root_tree_path("/\\//"));
  EXPECT_FALSE(is_root_tree_path("/a"));
}

// A drive segment is a first segment of exactly one ASCII letter, which keeps its case; "/1/x" and
// "/ab/x" have none. Windows paths lose the colon and the root backslash, while UNC and relative
// paths just get a leading slash.
TEST(TreePaths, DriveSegmentsAndWindowsPaths) {
  struct Drive {
    const char* in;
    const char* drive;
    const char* rest;
  } drives[] = {
      {"/C/Users/a", "C", "/Users/a"}, {"/c", "c", ""}, {"/1/x", "", "/1/x"},
      {"/ab/x", "", "/ab/x"},          {"", "", "/"},   {"x//y", "x", "/y"},
  };
  for (const auto& d : drives) {
    auto [drive, rest] = split_drive_segment(d.in);
    EXPECT_EQ(drive, d.drive) << d.in;
    EXPECT_EQ(rest, d.rest) << d.in;
  }
  struct Win {
    const char* in;
    const char* tree;
  } wins[] = {
      {"C:\\Users\\a.txt", "/C/Users/a.txt"},
      {"C:", "/C"},
      {"C:\\", "/C"},
      {"C:/", "/C"},
      {"c:\\x", "/c/x"},
      {"\\\\server\\share\\x", "/server/share/x"},
      {"rel\\x", "/rel/x"},
  };
  for (const auto& w : wins) EXPECT_EQ(windows_path_to_tree_path(w.in), w.tree) << w.in;
  // The base letter matches without regard to case, and the text after it is returned. An empty
  // base returns the path unchanged, and a path not under the base comes back normalised.
  EXPECT_EQ(relative_to_base("c", "/C/x"), "/x");
  EXPECT_EQ(relative_to_base("C", "/C"), "");
  EXPECT_EQ(relative_to_base("", "a//b"), "a//b");
  EXPECT_EQ(relative_to_base("D", "x"), "/x");
}

// The recovery folders Deleted, Lost Files, Recycle Bin and Lost Path move below a "<letter>:"
// segment. Lost Files turns into Deleted, adding it when missing, and Nameless Files moves inside
// Deleted. A path with no one-letter drive segment after the folder passes through unchanged.
TEST(TreePaths, RerootDriveVirtualPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/Deleted/C/Users/a.txt", "/C:/Deleted/Users/a.txt"},
      {"/Deleted/C", "/C:/Deleted"},
      {"/Lost Files/D/Deleted/x", "/D:/Deleted/x"},
      {"/Lost Files/D/Deletedfoo", "/D:/Deletedfoo"},  // the tail test looks at 8 bytes only
      {"/Lost Files/D/x", "/D:/Deleted/x"},
      {"/Lost Files/D", "/D:/Deleted"},
      {"/Lost Files/Nameless Files/E/f.jpg", "/E:/Deleted/Nameless Files/f.jpg"},
      {"/Recycle Bin/C", "/C:/Recycle Bin"},
      {"/Recycle Bin/C/a/b.txt", "/C:/Recycle Bin/a/b.txt"},
      {"/Lost Path/F/y", "/F:/Lost Path/y"},
      {"/Lost Files/Extra Found Files/x", "/Lost Files/Extra Found Files/x"},
      {"/Deleted/Users/x", "/Deleted/Users/x"},
      {"/Deleted/CD/x", "/Deleted/CD/x"},
      {"/Deleted/", "/Deleted/"},
      {"/C/Users", "/C/Users"},
  };
  for (const auto& c : cases) EXPECT_EQ(reroot_drive_virtual_path(c.in), c.out) << c.in;
}

TEST(TreePaths, VirtualFolderMakers) {
  // A file that is not deleted gets its plain tree path, and a deleted one goes under /Deleted. A
  // deleted file whose path holds the given lost-folder name goes under /Lost Path.
  EXPECT_EQ(deleted_or_lost_tree_path("C:\\a\\b.txt", false, "$KavroLost"), "/C/a/b.txt");
  EXPECT_EQ(deleted_or_lost_tree_path("C:\\a\\b.txt", true, "$KavroLost"), "/Deleted/C/a/b.txt");
  EXPECT_EQ(deleted_or_lost_tree_path("C:\\$KavroLost\\b.txt", true, "$KavroLost"),
            "/Lost Path/C/$KavroLost/b.txt");

  struct Lost {
    const char* in;
    bool nameless;
    const char* root_path;
    const char* tree_path;
  } lost[] = {
      {"C:\\RECOVER_0001.dat", true, "/Lost Files/Nameless Files/C/RECOVER_0001.dat",
       "/Lost Files/C/Nameless Files/RECOVER_0001.dat"},
      {"C:\\a.dat", true, "/Lost Files/C/a.dat", "/Lost Files/C/Deleted/a.dat"},
      {"C:\\dir\\a.dat", true, "/Lost Files/Nameless Files/C/dir/a.dat",
       "/Lost Files/C/Nameless Files/dir/a.dat"},
      {"C:\\dir\\a.dat", false, "/Lost Files/C/dir/a.dat", "/Lost Files/C/Deleted/dir/a.dat"},
      {"E:\\Lost Files\\Photos\\a.jpg", false, "/Lost Files/E/Lost Files/Photos/a.jpg",
       "/Lost Files/E/Deleted/Photos/a.jpg"},
  };
  // root_path puts Nameless Files before the drive, and tree_path puts it after. Without it,
  // tree_path inserts Deleted after the drive and drops a leading "Lost Files" from the source
  // path, which root_path keeps.
  for (const auto& l : lost) {
    EXPECT_EQ(lost_files_root_path(l.in, l.nameless), l.root_path) << l.in;
    EXPECT_EQ(lost_files_tree_path(l.in, l.nameless), l.tree_path) << l.in;
  }
  EXPECT_EQ(extra_found_tree_path("D:\\Extra Found Files\\p.jpg"),
            "/Lost Files/D/Extra Found Files/p.jpg");
  // A bare drive root yields the Extra Found Files folder itself.
  EXPECT_EQ(extra_found_tree_path("D:\\"), "/Lost Files/D/Extra Found Files");

  struct Strip {
    const char* in;
    std::optional<char> letter;
    const char* out;
  } strips[] = {
      {"c/d/Users/x", std::nullopt, "Users/x"},
      {"/./c/xy", std::nullopt, "xy"},
      {"c/d/e", std::nullopt, ""},
      {"e/Photos/a.jpg", 'E', "Photos/a.jpg"},
      {"E:/Photos", 'E', "Photos"},
      {"e://Photos", 'E', "Photos"},
      {"D:/x", 'E', "D:/x"},
      {"e/e/x", 'E', "e/x"},  // with a letter, one drive segment at most
      {"\\E:\\x", 'e', "x"},
  };
  // Without a letter, every leading one-letter segment and every "." segment is removed, so
  // "c/d/e" becomes empty. With a letter, at most one segment matching it is removed, in either
  // case and with or without a colon.
  for (const auto& s : strips) EXPECT_EQ(strip_drive_prefix(s.in, s.letter), s.out) << s.in;
  // The letter is upper-cased, and its drive prefix is stripped before the path is placed under
  // /Lost Files/<L>/Deleted.
  EXPECT_EQ(fls_deleted_tree_path('e', "e/Photos/a.jpg"), "/Lost Files/E/Deleted/Photos/a.jpg");
  EXPECT_EQ(fls_deleted_tree_path('E', "E:"), "/Lost Files/E/Deleted");
}

// The rows show the recovery folders being stripped down to what lies beneath them and the rest
// being joined with backslashes. "#inode=" markers and dot segments are dropped, and a colon
// becomes "_" unless the segment reads as a drive. The drive letter is upper-cased.
TEST(TreePaths, RealRelativePathAndDriveLetter) {
  struct Case {
    const char* tree;
    const char* relative;
    std::optional<char> letter;
  } cases[] = {
      {"/C/Users/a.txt", "C\\Users\\a.txt", 'C'},
      {"/C:/Deleted/Users/a.txt", "C\\Deleted\\Users\\a.txt", 'C'},
      {"/Lost Files/D/Deleted/Photos/b.jpg", "D\\Photos\\b.jpg", 'D'},
      {"/Lost Files/D/Deleted/D/x", "D\\x", 'D'},
      {"/Lost Files/D/Deleted/D", "D", 'D'},
      {"/Lost Files/Nameless Files/f1.jpg", "f1.jpg", std::nullopt},
      {"/Lost Files/C/Nameless Files/f1.jpg", "C\\f1.jpg", 'C'},
      {"/Deep Recovery/Complete/jpg/f2.jpg", "jpg\\f2.jpg", std::nullopt},
      {"/Scan Results/Deleted/x", "x", 'X'},
      {"/Deleted", "Deleted", std::nullopt},  // the prefix needs its "/"
      {"/C/../x", "C\\x", 'C'},
      {"/c/x", "c\\x", 'C'},
      {"/C/a#inode=5/b.txt#inode=7", "C\\a\\b.txt", 'C'},
      {"/Lost Files/Extra Found Files/photo.jpg", "photo.jpg", std::nullopt},
      {"/Recycle Bin/C/a", "C\\a", 'C'},
      {"/x:y/z", "x_y\\z", std::nullopt},  // never a drive form
      {"/::/a:/b", "a\\b", 'A'},
      {"/C/..:/.:/x", "C\\x", 'C'},  // ".." hidden behind a colon
      {"/", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(real_relative_path(c.tree).str(), c.relative) << c.tree;
    EXPECT_EQ(tree_path_drive_letter(c.tree), c.letter) << c.tree;
  }
}

// A letter and a path below the drive come back for "/Lost Files/<L>/Deleted" and "/<L>:" forms. A
// plain drive path or Extra Found Files gives nothing.
TEST(TreePaths, DeletedRelPath) {
  EXPECT_EQ(deleted_rel_path("/Lost Files/C/Deleted/Users/a"),
            std::make_pair('C', std::string("Users/a")));
  EXPECT_EQ(deleted_rel_path("/C:/Deleted/Users/a"),
            std::make_pair('C', std::string("Deleted/Users/a")));
  // Only the upper-case drive segment is removed.
  EXPECT_EQ(deleted_rel_path("/c:/Deleted/a"), std::make_pair('C', std::string("c/Deleted/a")));
  EXPECT_EQ(deleted_rel_path("/C/Users/a"), std::nullopt);
  EXPECT_EQ(deleted_rel_path("/Lost Files/Extra Found Files/Deleted/photo.jpg"), std::nullopt);
}

// Whatever bytes a damaged disk gives, the relative path is plain names only: joined to a
// destination it stays inside it.
TEST(TreePaths, RealRelativePathStaysInsideForRandomBytes) {
  // A fixed seed, so a failure replays the same inputs.
  std::mt19937 rng(12345);
  // The count 19 includes the literal's terminating NUL, so NUL bytes are in the alphabet too; the
  // letters of the inode marker follow.
  const std::string alphabet = std::string("/\\:.?*#CcDd ab\x01\xC3\xA9\xFF", 19) + "inode=";
  for (int round = 0; round < 20000; ++round) {
    std::string tree;
    std::size_t len = rng() % 24;
    for (std::size_t i = 0; i < len; ++i)
      tree += (rng() % 4 == 0) ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
    WinPath rel = real_relative_path(tree);
    // The result must be plain relative names: no drive or UNC prefix, no root, no "." or ".."
    // component.
    ASSERT_FALSE(rel.prefix().has_value()) << tree;
    ASSERT_FALSE(rel.has_root()) << tree;
    for (const auto& c : rel.components())
      ASSERT_EQ(c.kind, PathComponent::Normal) << tree << " -> " << rel.str();
    WinPath joined = WinPath("E:\\out").join(rel);
    // The join must stay under E:\out whatever bytes came in.
    ASSERT_TRUE(joined.starts_with(WinPath("E:\\out"))) << tree;
  }
}
