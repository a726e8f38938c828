/*
 * Checks the NTFS control queries on drive letters provided by the test environment. Volume data
 * for E is compared with ntfsinfo's reading of the ntfs.img fixture, so E must be backed by that
 * image. Volumes that are not NTFS must fail the way Windows does. File records are compared byte
 * for byte with records read straight from the volume. The helpers parse ntfsinfo output and read
 * raw records, so expected values come from the image and not from the code under test.
 */
#include "platform/ntfs_control.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "platform/bytes.hpp"
#include "platform/device_io.hpp"
#include "platform/ntfs_layout.hpp"
#include "support/tool_output.hpp"

using namespace kavro::platform;
using kavro::testing::fixture;
using kavro::testing::tool_text;

namespace {

// Finds "key: digits", so "Cluster Size: 4096" gives 4096; with no match it records a failure and
// returns 0, so stoull is never called on an empty match.
std::uint64_t ntfsinfo_value(const std::string& text, const std::string& key) {
  std::smatch m;
  std::regex re(key + R"(:\s*(\d+))");
  if (!std::regex_search(text, m, re)) ADD_FAILURE() << "ntfsinfo has no " << key;
  return m.empty() ? 0 : std::stoull(m[1]);
}

// A record straight from the image at the first extent of the MFT, with its fixup applied.
std::vector<std::uint8_t> image_record(ByteSource& vol, const NtfsVolumeData& d, std::uint64_t n) {
  std::vector<std::uint8_t> rec(d.bytes_per_file_record_segment);
  // Record n lies at mft_start_lcn clusters plus n record lengths; this holds only while n lies
  // inside the MFT's first extent.
  EXPECT_TRUE(vol.read_exact_at(d.mft_start_lcn * d.bytes_per_cluster + n * rec.size(), rec));
  // The fixup is applied so the bytes match the fixed-up record that the control call returns.
  ntfs_apply_fixup(rec);
  return rec;
}

}  // namespace

TEST(NtfsControl, VolumeDataMatchesNtfsinfo) {
  // -f: another test may hold the image mounted read-only meanwhile.
  auto info = tool_text("ntfsinfo -f -m " + fixture("ntfs.img"));
  if (!info) GTEST_SKIP() << "ntfsinfo (ntfs-3g) is not installed";
  auto vol = open_volume('E');
  ASSERT_TRUE(vol);
  auto d = fsctl_get_ntfs_volume_data(*vol);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->bytes_per_cluster, ntfsinfo_value(*info, "Cluster Size"));
  EXPECT_EQ(d->bytes_per_sector, ntfsinfo_value(*info, "Sector Size"));
  EXPECT_EQ(d->bytes_per_file_record_segment, ntfsinfo_value(*info, "MFT Record Size"));
  EXPECT_EQ(d->mft_start_lcn, ntfsinfo_value(*info, "LCN of Data Attribute for FILE_MFT"));
  EXPECT_EQ(d->mft2_start_lcn, ntfsinfo_value(*info, "LCN of Data Attribute for File_MFTMirr"));
  // ntfsinfo counts the clusters of the volume without the backup boot sector.
  EXPECT_EQ(d->total_clusters, ntfsinfo_value(*info, "Volume Size in Clusters"));
  EXPECT_GT(d->mft_valid_data_length, 0);
  auto bytes = d->to_bytes();
  // to_bytes builds the binary buffer, with bytes_per_cluster at offset 44 and mft_start_lcn at
  // offset 64.
  EXPECT_EQ(le32(bytes.data() + 44), d->bytes_per_cluster);
  EXPECT_EQ(le64(bytes.data() + 64), static_cast<std::uint64_t>(d->mft_start_lcn));
}

TEST(NtfsControl, VolumeDataOfAPartitionOnTheDisk) {
  auto vol = open_volume('I');
  ASSERT_TRUE(vol);
  auto d = fsctl_get_ntfs_volume_data(*vol);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->bytes_per_file_record_segment, 1024u);
  EXPECT_GT(d->mft_start_lcn, 0);
}

TEST(NtfsControl, VolumeThatIsNotNtfsFailsAsWindowsDoes) {
  for (char letter : {'F', 'G', 'H'}) {
    auto vol = open_volume(letter);
    ASSERT_TRUE(vol) << letter;
    auto d = fsctl_get_ntfs_volume_data(*vol);
    ASSERT_FALSE(d) << letter;
    EXPECT_EQ(d.error().os_code, 1) << letter;
    EXPECT_EQ(d.error().message, "Incorrect function.");
    EXPECT_FALSE(fsctl_get_ntfs_file_record(*vol, 5, 4096)) << letter;
  }
}

TEST(NtfsControl, FileRecordComesBackFixedUpAndFreeRecordsAnswerTheNearestLowerInUse) {
  auto vol = open_volume('E');
  ASSERT_TRUE(vol);
  auto d = fsctl_get_ntfs_volume_data(*vol);
  ASSERT_TRUE(d);
  struct Case {
    std::uint64_t asked;
    std::uint64_t answered;  // tmp.txt (76) was deleted: its lower neighbour empty.txt answers
  } cases[] = {{0, 0}, {5, 5}, {74, 74}, {76, 75}, {(std::uint64_t{7} << 48) | 74, 74}};
  // The high 16 bits of a request carry a sequence number that is ignored: asking for (7<<48)|74
  // returns record 74 with that record's own sequence number.
  for (const auto& c : cases) {
    auto out = fsctl_get_ntfs_file_record(*vol, c.asked, 4096);
    ASSERT_TRUE(out) << c.asked;
    const auto expected = image_record(*vol, *d, c.answered);
    const std::uint64_t seq = le16(expected.data() + 0x10);
    // The output starts with the answered file reference, sequence<<48 | record number, then the
    // record length at offset 8, then the record itself from offset 12.
    EXPECT_EQ(le64(out->data()), (seq << 48) | c.answered) << c.asked;
    EXPECT_EQ(le32(out->data() + 8), d->bytes_per_file_record_segment);
    EXPECT_EQ(std::vector<std::uint8_t>(out->begin() + 12, out->end()), expected) << c.asked;
  }
  // Far beyond the MFT: the last record in use answers.
  auto far = fsctl_get_ntfs_file_record(*vol, 1u << 30, 4096);
  ASSERT_TRUE(far);
  // kFrnMask strips the sequence bits, so only the record number is compared.
  EXPECT_LT(le64(far->data()) & kFrnMask, 1u << 30);

  // A 100-byte buffer is too small for the 12-byte header plus a whole record, so the call fails.
  auto small = fsctl_get_ntfs_file_record(*vol, 5, 100);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().os_code, 122);
}
