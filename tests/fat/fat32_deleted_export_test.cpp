// Recover keys and the export of found files over volumes built in memory.

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "fat/fat32_deleted.hpp"
#include "fat/fat_image_builder.hpp"
#include "platform/host_paths.hpp"

namespace kavro::fat {
namespace {

using platform::MemorySource;
using namespace testing;

// Keys take the form "fat32:", in lower case, then a decimal first cluster that fits 32 bits and a
// decimal size that fits 64 bits. Each part allows at most one leading '+' and no '-', spaces or
// hex, and there must be exactly two colons. 4294967296 fails because it overflows the cluster.
TEST(FatKeys, Grammar) {
  struct Case {
    const char* key;
    std::optional<std::pair<std::uint32_t, std::uint64_t>> parts;
  };
  const Case cases[] = {
      {"fat32:123:4567", {{123, 4567}}},
      {"fat32:+123:+4567", {{123, 4567}}},
      {"fat32:0:100", {{0, 100}}},
      {"fat32:4294967295:18446744073709551615", {{4294967295u, 18446744073709551615ull}}},
      {"fat32:123", {}},
      {"fat32::5", {}},
      {"fat32:12:", {}},
      {"fat32:1:2:3", {}},
      {"FAT32:1:2", {}},
      {"fat32:-1:2", {}},
      {"fat32:1:-2", {}},
      {"fat32: 1:2", {}},
      {"fat32:1:2 ", {}},
      {"fat32:+:2", {}},
      {"fat32:++1:2", {}},
      {"fat32:4294967296:1", {}},
      {"fat32:1:18446744073709551616", {}},
      {"fat32:0x10:1", {}},
      {"exfat:1:2", {}},
      {"", {}},
  };
  // A case with no parts must not parse. Any other case must give exactly its cluster and size.
  for (const auto& c : cases) {
    auto k = parse_fat_key(c.key);
    if (!c.parts) {
      EXPECT_FALSE(k) << c.key;
      continue;
    }
    ASSERT_TRUE(k) << c.key;
    EXPECT_EQ(k->first_cluster, c.parts->first) << c.key;
    EXPECT_EQ(k->size, c.parts->second) << c.key;
  }
  EXPECT_EQ(format_fat_key(1234, 99), "fat32:1234:99");
  // A first cluster of 1 is formatted as 0, so this gives "fat32:0:99" rather than "fat32:1:99".
  EXPECT_EQ(format_fat_key(1, 99), "fat32:0:99");
  // The round trip uses a size of 2^40, past 32 bits, to show that the size keeps its full width.
  auto back = parse_fat_key(format_fat_key(70001, 1ull << 40));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first_cluster, 70001u);
  EXPECT_EQ(back->size, 1ull << 40);
}

class FatExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the folder by process id and test name keeps separate tests and runs from sharing
    // output.
    dir_ = std::filesystem::temp_directory_path() /
           ("kavro-fat-export-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything an earlier run with the same name left, so reads see only this test's
    // output.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // 4096-byte clusters; cluster n holds the byte value n in every position.
    img_ = FatImage::make(true, 200, 8);
    // Clusters 3..201 each hold their own byte value, so an exported file shows which clusters it
    // came from. Cluster 2 stays empty, and every n here is below 256, so it fits the byte.
    for (std::uint32_t n = 3; n < 202; ++n)
      std::memset(img_.bytes.data() + img_.cluster_offset(n), static_cast<int>(n), 4096);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  WinPath dest(const std::string& rel) { return platform::from_host((dir_ / rel).string()); }
  std::vector<std::uint8_t> read(const std::string& rel) {
    std::ifstream in(dir_ / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Each call wraps the current img_.bytes, so the export sees any chain a test sets before the
  // call.
  IoResult<void> run(std::uint32_t first, std::uint64_t size, const std::string& rel) {
    MemorySource src(img_.bytes);
    return export_fat_source(src, first, size, dest(rel));
  }
  // The bytes the clusters would give, cut at `size`.
  static std::vector<std::uint8_t> expect(std::vector<std::uint32_t> clusters, std::size_t size) {
    std::vector<std::uint8_t> out;
    for (auto c : clusters) out.insert(out.end(), 4096, static_cast<std::uint8_t>(c));
    // The output is cut at `size`. For clusters {10, 11} and size 5000 it holds 4096 bytes of 10,
    // then 904 bytes of 11. A size past the clusters keeps them all.
    out.resize(std::min(out.size(), size));
    return out;
  }

  std::filesystem::path dir_;
  FatImage img_;
};

TEST_F(FatExport, FollowsTheChainAndCutsAtTheSize) {
  img_.chain({10, 11});
  ASSERT_TRUE(run(10, 5000, "a.bin"));
  EXPECT_EQ(read("a.bin"), expect({10, 11}, 5000));
  img_.chain({20, 40, 30});  // fragmented
  // The output follows the chain order 20, 40, 30, not the order of the cluster numbers.
  ASSERT_TRUE(run(20, 3 * 4096, "b.bin"));
  EXPECT_EQ(read("b.bin"), expect({20, 40, 30}, 3 * 4096));
  // A size of 0 still succeeds and leaves an empty file.
  ASSERT_TRUE(run(20, 0, "empty.bin"));
  EXPECT_TRUE(read("empty.bin").empty());
}

TEST_F(FatExport, ClearedChainReadsTheFreeClustersThatFollow) {
  // A deleted file: its FAT entries are 0, its data still lies in 50..53.
  ASSERT_TRUE(run(50, 4 * 4096 - 100, "deleted.bin"));
  EXPECT_EQ(read("deleted.bin"), expect({50, 51, 52, 53}, 4 * 4096 - 100));
  // A chain that ends early goes on past its end the same way.
  img_.chain({60, 61});
  // Chain 60, 61 ends after two clusters but the size needs three, so the export takes the next
  // cluster, 62.
  ASSERT_TRUE(run(60, 3 * 4096, "short-chain.bin"));
  EXPECT_EQ(read("short-chain.bin"), expect({60, 61, 62}, 3 * 4096));
}

TEST_F(FatExport, FileCutShortIsAnError) {
  struct Case {
    const char* what;
    std::uint32_t first;
    std::uint64_t size;
    std::vector<std::uint32_t> written;
  };
  img_.chain({20, 21, 22});
  img_.chain({23, 24});  // a live file right after the chain
  img_.chain({71});      // a live file inside a deleted file's old clusters
  // 20000 bytes need five clusters, but chain 20 gives three and cluster 23 is in use, so 12288
  // bytes are written. Cluster 70 is free but 71 is live, so the export stops after 70. Reading
  // 200 and 201 runs past the last cluster.
  const Case cases[] = {
      {"chain followed by a cluster in use", 20, 20000, {20, 21, 22}},
      {"cleared chain running into a live file", 70, 3 * 4096, {70}},
      {"cleared chain running off the volume", 200, 3 * 4096, {200, 201}},
      {"no first cluster", 0, 100, {}},
      {"first cluster beyond the volume", 5000, 100, {}},
  };
  for (const auto& c : cases) {
    std::string name = std::string(c.what) + ".bin";
    auto r = run(c.first, c.size, name);
    ASSERT_FALSE(r) << c.what;
    // Each case fails as UnexpectedEof with "file cut short" in its message, including a first
    // cluster of 0 or one past the volume.
    EXPECT_EQ(r.error().kind, platform::IoKind::UnexpectedEof) << c.what;
    EXPECT_NE(r.error().message.find("file cut short"), std::string::npos) << r.error().message;
    // What could be read stays written.
    EXPECT_EQ(read(name), expect(c.written, c.size)) << c.what;
  }
  // With nothing to read, a first cluster of 0 is accepted.
  EXPECT_TRUE(run(0, 0, "nothing.bin"));
  EXPECT_TRUE(read("nothing.bin").empty());
}

TEST_F(FatExport, Destinations) {
  img_.chain({10});
  // Missing parent folders of the destination are created.
  ASSERT_TRUE(run(10, 10, "new/folders/here/x.bin"));
  EXPECT_EQ(read("new/folders/here/x.bin"), expect({10}, 10));
  std::filesystem::create_directories(dir_ / "keep");
  std::ofstream(dir_ / "keep" / "old.bin") << "previous content that is longer";
  // The existing longer file is truncated, so none of its old text stays past the 10 new bytes.
  ASSERT_TRUE(run(10, 10, "keep/old.bin"));
  EXPECT_EQ(read("keep/old.bin"), expect({10}, 10));  // truncated, then written

  const std::string base = dest("d").str();
  // Three paths are each refused as InvalidInput: one whose ".." parts climb out of the base, a
  // relative path, and a drive-relative "C:x.bin".
  for (std::string bad : {base + "\\..\\..\\escape.bin", std::string("rel\\x.bin"),
                          std::string("C:x.bin")}) {
    MemorySource src(img_.bytes);
    auto r = export_fat_source(src, 10, 10, WinPath(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, platform::IoKind::InvalidInput) << bad;
  }
  // The refused ".." path must not have created a file outside the test folder.
  EXPECT_FALSE(std::filesystem::exists(dir_.parent_path() / "escape.bin"));

  // Sixteen zeroed sectors with "NTFS    " in the boot sector's OEM name field at offset 3 must
  // not be taken as FAT.
  MemorySource not_fat(std::vector<std::uint8_t>(8192, 0));
  std::memcpy(not_fat.data().data() + 3, "NTFS    ", 8);
  auto r = export_fat_source(not_fat, 10, 10, dest("n.bin"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "not a FAT volume");
}

}  // namespace
}  // namespace kavro::fat
