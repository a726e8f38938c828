// Export of files by record number, compared with The Sleuth Kit's icat on the same images.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ntfs/raw_mft.hpp"
#include "platform/drive_table.hpp"
#include "platform/host_paths.hpp"
#include "support/drives_env.hpp"
#include "support/ntfs_builder.hpp"
#include "support/tool_output.hpp"

namespace fs = std::filesystem;
using namespace kavro::ntfs;
using kavro::platform::MemorySource;
using kavro::testing::ByteVec;
using kavro::testing::fixture;
using kavro::testing::RecordBuilder;
using kavro::testing::SyntheticVolume;
using kavro::testing::tool_output;

namespace {

using kavro::testing::TempFolder;

// Turns a path inside the temporary folder into the Windows path that the export functions take.
kavro::platform::WinPath win(const TempFolder& dir, const std::string& rel) {
  return kavro::platform::from_host(dir.host(rel));
}

// Reads the whole file as bytes; if the file cannot be opened, the result is empty.
ByteVec file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return ByteVec(std::istreambuf_iterator<char>(in), {});
}

struct ManifestFile {
  std::string path;
  std::uint64_t record;
  std::uint64_t size;
  bool deleted;
};

// Only entries typed "file" are kept; folders and anything else are passed over.
std::vector<ManifestFile> manifest_files(const nlohmann::json& entries) {
  std::vector<ManifestFile> out;
  for (const auto& e : entries) {
    if (e["type"] != "file") continue;
    out.push_back({e["path"], e["record"], e["size"], e["deleted"]});
  }
  return out;
}

}  // namespace

// Exports each manifest file from drive E and compares it byte for byte with icat run on the
// fixture image. The test is skipped when "icat -V" cannot run.
TEST(NtfsExport, EveryFileOfTheVolumeEqualsIcat) {
  if (!tool_output("icat -V")) GTEST_SKIP() << "The Sleuth Kit is not installed";
  TempFolder out;
  auto manifest = nlohmann::json::parse(std::ifstream(fixture("ntfs.manifest.json")));
  int compared = 0;
  for (const auto& f : manifest_files(manifest["entries"])) {
    // Each output lands two folders down in a fresh folder, so a successful export must have
    // created the missing parents.
    const std::string rel = "sub/dir/" + std::to_string(f.record) + ".out";
    auto done = export_ntfs_file_guarded('E', f.record, win(out, rel));
    // A zero-size file has no data stream to export, so it must fail with the no-$DATA message.
    if (f.size == 0) {
      ASSERT_FALSE(done) << f.path;
      EXPECT_EQ(done.error().text(), "No $DATA stream in MFT record (file data may have been overwritten)");
      continue;
    }
    ASSERT_TRUE(done) << f.path << ": " << done.error().text();
    auto expected = tool_output("icat " + fixture("ntfs.img") + " " + std::to_string(f.record));
    ASSERT_TRUE(expected) << f.path;
    const ByteVec got = file_bytes(out.path() / rel);
    EXPECT_EQ(got.size(), f.size) << f.path;
    EXPECT_EQ(got, *expected) << f.path << (f.deleted ? " (deleted)" : "");
    ++compared;
  }
  // Guards against a manifest that matched nothing: at least 15 files must really have been
  // compared.
  EXPECT_GE(compared, 15);
}

TEST(NtfsExport, PartitionOfTheDiskThroughTheVolumeAndThroughThePhysicalDrive) {
  if (!tool_output("icat -V")) GTEST_SKIP() << "The Sleuth Kit is not installed";
  TempFolder out;
  auto manifest = nlohmann::json::parse(std::ifstream(fixture("disk.manifest.json")));
  // The second partition of the disk image must be NTFS; its start is the byte offset that the
  // physical-drive read needs.
  const auto& part = manifest["partition_table"]["partitions"][1];
  ASSERT_EQ(part["file_system"], "NTFS");
  const std::uint64_t offset = part["start"];
  auto geometry = read_volume_geometry('I');
  ASSERT_TRUE(geometry);
  auto drive = kavro::platform::open_physical_drive(1);
  ASSERT_TRUE(drive);
  // The geometry read through the volume letter is reused for raw reads from physical drive 1,
  // shifted by the partition's byte offset.
  MftSource via_drive{&*drive, geometry->bytes_per_cluster, geometry->mft_start_lcn, geometry->record_size, offset};
  for (const auto& f : manifest_files(part["manifest"]["entries"])) {
    // "icat -o" takes the offset in 512-byte sectors, hence offset / 512.
    auto expected = tool_output("icat -o " + std::to_string(offset / 512) + " " + fixture("disk.img") + " " +
                                std::to_string(f.record));
    ASSERT_TRUE(expected) << f.path;
    const std::string a = std::to_string(f.record) + ".vol";
    const std::string b = std::to_string(f.record) + ".drive";
    // A lower-case 'i' is accepted for the volume that the geometry read as 'I'.
    ASSERT_TRUE(export_ntfs_file('i', f.record, win(out, a))) << f.path;
    ASSERT_TRUE(export_from_source(via_drive, f.record, win(out, b))) << f.path;
    EXPECT_EQ(file_bytes(out.path() / a), *expected) << f.path;
    EXPECT_EQ(file_bytes(out.path() / b), *expected) << f.path;
  }
}

TEST(NtfsExport, Failures) {
  TempFolder out;
  struct Case {
    char letter;
    std::uint64_t record;
    const char* text;
  } cases[] = {
      {'E', 75, "No $DATA stream in MFT record (file data may have been overwritten)"},  // empty file
      {'E', 5, "No $DATA stream in MFT record (file data may have been overwritten)"},   // a folder
      {'E', 5000, "Cannot read MFT record (record may have been overwritten)"},
  };
  // Each case must fail with its message: an empty file, a folder, and a record number the MFT
  // cannot supply.
  for (const auto& c : cases) {
    auto r = export_ntfs_file(c.letter, c.record, win(out, "x"));
    ASSERT_FALSE(r) << c.record;
    EXPECT_EQ(r.error().text(), c.text);
  }
  // No failed export left a destination file behind.
  EXPECT_FALSE(fs::exists(out.path() / "x"));
  // A volume that is not NTFS: the geometry query's error.
  auto fat = export_ntfs_file('F', 64, win(out, "y"));
  ASSERT_FALSE(fat);
  // The text is the operating system's error from the geometry query, passed on as it is.
  EXPECT_EQ(fat.error().text(), "Incorrect function. (os error 1)");
}

namespace {

// A synthetic volume with 4 KiB clusters: MFT at LCN 1 (records of 1 KiB), file data from
// LCN 20 on, each data cluster filled with its own number.
struct Synthetic {
  // The volume has 64 clusters. Data clusters 20 to 63 are each filled with their own number, so
  // every exported byte shows which cluster it came from.
  SyntheticVolume v{4096, 64};
  Synthetic() {
    for (std::uint64_t lcn = 20; lcn < 64; ++lcn) v.put_cluster_fill(lcn, static_cast<std::uint8_t>(lcn));
  }
  // Record n is written at byte 4096 + n × 1024: the MFT starts at cluster 1, and each record is 1
  // KiB.
  void record(std::uint64_t n, RecordBuilder& b) { v.put(4096 + n * 1024, b.finish()); }
  // Returns empty on failure and, if asked, stores the error text there. An empty result alone
  // cannot tell a failure from an empty file, so the tests check the text too.
  ByteVec export_record(std::uint64_t n, const fs::path& dest, std::string* error = nullptr) {
    MemorySource src(v.bytes);
    MftSource s{&src, 4096, 1, 1024, 0};
    auto r = export_from_source(s, n, kavro::platform::from_host(dest.string()));
    if (!r) {
      if (error) *error = r.error().text();
      return {};
    }
    return file_bytes(dest);
  }
};

// Builds the expected bytes as runs of one value, such as 4096 copies of 20 for cluster 20.
ByteVec clusters(std::initializer_list<std::pair<std::uint8_t, std::size_t>> parts) {
  ByteVec out;
  for (auto [value, count] : parts) out.insert(out.end(), count, value);
  return out;
}

}  // namespace

TEST(NtfsExport, UnnamedStreamAcrossExtensionRecordsAndCraftedSizes) {
  TempFolder out;
  Synthetic s;
  // Record 30: a named resident stream first, the unnamed stream's first piece (2 clusters at
  // 20, a sparse cluster), and an attribute list naming record 31, which holds the piece from
  // VCN 3 (2 clusters at 40). Size: 4 clusters and 100 bytes.
  ByteVec list;
  // Appends a 32-byte attribute-list entry: type at offset 0, entry length 32 at 4, starting VCN
  // at 8, record reference at 16.
  auto entry = [&](std::uint32_t type, std::uint64_t vcn, std::uint64_t ref) {
    ByteVec e(32, 0);
    kavro::platform::put_le32(&e[0], type);
    kavro::platform::put_le16(&e[4], 32);
    kavro::platform::put_le64(&e[8], vcn);
    kavro::platform::put_le64(&e[16], ref);
    list.insert(list.end(), e.begin(), e.end());
  };
  entry(0x80, 0, 30);
  // The reference puts 2 above the 48-bit record number 31, matching the 2 given to ext's builder.
  entry(0x80, 3, (std::uint64_t{2} << 48) | 31);
  const std::uint64_t size = 4 * 4096 + 100;
  RecordBuilder base(1024, 1, 1, 30);
  base.resident(0x20, list).resident(0x80, ByteVec(50, 0xAD), u"ads").non_resident(0x80, {0x11, 0x02, 0x14, 0x01, 0x01}, size);
  s.record(30, base);
  RecordBuilder ext(1024, 2, 1, 31);
  ext.base_reference(30).non_resident(0x80, {0x11, 0x02, 0x28}, 0, 3);
  s.record(31, ext);
  // Expected: clusters 20 and 21, one zero cluster for the sparse piece, cluster 40, and the first
  // 100 bytes of 41, which makes 4 × 4096 + 100.
  EXPECT_EQ(s.export_record(30, out.path() / "joined"),
            clusters({{20, 4096}, {21, 4096}, {0, 4096}, {40, 4096}, {41, 100}}));

  // An extension record that names another base record has been reused: passed over.
  RecordBuilder stranger(1024, 2, 1, 31);
  stranger.base_reference(99).non_resident(0x80, {0x11, 0x02, 0x28}, 0, 3);
  s.record(31, stranger);
  // The piece from VCN 3 is ignored, so everything after the sparse cluster reads as zeros up to
  // the size: 8192 + 100 bytes.
  EXPECT_EQ(s.export_record(30, out.path() / "alone"), clusters({{20, 4096}, {21, 4096}, {0, 8192 + 100}}));

  // The data size cuts the last cluster; a resident unnamed stream is written as it is.
  RecordBuilder cut(1024, 1, 1, 32);
  cut.non_resident(0x80, {0x11, 0x03, 0x18}, 2 * 4096 + 10);
  s.record(32, cut);
  // A size of 2 × 4096 + 10 takes clusters 24 and 25 whole and only the first 10 bytes of 26.
  EXPECT_EQ(s.export_record(32, out.path() / "cut"), clusters({{24, 4096}, {25, 4096}, {26, 10}}));
  RecordBuilder small(1024, 1, 1, 33);
  small.resident(0x80, ByteVec(300, 0x42));
  s.record(33, small);
  // The destination's missing folders a/b/c are created.
  EXPECT_EQ(s.export_record(33, out.path() / "a/b/c/small"), ByteVec(300, 0x42));

  // A size beyond what the volume holds is refused before anything is written.
  RecordBuilder huge(1024, 1, 1, 34);
  // 1 << 40 bytes is far beyond the 64 × 4096 = 256 KiB that the volume holds.
  huge.non_resident(0x80, {0x11, 0x01, 0x18}, std::uint64_t{1} << 40);
  s.record(34, huge);
  std::string error;
  EXPECT_TRUE(s.export_record(34, out.path() / "huge", &error).empty());
  EXPECT_EQ(error, "File data length exceeds the volume size (record may be damaged)");
  EXPECT_FALSE(fs::exists(out.path() / "huge"));

  RecordBuilder zero(1024, 1, 1, 35);
  zero.non_resident(0x80, {0x11, 0x01, 0x18}, 0);
  s.record(35, zero);
  EXPECT_TRUE(s.export_record(35, out.path() / "zero", &error).empty());
  EXPECT_EQ(error, "File data length is 0");

  // Runs that leave the volume: the cluster read fails.
  RecordBuilder outside(1024, 1, 1, 36);
  outside.non_resident(0x80, {0x21, 0x01, 0x00, 0x10}, 4096);
  s.record(36, outside);
  EXPECT_TRUE(s.export_record(36, out.path() / "outside", &error).empty());
  EXPECT_EQ(error, "Failed to read file cluster data (data may have been overwritten)");
}

TEST(NtfsExport, LargeFileIsCopiedInChunks) {
  // 10 MiB in one run: three chunks of 4, 4 and 2 MiB.
  SyntheticVolume v(4096, 2600 + 16);
  for (std::uint64_t i = 0; i < 2560; ++i) v.put_cluster_fill(16 + i, static_cast<std::uint8_t>(i * 13));
  RecordBuilder b(1024, 1, 1, 40);
  // 10 << 20 bytes is 10 MiB, or 2560 clusters of 4096, exactly the clusters filled from 16
  // onward.
  b.non_resident(0x80, {0x22, 0x00, 0x0A, 0x10, 0x00}, 10u << 20);
  v.put(4096 + 40 * 1024, b.finish());
  MemorySource src(v.bytes);
  TempFolder out;
  ASSERT_TRUE(export_from_source(MftSource{&src, 4096, 1, 1024, 0}, 40, win(out, "big")));
  const ByteVec got = file_bytes(out.path() / "big");
  ASSERT_EQ(got.size(), 10u << 20);
  // The output must equal the volume's bytes from cluster 16 on, the one run that the record
  // describes.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), v.bytes.begin() + 16 * 4096));
}

// A volume written by ntfs-3g with a sparse file and a file of several megabytes; needs root and
// FUSE, as the fixture generator does.
TEST(NtfsExport, SparseAndLargeFilesOfAFreshVolumeEqualIcat) {
  // The test skips unless it runs as root with /dev/fuse, ntfs-3g and icat all present.
  if (::geteuid() != 0 || !fs::exists("/dev/fuse") || !tool_output("command -v ntfs-3g") ||
      !tool_output("icat -V")) {
    GTEST_SKIP() << "needs root, /dev/fuse, ntfs-3g and The Sleuth Kit";
  }
  TempFolder dir;
  const std::string img = (dir.path() / "sparse.img").string();
  const fs::path mnt = dir.path() / "mnt";
  fs::create_directories(mnt);
  ASSERT_TRUE(tool_output("truncate -s 16M " + img + " && mkntfs -F -Q -q " + img + " >/dev/null"));
  ASSERT_TRUE(tool_output("ntfs-3g " + img + " " + mnt.string()));
  {
    std::ofstream sparse(mnt / "sparse.bin", std::ios::binary);
    sparse << std::string(5000, 'a');
    // Seeking to 3 MiB after 5000 bytes leaves a gap that the final check expects to be stored as
    // a sparse run.
    sparse.seekp(3 << 20);
    sparse << std::string(7000, 'b');
    std::ofstream big(mnt / "big.bin", std::ios::binary);
    for (int i = 0; i < 5 * 1024; ++i) big << std::string(1024, static_cast<char>('A' + i % 26));
  }
  // The inode number printed by stat is used as the file's MFT record number.
  const auto sparse_record = fs::status(mnt / "sparse.bin").type() == fs::file_type::regular
                                 ? tool_output("stat -c %i " + (mnt / "sparse.bin").string())
                                 : std::nullopt;
  const auto big_record = tool_output("stat -c %i " + (mnt / "big.bin").string());
  // Unmounting before the image is read, so everything written through the mount is in the image
  // file.
  tool_output("umount " + mnt.string());
  ASSERT_TRUE(sparse_record && big_record);
  auto handle = kavro::platform::open_image(img);
  ASSERT_TRUE(handle);
  auto data = query_ntfs_volume_data(*handle);
  ASSERT_TRUE(data);
  auto g = geometry_from_volume_data(*data);
  MftSource src{&*handle, g->bytes_per_cluster, g->mft_start_lcn, g->record_size, 0};
  for (const auto& rec : {*sparse_record, *big_record}) {
    // stoull stops at the first non-digit, so the trailing newline in the tool output does no
    // harm.
    const std::uint64_t n = std::stoull(std::string(rec.begin(), rec.end()));
    const fs::path dest = dir.path() / ("out-" + std::to_string(n));
    ASSERT_TRUE(export_from_source(src, n, kavro::platform::from_host(dest.string()))) << n;
    auto expected = tool_output("icat " + img + " " + std::to_string(n));
    ASSERT_TRUE(expected);
    EXPECT_EQ(file_bytes(dest), *expected) << n;
  }
  auto rec = read_mft_record_any(src, std::stoull(std::string(sparse_record->begin(), sparse_record->end())));
  ASSERT_TRUE(rec);
  auto runs = decode_data_runs(*rec);
  ASSERT_TRUE(runs);
  // At least one decoded run of the sparse file must have a negative LCN, which is how a sparse
  // run appears in decode_data_runs' output.
  EXPECT_TRUE(std::any_of(runs->runs.begin(), runs->runs.end(), [](const DataRun& r) { return r.lcn < 0; }));
}
