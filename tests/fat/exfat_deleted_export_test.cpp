/*
 * Tests the exFAT deleted-file path from key to disk. parse_exfat_key turns an "exfat:" key into
 * cluster, offset, size and chain mode. read_exfat_file_data reads a file's bytes either from
 * consecutive clusters or along the FAT chain. content_looks_plausible judges whether read bytes
 * fit the file's name, and export_exfat_file_from combines these to write the result under a
 * destination path. Images come from ExfatImage, which places data, FAT links and bitmap bits in
 * memory, and are read through MemorySource or a synthetic ByteSource.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fat/exfat_deleted.hpp"
#include "fat/exfat_image_builder.hpp"
#include "platform/host_paths.hpp"
#include "support/drives_env.hpp"

namespace kavro::fat {
namespace {

using platform::IoKind;
using platform::MemorySource;
using testing::ExfatImage;

TEST(ExfatKeys, Grammar) {
  // A key is an optional "nc" or "fat" tag followed by cluster:size or cluster:offset:size, with
  // "nc" setting the no-FAT-chain flag. ExfatKey is brace-initialised here as size, first cluster,
  // offset, flag, as the size-past-u32 row shows. Cluster and offset must fit 32 bits, and the
  // prefix and tags are case-sensitive. A leading + is accepted, but a lone + or a - is not.
  // Pieces after the third number are ignored.
  struct Case {
    const char* key;
    std::optional<ExfatKey> expect;
  } cases[] = {
      {"exfat:nc:100:5000", ExfatKey{5000, 100, 0, true}},
      {"exfat:fat:100:512:5000", ExfatKey{5000, 100, 512, false}},
      {"exfat:100:5000", ExfatKey{5000, 100, 0, false}},
      {"exfat:0:77", ExfatKey{77, 0, 0, false}},
      {"exfat:+7:+9", ExfatKey{9, 7, 0, false}},
      {"exfat:nc:1:2:3:extra:pieces", ExfatKey{3, 1, 2, true}},
      {"exfat:4294967295:18446744073709551615", ExfatKey{UINT64_MAX, UINT32_MAX, 0, false}},
      {"exfat:nc", std::nullopt},
      {"exfat:nc:5", std::nullopt},
      {"exfat:NC:5:10", std::nullopt},
      {"exfat:5::10", std::nullopt},
      {"exfat:-5:10", std::nullopt},
      {"exfat:+:10", std::nullopt},
      {"exfat:5:1x", std::nullopt},
      {"exfat:4294967296:1", std::nullopt},
      {"exfat:1:2:4294967296", ExfatKey{4294967296, 1, 2, false}},  // size past u32
      {"exfat:1:4294967296:5", std::nullopt},                       // offset past u32
      {"fat32:5:10", std::nullopt},
      {"EXFAT:5:10", std::nullopt},
      {"", std::nullopt},
  };
  // has_value is asserted first so a mismatch stops before the dereferences below; rejected keys
  // skip the field checks.
  for (const auto& c : cases) {
    auto k = parse_exfat_key(c.key);
    ASSERT_EQ(k.has_value(), c.expect.has_value()) << c.key;
    if (!k) continue;
    EXPECT_EQ(k->first_cluster, c.expect->first_cluster) << c.key;
    EXPECT_EQ(k->offset, c.expect->offset) << c.key;
    EXPECT_EQ(k->no_fat_chain, c.expect->no_fat_chain) << c.key;
    EXPECT_EQ(k->size, c.expect->size) << c.key;
  }
}

// Copies raw bytes into a std::string so that a failed comparison prints readable text.
std::string text_of(const ByteVec& v) { return std::string(v.begin(), v.end()); }

TEST(ExfatReadBack, ConsecutiveAndChained) {
  ExfatImage img = ExfatImage::make(40, 3);  // 4 KiB clusters
  // Clusters 7, 8 and 9 hold runs of a, b and c. Clusters 20 and 12 get x and y and are linked in
  // that order through the FAT, so the chained file runs backwards on disk.
  img.write_run(7, std::string(4096, 'a') + std::string(4096, 'b') + std::string(4096, 'c'));
  img.fill(20, std::string(4096, 'x'));
  img.fill(12, std::string(4096, 'y'));
  img.chain({20, 12});
  MemorySource src(img.bytes);
  ExfatVolume v = *parse_exfat_boot_sector(src);

  // 10000 bytes from cluster 7 without the FAT: 4096 + 4096 + 1808 = 10000, so the read ends
  // partway through cluster 9.
  auto nc = read_exfat_file_data(v, src, 7, 0, 10000, true);
  ASSERT_TRUE(nc.has_value());
  EXPECT_EQ(text_of(*nc), std::string(4096, 'a') + std::string(4096, 'b') + std::string(1808, 'c'));

  // Offset 4000 leaves 96 bytes in cluster 20; the other 104 of the 200 come from cluster 12, its
  // FAT successor.
  auto chained = read_exfat_file_data(v, src, 20, 4000, 200, false);
  ASSERT_TRUE(chained.has_value());
  EXPECT_EQ(text_of(*chained), std::string(96, 'x') + std::string(104, 'y'));
  // An offset past the first cluster skips it and is forgotten.
  EXPECT_EQ(text_of(*read_exfat_file_data(v, src, 20, 5000, 10, false)), std::string(10, 'y'));
  // The same kind of offset on the consecutive read from 7 gives an empty result rather than bytes
  // of cluster 8.
  EXPECT_TRUE(read_exfat_file_data(v, src, 7, 5000, 10, true)->empty());
  // A chain that ends early gives what it has; a zeroed chain reads the first cluster alone.
  EXPECT_EQ(read_exfat_file_data(v, src, 20, 0, 100000, false)->size(), 8192u);
  // Cluster 7 has no FAT link in this image, so a chained read of it stops after its own 4096
  // bytes.
  EXPECT_EQ(read_exfat_file_data(v, src, 7, 0, 100000, false)->size(), 4096u);
  // Consecutive clusters stop at the last one.
  EXPECT_EQ(read_exfat_file_data(v, src, 40, 0, 100000, true)->size(), 8192u);
  // Cluster 42 lies past the last cluster. The consecutive read returns an empty success, while
  // the chained read from 42 fails with a message naming the cluster.
  EXPECT_TRUE(read_exfat_file_data(v, src, 42, 0, 100, true)->empty());
  auto bad = read_exfat_file_data(v, src, 42, 0, 100, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "cluster 42 out of range");
  // A length of zero gives an empty result even from a valid start cluster.
  EXPECT_TRUE(read_exfat_file_data(v, src, 7, 0, 0, true)->empty());
}

// A large volume whose data reads as one repeated byte, without holding it in memory.
class PatternVolume : public platform::ByteSource {
 public:
  // Holds the first sector of a real image, so the boot-sector parser sees a valid exFAT volume.
  explicit PatternVolume(std::vector<std::uint8_t> boot) : boot_(std::move(boot)) {}
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    // Every read reports the whole buffer as filled: 0x5A everywhere, except for bytes that fall
    // inside the stored boot copy.
    std::fill(buf.begin(), buf.end(), 0x5A);
    for (std::size_t i = 0; i < buf.size() && offset + i < boot_.size(); ++i) buf[i] = boot_[offset + i];
    return buf.size();
  }
  // Reports 1 TiB so that the end of the volume never cuts a read short.
  IoResult<std::uint64_t> size() override { return std::uint64_t{1} << 40; }

 private:
  std::vector<std::uint8_t> boot_;
};

TEST(ExfatReadBack, BoundedToSixtyFourMiB) {
  ExfatImage img = ExfatImage::make(8, 7);  // 64 KiB clusters
  std::vector<std::uint8_t> boot(img.bytes.begin(), img.bytes.begin() + 512);
  // Offset 92 holds the exFAT ClusterCount field. 100000 clusters of 64 KiB span about 6.1 GiB, so
  // only read_exfat_file_data's own bound can stop the 100 MiB request below.
  platform::put_le32(boot.data() + 92, 100000);
  PatternVolume src(boot);
  ExfatVolume v = *parse_exfat_boot_sector(src);
  auto data = read_exfat_file_data(v, src, 2, 0, 100ull << 20, true);
  ASSERT_TRUE(data.has_value());
  // 100 MiB was requested and 64 MiB, which is 1024 clusters of 64 KiB, came back.
  EXPECT_EQ(data->size(), 64u << 20);
}

TEST(ExfatReadBack, ContentTest) {
  // Printable 'k' bytes followed by zeros, so the printable share is printable / (printable +
  // zeros).
  auto sample = [](std::size_t printable, std::size_t zeros) {
    ByteVec v(printable, 'k');
    v.insert(v.end(), zeros, 0);
    return v;
  };
  // The rows pin the share each name needs. For .txt, 65 % passes and 50 % fails; for .jpg, 50 %
  // passes and 39.9 % fails. limit is how many leading bytes are judged.
  struct Case {
    ByteVec data;
    std::size_t limit;
    const char* name;
    bool plausible;
  } cases[] = {
      {sample(650, 350), 1000, "notes.txt", true},
      {sample(650, 350), 1000, "photo.jpg", true},
      {sample(500, 500), 1000, "notes.txt", false},
      {sample(500, 500), 1000, "photo.jpg", true},
      {sample(0, 1000), 1000, "notes.txt", false},
      {sample(0, 1000), 1000, "photo.jpg", false},
      {sample(399, 601), 1000, "photo.jpg", false},
      {sample(10, 990), 10, "photo.jpg", true},  // only the sample counts
      {sample(10, 0), 10, "", false},            // no name: nothing to match
      {sample(500, 0), 500, "README", true},     // no dot: the whole name is the extension
      {ByteVec{}, 100, "a.txt", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(content_looks_plausible(c.data, c.limit, c.name), c.plausible) << c.name << " " << c.data.size();
  // The stem is found in the data: a name without an extension passes by it.
  std::string body = "this report about budgets";
  ByteVec text(body.begin(), body.end());
  // The piece before the trailing dot is what gets searched for. "budgets" occurs in body and
  // "missing" does not, and "REPORT" matches "report", so the search ignores case.
  EXPECT_TRUE(content_looks_plausible(text, 100, "x.budgets."));
  EXPECT_FALSE(content_looks_plausible(text, 100, "x.missing."));
  EXPECT_TRUE(content_looks_plausible(text, 100, "notes.REPORT."));
}

// Each test gets a fresh temporary folder. dest turns a path relative to it into the WinPath form
// the export takes, and read and exists inspect the output from the host side.
class ExfatExport : public ::testing::Test {
 protected:
  kavro::testing::TempFolder tmp;
  platform::WinPath dest(const std::string& rel) const {
    return platform::from_host((tmp.path() / rel).string());
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(tmp.path() / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& rel) const { return std::filesystem::exists(tmp.path() / rel); }
};

TEST_F(ExfatExport, RelocatesOnlyIntoFreeClusters) {
  const std::string notes = "notes for the meeting, notes again\n";
  // Runs twice on the same layout, differing only in whether the bitmap marks cluster 14 as used.
  for (bool in_use : {false, true}) {
    ExfatImage img = ExfatImage::make(64, 3);
    img.fill(14, notes);  // four clusters on from the recorded cluster 10
    if (in_use)
      img.bitmap(2, {2, 4, 14});
    else
      img.bitmap(2, {2, 4});
    MemorySource src(img.bytes);
    // The recorded cluster 10 is empty, so the export has to look elsewhere for the notes. It
    // takes cluster 14 only while the bitmap reports it as free.
    auto r = export_exfat_file_from(src, 10, 0, notes.size(), false, std::string("notes.txt"),
                                    dest("out/notes.txt"));
    if (!in_use) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_TRUE(r->relocated);
      EXPECT_EQ(r->location.cluster, 14u);
      EXPECT_EQ(r->bytes_written, notes.size());
      EXPECT_EQ(read("out/notes.txt"), notes);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, IoKind::NotFound);
      EXPECT_EQ(r.error().message,
                "Data clusters of the deleted file have been overwritten or cannot be located");
    }
    // Clears the output so that the second pass cannot see the first pass's file.
    std::filesystem::remove_all(tmp.path() / "out");
  }
}

TEST_F(ExfatExport, KeepsPlausibleRecordedData) {
  ExfatImage img = ExfatImage::make(64, 3);
  // Cluster 10 holds 20 bytes of plain text, so the recorded data is kept. Cluster 11, which
  // mentions the name, is not taken in its place.
  img.fill(10, "plain text that fits");
  img.fill(11, "notes.txt notes here");
  img.bitmap(2, {2, 4});
  MemorySource src(img.bytes);
  auto r = export_exfat_file_from(src, 10, 0, 20, false, std::string("notes.txt"), dest("a/b/n.txt"));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->relocated);
  EXPECT_EQ(read("a/b/n.txt"), "plain text that fits");

  // Sizes: a size beyond the data is cut to what was read, a smaller one cuts the data.
  auto longer = export_exfat_file_from(src, 10, 0, 10000, true, std::string("n.bin"), dest("long.bin"));
  ASSERT_TRUE(longer.has_value());
  EXPECT_EQ(read("long.bin").size(), 10000u);
  // Offset 6 into "plain text that fits" skips "plain ", and the 4-byte size stops after "text".
  auto shorter = export_exfat_file_from(src, 10, 6, 4, false, std::nullopt, dest("short.bin"));
  ASSERT_TRUE(shorter.has_value());
  EXPECT_EQ(read("short.bin"), "text");

  // A nameless file over zeros has nothing to relocate to.
  auto zeros = export_exfat_file_from(src, 30, 0, 100, false, std::nullopt, dest("z.bin"));
  ASSERT_FALSE(zeros.has_value());
  EXPECT_EQ(zeros.error().kind, IoKind::NotFound);
  EXPECT_FALSE(exists("z.bin"));

  // Size 0: an empty file in a folder that did not exist.
  auto empty = export_exfat_file_from(src, 30, 0, 0, false, std::string("e.txt"), dest("new/dir/e.txt"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(exists("new/dir/e.txt"));
  EXPECT_EQ(read("new/dir/e.txt"), "");
}

TEST_F(ExfatExport, DestinationStaysInside) {
  ExfatImage img = ExfatImage::make(64, 3);
  img.fill(10, "data");
  MemorySource src(img.bytes);
  auto root = dest("chosen");
  // The appended parent-directory step tries to climb out of the chosen folder. The export refuses
  // it as InvalidInput and writes nothing.
  auto escaping = platform::WinPath(root.str() + "\\..\\outside.txt");
  auto r = export_exfat_file_from(src, 10, 0, 4, false, std::nullopt, escaping);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
  EXPECT_FALSE(exists("outside.txt"));
  // When a root is given, a destination outside it fails and its folder is not created, while one
  // under it is written.
  auto elsewhere = export_exfat_file_from(src, 10, 0, 4, false, std::nullopt, dest("other/x.txt"), root);
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_FALSE(exists("other"));
  auto inside = export_exfat_file_from(src, 10, 0, 4, false, std::nullopt, dest("chosen/x.txt"), root);
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(read("chosen/x.txt"), "data");
}

TEST_F(ExfatExport, BootSectorErrors) {
  ExfatImage img = ExfatImage::make(16);
  // Overwrites the 8-byte file system name at offset 3 of the boot sector, so parsing refuses the
  // volume before any output file is made.
  std::memcpy(img.bytes.data() + 3, "NTFS    ", 8);
  MemorySource src(img.bytes);
  auto r = export_exfat_file_from(src, 5, 0, 4, false, std::nullopt, dest("x.bin"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "not an exFAT volume");
  EXPECT_FALSE(exists("x.bin"));
}

}  // namespace
}  // namespace kavro::fat
