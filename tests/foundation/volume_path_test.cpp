/*
 * Checks the Windows path helpers: stripping a path's prefix, normalizing it into a lower-case
 * form for comparison, testing whether a path lies inside a root folder, rebasing a found file's
 * path under an output root, and deciding whether a destination is plain. Each table row is one
 * call with its expected answer. The failure message prints the inputs, so a broken row can be
 * found. The symlink test builds real folders under the system temp folder and removes them again
 * at the end.
 */
#include "foundation/volume_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace kavro::foundation;

TEST(PathContainment, StripAndNormalize) {
  // Surrounding spaces are trimmed before the prefix check, and both the NT object form and the
  // extended-length form are removed.
  EXPECT_EQ(strip_verbatim_prefix("  \\??\\C:\\x "), "C:\\x");
  EXPECT_EQ(strip_verbatim_prefix(" \\\\?\\E:"), "E:");
  EXPECT_EQ(strip_verbatim_prefix(" ab "), "ab");
  // The text is too short to be a whole prefix, so it is returned as given.
  EXPECT_EQ(strip_verbatim_prefix("\\\\?"), "\\\\?");
  // Normalizing lower-cases the path, turns forward slashes into backslashes, collapses runs of
  // separators and drops the trailing one, so the doubled backslash after Users becomes one.
  EXPECT_EQ(normalize_recycle_path("\\\\?\\C:\\\\Users//X\\"), "c:\\users\\x");
  // The leading double backslash of a share also collapses to one.
  EXPECT_EQ(normalize_recycle_path("\\\\server\\share"), "\\server\\share");
  // Non-ASCII upper-case letters are lowered as well, not only ASCII ones.
  EXPECT_EQ(normalize_recycle_path("E:\\\xC3\x9C" "BER\\"), "e:\\\xC3\xBC" "ber");
}

// Containment compares whole path segments after normalization. A root that only prefixes a folder
// name does not contain it, and a path equal to the root counts as within.
TEST(PathContainment, IsPathWithin) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  } cases[] = {
      {"C:\\Data\\a.txt", "c:/data/", true},
      {"C:\\Database\\a.txt", "C:\\Data", false},
      {"C:\\Data", "C:\\Data\\", true},
      {"C:\\Data\\a.txt", "", false},
      {"C:\\Data\\a.txt", "   ", false},
      {"", "C:\\Data", false},
      {"\\\\?\\C:\\Data\\x", "C:\\data", true},
      {"E:\\docs\\..\\x", "E:\\docs", false},  // ".." leaves the folder
      {"E:\\docs\\.\\x", "E:\\docs", true},
      {"E:\\docs\\a\\..\\b", "E:\\docs", true},
      {"E:\\docs\\x", "E:\\docs\\sub\\..", true},
      {"E:\\..\\..\\docs\\x", "E:\\docs", true},  // ".." never climbs above the drive
      {"E:\\Fotos\\\xC3\x9C" "ber.txt", "e:\\fotos", true},
      {"E:\\\xC3\x9C" "ber\\a", "E:\\\xC3\xBC" "ber", true},  // full Unicode case mapping
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_path_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

// A recovery folder name right after the drive is dropped, matched without regard to case. A found
// path on the root's drive keeps its remaining folders under the root. A path on another drive,
// with no drive, or with the extended-length prefix keeps only its last name. An empty root leaves
// the path on its own drive. A path already under the root with the same case is returned
// unchanged, while E:\data under E:\Data is treated as outside and nested.
TEST(FoundPathRebasing, Table) {
  struct Case {
    const char* found;
    const char* root;
    const char* result;
  } cases[] = {
      {"E:\\Lost Files\\Photos\\a.jpg", "E:\\saved", "E:\\saved\\Photos\\a.jpg"},
      {"C:\\Users\\x\\a.jpg", "E:\\saved", "E:\\saved\\a.jpg"},
      {"E:\\data\\x\\b.txt", "E:\\data", "E:\\data\\x\\b.txt"},
      {"E:\\database\\x", "E:\\data", "E:\\data\\database\\x"},
      {"e:\\Deep Recovery\\jpg\\f1.jpg", "E:\\", "e:\\jpg\\f1.jpg"},
      {"E:\\lost files", "E:\\", "E:\\"},
      {"E:\\data\\x.txt", "E:\\Data", "E:\\Data\\data\\x.txt"},
      {"\\Users\\x\\a.txt", "E:\\out", "E:\\out\\a.txt"},
      {"H:\\Lost Files\\a.txt", "", "H:\\a.txt"},
      {"C:\\x\\a.txt", "", "C:\\x\\a.txt"},
      {"\\\\?\\E:\\x\\y.txt", "E:\\out", "E:\\out\\y.txt"},
      {"E:\\Extra Found Files\\..\\.\\a\\b", "E:\\out", "E:\\out\\a\\b"},
      {"E:\\a.txt", "out", "out\\a.txt"},  // relative root: letter O, so E: is another drive
      {"O:\\x\\a.txt", "out", "out\\x\\a.txt"},
      {"\\\\server\\share", "E:\\out", "\\\\server\\share"},  // no last name: P itself
      {"E:\\Lost Files", "E:\\out", "E:\\out"},
      {"E:\\bad\xFFname", "E:\\", "E:\\bad\xEF\xBF\xBDname"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rebase_found_path(WinPath(c.found), WinPath(c.root)).str(), c.result)
        << c.found << " under " << c.root;
}

TEST(PathContainment, ExistingRootIsMadeCanonical) {
  namespace fs = std::filesystem;
  fs::path base = fs::temp_directory_path() / "kavro-within-test";
  // This clears anything an earlier aborted run left behind, since create_directory_symlink fails
  // if the link already exists.
  fs::remove_all(base);
  fs::create_directories(base / "real" / "sub");
  fs::create_directory_symlink(base / "real", base / "link");
  // The temp path gets a C: prefix and backslashes so it takes the drive-path form the helpers
  // parse.
  std::string win_base = "C:" + base.string();
  for (auto& c : win_base)
    if (c == '/') c = '\\';
  // The root is resolved through the link; the path is taken as written.
  EXPECT_TRUE(is_path_within(win_base + "\\real\\sub\\a.txt", win_base + "\\link"));
  EXPECT_FALSE(is_path_within(win_base + "\\link\\sub\\a.txt", win_base + "\\link"));
  // ".." in the root is resolved as Windows resolves it, before the folder is looked up.
  EXPECT_TRUE(is_path_within(win_base + "\\real\\a.txt", win_base + "\\missing\\..\\link"));
  fs::remove_all(base);
}

// A plain destination is an absolute path with a drive, at least one name, and no ".." left after
// parsing. Relative, drive-relative, rooted-without-drive and bare-drive forms all fail.
TEST(PathContainment, PlainDestinations) {
  struct Case {
    const char* path;
    bool plain;
  } cases[] = {
      {"E:\\out\\a.txt", true},
      {"\\\\?\\E:\\out\\a.txt", true},
      {"E:\\out\\..\\a.txt", false},
      {"E:\\out\\.\\a.txt", true},  // "." names the same folder: dropped when parsed
      {"out\\a.txt", false},
      {"\\out\\a.txt", false},
      {"E:a.txt", false},
      {"E:\\", false},
      {"E:\\out\\a\\..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_destination(WinPath(c.path)), c.plain) << c.path;
}
