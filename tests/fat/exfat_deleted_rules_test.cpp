/*
 * Tests the list rules for deleted exFAT finds. These cover path shape checks, which items count
 * as recoverable, the result threshold, and where Lost Files items are placed and hoisted. They
 * also cover pushing new items with duplicate suppression, folder- and listing-based filters, and
 * candidate cluster lists. Items come from a small helper that builds real-named finds, and
 * volumes are set up field by field rather than parsed.
 */
#include <gtest/gtest.h>

#include "fat/exfat_deleted.hpp"

namespace kavro::fat {
namespace {

// Defaults make a 10-byte, real-named, deleted file; the name is the text after the last
// backslash.
ExfatFoundItem item(std::string path, std::uint32_t cluster, std::uint64_t size = 10,
                    bool dir = false, std::uint8_t kind = kKindDel) {
  ExfatFoundItem i;
  i.path = path;
  i.name = path.substr(path.rfind('\\') + 1);
  i.first_cluster = cluster;
  i.size = size;
  i.is_directory = dir;
  i.kind = kind;
  i.has_real_name = true;
  return i;
}

// Collects paths in list order so filter results can be compared as whole vectors.
std::vector<std::string> paths(const FoundList& found) {
  std::vector<std::string> out;
  for (const auto& i : found) out.push_back(i.path);
  return out;
}

TEST(ExfatRules, PathTests) {
  struct Case {
    std::string path;
    bool repeated, plausible;
  } cases[] = {
      {"X:\\a\\A", true, true},      {"X:\\a\\b\\a", false, true},  {"X:\\a\\a\\b", true, true},
      {"X:\\a\\a\\b\\b", true, false}, {"X:\\a", false, true},       {"X:\\", false, true},
  };
  // Repeats are matched case-insensitively and only between neighbours: a\A repeats, but a\b\a
  // does not. Two repeated pairs, as in a\a\b\b, make a path implausible.
  for (const auto& c : cases) {
    EXPECT_EQ(has_repeated_name(c.path), c.repeated) << c.path;
    EXPECT_EQ(is_plausible_path(c.path), c.plausible) << c.path;
  }
  std::string p = "X:";  // "X:", "\" and 20 names: 22 components
  for (int i = 0; i < 20; ++i) p += "\\d" + std::to_string(i);
  EXPECT_EQ(path_component_texts(p).size(), 22u);
  // Twenty-two components is the most a plausible path may have; the twenty-third fails.
  EXPECT_TRUE(is_plausible_path(p));
  EXPECT_FALSE(is_plausible_path(p + "\\one-more"));
  // The component holding a 0xFF byte is not counted, leaving X:, the backslash and ok.
  EXPECT_EQ(path_component_texts(std::string("X:\\ok\\bad\xFF")).size(), 3u);
}

TEST(ExfatRules, RecoverableItems) {
  ExfatVolume v;
  // With 4096-byte clusters, the largest kept file is 16 MiB (16 << 20 = 16,777,216 bytes). A
  // separate 256 MiB ceiling (268,435,456) rejects anything above it whatever the cluster size.
  v.cluster_size = 4096;
  v.cluster_count = 1000;
  // An item without a real name but with a synthetic one, which is rejected.
  auto synthetic = item("X:\\Deleted_00000012", 12);
  synthetic.has_real_name = false;
  synthetic.synthetic_name = true;
  struct Case {
    const char* what;
    ExfatFoundItem item;
    bool keep;
  } cases[] = {
      {"plain", item("X:\\a.txt", 10), true},
      {"0 bytes", item("X:\\a.txt", 10, 0), false},
      {"256 MiB + 1", item("X:\\a.txt", 10, 268'435'457), false},
      {"16 MiB", item("X:\\a.txt", 10, 16 << 20), true},
      {"16 MiB + 1", item("X:\\a.txt", 10, (16 << 20) + 1), false},
      {"folder", item("X:\\d", 10, 0, true), true},
      {"cluster 1", item("X:\\a.txt", 1), false},
      {"cluster_count", item("X:\\a.txt", 1000), false},
      {"broken", item("X:\\a.txt", 10, 10, false, kKindBroken), false},
      {"synthetic", synthetic, false},
      {"repeated pairs", item("X:\\a\\a\\b\\b\\c.txt", 10), false},
  };
  // Each case is checked alone, then all are filtered together.
  FoundList all;
  for (const auto& c : cases) {
    EXPECT_EQ(is_recoverable_named_item(v, c.item), c.keep) << c.what;
    all.push_back(c.item);
  }
  retain_recoverable_items(all, v);
  // Only three survive: plain, 16 MiB and folder; a 0-byte folder is kept though a 0-byte file is
  // not.
  EXPECT_EQ(all.size(), 3u);
  ExfatVolume huge = v;
  huge.cluster_size = std::uint64_t{1} << 52;  // the cluster bound no longer applies
  // Exactly 256 MiB passes once the cluster bound is lifted, so the ceiling is inclusive.
  EXPECT_TRUE(is_recoverable_named_item(huge, item("X:\\a.txt", 10, 268'435'456)));
}

TEST(ExfatRules, EnoughResults) {
  // 4999 copies: the first 4500 are real-named deleted, and the last 499 are lost.
  FoundList found(4999, item("X:\\a", 5));
  for (std::size_t i = 4500; i < found.size(); ++i) found[i].kind = kKindLost;
  EXPECT_TRUE(has_enough_results(found));  // 4500 real-named deleted
  found[0].synthetic_name = true;
  // One synthetic name leaves 4499 real-named deleted items, one short of 4500.
  EXPECT_FALSE(has_enough_results(found));
  found.push_back(item("X:\\b", 6, 1, false, kKindCoil));
  EXPECT_TRUE(has_enough_results(found));  // 5000 of any kind
}

TEST(ExfatRules, LostFilesPlacement) {
  ExfatVolume v;
  v.root_cluster = 5;
  v.cluster_count = 1000;
  // Cluster 40 has a known folder path, and root_cluster 5 maps to the volume root.
  DirectoryMap dirs{{40, "X:\\known"}};
  struct Case {
    std::uint32_t cluster;
    bool a, b;
    std::string expect;
  } cases[] = {
      {40, false, false, "X:\\known"}, {5, false, false, "X:\\"},  {21, true, true, "X:\\"},
      {3, true, true, "X:\\"},         {22, true, true, "X:\\Lost Files"},
      {21, true, false, "X:\\Lost Files"}, {2, true, true, "X:\\Lost Files"},
  };
  // With both flags set, clusters 3 to 21 (root - 2 to root + 16) go to the root, while 2 and 22
  // go to Lost Files. With the last flag clear, 21 goes to Lost Files too.
  for (const auto& c : cases)
    EXPECT_EQ(lost_files_path_for_cluster(v, c.cluster, "X:\\", dirs, c.a, c.b), c.expect) << c.cluster;
}

TEST(ExfatRules, HoistAndPush) {
  FoundList found{item("X:\\Lost Files\\sub\\a.txt", 10), item("X:\\keep\\b.txt", 11),
                  item("X:\\Lost Files", 12, 0, true), item("Y:\\other\\c.txt", 13)};
  hoist_lost_files_items(found, "X:\\");
  for (const auto& p : paths(found)) EXPECT_TRUE(p.starts_with("X:\\")) << p;
  EXPECT_EQ(found[0].path, "X:\\sub\\a.txt");
  EXPECT_EQ(found[1].path, "X:\\keep\\b.txt");

  SeenKeys seen;
  FoundList pushed;
  // A pushed item has kind coil and no FAT chain; an empty name gets a generated Deleted_ name.
  push_exfat_item("notes.txt", "X:\\", 44, 120, std::nullopt, seen, pushed);
  push_exfat_item("", "X:\\", 0, 120, std::nullopt, seen, pushed);
  // Repeats the first push exactly, so the seen keys reject it.
  push_exfat_item("notes.txt", "X:\\", 44, 120, std::nullopt, seen, pushed);
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0].kind, kKindCoil);
  EXPECT_TRUE(pushed[0].no_fat_chain);
  EXPECT_EQ(pushed[1].name, "Deleted_00000002");
}

TEST(ExfatRules, ListFilters) {
  {
    // Cluster 10 appears at X:\a.txt and twice under sub in two letter cases; sub\a.txt at 11 uses
    // another cluster.
    FoundList found{item("X:\\a.txt", 10), item("X:\\sub\\a.txt", 10), item("X:\\sub\\A.TXT", 10),
                    item("X:\\sub\\a.txt", 11), item("X:\\d\\d", 20, 0, true), item("X:\\e", 21, 0, true)};
    drop_copies_outside_folder(found, "X:\\");
    // Both cluster-10 copies under sub go, whatever their case, and so does X:\d\d.
    EXPECT_EQ(paths(found), (std::vector<std::string>{"X:\\a.txt", "X:\\sub\\a.txt", "X:\\e"}));
    EXPECT_EQ(found[1].first_cluster, 11u);
  }
  {
    FoundList found{item("X:\\low", 10, 0, true), item("X:\\high", 30, 0, true), item("X:\\f.txt", 40),
                    item("X:\\sub\\deep", 50, 0, true)};
    FoundList copy = found;
    // With no listing, root-level folders at cluster 21 or above go (high at 30), while low, files
    // and deeper folders stay.
    retain_outside_folder(found, "X:\\", {}, 21);
    EXPECT_EQ(paths(found), (std::vector<std::string>{"X:\\low", "X:\\f.txt", "X:\\sub\\deep"}));
    // With a listing, only listed root-level folders survive: low is dropped despite its cluster
    // 10.
    retain_outside_folder(copy, "X:\\", {"HIGH"}, 21);  // an upper-cased listing matches too
    EXPECT_EQ(paths(copy), (std::vector<std::string>{"X:\\high", "X:\\f.txt", "X:\\sub\\deep"}));
    FoundList p = {item("X:\\Keep.txt", 1), item("X:\\drop.txt", 2), item("X:\\sub\\x", 3)};
    FoundList q = p;
    // Root-level items stay only when their name is listed, case-insensitively; deeper items
    // always stay.
    retain_outside_paths(p, "X:\\", {"keep.txt"});
    EXPECT_EQ(paths(p), (std::vector<std::string>{"X:\\Keep.txt", "X:\\sub\\x"}));
    // An empty listing removes every root-level item.
    retain_outside_paths(q, "X:\\", {});
    EXPECT_EQ(paths(q), (std::vector<std::string>{"X:\\sub\\x"}));
  }
  {
    FoundList found{item("X:\\a", 10, 0, false, kKindLost), item("X:\\b", 11), item("X:\\d", 12, 0, true),
                    item("X:\\e", 13, 0, true, kKindBroken), item("X:\\f", 1, 0, true)};
    // Clusters are taken in list order for every kind, but cluster 1 is skipped.
    EXPECT_EQ(collect_item_clusters(found), (std::vector<std::uint32_t>{10, 11, 12, 13}));
    // Only the folders with usable clusters (12 and 13) become scope entries.
    EXPECT_EQ(collect_scope_entries(found).size(), 2u);
    // Folders whose cluster is in the visited set are left out, so only e remains.
    auto unvisited = select_unvisited_items(found, {12});
    ASSERT_EQ(unvisited.size(), 1u);
    EXPECT_EQ(unvisited[0].path, "X:\\e");
    FoundList dirs = found;
    // Only folders are removed: d at 12 goes, and file a at 10 stays.
    drop_directories_in_set(dirs, {12, 10});
    EXPECT_EQ(dirs.size(), 4u);
    drop_directories_in_set(dirs, {});
    EXPECT_EQ(dirs.size(), 4u);
    retain_deleted_entries(found);
    // Only deleted-kind items remain: b, d and f; lost a and broken e go.
    EXPECT_EQ(found.size(), 3u);
  }
}

TEST(ExfatRules, CandidateClusters) {
  ExfatVolume v;
  // Clusters 2 to 20001 exist, and root_cluster is 5.
  v.cluster_count = 20'002;  // clusters 2..20001
  v.root_cluster = 5;
  // 2000 bytes give 16,000 bits, covering clusters 2 to 16001; 0x0F marks the first four.
  ByteVec bitmap(2'000, 0);   // clusters beyond 16001 have no bit
  bitmap[0] = 0x0F;           // 2..5 in use
  // Cluster 7 is excluded, and 100 appears twice in the next list, yet no cluster may be listed
  // twice.
  auto list = list_candidate_clusters(v, bitmap, {7}, {100, 100, 3000}, 1, false);
  EXPECT_LE(list.size(), 4000u);
  ClusterSet seen;
  for (std::uint32_t c : list) {
    EXPECT_TRUE(seen.insert(c).second) << c;
    auto used = bitmap_cluster_in_use(bitmap, c);
    // A listed cluster must have a bitmap bit, so none past 16001 is ever listed when a bitmap is
    // given.
    ASSERT_TRUE(used.has_value()) << c;
    EXPECT_FALSE(*used) << c;
    EXPECT_NE(c, 7u);
  }
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[0], 6u);  // root neighbourhood first, in use and excluded ones left out
  EXPECT_EQ(list[1], 8u);
  auto all = list_candidate_clusters(v, std::nullopt, {}, {}, 0, false);
  // Without a bitmap or hints, the list still stops at 4000 clusters.
  EXPECT_EQ(all.size(), 4000u);
  auto none = list_candidate_clusters(v, std::nullopt, {}, {}, 0, true);
  EXPECT_EQ(none.size(), 19u);  // root - 2 .. root + 16
}

}  // namespace
}  // namespace kavro::fat
