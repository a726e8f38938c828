/*
 * Tests the helpers that rebuild a recovered exFAT tree. They move root-level strays under a
 * nearby subdirectory, list the root's subdirectories against names from an old listing, keep one
 * path per name key, and carry descendants along when a directory's path changes. Items are built
 * from only a path and a first cluster, so every expectation rests on path text and cluster
 * distance.
 */
#include <gtest/gtest.h>

#include "fat/exfat_deleted.hpp"

namespace kavro::fat {
namespace {

// The name is the text after the last backslash. With no backslash, rfind gives npos and npos + 1
// wraps to 0, so the whole path becomes the name.
ExfatFoundItem item(std::string path, std::uint32_t cluster, bool dir = false) {
  ExfatFoundItem i;
  i.name = path.substr(path.rfind('\\') + 1);
  i.path = std::move(path);
  i.first_cluster = cluster;
  i.is_directory = dir;
  return i;
}

std::vector<std::string> paths(const FoundList& found) {
  std::vector<std::string> out;
  for (const auto& f : found) out.push_back(f.path);
  return out;
}

TEST(ExfatTree, RootStrays) {
  struct Case {
    const char* what;
    FoundList found;
    NameSet names;
    std::string first, second;  // the stray's path after each pass
  } cases[] = {
      {"nearest directory below, within 16",
       {item("X:\\A", 100, true), item("X:\\B", 110, true), item("X:\\f.txt", 120)}, {},
       "X:\\B\\f.txt", "X:\\B\\f.txt"},
      {"too far for the first pass",
       {item("X:\\A", 100, true), item("X:\\f.txt", 120)}, {}, "X:\\f.txt", "X:\\A\\f.txt"},
      {"named in the old root listing",
       {item("X:\\A", 100, true), item("X:\\f.txt", 101)}, {"a", "f.txt"}, "X:\\f.txt",
       "X:\\f.txt"},
      {"below every subdirectory",
       {item("X:\\A", 100, true), item("X:\\f.txt", 50)}, {}, "X:\\f.txt", "X:\\f.txt"},
  };
  // Each case works on a copy because file_root_strays edits the list in place, and the stray is
  // always last. In the first case, f.txt at 120 is 10 above B and 20 above A, so B wins. In the
  // second, the only gap is 20: the first pass (true) leaves it alone and the second (false)
  // accepts it.
  for (auto& c : cases) {
    FoundList found = c.found;
    file_root_strays(found, "X:\\", c.names, true);
    EXPECT_EQ(found.back().path, c.first) << c.what;
    file_root_strays(found, "X:\\", c.names, false);
    EXPECT_EQ(found.back().path, c.second) << c.what;
  }
}

TEST(ExfatTree, SubdirectoriesAndNameTable) {
  const FoundList found = {item("X:\\C", 30, true), item("X:\\A", 10, true),
                           item("X:\\D\\E", 5, true), item("X:\\B", 20, true),
                           item("X:\\f.txt", 1)};
  std::vector<std::string> got;
  for (const auto& s : list_subdirectories(found, "X:\\", {})) got.push_back(s.path);
  EXPECT_EQ(got, (std::vector<std::string>{"X:\\A", "X:\\B", "X:\\C"}));
  got.clear();
  // The filter names are lowercase yet match C and B; A is left out.
  for (const auto& s : list_subdirectories(found, "X:\\", {"c", "b"})) got.push_back(s.path);
  EXPECT_EQ(got, (std::vector<std::string>{"X:\\B", "X:\\C"}));
  // No named one: the lowest first cluster stands in.
  const auto fallback = list_subdirectories(found, "X:\\", {"zzz"});
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].path, "X:\\A");
  EXPECT_TRUE(list_subdirectories(found, "X:\\Q", {}).empty());

  // All three inserts share the key (7, "c"). X:\a\b\c, the path with the most components, is
  // expected to win over both the first and the last path inserted.
  NameTable table;
  insert_name_lowercase(table, 7, "C", "X:\\a\\c");
  insert_name_lowercase(table, 7, "c", "X:\\a\\b\\c");
  insert_name_lowercase(table, 7, "c", "X:\\c");
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.at({7, "c"}), "X:\\a\\b\\c");
}

TEST(ExfatTree, DescendantsFollowTheirDirectory) {
  FoundList found = {item("X:\\A", 50, true), item("X:\\A\\b.txt", 51),
                     item("X:\\A\\S", 52, true), item("X:\\A\\S\\c.txt", 53),
                     item("X:\\AB\\d.txt", 54), item("X:\\Docs", 40, true)};
  const auto before = collect_named_directories(found);
  found[0].path = "X:\\Docs\\A";
  follow_moved_directories(found, before);
  EXPECT_EQ(paths(found),
            (std::vector<std::string>{"X:\\Docs\\A", "X:\\Docs\\A\\b.txt", "X:\\Docs\\A\\S",
                                      "X:\\Docs\\A\\S\\c.txt", "X:\\AB\\d.txt", "X:\\Docs"}));
}

}  // namespace
}  // namespace kavro::fat
