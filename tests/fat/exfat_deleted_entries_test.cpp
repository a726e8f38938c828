/*
 * Tests the exFAT entry decoders on 32-byte directory entries laid out in EntryBuffer by the
 * builder helpers. The tests go from single name entries, through whole entry sets and the window
 * decoder for damaged sets, to lookups at a position, residues with their consumed length, and
 * scanning whole buffers. The last tests cover push_found_item, which names, deduplicates, scopes
 * and admits each found set, and the name and scope checks it relies on. Most tests are tables of
 * cases run in a loop, with the case's label streamed into each expectation.
 */
#include <gtest/gtest.h>

#include "fat/exfat_deleted.hpp"
#include "fat/exfat_image_builder.hpp"

namespace kavro::fat {
namespace {

using testing::EntryBuffer;
using testing::entry_set;
using testing::file_entry;
using testing::name_entry;
using testing::name_units;
using testing::stream_entry;

// Writes the entries of one set one after another, 32 bytes apart, starting at offset.
EntryBuffer with_set(std::size_t size, std::size_t offset, const std::vector<testing::Entry>& set) {
  EntryBuffer b(size);
  for (std::size_t i = 0; i < set.size(); ++i) b.at(offset + 32 * i, set[i]);
  return b;
}

// Type 0xC1 is a name entry in use and 0x41 the same with the in-use bit cleared; a leading U+00E5
// also marks deletion and is dropped, while 0x0005 before it cancels that; a lone surrogate
// decodes to U+FFFD in UTF-8; and 18 characters keep only the first 15, the units one entry holds.
TEST(ExfatEntries, NameEntryDecoding) {
  struct Case {
    testing::Entry entry;
    bool deleted;
    std::string text;
  } cases[] = {
      {name_entry(0xC1, "report.docx"), false, "report.docx"},
      {name_entry(0x41, "report.docx"), true, "report.docx"},
      {name_units(0xC1, {0x00E5, 'a', 'b'}), true, "ab"},
      {name_units(0xC1, {0x0005, 0x00E5, 'x'}), false, "x"},
      {name_entry(0xC1, "Übersicht"), false, "Übersicht"},
      {name_units(0xC1, {0xD800, 'z'}), false, "\xEF\xBF\xBDz"},  // lone surrogate
      {name_entry(0x05, "abc"), true, "abc"},  // any deleted primary type marks it
      {name_entry(0xC1, "123456789012345678"), false, "123456789012345"},
  };
  for (const auto& c : cases) {
    // The deleted flag is taken from the entry type and from the first name unit, whichever marks
    // it.
    NameEntry n = decode_name_entry(c.entry);
    EXPECT_EQ(n.deleted, c.deleted) << c.text;
    EXPECT_EQ(n.text, c.text);
  }
}

TEST(ExfatEntries, WholeSets) {
  {
    // The arguments after the name are the first cluster, the data length and the deleted flag,
    // then the folder and no-FAT-chain flags as the assertions below show.
    auto set = entry_set("report.docx", 77, 1200, true, false, true);
    EntryBuffer b = with_set(256, 0, set);
    auto r = parse_exfat_entry_set(b.bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->name, "report.docx");
    EXPECT_TRUE(r->deleted);
    EXPECT_TRUE(r->deleted_name);
    EXPECT_EQ(r->first_cluster, 77u);
    EXPECT_EQ(r->data_length, 1200u);
    EXPECT_TRUE(r->no_fat_chain);
    EXPECT_FALSE(r->is_directory);
  }
  {
    // A live set whose name starts with U+00E5 carries the mark, not the primary flag.
    EntryBuffer b(96);
    // The file entry declares two secondary entries: the stream and one name entry.
    b.at(0, file_entry(0x85, 2)).at(32, stream_entry(0xC0, 9, 10)).at(64, name_units(0xC1, {0xE5, 'q'}));
    auto r = parse_exfat_entry_set(b.bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->deleted_name);
    EXPECT_FALSE(r->deleted);
    EXPECT_EQ(r->name, "q");
  }
  {
    // A long name over three name entries and a folder attribute.
    auto set = entry_set("a-rather-long-folder-name-over-three", 40, 0, true, true);
    EntryBuffer b = with_set(256, 0, set);
    auto r = parse_exfat_entry_set(b.bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->name, "a-rather-long-folder-name-over-three");
    EXPECT_TRUE(r->is_directory);
  }
  // Damaged counts: a deleted File entry goes to the window decoder, a live one gives nothing.
  for (std::uint8_t count : {0, 19}) {
    EntryBuffer deleted(128);
    deleted.at(0, file_entry(0x05, count)).at(32, stream_entry(0x40, 900, 5)).at(64, name_entry(0x41, "x.bin"));
    auto r = parse_exfat_entry_set(deleted.bytes);
    ASSERT_TRUE(r.has_value()) << int(count);
    EXPECT_EQ(r->name, "x.bin");
    EXPECT_EQ(r->first_cluster, 900u);
    EntryBuffer live = deleted;
    live.bytes[0] = 0x85;
    EXPECT_FALSE(parse_exfat_entry_set(live.bytes).has_value()) << int(count);
  }
  // A set running past its buffer.
  auto set = entry_set("cut.txt", 50, 5, false);
  EntryBuffer cut = with_set(96, 0, set);
  // Only the first two of three entries are passed, so the set cannot be complete.
  EXPECT_FALSE(parse_exfat_entry_set(std::span(cut.bytes).first(64)).has_value());
}

// decode_entry_set rebuilds a damaged deleted set from the entries near the given offset, taking
// the name from the name entries and the cluster and length from the stream entry.
TEST(ExfatEntries, WindowDecoder) {
  {
    EntryBuffer b(256);
    b.at(64, file_entry(0x05, 0)).at(96, name_entry(0x41, "lost-")).at(128, name_entry(0x41, "name.txt"));
    auto r = decode_entry_set(b.bytes, 64);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->name, "lost-name.txt");
    EXPECT_EQ(r->first_cluster, 0u);
    EXPECT_TRUE(r->deleted && r->deleted_name);
  }
  {
    EntryBuffer b(256);
    b.at(64, file_entry(0x05, 0, true)).at(96, stream_entry(0x40, 900, 0));
    auto r = decode_entry_set(b.bytes, 64);
    ASSERT_TRUE(r.has_value());
    // With no name entry, the name is made from the stream's cluster as eight zero-padded digits.
    EXPECT_EQ(r->name, "Deleted_00000900");
    EXPECT_TRUE(r->is_directory);
  }
  {
    // The last stream entry of the window decides, even when it is empty.
    EntryBuffer b(256);
    // The stream at offset 0 lies before the File entry and is overruled by the empty one at 128.
    b.at(0, stream_entry(0x40, 300, 10)).at(64, file_entry(0x05, 0)).at(96, name_entry(0x41, "n.txt"))
        .at(128, stream_entry(0x40, 0, 0));
    auto r = decode_entry_set(b.bytes, 64);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first_cluster, 0u);
    EXPECT_EQ(r->data_length, 0u);
  }
  EntryBuffer live(64);
  live.at(0, file_entry(0x85, 0)).at(32, stream_entry(0x40, 300, 10));
  EXPECT_FALSE(decode_entry_set(live.bytes, 0).has_value());
  // Offset 48 is not on a 32-byte boundary and is rejected just as the live set at 0 is.
  EXPECT_FALSE(decode_entry_set(live.bytes, 48).has_value());
}

// parse_entry_set looks at the entry at pos and the entries around it, and reports only sets that
// show some sign of deletion or can be recovered without a File entry.
TEST(ExfatEntries, SetAtPosition) {
  struct Case {
    const char* what;
    EntryBuffer buf;
    std::size_t pos;
    bool found;
    std::string name;
    std::uint32_t cluster;
    bool deleted;
  };
  std::vector<Case> cases;
  cases.push_back({"deleted set", with_set(128, 0, entry_set("a.txt", 8, 3, true)), 0, true, "a.txt", 8, true});
  cases.push_back({"live set", with_set(128, 0, entry_set("a.txt", 8, 3, false)), 0, false, "", 0, false});
  {
    EntryBuffer b(1024);
    b.at(512, stream_entry(0x40, 300, 10));
    cases.push_back({"stream without names", b, 512, true, "Deleted_00000300", 300, true});
  }
  {
    EntryBuffer b(1024);
    b.at(512, stream_entry(0x40, 0, 0));
    cases.push_back({"empty stream", b, 512, false, "", 0, false});
  }
  {
    EntryBuffer b(1024);
    b.at(0, name_entry(0x41, "far.txt")).at(512, stream_entry(0x40, 0, 0));
    // A name entry 512 bytes before an empty stream does not make the stream usable.
    cases.push_back({"invalid stream with a name", b, 512, false, "", 0, false});
  }
  {
    EntryBuffer b(2048);
    b.at(64, name_entry(0x41, "too-far.txt")).at(608, stream_entry(0xC0, 301, 10))
        .at(1088, name_entry(0xC1, "near.txt"));
    // The name at 64 lies 544 bytes before the stream at 608 and is ignored; the one at 1088 lies
    // 480 bytes after it and is used.
    cases.push_back({"window is 512 bytes each side", b, 608, true, "near.txt", 301, false});
  }
  {
    EntryBuffer b(128);
    b.at(32, stream_entry(0xC0, 44, 7)).at(64, name_entry(0x41, "lone.txt"));
    // The name entry here is deleted while the stream is live; the set counts as deleted.
    cases.push_back({"lone name after stream", b, 64, true, "lone.txt", 44, true});
  }
  {
    EntryBuffer b(128);
    b.at(32, name_entry(0xC1, "live.txt"));
    cases.push_back({"live name without stream", b, 32, false, "", 0, false});
  }
  for (auto& c : cases) {
    auto r = parse_entry_set(c.buf.bytes, c.pos);
    ASSERT_EQ(r.has_value(), c.found) << c.what;
    if (!r) continue;
    EXPECT_EQ(r->name, c.name) << c.what;
    EXPECT_EQ(r->first_cluster, c.cluster) << c.what;
    EXPECT_EQ(r->deleted, c.deleted) << c.what;
    EXPECT_EQ(r->deleted_name, c.deleted) << c.what;  // no name entry here carries a mark alone
  }
  // Past the end of the buffer.
  EXPECT_FALSE(parse_entry_set(cases[0].buf.bytes, 112).has_value());
  EXPECT_FALSE(parse_entry_set(cases[0].buf.bytes, 4096).has_value());
}

// parse_entry_set_at returns a set together with the number of bytes it covers, so a caller can
// step past it.
TEST(ExfatEntries, ResiduesWithLength) {
  {
    // Names first, then the stream: one candidate of 96 bytes.
    EntryBuffer b(256);
    b.at(0, name_entry(0x41, "first-")).at(32, name_entry(0x41, "second.txt")).at(64, stream_entry(0x40, 70, 9));
    auto r = parse_entry_set_at(b.bytes, 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->consumed, 96u);
    EXPECT_EQ(r->set.name, "first-second.txt");
    EXPECT_EQ(r->set.first_cluster, 70u);
  }
  {
    // A stream entry and its names.
    EntryBuffer b(256);
    b.at(32, stream_entry(0x40, 71, 9, true)).at(64, name_entry(0x41, "s.txt")).at(96, name_entry(0x41, "x"));
    auto r = parse_entry_set_at(b.bytes, 32);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->consumed, 96u);
    EXPECT_EQ(r->set.name, "s.txtx");
    EXPECT_TRUE(r->set.no_fat_chain);
  }
  {
    // Three zero blocks, then a stream entry and its name.
    EntryBuffer b(256);
    b.at(96, stream_entry(0x40, 72, 9)).at(128, name_entry(0x41, "z.txt"));
    // The three leading zero entries are skipped; consumed counts only the stream and its name, 64
    // bytes.
    auto r = scan_stream_residues(b.bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->set.name, "z.txt");
    EXPECT_EQ(r->consumed, 64u);
    auto at = parse_entry_set_at(b.bytes, 0);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->set.first_cluster, 72u);
  }
  {
    // A live set is returned with its whole length.
    EntryBuffer b = with_set(128, 0, entry_set("live.txt", 8, 3, false));
    auto r = parse_entry_set_at(b.bytes, 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->consumed, 96u);
    // Live sets are returned here too, unlike parse_entry_set, so a scanner can step over their
    // whole length.
    EXPECT_FALSE(r->set.any_deleted());
  }
  EntryBuffer zeros(4096);
  EXPECT_FALSE(parse_entry_set_at(zeros.bytes, 0).has_value());
  EXPECT_FALSE(scan_stream_residues(std::span(zeros.bytes).first(32)).has_value());
}

TEST(ExfatEntries, CollectSkipsWholeSets) {
  EntryBuffer b(512);
  auto live = entry_set("live.txt", 8, 3, false);
  auto gone = entry_set("gone.txt", 9, 4, true);
  for (std::size_t i = 0; i < 3; ++i) b.at(32 * i, live[i]);
  for (std::size_t i = 0; i < 3; ++i) b.at(96 + 32 * i, gone[i]);
  // The three live entries are skipped as one set, so none of them is parsed again as a residue.
  auto sets = collect_entry_sets(b.bytes);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].name, "gone.txt");
}

TEST(ExfatEntries, ScanAtOddOffsets) {
  auto set = entry_set("odd.bin", 33, 100, true);
  SeenKeys seen;
  FoundList found;
  EntryBuffer small = with_set(4096, 1001, set);
  // A 4096-byte buffer is tried at every byte offset, so offset 1001 is reached; the set matches
  // at several nearby positions, and seen keeps one record.
  scan_entry_sets(small.bytes, "X:\\dir", std::nullopt, seen, found);
  ASSERT_EQ(found.size(), 1u);  // found at several positions, recorded once
  EXPECT_EQ(found[0].path, "X:\\dir\\odd.bin");

  // Longer buffers are tried every fourth byte only.
  FoundList at_odd, at_four;
  SeenKeys s1, s2;
  scan_entry_sets(with_set(8192, 1001, set).bytes, "X:\\", std::nullopt, s1, at_odd);
  scan_entry_sets(with_set(8192, 1000, set).bytes, "X:\\", std::nullopt, s2, at_four);
  // In an 8192-byte buffer only offsets divisible by four are tried, so 1001 is missed and 1000 is
  // found.
  EXPECT_TRUE(at_odd.empty());
  ASSERT_EQ(at_four.size(), 1u);
  // The same set under the same parent from a second buffer adds nothing.
  scan_entry_sets(with_set(8192, 1000, set).bytes, "X:\\", std::nullopt, s2, at_four);
  EXPECT_EQ(at_four.size(), 1u);
}

// The cases vary offset, deep, dense and is_root: offset 4 is found in a dense pass, offset 2 only
// when deep or at the root, offsets 0 and 4 in a pass that is not dense, and offset 3 only at the
// root.
TEST(ExfatEntries, DirectoryParseAlignments) {
  auto set = entry_set("shifted.txt", 60, 10, true);
  struct Case {
    std::size_t offset;
    bool deep, dense, is_root;
    bool found;
  } cases[] = {
      {4, false, true, false, true},  {2, false, true, false, false}, {2, true, true, false, true},
      {2, false, true, true, true},   {0, false, false, false, true}, {4, false, false, false, true},
      {3, false, false, true, true},  {3, false, false, false, false},
  };
  for (const auto& c : cases) {
    EntryBuffer b(2048);
    b.bytes[c.offset > 0 ? c.offset - 1 : 0] = 0x99;  // make sure nothing before parses
    for (std::size_t i = 0; i < set.size(); ++i) b.at(c.offset + 32 * i, set[i]);
    SeenKeys seen;
    FoundList found;
    parse_exfat_directory(b.bytes, "X:\\d", std::nullopt, nullptr, seen, found, c.deep, c.dense,
                          c.is_root);
    bool has = std::any_of(found.begin(), found.end(), [](const ExfatFoundItem& i) { return i.name == "shifted.txt"; });
    EXPECT_EQ(has, c.found) << c.offset << c.deep << c.dense << c.is_root;
  }
}

TEST(ExfatEntries, DirectoryParseLargeZeroAreaIsLinear) {
  // A long directory buffer of zeros must not be rescanned at every position.
  std::vector<std::uint8_t> zeros(8 << 20, 0);
  auto set = entry_set("end.txt", 61, 10, true);
  for (std::size_t i = 0; i < set.size(); ++i)
    std::memcpy(zeros.data() + zeros.size() - 128 + 32 * i, set[i].data(), 32);
  SeenKeys seen;
  FoundList found;
  parse_exfat_directory(zeros, "X:\\", std::nullopt, nullptr, seen, found, false, false, false);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "end.txt");
}

// Builds an entry set directly from its fields, without encoding it into entries.
ExfatEntrySet make_set(std::string name, std::uint32_t cluster, std::uint64_t length, bool deleted,
                       bool deleted_name, bool directory = false) {
  ExfatEntrySet s;
  s.name = std::move(name);
  s.first_cluster = cluster;
  s.data_length = length;
  s.deleted = deleted;
  s.deleted_name = deleted_name;
  s.is_directory = directory;
  return s;
}

// Each case gives the set, the kind, the expected name, and whether it counts as a real name;
// synthetic and real names are exclusive.
TEST(ExfatFoundItems, Naming) {
  struct Case {
    ExfatEntrySet set;
    std::uint8_t kind;
    std::string name;
    bool real;
  } cases[] = {
      {make_set("", 1, 10, true, true), kKindDel, "Deleted_00000002", false},
      {make_set("", 123456, 10, true, true), kKindDel, "Deleted_00123456", false},
      {make_set("", 77, 10, false, false), kKindBroken, "exfat_broken_00000077", false},
      {make_set("a.txt", 77, 10, true, true), kKindLost, "a.txt", false},
      {make_set("b.txt", 77, 10, true, true), kKindDel, "b.txt", true},
      {make_set("..", 78, 10, true, true), kKindDel, "__", true},
      {make_set(".", 79, 10, true, true), kKindDel, "_", true},
      {make_set("..\\..\\evil", 80, 10, true, true), kKindDel, ".._.._evil", true},
      {make_set("a/b:c\x01.txt", 81, 10, true, true), kKindDel, "a_b_c_.txt", true},
  };
  // Empty names get a synthetic name from the cluster, zero-padded to eight digits, with
  // "Deleted_" for kind del and "exfat_broken_" for kind broken; cluster 1 gives 00000002. Kind
  // lost keeps the stored name but does not count it as real. Dots that form "." or "..", slashes,
  // colons and control characters each become '_'.
  for (const auto& c : cases) {
    SeenKeys seen;
    FoundList found;
    push_found_item(c.set, "X:\\docs", std::nullopt, c.kind, seen, found);
    ASSERT_EQ(found.size(), 1u) << c.name;
    const ExfatFoundItem& item = found[0];
    EXPECT_EQ(item.name, c.name);
    EXPECT_EQ(item.path, "X:\\docs\\" + c.name);
    EXPECT_EQ(item.has_real_name, c.real) << c.name;
    EXPECT_EQ(item.synthetic_name, !c.real) << c.name;
    EXPECT_EQ(item.offset, 0u);
    EXPECT_EQ(item.kind, c.kind);
  }
  SeenKeys seen;
  FoundList found;
  // A parent ending in a backslash is not given a second one.
  push_found_item(make_set("a.txt", 77, 1200, true, true), "X:\\docs\\", std::nullopt, 0, seen, found);
  EXPECT_EQ(found.at(0).path, "X:\\docs\\a.txt");
  // The seen key joins path, first cluster, data length and kind name with '|'.
  EXPECT_EQ(seen.count("X:\\docs\\a.txt|77|1200|del"), 1u);
}

// Without the strict flag, sets are admitted unless a rule shown here drops them: folders of kinds
// other than del, duplicates of path, cluster, length and kind, and empty finds of kinds other
// than del.
TEST(ExfatFoundItems, LenientAdmission) {
  auto folder = make_set("dir", 40, 0, true, true, true);
  for (std::uint8_t kind : {kKindBroken, kKindLost, kKindCoil}) {
    SeenKeys seen;
    FoundList found;
    push_found_item(folder, "X:\\", std::nullopt, kind, seen, found);
    EXPECT_TRUE(found.empty()) << int(kind);
  }
  SeenKeys seen;
  FoundList found;
  // skip_self does not apply outside strict mode.
  push_found_item(folder, "X:\\", std::nullopt, kKindDel, seen, found, {nullptr, false, true, 40});
  EXPECT_EQ(found.size(), 1u);
  // The same set twice is recorded once; with another kind it is recorded again.
  auto file = make_set("f.bin", 50, 10, true, true);
  push_found_item(file, "X:\\", std::nullopt, kKindDel, seen, found);
  push_found_item(file, "X:\\", std::nullopt, kKindDel, seen, found);
  push_found_item(file, "X:\\", std::nullopt, kKindBroken, seen, found);
  EXPECT_EQ(found.size(), 3u);
  // Empty finds of other kinds are dropped; of kind "del" kept.
  auto empty = make_set("", 0, 0, false, false);
  push_found_item(empty, "X:\\", std::nullopt, kKindCoil, seen, found);
  EXPECT_EQ(found.size(), 3u);
  push_found_item(empty, "X:\\", std::nullopt, kKindDel, seen, found);
  EXPECT_EQ(found.size(), 4u);
  // Scope.
  push_found_item(make_set("a.c", 51, 3, true, true), "X:\\proj\\src", std::string("x:\\PROJ\\"), 0, seen, found);
  push_found_item(make_set("a.c", 52, 3, true, true), "X:\\project", std::string("X:\\proj\\"), 0, seen, found);
  EXPECT_EQ(found.size(), 5u);
  EXPECT_EQ(found.back().path, "X:\\proj\\src\\a.c");
}

// In strict mode, a set needs a volume, kind 0, a deletion mark, a plausible name, a first cluster
// from 2 to cluster_count - 1, and a length that is neither zero nor too big for a file.
TEST(ExfatFoundItems, StrictAdmission) {
  ExfatVolume v;
  v.cluster_size = 64 << 10;
  v.cluster_count = 1000;
  ExfatVolume small = v;
  small.cluster_size = 4096;
  struct Case {
    const char* what;
    ExfatEntrySet set;
    const ExfatVolume* volume;
    std::uint8_t kind;
    bool admitted;
  } cases[] = {
      {"plain", make_set("a.txt", 10, 100, true, true), &v, 0, true},
      {"no volume", make_set("a.txt", 10, 100, true, true), nullptr, 0, false},
      {"kind broken", make_set("a.txt", 10, 100, true, true), &v, 1, false},
      {"live", make_set("a.txt", 10, 100, false, false), &v, 0, false},
      {"name mark only", make_set("a.txt", 10, 100, false, true), &v, 0, true},
      {"synthetic-looking name", make_set("STREAM_00000010", 10, 100, true, true), &v, 0, false},
      {"empty name", make_set("", 10, 100, true, true), &v, 0, false},
      {"cluster 1", make_set("a.txt", 1, 100, true, true), &v, 0, false},
      {"last cluster", make_set("a.txt", 999, 100, true, true), &v, 0, true},
      {"past last cluster", make_set("a.txt", 1000, 100, true, true), &v, 0, false},
      {"0 bytes", make_set("a.txt", 10, 0, true, true), &v, 0, false},
      {"256 MiB", make_set("a.txt", 10, 268'435'456, true, true), &v, 0, true},
      {"256 MiB + 1", make_set("a.txt", 10, 268'435'457, true, true), &v, 0, false},
      {"over 4096 clusters", make_set("a.txt", 10, 4096 * 4096 + 1, true, true), &small, 0, false},
      {"folder of any length", make_set("d", 10, 1ull << 40, true, true, true), &small, 0, true},
  };
  // At 64 KiB clusters, 256 MiB is exactly 4096 clusters and is admitted while one byte more is
  // not; on the 4 KiB volume, 4096 * 4096 + 1 bytes also passes 4096 clusters. Folders are exempt
  // from the length test.
  for (const auto& c : cases) {
    SeenKeys seen;
    FoundList found;
    push_found_item(c.set, "X:\\", std::nullopt, c.kind, seen, found, {c.volume, true, false, 0});
    EXPECT_EQ(found.size() == 1, c.admitted) << c.what;
  }
  // The list cap and the self-reference test.
  FoundList found(16'383);
  SeenKeys seen;
  push_found_item(make_set("one.txt", 10, 1, true, true), "X:\\", std::nullopt, 0, seen, found, {&v, true});
  EXPECT_EQ(found.size(), 16'384u);
  push_found_item(make_set("two.txt", 10, 1, true, true), "X:\\", std::nullopt, 0, seen, found, {&v, true});
  EXPECT_EQ(found.size(), 16'384u);
  FoundList self;
  // A folder whose first cluster equals the skip_self cluster, 10, is dropped in strict mode.
  push_found_item(make_set("d", 10, 0, true, true, true), "X:\\", std::nullopt, 0, seen, self, {&v, true, true, 10});
  EXPECT_TRUE(self.empty());
}

TEST(ExfatFoundItems, NameAndScopeTests) {
  struct NameCase {
    std::string name;
    bool plausible;
  } names[] = {
      {"report.docx", true}, {"  spaced.txt  ", true}, {"", false}, {"   ", false},
      {std::string(255, 'a'), true}, {std::string(256, 'a'), false}, {"exfat_del_1", false},
      {"Deleted_00000002", false}, {"deleted_x", true}, {"CARVE_1", false}, {"a:b", false},
      {"a|b", false}, {"a\\b", false}, {"ctl\x01.txt", true}, {std::string("nul\0x", 5), false},
  };
  // Names are tested after trimming spaces, must be 1 to 255 characters, may not carry the
  // synthetic prefixes "exfat_del_", "Deleted_" or "CARVE_" (a lower-case "deleted_" passes), and
  // may not hold ':', '|', '\' or NUL; other control characters pass.
  for (const auto& c : names) EXPECT_EQ(is_plausible_name(c.name), c.plausible) << c.name;

  struct ScopeCase {
    const char* path;
    const char* scope;
    bool in;
  } scopes[] = {
      {"X:\\Photos\\a.jpg", "X:\\Photos", true},  {"X:\\Photos2\\a.jpg", "X:\\Photos", false},
      {"X:\\Photos", "x:\\photos\\\\", true},     {"X:\\ÜBER\\a", "x:\\über", true},
      {"X:\\a.txt", "X:\\", true},                {"Y:\\a.txt", "X:\\", false},
  };
  // Scope tests stop at path components, ignore case even for non-ASCII letters, ignore trailing
  // backslashes in the scope, and let a drive root include everything on that drive only.
  for (const auto& c : scopes) EXPECT_EQ(is_in_scope(c.path, c.scope), c.in) << c.path << " " << c.scope;
}

}  // namespace
}  // namespace kavro::fat
