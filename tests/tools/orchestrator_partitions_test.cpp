/*
 * Tests partition discovery: parsing a physical-drive path into its disk number, reading the JSON
 * answer of a PowerShell partition query with small field scanners, building fallback partition
 * ranges, and reading MBR, extended and GPT tables from a disk's bytes through an in-memory source
 * as well as from a fixture drive and its volumes.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "platform/bytes.hpp"
#include "platform/device_io.hpp"
#include "tools/orchestrator.hpp"
#include "tools_test_support.hpp"

namespace kavro::tools {
namespace {

TEST(PartitionDiscovery, PhysicalDriveNumbers) {
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"\\\\.\\PhysicalDrive2", 2},   {"\\\\.\\physicaldrive10", 10},
      {"\\\\.\\PHYSICALDRIVE+3", 3},  {"\\\\.\\PHYSICALDRIVE4294967295", 4294967295u},
      {"\\\\.\\PhysicalDrive", {}},   {"\\\\.\\PhysicalDrive-1", {}},
      {"\\\\.\\PhysicalDrive 1", {}}, {"\\\\.\\PhysicalDrive4294967296", {}},
      {"\\\\.\\PhysicalDrive+", {}},  {"\\\\.\\E:", {}},
      {"PhysicalDrive1", {}},         {"\\\\.\\PhysicalDrive1x", {}},
  };
  // The prefix matches in any case and may take a plus sign, then digits that must fit in 32 bits;
  // 4294967296 overflows, and a minus, space, trailing letter or missing prefix gives no number.
  for (const auto& [text, number] : cases)
    EXPECT_EQ(parse_physical_drive_number(text), number) << text;
}

TEST(PartitionDiscovery, AnswerForms) {
  struct Case {
    std::string answer;
    std::vector<PartitionInfo> expected;
  };
  // An answer may be one object or an array; entries with PartitionNumber 0 or none, and the
  // unterminated last entry, give no partition.
  const Case cases[] = {
      {R"({"PartitionNumber":1,"DriveLetter":"E","FileSystem":"NTFS","Size":1048576})",
       {{1, 'E', "NTFS", 1048576}}},
      {R"( [{"PartitionNumber":1,"DriveLetter":null,"FileSystem":null,"Size":16777216},)"
       R"({"PartitionNumber":2,"DriveLetter":"","FileSystem":"FAT32","Size":1.5},)"
       R"({"PartitionNumber":0,"Size":5},{"DriveLetter":"Q"},)"
       R"({"PartitionNumber":3,"DriveLetter":"\\u0045","Size":-7},{"PartitionNumber":4] )",
       {{1, {}, {}, 16777216}, {2, {}, "FAT32", 1}, {3, '\\', {}, 0}}},
      {"[]", {}},
      {"", {}},
      {"  ", {}},
      {"not json", {}},
      {"[", {}},
      // Low 32 bits of the number: 4294967297 is partition 1.
      {R"({"PartitionNumber":4294967297})", {{1, {}, {}, 0}}},
  };
  // In the second case null or empty fields become none, Size 1.5 keeps its integer part, -7
  // becomes 0, and the escaped letter is taken raw, so only its backslash remains.
  for (const auto& c : cases) EXPECT_EQ(parse_partition_answer(c.answer), c.expected) << c.answer;
}

TEST(PartitionDiscovery, FieldScanners) {
  EXPECT_EQ(read_json_number_field(R"({"Size": 12})", "Size"), 12u);
  // Digits are read up to the first other character, so 1e3 and 1e99 both give 1, while a value
  // past 64 bits is clamped to UINT64_MAX.
  EXPECT_EQ(read_json_number_field(R"({"Size":1e3})", "Size"), 1u);
  EXPECT_EQ(read_json_number_field(R"({"Size":1e99})", "Size"), 1u);
  EXPECT_EQ(read_json_number_field(R"({"Size":99999999999999999999999})", "Size"), UINT64_MAX);
  for (std::string absent :
       {R"({"Size":"12"})", R"({"Size":-})", R"({"Size":1.2.3})", R"({"size":1})", "{}"})
    EXPECT_FALSE(read_json_number_field(absent, "Size")) << absent;
  // No escapes are decoded: the value ends at the first quote, keeping the backslash before it.
  EXPECT_EQ(read_json_string_field(R"({"A":"x\"y"})", "A"), "x\\");
  // A bare null comes back as the text null, while a bare number gives nothing.
  EXPECT_EQ(read_json_string_field(R"({"A": null})", "A"), "null");
  EXPECT_FALSE(read_json_string_field(R"({"A":"open)", "A"));
  EXPECT_FALSE(read_json_string_field(R"({"A":5})", "A"));
  // The first occurrence anywhere counts, even inside an earlier value.
  EXPECT_EQ(read_json_string_field(R"({"B":"x "A":"z","A":"y"})", "A"), "z");
}

TEST(PartitionDiscovery, FallbackRangeAndDebugText) {
  EXPECT_EQ(make_fallback_partitions(1, 4).size(), 4u);
  // The range includes both ends; an inverted one is empty.
  EXPECT_EQ(make_fallback_partitions(3, 3), (std::vector<PartitionInfo>{{3, {}, {}, 0}}));
  EXPECT_TRUE(make_fallback_partitions(5, 4).empty());
  EXPECT_EQ(format_partition_list({{1, 'E', "NTFS", 5}, {2, {}, {}, 0}}),
            "[PartitionInfo { number: 1, letter: E, fs_type: NTFS, size_bytes: 5 }, "
            "PartitionInfo { number: 2, letter: none, fs_type: none, size_bytes: 0 }]");
  // The query pipes Get-Partition for the given disk into compact JSON, looking up each
  // partition's file system through Get-Volume.
  EXPECT_NE(partition_query(7).find("Get-Partition -DiskNumber 7 -ErrorAction SilentlyContinue | "),
            std::string::npos);
  EXPECT_TRUE(
      partition_query(7).ends_with("@{N='FileSystem';E={(Get-Volume -Partition $_ -ErrorAction "
                                   "SilentlyContinue).FileSystemType}}, "
                                   "Size | ConvertTo-Json -Compress -Depth 3"));
}

// ---- Partition tables from a disk's bytes ----

void put_mbr_entry(std::vector<std::uint8_t>& d, std::size_t sector_off, int i, std::uint8_t type,
                   std::uint32_t start, std::uint32_t sectors) {
  // Each 16-byte entry starts at byte 446 of its sector: type at +4, start sector at +8, sector
  // count at +12; every call also sets the 55 AA signature.
  std::size_t off = sector_off + 446 + 16 * static_cast<std::size_t>(i);
  d[off + 4] = type;
  platform::put_le32(d.data() + off + 8, start);
  platform::put_le32(d.data() + off + 12, sectors);
  d[sector_off + 510] = 0x55;
  d[sector_off + 511] = 0xAA;
}

std::vector<std::uint32_t> numbers(const std::vector<PartitionInfo>& partitions) {
  std::vector<std::uint32_t> out;
  for (const auto& p : partitions) out.push_back(p.number);
  return out;
}

TEST(PartitionTables, FixtureDiskAndVolumes) {
  // Needs the fixture disk to be reachable as physical drive 1.
  auto disk = platform::open_physical_drive(1);
  ASSERT_TRUE(disk) << disk.error().text();
  auto parts = partition_table_partitions(*disk);
  EXPECT_EQ(parts, (std::vector<PartitionInfo>{{1, {}, {}, 35651584}, {2, {}, {}, 16777216}}));
  // A volume's boot sector ends in 55 AA too, but holds no partition table.
  for (char letter : {'E', 'F', 'G', 'J', 'H'}) {
    auto volume = platform::open_volume(letter);
    ASSERT_TRUE(volume) << letter;
    EXPECT_TRUE(partition_table_partitions(*volume).empty()) << letter;
  }
}

TEST(PartitionTables, ExtendedChainAndGpt) {
  // Primary 1, extended 2 holding logical 5 and 6; the chain's last link points back to its
  // start, which must not loop.
  std::vector<std::uint8_t> d(4096 * 512, 0);
  put_mbr_entry(d, 0, 0, 0x0c, 2048, 1000);
  put_mbr_entry(d, 0, 1, 0x0f, 3072, 1000);
  put_mbr_entry(d, 3072 * 512, 0, 0x07, 63, 100);
  // Links are relative to the extended start 3072: this one leads to 3072 + 500 = 3572, whose zero
  // link points back to 3072.
  put_mbr_entry(d, 3072 * 512, 1, 0x05, 500, 400);
  put_mbr_entry(d, 3572 * 512, 0, 0x83, 63, 200);
  put_mbr_entry(d, 3572 * 512, 1, 0x05, 0x0, 400);
  platform::MemorySource mbr(d);
  // The extended entry 2 itself is not listed; logical partitions are numbered from 5 in chain
  // order.
  EXPECT_EQ(numbers(partition_table_partitions(mbr)), (std::vector<std::uint32_t>{1, 5, 6}));
  // Rewrites the second link to 500, so the sector at 3572 now points to itself.
  platform::put_le32(d.data() + 3572 * 512 + 446 + 16 + 8, 500);
  platform::MemorySource looped(d);
  EXPECT_EQ(numbers(partition_table_partitions(looped)), (std::vector<std::uint32_t>{1, 5, 6}));

  std::vector<std::uint8_t> g(64 * 512, 0);
  // A protective entry, then a GPT header at sector 1 giving 4 entries of 128 bytes from sector 2.
  put_mbr_entry(g, 0, 0, 0xEE, 1, 63);
  std::memcpy(g.data() + 512, "EFI PART", 8);
  platform::put_le64(g.data() + 512 + 72, 2);
  platform::put_le32(g.data() + 512 + 80, 4);
  platform::put_le32(g.data() + 512 + 84, 128);
  for (int entry : {0, 2}) {
    std::uint8_t* e = g.data() + 1024 + 128 * entry;
    e[0] = 0xAF;
    platform::put_le64(e + 32, 34);
    // Entries 0 and 2 span sectors 34 through 43, ten sectors of 512 bytes, hence 5120; untouched
    // entries 1 and 3 are skipped, and numbers are the entry index plus one.
    platform::put_le64(e + 40, 43);
  }
  platform::MemorySource gpt(g);
  EXPECT_EQ(partition_table_partitions(gpt),
            (std::vector<PartitionInfo>{{1, {}, {}, 5120}, {3, {}, {}, 5120}}));

  // Zeroed bytes without the 55 AA signature yield no table.
  platform::MemorySource blank(std::vector<std::uint8_t>(4096, 0));
  EXPECT_TRUE(partition_table_partitions(blank).empty());
}

}  // namespace
}  // namespace kavro::tools
