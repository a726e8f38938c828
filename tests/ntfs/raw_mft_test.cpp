#include "ntfs/raw_mft.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "platform/bytes.hpp"
#include "platform/drive_table.hpp"
#include "support/ntfs_builder.hpp"
#include "support/tool_output.hpp"

using namespace kavro::ntfs;
using kavro::platform::le16;
using kavro::platform::le32;
using kavro::platform::le64;
using kavro::platform::MemorySource;
using kavro::testing::ByteVec;
using kavro::testing::file_name_value;
using kavro::testing::fixture;
using kavro::testing::RecordBuilder;
using kavro::testing::SyntheticVolume;
using kavro::testing::tool_output;
using kavro::testing::tool_text;

namespace {

ByteVec fixed(ByteVec rec) {
  apply_update_sequence(rec);
  return rec;
}

struct Fixture {
  kavro::platform::DeviceHandle vol;
  kavro::platform::NtfsVolumeData data;
  VolumeGeometry geometry;
};

Fixture open_fixture(char letter) {
  auto vol = open_raw_volume(letter);
  EXPECT_TRUE(vol);
  auto data = query_ntfs_volume_data(*vol);
  EXPECT_TRUE(data);
  auto g = geometry_from_volume_data(*data);
  EXPECT_TRUE(g);
  return Fixture{std::move(*vol), *data, *g};
}

// The cluster numbers istat lists for a file's unnamed $DATA (0 for sparse clusters).
std::vector<std::int64_t> istat_clusters(const std::string& image, std::uint64_t record) {
  auto text = tool_text("istat " + image + " " + std::to_string(record));
  std::vector<std::int64_t> out;
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  // A line starting with "Type: " opens a new attribute section. Only the unnamed $DATA section,
  // reported as "Name: N/A", turns collection on, and the next Type line turns it off again.
  bool in_data = false;
  while (std::getline(in, line)) {
    if (line.rfind("Type: ", 0) == 0) {
      in_data = line.find("$DATA") != std::string::npos && line.find("Name: N/A") != std::string::npos;
      continue;
    }
    if (!in_data) continue;
    // Every number on a line of that section is kept; extraction stops at the first word, so text
    // lines inside the section add nothing.
    std::istringstream nums(line);
    std::int64_t v;
    while (nums >> v) out.push_back(v);
  }
  return out;
}

// Expands a run list to one entry per cluster, as istat lists them. A run of length 2 at LCN 40
// gives 40 and 41, and a sparse run, whose lcn is negative, gives 0 for each of its clusters.
std::vector<std::int64_t> cluster_list(const RunList& list) {
  std::vector<std::int64_t> out;
  for (const auto& r : list.runs)
    for (std::int64_t i = 0; i < r.length; ++i) out.push_back(r.lcn < 0 ? 0 : r.lcn + i);
  return out;
}

}  // namespace

// ---- Record parsing over buffers --------------------------------------------------------------

TEST(RecordParsing, UpdateSequenceRestoresEachSectorTail) {
  RecordBuilder b(1024);
  ByteVec value(900);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 7);
  b.resident(0x80, value);
  ByteVec disk = b.finish(0x1234);
  // finish writes the update sequence number into the last two bytes of each 512-byte sector. It
  // stays there until apply_update_sequence puts the saved bytes back.
  EXPECT_EQ(le16(&disk[510]), 0x1234);
  EXPECT_EQ(le16(&disk[1022]), 0x1234);
  ByteVec rec = fixed(disk);
  EXPECT_NE(le16(&rec[510]), 0x1234);
  auto got = find_resident_attribute(rec, 0x80);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, value);

  // An array that does not fit leaves the record as read.
  for (std::uint16_t off : {std::uint16_t{1020}, std::uint16_t{4000}}) {
    ByteVec odd = disk;
    // Offset 4 of the record header holds the update sequence array's offset. At 1020 the array's
    // three 2-byte entries would end past the 1024-byte record, and 4000 lies wholly outside it.
    kavro::platform::put_le16(&odd[4], off);
    ByteVec copy = odd;
    apply_update_sequence(copy);
    EXPECT_EQ(copy, odd) << off;
  }
}

TEST(RecordParsing, ResidentAttributeLookup) {
  // A 47-byte record is too short for any attribute.
  EXPECT_FALSE(find_resident_attribute(ByteVec(47, 0), 0x80));

  // The first $DATA value claims more bytes than the record holds: passed over for the next.
  RecordBuilder b(1024);
  b.resident(0x80, ByteVec(8, 1)).resident(0x80, ByteVec{9, 9, 9});
  ByteVec rec = fixed(b.finish());
  // 0x38 is where the builder put the first attribute, and +0x10 is its resident value length.
  // 5000 exceeds the 1024-byte record, so that attribute is skipped and the second $DATA value is
  // returned.
  kavro::platform::put_le32(&rec[0x38 + 0x10], 5000);
  auto got = find_resident_attribute(rec, 0x80);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (ByteVec{9, 9, 9}));
  EXPECT_FALSE(find_resident_attribute(rec, 0x30));

  // Without an end marker the walk stops at the first header that does not fit.
  ByteVec open_end = fixed(RecordBuilder(1024).resident(0x30, ByteVec(16, 2)).finish());
  std::fill(open_end.begin() + 0x38 + 0x30, open_end.end(), 0);
  EXPECT_TRUE(find_resident_attribute(open_end, 0x30));
  EXPECT_FALSE(find_resident_attribute(open_end, 0x80));
}

TEST(RecordParsing, DataRunDecoding) {
  // Runs are given as {start in the stream, lcn, length}. In a header byte the low nibble counts
  // length bytes and the high nibble counts offset bytes, so 0x21 0x18 0x34 0x56 reads length 0x18
  // and offset 0x5634. Offsets are relative to the previous LCN: 0x40 then 0xF0 (-16) gives 0x30.
  // A header with no offset bytes makes a sparse run with lcn -1 that leaves the running LCN
  // alone, so 0x5634 + 0x10 = 0x5644.
  struct Case {
    const char* what;
    ByteVec pairs;
    std::vector<DataRun> runs;
  } cases[] = {
      {"one run", {0x21, 0x18, 0x34, 0x56, 0x00}, {{0, 0x5634, 0x18}}},
      {"sparse run between two",
       {0x21, 0x18, 0x34, 0x56, 0x01, 0x08, 0x11, 0x04, 0x10, 0x00},
       {{0, 0x5634, 0x18}, {0x18, -1, 8}, {0x20, 0x5644, 4}}},
      {"negative offset", {0x11, 0x02, 0x40, 0x11, 0x03, 0xF0, 0x00}, {{0, 0x40, 2}, {2, 0x30, 3}}},
      {"zero length dropped", {0x11, 0x00, 0x40, 0x11, 0x03, 0x10, 0x00}, {{0, 0x50, 3}}},
      {"8-byte offset taken unchanged",
       {0x81, 0x01, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x00},
       {{0, 5, 1}}},
      {"offset field of 9 bytes ends the list",
       {0x11, 0x01, 0x05, 0x91, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x11, 0x01, 0x01, 0x00},
       {{0, 5, 1}}},
      {"header past the end ends the list", {0x11, 0x02, 0x40, 0x33, 0x01}, {{0, 0x40, 2}}},
      {"running cluster wraps without fault",
       {0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0x7F, 0x00},
       {{0, INT64_MAX, 1}, {1, -2, 1}}},
  };
  // A zero-length run is left out, yet its offset still moves the LCN (0x40 + 0x10 = 0x50). An
  // offset wider than 8 bytes, or fields running past the end, stop decoding with the runs found
  // so far. INT64_MAX added to itself wraps to -2 rather than faulting.
  for (const auto& c : cases) {
    ByteVec rec = fixed(RecordBuilder(1024).non_resident(0x80, c.pairs, 4096).finish());
    auto list = decode_data_runs(rec);
    ASSERT_TRUE(list) << c.what;
    EXPECT_EQ(list->data_size, 4096u) << c.what;
    EXPECT_EQ(list->runs, c.runs) << c.what;
  }
  // Mapping pairs that yield nothing: no run list.
  EXPECT_FALSE(decode_data_runs(fixed(RecordBuilder(1024).non_resident(0x80, {0x00}, 10).finish())));
  EXPECT_FALSE(decode_data_runs(ByteVec(21, 0)));
}

TEST(RecordParsing, LargestDataAttributeWinsAndTiesGoToTheLater) {
  // Two attributes tie at a data size of 500. The named "ads" one comes later and wins, so its
  // single run at LCN 0x20 is returned; the third loses on size.
  ByteVec rec = fixed(RecordBuilder(1024)
                          .non_resident(0x80, {0x11, 0x01, 0x10}, 500)
                          .non_resident(0x80, {0x11, 0x01, 0x20}, 500, 0, u"ads")
                          .non_resident(0x80, {0x11, 0x01, 0x30}, 100)
                          .finish());
  auto list = decode_data_runs(rec);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->data_size, 500u);
  EXPECT_EQ(list->runs, (std::vector<DataRun>{{0, 0x20, 1}}));
}

namespace {

// Builds one index entry: the reference at 0, the entry length at 8, the key length at 10, the
// flags at 12 and the key from 16. The length is 16 plus the key, rounded up to 8, plus 8 more
// when flag bit 0 marks a sub-node, for the child VCN. A 74-byte key gives 96, or 104 with the bit
// set.
ByteVec index_entry(std::uint64_t ref, const ByteVec& key, std::uint8_t flags) {
  ByteVec e(((16 + key.size() + 7) & ~std::size_t{7}) + (flags & 1 ? 8 : 0), 0);
  kavro::platform::put_le64(&e[0], ref);
  kavro::platform::put_le16(&e[8], static_cast<std::uint16_t>(e.size()));
  kavro::platform::put_le16(&e[10], static_cast<std::uint16_t>(key.size()));
  e[12] = flags;
  std::copy(key.begin(), key.end(), e.begin() + 16);
  return e;
}

// Wraps entries in an $INDEX_ROOT value: 0x30 at 0 is the indexed attribute type, and the index
// header starts at 16 with its entries 16 bytes further on. The length at 20 counts from that
// header, so it is the whole value minus 16.
ByteVec index_root(const std::vector<ByteVec>& entries) {
  ByteVec v(32, 0);
  kavro::platform::put_le32(&v[0], 0x30);
  kavro::platform::put_le32(&v[16], 16);
  for (const auto& e : entries) v.insert(v.end(), e.begin(), e.end());
  kavro::platform::put_le32(&v[20], static_cast<std::uint32_t>(v.size() - 16));
  return v;
}

}  // namespace

TEST(RecordParsing, IndexRootChildren) {
  const std::uint64_t parent = 100;
  const std::uint64_t pref = (std::uint64_t{3} << 48) | parent;
  auto child = [&](std::uint64_t frn, const std::u16string& name, std::uint8_t flags = 0,
                   std::uint64_t parent_ref = (std::uint64_t{3} << 48) | 100, std::uint8_t ns = 1) {
    return index_entry((std::uint64_t{2} << 48) | frn, file_name_value(parent_ref, name, ns), flags);
  };
  ByteVec root = index_root({
      child(101, u"a.txt"),
      child(5, u"root"),
      child(0, u"zero"),
      child(parent, u"self"),
      child(parent + 8192, u"edge"),
      child(parent + 8193, u"beyond"),
      child(102, u"DOSNAM~1", 0, pref, 2),
      child(103, u"other parent", 0, 999),
      child(104, u"has sub-node", 1),
      child(105, u"last", 2),
      child(106, u"after last"),
  });
  ByteVec rec = fixed(RecordBuilder(4096).resident(0x90, root, u"$I30").finish());

  auto names = [](const std::vector<IndexRootChild>& kids) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const auto& k : kids) out.emplace_back(k.frn, k.name.value_or("-"));
    return out;
  };
  using V = std::vector<std::pair<std::uint64_t, std::string>>;
  FrnSet parents{parent};
  // With the flag false, the numbers 5 and 0, the parent itself and parent + 8193 are left out.
  // The walk ends at the entry flagged last, so "after last" never appears. The DOS-namespace name
  // and the name under another parent are listed without a name. With the flag true, parent + 8193
  // is listed too.
  EXPECT_EQ(names(list_index_root_children(rec, parents, parent, false)),
            (V{{101, "a.txt"}, {parent + 8192, "edge"}, {102, "-"}, {103, "-"}, {104, "has sub-node"},
               {105, "last"}}));
  EXPECT_EQ(names(list_index_root_children(rec, parents, parent, true)),
            (V{{101, "a.txt"}, {parent + 8192, "edge"}, {parent + 8193, "beyond"}, {102, "-"}, {103, "-"},
               {104, "has sub-node"}, {105, "last"}}));
  // Without a parent set nothing is named.
  auto unnamed = list_index_root_children(rec, {}, parent, false);
  // The same six entries are listed, each carrying its full reference with sequence 2 but no name.
  ASSERT_EQ(unnamed.size(), 6u);
  EXPECT_FALSE(unnamed[0].name);
  EXPECT_EQ(unnamed[0].reference, (std::uint64_t{2} << 48) | 101);
  // The band starts at 0 for low parents.
  ByteVec low = fixed(RecordBuilder(4096).resident(0x90, index_root({child(1, u"x", 2, 10)})).finish());
  EXPECT_EQ(list_index_root_children(low, {10}, 10, false).size(), 1u);
}

// ---- Volume access over the fixtures ------------------------------------------------------------

TEST(VolumeAccess, GeometryFromVolumeData) {
  kavro::platform::NtfsVolumeData d;
  d.bytes_per_cluster = 4096;
  d.mft_start_lcn = 4;
  // Segment sizes below 1024, 0 included, come out as 1024; sizes from 1024 up to 65536 are kept,
  // and 66560 is refused.
  for (auto [segment, expected] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 1024}, {512, 1024}, {1024, 1024}, {4096, 4096}, {65536, 65536}}) {
    d.bytes_per_file_record_segment = segment;
    auto g = geometry_from_volume_data(d);
    ASSERT_TRUE(g) << segment;
    EXPECT_EQ(g->record_size, expected);
    EXPECT_EQ(g->mft_start_lcn, 4u);
  }
  d.bytes_per_file_record_segment = 65537 + 1023;
  EXPECT_FALSE(geometry_from_volume_data(d));
  // The readers refuse such a size too, whoever built the geometry.
  MemorySource src(ByteVec(1 << 20, 0));
  // That geometry asks for 1 MiB records, above the 65536 limit, so even record 0 cannot be read.
  EXPECT_FALSE(read_mft_record_raw(VolumeGeometry{4096, 0, 1u << 20}, src, 0));

  // A lower-case letter is accepted; F is FAT and fails with IoKind::Other, and Q names no volume.
  auto g = read_volume_geometry('e');
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->bytes_per_cluster, 4096u);
  auto fat = read_volume_geometry('F');
  ASSERT_FALSE(fat);
  EXPECT_EQ(fat.error().kind, kavro::platform::IoKind::Other);
  EXPECT_FALSE(read_volume_geometry('Q'));
}

TEST(VolumeAccess, EveryRecordReadRawEqualsTheImageBytesFixedUp) {
  for (char letter : {'E', 'I'}) {
    auto f = open_fixture(letter);
    auto mft = read_mft_record_raw(f.geometry, f.vol, 0);
    ASSERT_TRUE(mft) << letter;
    auto list = decode_data_runs(*mft);
    ASSERT_TRUE(list);
    // Record 0 is $MFT itself, so its data size divided by the record size counts the records;
    // 102400 / 1024 gives 100.
    const std::uint64_t count = list->data_size / f.geometry.record_size;
    ASSERT_GT(count, 64u);
    // Record n is read straight from base + n times the record size, so an MFT at LCN 4 with
    // 4096-byte clusters starts at 16384. The batch page must hold these bytes unchanged, tails
    // included.
    const std::uint64_t base = f.geometry.mft_start_lcn * f.geometry.bytes_per_cluster;
    auto page = read_mft_records_raw(f.geometry, f.vol, 0, static_cast<std::uint32_t>(count));
    ASSERT_TRUE(page);
    MftSource src{&f.vol, f.geometry.bytes_per_cluster, f.geometry.mft_start_lcn, f.geometry.record_size, 0};
    std::uint64_t with_signature = 0;
    for (std::uint64_t n = 0; n < count; ++n) {
      ByteVec disk(f.geometry.record_size);
      ASSERT_TRUE(f.vol.read_exact_at(base + n * disk.size(), disk));
      EXPECT_TRUE(std::equal(disk.begin(), disk.end(), page->begin() + n * disk.size()));
      auto raw = read_mft_record_raw(f.geometry, f.vol, n);
      if (std::memcmp(disk.data(), "FILE", 4) != 0) {
        EXPECT_FALSE(raw) << n;
        continue;
      }
      ++with_signature;
      ASSERT_TRUE(raw) << letter << " " << n;
      EXPECT_EQ(*raw, fixed(disk)) << n;
      EXPECT_EQ(read_mft_record_any(src, n), raw) << n;
    }
    EXPECT_GE(with_signature, 64u);
  }
}

TEST(VolumeAccess, FragmentedRunsEqualIstat) {
  if (!tool_output("istat -V")) GTEST_SKIP() << "The Sleuth Kit is not installed";
  auto f = open_fixture('E');
  for (std::uint64_t n : {0, 2, 86, 88, 89}) {  // $MFT, $LogFile, a large file, two fragmented ones
    auto rec = read_mft_record_raw(f.geometry, f.vol, n);
    ASSERT_TRUE(rec) << n;
    auto list = decode_data_runs(*rec);
    ASSERT_TRUE(list) << n;
    auto expected = istat_clusters(fixture("ntfs.img"), n);
    auto ours = cluster_list(*list);
    // istat lists the clusters up to the data size as they are, and any allocated beyond it as 0.
    const std::size_t in_size = (list->data_size + f.geometry.bytes_per_cluster - 1) / f.geometry.bytes_per_cluster;
    ASSERT_EQ(expected.size(), ours.size()) << n;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(expected[i], i < in_size ? ours[i] : 0) << n << " cluster " << i;
    }
    if (n == 88 || n == 89) {
      EXPECT_GE(list->runs.size(), 8u) << n;
    }
  }
}

TEST(VolumeAccess, RunsRangeOfLogFileEqualsIcat) {
  auto expected = tool_output("icat " + fixture("ntfs.img") + " 2");
  if (!expected) GTEST_SKIP() << "The Sleuth Kit is not installed";
  auto f = open_fixture('E');
  auto rec = read_mft_record_raw(f.geometry, f.vol, 2);
  ASSERT_TRUE(rec);
  auto list = decode_data_runs(*rec);
  ASSERT_TRUE(list);
  MftSource src{&f.vol, f.geometry.bytes_per_cluster, f.geometry.mft_start_lcn, f.geometry.record_size, 0};
  auto bytes = read_runs_range(src, f.geometry.bytes_per_cluster, list->runs, 0, list->data_size);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, *expected);
  // A range in the middle, across clusters.
  auto mid = read_runs_range(src, f.geometry.bytes_per_cluster, list->runs, 5000, 10000);
  ASSERT_TRUE(mid);
  EXPECT_TRUE(std::equal(mid->begin(), mid->end(), expected->begin() + 5000));
  EXPECT_EQ(read_runs_range(src, 4096, list->runs, 0, 0)->size(), 0u);

  // The tail of the stream: all of it, or its last bytes.
  auto whole = read_stream_tail(f.geometry, f.vol, *rec, UINT64_MAX);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, *expected);
  auto tail = read_stream_tail(f.geometry, f.vol, *rec, 6000);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(std::equal(tail->begin(), tail->end(), expected->end() - 6000));
}

TEST(VolumeAccess, CheckedReadsReturnDeletedRecordsUnderTheirOwnNumber) {
  auto f = open_fixture('E');
  // 76 (tmp.txt) and 89 (frag-b.log) are deleted: their bits are clear in $MFT's non-resident
  // bitmap, and the control request would answer a lower record.
  for (std::uint64_t n : {74, 76, 88, 89, 92}) {
    auto rec = read_mft_record_checked(f.data, f.vol, n, f.geometry.record_size);
    ASSERT_TRUE(rec) << n;
    // Offset 0x2C of the header holds the record's own number, which must match the number asked
    // for, whether the record is deleted or not.
    EXPECT_EQ(le32(rec->data() + 0x2C), n);
    EXPECT_EQ(*rec, *read_mft_record_raw(f.geometry, f.vol, n));
  }
  // Bit 0 of the flags at 0x16 is the in-use bit; it is clear for the deleted record 76.
  EXPECT_EQ(le16(read_mft_record_checked(f.data, f.vol, 76, 1024)->data() + 0x16) & 1, 0);
  // The control itself never answers a free record under its number.
  EXPECT_FALSE(fsctl_get_file_record(f.vol, 76, f.geometry.record_size));
  EXPECT_FALSE(get_file_record(f.vol, 76, f.geometry.record_size));
}

TEST(VolumeAccess, FileRecordByReference) {
  auto f = open_fixture('E');
  auto rec = get_file_record(f.vol, 74, f.geometry.record_size);
  ASSERT_TRUE(rec);
  const std::uint64_t seq = le16(rec->data() + 0x10);
  EXPECT_EQ(*rec, *read_mft_record_raw(f.geometry, f.vol, 74));
  // A full reference whose sequence has moved on is still answered by its number.
  auto stale = get_file_record(f.vol, ((seq + 5) << 48) | 74, f.geometry.record_size);
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, *rec);
}

TEST(VolumeAccess, RecordBeyondTheFirstExtentThroughTheRunList) {
  // A synthetic MFT in two extents: records 0-3 at LCN 4, records 4-7 at LCN 20 (1 KiB
  // clusters, 1 KiB records). Behind the first extent lies a stale record of another number.
  auto build = [](std::uint64_t base) {
    SyntheticVolume v(1024, 36);
    // These pairs decode as 4 clusters at LCN 4, then 4 clusters at 4 + 0x10 = 20. The 8 KiB data
    // size covers the 8 records.
    ByteVec pairs = {0x11, 0x04, 0x04, 0x11, 0x04, 0x10, 0x00};
    v.put(base + 4 * 1024, RecordBuilder(1024, 1, 1, 0).non_resident(0x80, pairs, 8 * 1024).finish());
    // LCN 8, just past the first extent, holds a record stating number 77; a linear read of record
    // 4 lands there.
    v.put(base + 8 * 1024, RecordBuilder(1024, 9, 1, 77).resident(0x80, {1}).finish());
    // Record 5 is the second record of the second extent, at LCN 20 + 1 = 21.
    v.put(base + 21 * 1024, RecordBuilder(1024, 4, 1, 5).resident(0x80, {5, 5}).finish());
    return std::make_unique<MemorySource>(v.bytes);
  };
  auto src = build(0);
  MftSource s{src.get(), 1024, 4, 1024, 0};
  auto rec = read_mft_record_any(s, 5);
  ASSERT_TRUE(rec);
  EXPECT_EQ(le16(rec->data() + 0x10), 4);
  EXPECT_EQ(find_resident_attribute(*rec, 0x80), (ByteVec{5, 5}));
  EXPECT_FALSE(read_mft_record_with_base(s, 4));  // the stale record states number 77
  EXPECT_FALSE(read_mft_record_any(s, 6));        // no signature anywhere
  // With a base offset every position moves.
  auto shifted = build(3000);
  MftSource s2{shifted.get(), 1024, 4, 1024, 3000};
  EXPECT_EQ(read_mft_record_any(s2, 5), rec);
}

TEST(VolumeAccess, SparseRunsReadAsZeros) {
  SyntheticVolume v(1024, 16);
  v.put_cluster_fill(3, 0x33);
  v.put_cluster_fill(9, 0x99);
  MemorySource src(v.bytes);
  MftSource s{&src, 1024, 0, 1024, 0};
  // Stream cluster 0 maps to LCN 3, the sparse run gives clusters 1 and 2 as zeros, and cluster 3
  // maps to LCN 9. Bytes 0-1023 therefore read 0x33, bytes 1024-3071 read zero and bytes 3072-4095
  // read 0x99.
  std::vector<DataRun> runs = {{0, 3, 1}, {1, -1, 2}, {3, 9, 1}};
  auto bytes = read_runs_range(s, 1024, runs, 0, 5000);  // 904 bytes past the runs stay zero
  ASSERT_TRUE(bytes);
  ByteVec expected(5000, 0);
  std::fill(expected.begin(), expected.begin() + 1024, 0x33);
  std::fill(expected.begin() + 3072, expected.begin() + 4096, 0x99);
  EXPECT_EQ(*bytes, expected);
  // A run past the device's end fails the whole read.
  EXPECT_FALSE(read_runs_range(s, 1024, {{0, 100, 1}}, 0, 10));

  // A stream shorter than one cluster: its bytes only.
  ByteVec rec = fixed(RecordBuilder(1024).non_resident(0x80, {0x11, 0x01, 0x09}, 300).finish());
  // The stream's one cluster is LCN 9 with 300 bytes of data, so asking for 4096 from its end
  // yields those 300 only; a cluster size of 0 is refused.
  auto tail = read_stream_tail(VolumeGeometry{1024, 0, 1024}, src, rec, 4096);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, ByteVec(300, 0x99));
  EXPECT_FALSE(read_stream_tail(VolumeGeometry{0, 0, 1024}, src, rec, 4096));
}

TEST(VolumeAccess, ReferenceSetsAndErrors) {
  const std::uint64_t ref = (std::uint64_t{4} << 48) | 77;
  // The set gains both the bare number 77 and the full reference with sequence 4, beside the given
  // 5.
  FrnSet s = frn_reference_set({5}, 77, ref);
  EXPECT_EQ(s, (FrnSet{5, 77, ref}));
  EXPECT_EQ(cluster_read_error().text(), "Failed to read file cluster data (data may have been overwritten)");
}

TEST(VolumeAccess, DriveLetterDisk) {
  const auto* part = kavro::platform::drive_table()->volume('I');
  ASSERT_TRUE(part);
  auto extent = identify_drive_letter_disk('I', std::chrono::milliseconds(2000));
  ASSERT_TRUE(extent) << extent.error();
  EXPECT_EQ(extent->disk_number, 1u);
  EXPECT_EQ(extent->starting_offset, static_cast<std::int64_t>(part->offset));
  EXPECT_EQ(query_volume_disk_extent('i'), extent);
  EXPECT_FALSE(query_volume_disk_extent('E'));  // an image of its own lies on no disk
  EXPECT_FALSE(identify_drive_letter_disk('Q', std::chrono::milliseconds(2000)));
}
