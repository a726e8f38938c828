/*
 * Tests how deleted exFAT finds are given parent paths. Subdirectory entry names are indexed by
 * (first cluster, upper-cased name). The index is built from found folders, folders missing from
 * the find list are added, finds take indexed paths, and folders whose cluster a file claims are
 * dropped. Each test writes entry sets into chosen clusters of an ExfatImage and reads them back
 * through a MemorySource.
 */
#include <gtest/gtest.h>

#include "fat/exfat_deleted.hpp"
#include "fat/exfat_image_builder.hpp"

namespace kavro::fat {
namespace {

using platform::MemorySource;
using testing::ExfatImage;
using testing::entry_set;

// Builds a real-named find whose name is the text after the last backslash; with no backslash,
// npos + 1 wraps to 0 and the whole path becomes the name.
ExfatFoundItem find(std::string path, std::uint32_t cluster, std::uint64_t size, bool dir) {
  ExfatFoundItem i;
  // The name is cut before the path is moved from, since a moved-from string cannot be relied on.
  i.name = path.substr(path.rfind('\\') + 1);
  i.path = std::move(path);
  i.first_cluster = cluster;
  i.size = size;
  i.is_directory = dir;
  i.has_real_name = true;
  return i;
}

TEST(ExfatReparent, IndexKeepsTheDeeperPath) {
  ExfatImage img = ExfatImage::make(1200, 3);
  img.put_set(10, 0, entry_set("Photos", 1000, 4096, true, true));
  // A second entry set at byte 96 of cluster 10, whose first cluster 1 lies below the first data
  // cluster 2.
  img.put_set(10, 96, entry_set("one", 1, 4096, true, true));
  SubdirectoryIndex index;
  // Copies exactly cluster 10: from cluster_offset(10) up to, but not including,
  // cluster_offset(11).
  auto data = std::vector<std::uint8_t>(img.bytes.begin() + img.cluster_offset(10),
                                        img.bytes.begin() + img.cluster_offset(11));
  index_subdirectory_names(data, "X:\\Data", 0, index);
  ASSERT_EQ(index.size(), 1u);  // cluster 1 is never indexed
  EXPECT_EQ(index.at({1000, "PHOTOS"}), "X:\\Data\\Photos");
  // Indexing the same entries under a parent with more components replaces the stored path.
  index_subdirectory_names(data, "X:\\Data\\Deeper", 0, index);
  EXPECT_EQ(index.at({1000, "PHOTOS"}), "X:\\Data\\Deeper\\Photos");
  // A shallower parent leaves the deeper path in place.
  index_subdirectory_names(data, "X:\\", 0, index);
  EXPECT_EQ(index.at({1000, "PHOTOS"}), "X:\\Data\\Deeper\\Photos");
  SubdirectoryIndex bounded;
  // With a bound of 1000, the entry whose first cluster is 1000 is left out, while a bound of 0
  // let it in above.
  index_subdirectory_names(data, "X:\\Data", 1000, bounded);
  EXPECT_TRUE(bounded.empty());
}

TEST(ExfatReparent, BuildAddAdoptDrop) {
  ExfatImage img = ExfatImage::make(200, 3);
  // Cluster 20 holds Docs (folder at 30) and a.txt (file at 40), cluster 30 holds inner.txt,
  // cluster 50 holds plain text, and cluster 60 holds Skipped.
  img.put_set(20, 0, entry_set("Docs", 30, 4096, true, true));
  img.put_set(20, 96, entry_set("a.txt", 40, 100, true));
  img.put_set(30, 0, entry_set("inner.txt", 41, 10, true));
  img.fill(50, "file data, not entries");
  img.put_set(60, 0, entry_set("Skipped", 70, 4096, true, true));
  img.put_set(70, 0, entry_set("x.txt", 71, 10, true));
  MemorySource src(img.bytes);
  ExfatVolume v = *parse_exfat_boot_sector(src);
  FoundList found{find("X:\\Data", 20, 0, true), find("X:\\Other", 60, 0, true),
                  find("X:\\Lost Files\\Lost\\a.txt", 40, 100, false), find("X:\\Data\\a.txt", 40, 100, false)};
  // The root listing names only DATA, so only the Data find's cluster is read; Other at 60 adds
  // nothing.
  auto index = build_subdirectory_index(v, src, found, "X:\\", NameSet{"DATA"});
  EXPECT_TRUE(index.count({30, "DOCS"}));
  EXPECT_TRUE(index.count({40, "A.TXT"}));
  EXPECT_FALSE(index.count({70, "SKIPPED"}) || index.count({71, "X.TXT"}));  // Other is not listed

  // Docs has no find at cluster 30, so one is added: name from the upper-cased key, path from the
  // index, size from its entry, kind deleted.
  add_missing_directory_items(v, src, found, index);
  auto docs = std::find_if(found.begin(), found.end(), [](const ExfatFoundItem& i) { return i.first_cluster == 30; });
  ASSERT_NE(docs, found.end());
  EXPECT_EQ(docs->name, "DOCS");
  EXPECT_EQ(docs->path, "X:\\Data\\Docs");
  EXPECT_EQ(docs->size, 4096u);
  EXPECT_EQ(docs->kind, kKindDel);
  const auto count = found.size();
  add_missing_directory_items(v, src, found, index);
  EXPECT_EQ(found.size(), count);  // already a find (the letter case does not matter)
  SubdirectoryIndex on_data;
  // Cluster 50 holds text rather than entry sets, so this index entry yields no item.
  insert_subdirectory_name(on_data, 50, "Files", "X:\\Files");
  add_missing_directory_items(v, src, found, on_data);
  EXPECT_EQ(found.size(), count);  // its cluster holds file data

  // The Lost Files copy of a.txt matches key (40, A.TXT) and takes its indexed path.
  adopt_indexed_paths(found, index);
  EXPECT_EQ(found[2].path, "X:\\Data\\a.txt");  // out of Lost Files
  EXPECT_EQ(found[3].path, "X:\\Data\\a.txt");
  SubdirectoryIndex deeper;
  insert_subdirectory_name(deeper, 40, "a.txt", "X:\\Lost Files\\Docs\\a.txt");
  adopt_indexed_paths(found, deeper);
  EXPECT_EQ(found[3].path, "X:\\Data\\a.txt");  // never moved deeper

  // dir shares cluster 500 with a 100-byte file, and dir2 shares cluster 600 with a file of one
  // whole 4096-byte cluster.
  FoundList clash{find("X:\\dir", 500, 0, true), find("X:\\small.txt", 500, 100, false),
                  find("X:\\dir2", 600, 0, true), find("X:\\whole.bin", 600, 4096, false)};
  drop_directories_on_file_clusters(v, clash);
  // Only dir goes; dir2 stays ahead of whole.bin.
  ASSERT_EQ(clash.size(), 3u);
  EXPECT_EQ(clash[0].path, "X:\\small.txt");
  EXPECT_EQ(clash[1].path, "X:\\dir2");
}

}  // namespace
}  // namespace kavro::fat
