/*
 * Tests the walk over deleted exFAT folders and its helpers. These cover the root listing test,
 * the cap on found items, and picking an alternate root cluster with its entry names. They also
 * cover a walk that reads each folder cluster once, skips unsuitable folders and stops at a
 * deadline. The walk appends to the found list and records progress in the seen keys and the
 * folder cluster set, which callers keep between calls.
 */
#include <gtest/gtest.h>

#include "fat/exfat_deleted.hpp"
#include "fat/exfat_image_builder.hpp"

namespace kavro::fat {
namespace {

using platform::MemorySource;
using testing::ExfatImage;
using testing::entry_set;

// A deadline an hour away, so time never ends a walk in these tests.
Deadline open_deadline() { return Deadline{Deadline::Clock::now() + std::chrono::hours(1)}; }

// The root always passes; a direct child passes only when listed, in any case; grandchildren never
// pass.
TEST(ExfatSubdirs, RootListingTests) {
  NameSet photos{"PHOTOS"};
  struct Case {
    const char* path;
    const NameSet* listing;
    bool expect;
  } cases[] = {
      {"X:\\", nullptr, true},         {"X:\\Photos", nullptr, false},      {"X:\\Photos", &photos, true},
      {"X:\\photos", &photos, true},   {"X:\\Photos\\2020", &photos, false}, {"X:\\Other", &photos, false},
  };
  const NameSet empty;
  for (const auto& c : cases)
    EXPECT_EQ(is_root_or_listed_child(c.path, "X:\\", c.listing ? *c.listing : empty), c.expect) << c.path;

  FoundList many(5200);
  // Odd indices are deleted and even ones lost, 2600 of each.
  for (std::size_t i = 0; i < many.size(); ++i) many[i].kind = i % 2 ? kKindDel : kKindLost;
  cap_found_items(many);
  // 5200 items with 2600 deleted shrink to those 2600.
  EXPECT_EQ(many.size(), 2600u);
  FoundList more(12000);
  cap_found_items(more);
  // 12000 default-kind items are cut to 5000.
  EXPECT_EQ(more.size(), 5000u);
}

TEST(ExfatSubdirs, AlternateRoot) {
  ExfatImage img = ExfatImage::make(100, 3, 10);
  // Clusters 12 and 8 each get five entry sets, the first of each flagged differently from the
  // rest.
  for (std::uint32_t c : {12u, 8u}) {
    for (int k = 0; k < 5; ++k)
      img.put_set(c, 96 * k, entry_set("f" + std::to_string(k) + ".txt", 40 + k, 10, true, k == 0));
  }
  MemorySource src(img.bytes);
  ExfatVolume v = *parse_exfat_boot_sector(src);
  // With the flag clear, no alternate root is sought and the listing is empty.
  EXPECT_FALSE(find_alternate_root_cluster(v, src, false).has_value());
  EXPECT_TRUE(list_directory_cluster_entries(v, src, false).empty());
  auto alt = find_alternate_root_cluster(v, src, true);
  ASSERT_TRUE(alt.has_value());
  EXPECT_EQ(*alt, 8u);  // equal counts: the lower cluster
  auto listing = list_directory_cluster_entries(v, src, true);
  // The listing holds the five entry names of the chosen cluster, upper-cased.
  EXPECT_EQ(listing.size(), 5u);
  EXPECT_TRUE(listing.count("F0.TXT"));
}

TEST(ExfatSubdirs, WalksDeletedFoldersOnceAndStopsOnLoops) {
  ExfatImage img = ExfatImage::make(100, 3);
  img.put_set(20, 0, entry_set("inside.txt", 50, 10, true));
  img.put_set(20, 96, entry_set("Child", 30, 4096, true, true));
  img.put_set(30, 0, entry_set("deeper.txt", 51, 10, true));
  // Back at cluster 20 leads to the cluster already walked for Gone; the folder cluster set stops
  // it being walked a second time.
  img.put_set(30, 96, entry_set("Back", 20, 4096, true, true));  // points at its grandparent
  MemorySource src(img.bytes);
  ExfatVolume v = *parse_exfat_boot_sector(src);
  ExfatFoundItem gone;
  gone.path = "X:\\Gone";
  gone.name = "Gone";
  gone.first_cluster = 20;
  gone.is_directory = true;
  gone.has_real_name = true;
  FoundList found{gone};
  SeenKeys seen;
  ClusterSet dirs;
  scan_deleted_subdirectories(v, src, "X:\\", false, std::nullopt, nullptr, seen, dirs, found, open_deadline(), false);
  std::set<std::string> paths;
  for (const auto& i : found) paths.insert(i.path);
  EXPECT_TRUE(paths.count("X:\\Gone\\inside.txt"));
  EXPECT_TRUE(paths.count("X:\\Gone\\Child"));
  EXPECT_TRUE(paths.count("X:\\Gone\\Child\\deeper.txt"));
  EXPECT_TRUE(paths.count("X:\\Gone\\Child\\Back"));
  EXPECT_FALSE(paths.count("X:\\Gone\\Child\\Back\\inside.txt"));  // not walked again
}

TEST(ExfatSubdirs, LimitsAndDeadline) {
  ExfatImage img = ExfatImage::make(100, 3);
  img.put_set(20, 0, entry_set("inside.txt", 50, 10, true));
  // Cluster 40 is filled with 'q' bytes, so it holds no entry sets.
  img.fill(40, std::string(4096, 'q'));
  MemorySource src(img.bytes);
  ExfatVolume v = *parse_exfat_boot_sector(src);
  auto folder = [](std::string path, std::uint32_t cluster, std::uint64_t size, std::uint8_t kind) {
    ExfatFoundItem i;
    i.path = std::move(path);
    i.first_cluster = cluster;
    i.size = size;
    i.is_directory = true;
    i.kind = kind;
    return i;
  };
  std::string deep = "X:";
  // A 49-component folder at cluster 20 is not walked, though its cluster holds inside.txt.
  for (int k = 0; k < 47; ++k) deep += "\\d";  // 49 components
  // None of these folders adds an item: the deep path, the lost and coil kinds at cluster 20, the
  // size 3 * 4096 folder at an empty cluster 60, and the folder at text cluster 40.
  FoundList found{folder(deep, 20, 0, kKindDel), folder("X:\\lost", 20, 0, kKindLost),
                  folder("X:\\coil", 20, 0, kKindCoil), folder("X:\\zeros", 60, 3 * 4096, kKindDel),
                  folder("X:\\data", 40, 0, kKindDel)};
  SeenKeys seen;
  ClusterSet dirs;
  scan_deleted_subdirectories(v, src, "X:\\", false, std::nullopt, nullptr, seen, dirs, found, open_deadline(), false);
  EXPECT_EQ(found.size(), 5u);

  FoundList capped(6000);
  for (auto& i : capped) i.kind = kKindLost;
  // 6000 items, all lost except one deleted folder at cluster 20.
  capped[0] = folder("X:\\a", 20, 0, kKindDel);
  // The deadline's clock returns its own time point, so the deadline counts as reached from the
  // start.
  auto t0 = Deadline::Clock::time_point{};
  scan_deleted_subdirectories(v, src, "X:\\", false, std::nullopt, nullptr, seen, dirs, capped,
                              Deadline{t0, [t0] { return t0; }}, false);
  // The 6000 items end as one, and nothing is added from cluster 20.
  EXPECT_EQ(capped.size(), 1u);
}

}  // namespace
}  // namespace kavro::fat
