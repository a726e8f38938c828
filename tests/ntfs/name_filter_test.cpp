/*
 * Checks the name filters and the folder identity lookup against fixed expectations. A table
 * gives, for each name, the expected answer of passes_noise_filter with its flag false and true,
 * and of has_document_extension. Every row that passes with false also passes with true, so the
 * true mode lets through a superset of these names. The identity tests compare get_folder_file_id
 * with the host's own identity outside NTFS. On the ntfs-3g fixture they compare it with the
 * sequence number and number of the folder's MFT record, read raw.
 */
#include "ntfs/name_filter.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ntfs/raw_mft.hpp"
#include "platform/drive_table.hpp"
#include "support/ntfs_mount.hpp"
#include "support/tool_output.hpp"

using namespace kavro::ntfs;

TEST(NameFilter, NoiseTableAndDocumentExtensions) {
  struct Case {
    const char* name;
    bool standard;  // passes_noise_filter(name, false)
    bool wide;      // passes_noise_filter(name, true)
    bool document;  // has_document_extension(name)
  } cases[] = {
      {"report.docx", true, true, true},
      {"", false, false, false},
      {"a\\b.txt", false, false, false},
      {"a/b.txt", false, false, false},
      {"0123456789abcdef0123456789ABCDEF", false, false, false},  // 32 hex digits
      {"0123456789abcdef0123456789abcde", true, true, false},     // 31
      {"x-dep-graph.bin", false, false, false},
      {"query-cache.txt", false, false, false},
      {"work-products.txt", false, false, false},
      {"CMakeFiles", false, false, false},
      {".ninja_log", false, false, false},
      {"CMakeCache.txt", false, false, false},
      {"invoked.timestamp", false, false, false},
      {"s-hi", false, false, false},
      {"s-h", true, true, false},
      {"cc1plus-123.txt", false, false, false},
      {"clang", false, false, false},
      {"main.cpp.o", false, false, false},
      {"main.o.d", false, false, false},
      {"libkavro.a", false, false, false},
      {"tarnel.log", false, false, false},
      {"TARNEL.txt", false, false, false},
      {"build-working.txt", false, true, false},
      {"deps.d", false, true, false},
      {"app.pdb", false, true, false},
      {".pdb", false, true, false},
      {"dep-lib-x.txt", false, true, false},
      {"lib-x.txt", false, true, false},
      {"lib.rs.txt", false, true, false},
      {"library.txt", true, true, true},
      {"tmp.txt", false, true, false},
      {"tmpfile.txt", true, true, true},
      {"tmp.abc123", false, true, false},
      {"bin-x", false, true, false},
      {"cmake_install.cmake", false, true, false},
      {"abcdefghij1.o", true, true, false},    // stem of 11 characters
      {"abcdefghij12.o", false, true, false},  // 12 letters and digits
      {"abcd-efgh_ij.o", false, true, false},
      {"abcdef.ghijkl.o", true, true, false},  // a dot in the stem
      {"abcdéfghijkl.o", true, true, false},   // a non-ASCII letter in the stem
      {"setup.exe", false, true, false},
      {"disk.bin", false, true, false},
      {".7z", true, true, true},
      {"NOTES.TXT", true, true, true},
      {"notes.tx", true, true, false},
      {".md", true, true, true},
      {"photo.JPEG", true, true, true},
      {"movie.mkv", true, true, true},
      {"db", true, true, false},
  };
  // Each expectation streams the name, so a failing row identifies itself in any of the three
  // checks.
  for (const auto& c : cases) {
    EXPECT_EQ(passes_noise_filter(c.name, false), c.standard) << c.name;
    EXPECT_EQ(passes_noise_filter(c.name, true), c.wide) << c.name;
    EXPECT_EQ(has_document_extension(c.name), c.document) << c.name;
  }
}

TEST(NameFilter, FolderFileIdOutsideNtfsIsTheHostIdentity) {
  auto id = get_folder_file_id("C:\\tmp");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_NE(id->reference, 0u);
  // The frn is the low 48 bits of the reference: the mask has 48 one bits, which leaves the top 16
  // for a sequence number.
  EXPECT_EQ(id->frn, id->reference & 0xFFFFFFFFFFFFULL);
  auto missing = get_folder_file_id("C:\\no such folder here\\x");
  ASSERT_FALSE(missing);
  // A folder that does not exist fails with os_code 2, the value POSIX ENOENT and the Windows
  // file-not-found code share.
  EXPECT_EQ(missing.error().os_code, 2);
}

// On the NTFS fixture mounted by ntfs-3g the id is the folder's NTFS file reference.
TEST(NameFilter, FolderFileIdOnAnNtfs3gMountIsTheFileReference) {
  kavro::testing::MountedNtfsFixture mounted;
  // Without the mount the test is skipped rather than failed, and the fixture's reason is
  // reported.
  if (!mounted.available()) GTEST_SKIP() << mounted.why();
  auto vol = open_raw_volume('E');
  ASSERT_TRUE(vol);
  auto data = query_ntfs_volume_data(*vol);
  ASSERT_TRUE(data);
  auto geometry = geometry_from_volume_data(*data);
  // Each path is paired with the record number it is expected to occupy in the fixture image; the
  // volume root is record 5, as on any NTFS.
  for (auto [path, record] : std::vector<std::pair<const char*, std::uint64_t>>{
           {"E:\\Docs", 64}, {"E:\\Docs\\Projects\\2023\\Q4", 67}, {"E:\\文档", 69}, {"E:\\", 5}}) {
    auto id = get_folder_file_id(path);
    ASSERT_TRUE(id) << path << ": " << id.error().text();
    auto rec = read_mft_record_raw(*geometry, *vol, record);
    ASSERT_TRUE(rec);
    // The sequence number sits at offset 0x10 of the record header, so for sequence 1 and record
    // 64 the expected reference is 0x0001000000000040.
    const std::uint64_t seq = kavro::platform::le16(rec->data() + 0x10);
    EXPECT_EQ(id->reference, (seq << 48) | record) << path;
    EXPECT_EQ(id->frn, record) << path;
  }
}
