// The FAT engine on the real fixture images, against The Sleuth Kit and the manifests.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "fat/fat32_deleted.hpp"
#include "platform/host_paths.hpp"
#include "fat/fat_fixtures.hpp"
#include "platform/text.hpp"

namespace kavro::fat {
namespace {

using namespace testing;

// Skips, rather than fails, a test whose fixture file has not been built.
#define REQUIRE_FIXTURE(name) \
  if (!have_fixture(name)) GTEST_SKIP() << "fixture " << (name) << " not built"

// A path in a form both listings share: "/" separators, ASCII lower case (the Sleuth Kit
// applies the 8.3 case flags) and "?" for the lost first byte of a deleted short name, which
// the Sleuth Kit shows as "_" and the scan as "#".
std::string comparable(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  path = platform::to_lower_ascii(path);
  // Only the first character of each path component is mapped. For example, "\\Backup\\_AT.JPG"
  // and "/backup/#at.jpg" both become "/backup/?at.jpg". A live name that begins with '_' maps the
  // same way.
  for (std::size_t i = 0; i < path.size(); ++i)
    if ((i == 0 || path[i - 1] == '/') && (path[i] == '_' || path[i] == '#')) path[i] = '?';
  return path;
}

std::set<std::string> fls_deleted(const std::string& image, const std::string& offset_sectors) {
  // In fls, -r recurses, -d lists deleted entries only, and -p prints full paths. -o gives the
  // partition's start in sectors for a whole-disk image, and stderr is dropped.
  std::string cmd = "fls -rd -p " + (offset_sectors.empty() ? "" : "-o " + offset_sectors + " ") +
                    "'" + image + "' 2>/dev/null";
  std::istringstream in(run_command(cmd));
  std::set<std::string> out;
  // Each fls line holds its type and address before a tab and the path after it. Lines without a
  // tab are skipped.
  for (std::string line; std::getline(in, line);) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string path = line.substr(tab + 1);
    // Entries that fls lists under its $OrphanFiles folder are left out of the comparison.
    if (path.rfind("$OrphanFiles", 0) == 0) continue;
    out.insert(comparable(path));
  }
  return out;
}

std::set<std::string> scanned(const std::vector<FatFoundItem>& items, char letter) {
  std::set<std::string> out;
  const std::string root = std::string(1, letter) + ":\\";
  for (const auto& item : items) {
    // Every item must start with the drive root "L:\\", which is stripped before comparing.
    EXPECT_EQ(item.path.str().rfind(root, 0), 0u) << item.path.str();
    out.insert(comparable(item.path.str().substr(root.size())));
  }
  return out;
}

TEST(FatFixtures, FileSystemKindOfEveryDrive) {
  REQUIRE_FIXTURE("drives.json");
  // Both 'J' and 'j' appear, so the drive letter is accepted in either case.
  const std::pair<char, FsKind> drives[] = {{'E', FsKind::Ntfs}, {'F', FsKind::Fat32},
                                            {'G', FsKind::ExFat}, {'H', FsKind::Fat32},
                                            {'I', FsKind::Ntfs}, {'J', FsKind::Fat},
                                            {'j', FsKind::Fat}};
  for (auto [letter, kind] : drives) {
    auto k = boot_sector_fs_kind(letter);
    ASSERT_TRUE(k) << letter << ": " << k.error().text();
    EXPECT_EQ(*k, kind) << letter;
  }
  EXPECT_FALSE(boot_sector_fs_kind('Q'));  // no such drive
}

TEST(FatFixtures, DeletedScanListsWhatTheSleuthKitLists) {
  REQUIRE_FIXTURE("drives.json");
  if (!have_program("fls")) GTEST_SKIP() << "fls (sleuthkit) is not installed";
  struct Case {
    char letter;
    std::string image, offset;
    bool image_form;
  };
  // The image form scans fat32.img directly instead of drive F. H is a partitioned disk whose FAT
  // volume starts 2048 sectors in, so fls needs that offset.
  const Case cases[] = {
      {'F', "fat32.img", "", false},
      {'F', "fat32.img", "", true},
      {'J', "fat16.img", "", false},
      {'H', "disk.img", "2048", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.letter) + (c.image_form ? " image" : " volume"));
    auto items = c.image_form
                     ? scan_fat_deleted(fixture_path(c.image), c.letter, false, std::chrono::seconds(60), {})
                     : scan_fat_deleted(c.letter, false, std::chrono::seconds(60), {});
    ASSERT_TRUE(items) << items.error().text();
    auto ours = scanned(*items, c.letter);
    auto theirs = fls_deleted(fixture_path(c.image), c.offset);
    // An empty fls listing would let the loop below pass with nothing checked.
    ASSERT_FALSE(theirs.empty());
    // Only inclusion is checked: the scan may list more paths than fls does.
    for (const auto& p : theirs) EXPECT_TRUE(ours.count(p)) << "missing " << p;
  }
}

// The path under which the scan reports a deleted manifest entry: without long-name entries
// the name is the short name with its first byte lost.
std::string expected_found_path(const nlohmann::json& e, char letter) {
  std::string path = e["path"];
  std::string name = path.substr(path.rfind('/') + 1);
  // For a path without '/', rfind gives npos and name becomes the whole path, so the parent is
  // empty. For example, "Backup/Old photos/cat.jpg" with no long name and short name "CAT.JPG"
  // gives "F:\\Backup\\Old photos\\#AT.JPG".
  std::string parent = path.size() > name.size() ? path.substr(0, path.size() - name.size() - 1) : "";
  if (!e["long_name"].get<bool>()) name = "#" + e["short_name"].get<std::string>().substr(1);
  std::string expected = std::string(1, letter) + ":\\" + (parent.empty() ? "" : parent + "/") + name;
  std::replace(expected.begin(), expected.end(), '/', '\\');
  return expected;
}

TEST(FatFixtures, NamesSizesAndFoldersMatchTheManifest) {
  REQUIRE_FIXTURE("fat32.manifest.json");
  // The orphan pass is off, so the count check at the end holds only if the scan finds every
  // deleted entry and nothing else.
  auto items = scan_fat_deleted('F', false, std::chrono::seconds(60), {});
  ASSERT_TRUE(items) << items.error().text();
  auto manifest = load_manifest("fat32");
  std::size_t deleted = 0;
  for (const auto& e : manifest["entries"]) {
    if (!e["deleted"].get<bool>()) continue;
    ++deleted;
    const std::string expected = expected_found_path(e, 'F');
    auto it = std::find_if(items->begin(), items->end(),
                           [&](const FatFoundItem& i) { return i.path.str() == expected; });
    ASSERT_NE(it, items->end()) << expected;
    EXPECT_EQ(it->is_directory, e["type"] == "dir") << expected;
    // Manifest entries keep their real names, so none may carry a synthetic name.
    EXPECT_FALSE(it->synthetic_name);
    if (e["type"] == "file") {
      EXPECT_EQ(it->size, e["size"].get<std::uint64_t>()) << expected;
    }
  }
  EXPECT_EQ(items->size(), deleted);
}

TEST(FatFixtures, FolderFormKeepsToTheFolder) {
  REQUIRE_FIXTURE("drives.json");
  std::vector<std::pair<double, std::string>> seen;
  // The scope is given in lower case with a trailing backslash, yet it must select F:\\Backup. The
  // folder itself is among the results.
  auto items = scan_fat_deleted('F', "f:\\backup\\", true, std::chrono::seconds(60),
                                [&](double p, std::string_view m) { seen.emplace_back(p, m); });
  ASSERT_TRUE(items) << items.error().text();
  std::set<std::string> paths;
  for (const auto& i : *items) paths.insert(i.path.str());
  EXPECT_EQ(paths, (std::set<std::string>{"F:\\Backup", "F:\\Backup\\Old photos",
                                          "F:\\Backup\\#ETTINGS.INI",
                                          "F:\\Backup\\Old photos\\#AT.JPG",
                                          "F:\\Backup\\Old photos\\#OGO.PNG"}));
  ASSERT_FALSE(seen.empty());
  // This form reports inside 0.82..0.88 of the bar: the inner fractions 0.02 and 0.98 map to
  // 0.8212 and 0.8788.
  for (const auto& [p, m] : seen) {
    EXPECT_GE(p, 0.82) << m;
    EXPECT_LE(p, 0.8788 + 1e-9) << m;
  }
  EXPECT_DOUBLE_EQ(seen.front().first, 0.82 + 0.06 * 0.02);
  EXPECT_DOUBLE_EQ(seen.back().first, 0.82 + 0.06 * 0.98);
  EXPECT_EQ(seen.back().second, "FAT scan completed, found 5 items");
}

TEST(FatFixtures, OrphanPassFindsACraftedChain) {
  REQUIRE_FIXTURE("fat32.img");
  std::ifstream in(fixture_path("fat32.img"), std::ios::binary);
  platform::MemorySource copy(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
  auto volume = parse_fat_bpb(copy);
  ASSERT_TRUE(volume) << volume.error().text();
  // Link three free clusters in both FATs, as a file whose entry is gone would leave them.
  const std::uint32_t chain[] = {5000, 5001, 5002};
  // The three clusters must be free beforehand, so the chain written below is the only thing
  // linking them.
  for (std::uint32_t c : chain) ASSERT_EQ(*read_fat_entry(*volume, copy, c), 0u) << c;
  for (std::uint64_t fat = 0; fat < volume->fat_count; ++fat) {
    // Each FAT copy starts fat_size_sectors * 512 bytes after the previous one. A FAT32 entry
    // takes 4 bytes, so cluster 5000's entry lies 20000 bytes into each copy.
    std::uint8_t* base = copy.data().data() + volume->fat_start + fat * volume->fat_size_sectors * 512;
    platform::put_le32(base + 5000 * 4, 5001);
    platform::put_le32(base + 5001 * 4, 5002);
    // 0x0FFFFFFF is the FAT32 end-of-chain mark, making 5002 the last cluster.
    platform::put_le32(base + 5002 * 4, 0x0FFFFFFF);
  }
  auto items = scan_fat_source(copy, 'F', std::nullopt, true, std::chrono::seconds(60), {});
  ASSERT_TRUE(items) << items.error().text();
  std::vector<FatFoundItem> chains;
  std::copy_if(items->begin(), items->end(), std::back_inserter(chains),
               [](const FatFoundItem& i) { return i.synthetic_name; });
  // Live files of many clusters (BIG.TXT, the JPEGs) are not taken for lost chains.
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0].path.str(), "F:\\RECOVER_00005000.dat");
  // The size is the chain length times the cluster size: 3 * 512 with this image's 512-byte
  // clusters.
  EXPECT_EQ(chains[0].size, 3u * 512);
  EXPECT_EQ(chains[0].first_cluster, 5000u);
}

TEST(FatFixtures, ExportOfDeletedFilesGivesTheOriginalBytes) {
  REQUIRE_FIXTURE("drives.json");
  if (!have_program("sha256sum")) GTEST_SKIP() << "sha256sum is not installed";
  // One folder per process keeps runs apart, and each export gets its own numbered subfolder below
  // it.
  const auto dir = std::filesystem::temp_directory_path() / ("kavro-fat-fixture-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  struct Case {
    char letter;
    nlohmann::json manifest;
    std::string image;  // empty: read the volume
  };
  auto disk = load_manifest("disk");
  const Case cases[] = {
      {'F', load_manifest("fat32"), ""},
      {'F', load_manifest("fat32"), fixture_path("fat32.img")},
      {'J', load_manifest("fat16"), ""},
      {'H', disk["partition_table"]["partitions"][0]["manifest"], ""},
  };
  std::size_t exported = 0, multi_cluster = 0;
  for (const auto& c : cases) {
    auto items = c.image.empty() ? scan_fat_deleted(c.letter, false, std::chrono::seconds(60), {})
                                 : scan_fat_deleted(c.image, c.letter, false, std::chrono::seconds(60), {});
    ASSERT_TRUE(items) << items.error().text();
    for (const auto& e : c.manifest["entries"]) {
      if (!e["deleted"].get<bool>() || e["type"] != "file") continue;
      const std::string path = expected_found_path(e, c.letter);
      SCOPED_TRACE(path + (c.image.empty() ? " (volume)" : " (image)"));
      auto it = std::find_if(items->begin(), items->end(),
                             [&](const FatFoundItem& i) { return i.path.str() == path; });
      ASSERT_NE(it, items->end());
      // The key goes through its text form, as a caller would pass it, before the export.
      auto key = parse_fat_key(format_fat_key(it->first_cluster, it->size));
      ASSERT_TRUE(key);
      const auto out = dir / std::to_string(exported++) / "out.bin";
      // Files larger than one cluster are counted. Their hashes match only if the export reads the
      // right clusters after the first, with no chain left to follow.
      if (e["size"].get<std::uint64_t>() > c.manifest["cluster_size"].get<std::uint64_t>()) ++multi_cluster;
      auto r = export_fat_file(c.letter, key->first_cluster, key->size,
                               platform::from_host(out.string()),
                               c.image.empty() ? std::nullopt : std::optional<std::string_view>(c.image));
      ASSERT_TRUE(r) << r.error().text();
      std::string sum = run_command("sha256sum '" + out.string() + "'");
      // sha256sum prints the 64-hex-digit hash first, before the file name.
      EXPECT_EQ(sum.substr(0, 64), e["sha256"].get<std::string>());
    }
  }
  EXPECT_GT(multi_cluster, 10u);  // the chains of these were cleared when they were deleted
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavro::fat
