/*
 * Tests the deleted-file scan that rebuilds paths from NTFS MFT records. Pure-function tests cover
 * parent-chain path building, $FILE_NAME reading, scope filtering, the scan presets, the record
 * estimate and page order; they run on records made with RecordBuilder. The later tests open the
 * E: fixture volume and check against its JSON manifest. fixture_scope gives most of those tests
 * the same live folder map and scope set. Tests that need The Sleuth Kit's fls or a mounted
 * fixture skip when these are absent.
 */
#include "ntfs/folder_mft_scan.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>

#include "ntfs/ntfs_deleted.hpp"
#include "platform/bytes.hpp"
#include "support/ntfs_builder.hpp"
#include "support/ntfs_mount.hpp"
#include "support/tool_output.hpp"

using namespace kavro::ntfs;
using kavro::testing::ByteVec;
using kavro::testing::file_name_value;
using kavro::testing::fixture;
using kavro::testing::RecordBuilder;

namespace {

// Every synthetic record goes through apply_update_sequence before a parser sees it, except in
// PageNumbersSeenAndSkippedRecords, which adds unfixed records on purpose.
ByteVec fixed(ByteVec rec) {
  apply_update_sequence(rec);
  return rec;
}

// A record with $FILE_NAME attributes (parent, name, namespace) and a resident $DATA.
ByteVec named_record(std::initializer_list<std::tuple<std::uint64_t, std::u16string, std::uint8_t>> names,
                     std::uint16_t flags = 0, std::uint64_t size = 0) {
  // The flags argument goes into the record header. The tests pass 1 for an in-use record and 2
  // for a directory.
  RecordBuilder b(1024, 2, flags);
  // Each tuple becomes one resident 0x30 ($FILE_NAME) attribute, in the order given, and each
  // carries the same size. Namespace 2 is the NTFS DOS short-name namespace, which RecordNames
  // shows being dropped.
  for (const auto& [parent, name, ns] : names) b.resident(0x30, file_name_value(parent, name, ns, size));
  // An empty resident $DATA, so the record has a data attribute holding zero bytes.
  b.resident(0x80, ByteVec{});
  return fixed(b.finish());
}

// Walking up from first climbs through first+1 and so on to the root. For example, chain_map(1000,
// 2) gives 1000 -> {d0, parent 1001} and 1001 -> {d1, parent 5}, so a file under 1000 resolves to
// root\d1\d0\file.
DirMap chain_map(std::uint64_t first, int depth) {
  // first -> first+1 -> ... ; the last one's parent is the root 5.
  DirMap m;
  for (int i = 0; i < depth; ++i) {
    const std::uint64_t frn = first + i;
    m[frn] = {"d" + std::to_string(i), i + 1 < depth ? frn + 1 : 5};
  }
  return m;
}

}  // namespace

// A lost path is base + "$KavroLost\" + the parent's record number as 16 hex digits + name. For
// example, parent 1000 gives 00000000000003e8, and 100 gives 0000000000000064.
TEST(FoundPaths, ResolveAndBuild) {
  // Sequence number 5 in the top 16 bits and record 0x1A2B below. The lost folder name uses only
  // the low 48 bits, as the expected 0000000000001a2b shows.
  const std::uint64_t seq5 = (std::uint64_t{5} << 48) | 0x1A2B;
  DirMap docs{{100, {"docs", 200}}};
  // Records 100 and 101 name each other as parent, so walking up never reaches the root.
  DirMap loop{{100, {"a", 101}}, {101, {"b", 100}}};
  // The candidate fields are name, parent_frn, size and time, as the timed case at the end shows.
  // The path field is empty when no path is expected.
  struct Case {
    const char* what;
    NameCandidate candidate;
    std::string base;
    DirMap map;
    bool allow_lost;
    std::optional<std::string> path;
  } cases[] = {
      {"child of the root", {"a.txt", 5, 0, 0}, "E:\\", {}, false, "E:\\a.txt"},
      {"63 directories deep", {"a.txt", 1000, 0, 0}, "E:\\", chain_map(1000, 63), false, std::nullopt},
      {"64 directories deep", {"a.txt", 1000, 0, 0}, "E:\\", chain_map(1000, 64), false, std::nullopt},
      {"64 deep, lost", {"a.txt", 1000, 0, 0}, "E:\\", chain_map(1000, 64), true,
       "E:\\$KavroLost\\00000000000003e8\\a.txt"},
      {"empty map", {"a.txt", 100, 0, 0}, "E:\\", {}, false, std::nullopt},
      {"empty map, lost", {"a.txt", seq5, 0, 0}, "E:\\", {}, true, "E:\\$KavroLost\\0000000000001a2b\\a.txt"},
      {"loop", {"a.txt", 100, 0, 0}, "E:\\", loop, false, std::nullopt},
      {"loop, lost", {"a.txt", 100, 0, 0}, "E:\\", loop, true, "E:\\$KavroLost\\0000000000000064\\a.txt"},
      {"partial chain, lost", {"a.txt", 100, 0, 0}, "E:\\", docs, true, "E:\\docs\\a.txt"},
      {"partial chain", {"a.txt", 100, 0, 0}, "E:\\", docs, false, std::nullopt},
      {"bare drive is its root", {"a.txt", 5, 0, 0}, "E:", {}, false, "E:\\a.txt"},
      {"bare drive, lost", {"a.txt", 9, 0, 0}, "E:", {}, true, "E:\\$KavroLost\\0000000000000009\\a.txt"},
      {"folder base", {"a.txt", 5, 0, 0}, "E:\\work", {}, false, "E:\\work\\a.txt"},
      {"name with separators", {"..\\..\\x:y/z", 5, 0, 0}, "E:\\work", {}, false, "E:\\work\\.._.._x_y_z"},
      {"dot-dot name", {"..", 100, 0, 0}, "E:\\work", DirMap{{100, {".", 5}}}, false, "E:\\work\\_.\\_.."},
      {"control character", {std::string("a\x01" "b"), 5, 0, 0}, "E:\\", {}, false, "E:\\a_b"},
  };
  // The 63-deep chain resolves.
  auto deep63 = resolve_parent_path({"a.txt", 1000, 0, 0}, "E:\\", 5, chain_map(1000, 63), false);
  // 63 directories resolve and 64 do not. Here the result is "E:\" plus 63 folders plus a.txt, so
  // it has 1 + 63 = 64 backslashes.
  ASSERT_TRUE(deep63);
  EXPECT_EQ(std::count(deep63->begin(), deep63->end(), '\\'), 64);
  // The 63-deep row then expects exactly this string, so build_found_path must agree with
  // resolve_parent_path.
  cases[1].path = *deep63;
  for (const auto& c : cases) {
    // Every entry gets frn 77 and the candidate's parent. The time is empty because each table
    // candidate has time 0.
    auto e = build_found_path(c.candidate, 77, c.base, 5, c.map, c.allow_lost);
    ASSERT_EQ(e.has_value(), c.path.has_value()) << c.what;
    if (!e) continue;
    EXPECT_EQ(e->path, *c.path) << c.what;
    EXPECT_EQ(e->frn, 77u);
    EXPECT_EQ(e->parent_frn, c.candidate.parent_frn);
    EXPECT_FALSE(e->time);
  }
  // A non-zero time and size in the candidate are carried into the entry.
  auto timed = build_found_path({"a.txt", 5, 4096, 1234}, 9, "E:\\", 5, {}, false);
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->time, 1234u);
  EXPECT_EQ(timed->size, 4096u);
}

TEST(FoundPaths, LostPathsAreResolvedAgainOnceTheMapKnowsTheChain) {
  // The fields are time, path, frn, size and parent_frn. Only the lost entries are candidates for
  // rewriting.
  std::vector<FoundEntry> entries = {
      {std::nullopt, "E:\\$KavroLost\\0000000000000064\\a.txt", 70, 10, 100},
      {std::nullopt, "E:\\$KavroLost\\0000000000000065\\b.txt", 71, 10, 101},
      {std::nullopt, "E:\\docs\\c.txt", 72, 10, 100},
  };
  DirMap map{{100, {"docs", 5}}};
  // Parent 100 now resolves to docs under the root, so a.txt leaves $KavroLost. Parent 101 is
  // still unknown, so b.txt stays lost. c.txt already has a real path and is untouched.
  reresolve_lost_paths(entries, "E:\\", 5, map);
  EXPECT_EQ(entries[0].path, "E:\\docs\\a.txt");
  EXPECT_EQ(entries[1].path, "E:\\$KavroLost\\0000000000000065\\b.txt");
  EXPECT_EQ(entries[2].path, "E:\\docs\\c.txt");
}

TEST(FoundPaths, RecordNames) {
  const FrnSet scope{5, 100};
  // The first name has sequence 3 in its parent reference and is a DOS name (namespace 2).
  ByteVec rec = named_record({{(std::uint64_t{3} << 48) | 100, u"LONGNA~1.TXT", 2},
                              {100, u"long name.txt", 1},
                              {5, u"long name.txt", 1},
                              {300, u"outside.txt", 1},
                              {5, u"second.txt", 3}});
  // The DOS name is dropped, leaving 4 of the 5 names. The first kept one shows its parent as
  // record 100.
  auto pairs = read_file_name_attributes(rec);
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0].parent, 100u);
  EXPECT_EQ(pairs[0].name, "long name.txt");
  // Only names whose parent is in {5, 100} survive, and "long name.txt" under 5 repeats a name
  // already taken under 100. So the result is long name.txt under 100, then second.txt, and
  // outside.txt under 300 is excluded.
  auto names = parse_deleted_record_names(rec, scope);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].name, "long name.txt");
  EXPECT_EQ(names[0].parent_frn, 100u);
  EXPECT_EQ(names[1].name, "second.txt");
  EXPECT_TRUE(parse_deleted_record_names(rec, {}).empty());
  EXPECT_TRUE(parse_deleted_record_names(named_record({{5, u"A~1", 2}}), scope).empty());

  // Record 40 is hinted to hold second.txt. Record 41 has an empty hint list. Record 42 has no
  // hint at all.
  NameHints hints{{40, {"second.txt"}}, {41, {}}};
  std::vector<NameCandidate> with_noise = names;
  with_noise.push_back({"x.pdb", 5, 0, 0});
  // Of three candidates, the hinted 40 keeps only second.txt, and the empty hint for 41 keeps
  // none. 42 keeps both real names but not x.pdb, which is treated as build noise. With the wide
  // flag, all three come back for 40.
  EXPECT_EQ(lookup_dir_names(40, with_noise, &hints, false).size(), 1u);
  EXPECT_EQ(lookup_dir_names(41, with_noise, &hints, false).size(), 0u);
  EXPECT_EQ(lookup_dir_names(42, with_noise, &hints, false).size(), 2u);
  EXPECT_EQ(lookup_dir_names(40, with_noise, &hints, true).size(), 3u);
}

TEST(ScanScope, PresetsAndAuditLine) {
  const auto fs = folder_scan_options_standard();
  const auto fd = folder_scan_options_deep();
  const auto vs = volume_scan_options_standard();
  const auto vd = volume_scan_options_deep();
  // The column order is folder standard, folder deep, volume standard, volume deep.
  struct Row {
    const char* field;
    std::uint64_t values[4];
  } rows[] = {
      {"vicinity", {fs.vicinity, fd.vicinity, vs.vicinity, vd.vicinity}},
      {"vicinity_dirs", {fs.vicinity_dirs, fd.vicinity_dirs, vs.vicinity_dirs, vd.vicinity_dirs}},
      {"page_records", {fs.page_records, fd.page_records, vs.page_records, vd.page_records}},
      {"index_band", {fs.index_band, fd.index_band, vs.index_band, vd.index_band}},
      {"paged", {fs.paged, fd.paged, vs.paged, vd.paged}},
      {"logfile", {fs.logfile_transactions, fd.logfile_transactions, vs.logfile_transactions, vd.logfile_transactions}},
      {"retry", {fs.logfile_retry, fd.logfile_retry, vs.logfile_retry, vd.logfile_retry}},
      {"record_cache", {fs.record_cache, fd.record_cache, vs.record_cache, vd.record_cache}},
      {"volume_order", {fs.volume_order, fd.volume_order, vs.volume_order, vd.volume_order}},
      {"folder_vicinity", {fs.folder_vicinity, fd.folder_vicinity, vs.folder_vicinity, vd.folder_vicinity}},
      {"dir_vicinity", {fs.dir_vicinity, fd.dir_vicinity, vs.dir_vicinity, vd.dir_vicinity}},
      {"fallback_names", {fs.fallback_names, fd.fallback_names, vs.fallback_names, vd.fallback_names}},
      {"wide", {fs.wide, fd.wide, vs.wide, vd.wide}},
      {"whole_folder", {fs.whole_folder, fd.whole_folder, vs.whole_folder, vd.whole_folder}},
      {"index_first", {fs.index_first, fd.index_first, vs.index_first, vd.index_first}},
  };
  const std::map<std::string, std::vector<std::uint64_t>> expected = {
      {"vicinity", {1024, 1024, 1024, 1024}}, {"vicinity_dirs", {384, 512, 384, 32768}},
      {"page_records", {4096, 4096, 4096, 4096}}, {"index_band", {0, 1, 0, 0}}, {"paged", {1, 1, 1, 1}},
      {"logfile", {1, 1, 1, 1}}, {"retry", {1, 1, 1, 1}}, {"record_cache", {1, 1, 1, 1}},
      {"volume_order", {0, 0, 1, 1}}, {"folder_vicinity", {1, 1, 0, 0}}, {"dir_vicinity", {0, 1, 1, 1}},
      {"fallback_names", {0, 1, 0, 1}}, {"wide", {0, 1, 0, 1}}, {"whole_folder", {0, 1, 0, 1}},
      {"index_first", {0, 0, 0, 1}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(std::vector<std::uint64_t>(r.values, r.values + 4), expected.at(r.field)) << r.field;
  }
  // Every preset sets a thread count between 2 and 8.
  for (const auto& o : {fs, fd, vs, vd}) {
    EXPECT_GE(o.threads, 2u);
    EXPECT_LE(o.threads, 8u);
  }
  // Only the fields set here are non-zero. Every other counter prints as 0 in the line.
  MftAuditStats s;
  s.folder = "E:\\Docs";
  s.dir_count = 4;
  s.mft_estimate = 1024;
  s.pages = {1, 1, 0, 100, 3, 1};
  s.paged = 3;
  s.elapsed_ms = 12;
  s.status = "Completed";
  // dir_count prints as FRN=4, mft_estimate as $MFT≈1024, and paged as paged=3.
  EXPECT_EQ(format_mft_audit(s),
            "MFT Audit: folder=E:\\Docs FRN=4 $MFT\u22481024 index=0 deleted-dir=0 local-band=0 expand=0 USN=0 "
            "paged=3 LogFile=0 retry=0 pending=0 cache-read=0 filtered-cross-dir=0 block1/1 thread1 12ms Completed");
}

TEST(ScanScope, AcceptKeysScopeAndFirstWins) {
  // The key is frn|path|hash, with the hash written as 16 hex digits.
  EXPECT_EQ(accept_key({std::nullopt, "X:\\a\\b.txt", 1234, 0, (std::uint64_t{1} << 48) | 5}),
            "1234|X:\\a\\b.txt|75ed8de80c816940");
  // A bare root has no name: the hash covers the parent bytes only.
  EXPECT_EQ(accept_key({std::nullopt, "X:\\", 1, 0, 5}).substr(0, 5), "1|X:\\");

  DirectoryScope scope;
  scope.root = "E:\\Work";
  scope.folder_frn = 100;
  // The folder's own reference carries sequence 2. scope_set is built from the directory set plus
  // this reference.
  scope.folder_reference = (std::uint64_t{2} << 48) | 100;
  scope.dir_set = {100, 101};
  scope.scope_set = frn_reference_set(scope.dir_set, 100, scope.folder_reference);
  // The folder itself has an empty name, so paths below it start directly at scope.root.
  scope.dir_map = {{100, {"", 5}}, {101, {"sub", 100}}};
  MftAuditStats stats;
  std::vector<FoundEntry> found;
  std::unordered_set<std::string> keys;
  FrnSet frns;
  // Seven candidates give 2 accepted and 4 counted in filtered_cross_dir. The exact duplicate is
  // the seventh: it is dropped without being counted.
  accept_candidates(scope, stats, found, keys, frns,
                    {
                        {std::nullopt, "E:\\Work\\a.txt", 70, 1, 100},
                        {std::nullopt, "E:\\Work\\a.txt", 70, 1, 100},        // the same again: dropped silently
                        {std::nullopt, "E:\\Work\\a.txt", 70, 1, 101},        // another parent: path does not match
                        {std::nullopt, "E:\\Work\\sub\\b.txt", 71, 1, 101},   // below a scope directory
                        {std::nullopt, "E:\\Work\\x.pdb", 72, 1, 100},        // build noise
                        {std::nullopt, "E:\\Other\\c.txt", 73, 1, 100},       // outside the root
                        {std::nullopt, "E:\\Work\\d.txt", 74, 1, 999},        // parent outside the scope
                    });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].frn, 70u);
  EXPECT_EQ(found[1].path, "E:\\Work\\sub\\b.txt");
  EXPECT_EQ(stats.filtered_cross_dir, 4u);
  // frns collects the record numbers of the accepted entries only.
  EXPECT_EQ(frns, (FrnSet{70, 71}));
  EXPECT_EQ(path_in_scope(scope, 101, "b.txt"), "E:\\Work\\sub\\b.txt");
  // A name containing a separator is refused, as is a parent outside dir_set.
  EXPECT_FALSE(path_in_scope(scope, 101, "a\\b"));
  EXPECT_FALSE(path_in_scope(scope, 300, "b.txt"));

  // A volume scope takes what is below any scope directory, and nothing that still exists.
  DirectoryScope vol = scope;
  vol.root = "C:\\";
  vol.is_folder_scope = false;
  vol.folder_frn = 5;
  vol.scope_set = {5, 100};
  // The volume test treats C:\tmp as a path that exists, so it is refused. The two made-up names
  // are accepted, whether their parent is the root or 100.
  EXPECT_FALSE(in_volume_scope(vol, {std::nullopt, "C:\\tmp", 1, 0, 5}));
  EXPECT_TRUE(in_volume_scope(vol, {std::nullopt, "C:\\no such kavro file.txt", 1, 0, 5}));
  EXPECT_TRUE(in_volume_scope(vol, {std::nullopt, "C:\\wherever\\gone kavro.txt", 1, 0, 100}));
}

TEST(RecordRules, SyntheticRecords) {
  const FrnSet scope{5, 100};
  const DirMap map{{100, {"docs", 5}}};
  RecordParseContext ctx;
  ctx.root = "E:\\";
  ctx.scope_set = &scope;
  ctx.dir_map = &map;
  auto paths = [](const std::vector<FoundEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.path);
    return out;
  };
  using V = std::vector<std::string>;
  // Short, BAAD, directory.
  EXPECT_TRUE(parse_mft_record(ByteVec(23, 0), 70, ctx).empty());
  ByteVec baad = named_record({{100, u"a.txt", 1}});
  std::memcpy(baad.data(), "BAAD", 4);
  EXPECT_TRUE(parse_mft_record(baad, 70, ctx).empty());
  // Flag 2 marks a directory, and directories are never reported.
  EXPECT_TRUE(parse_mft_record(named_record({{100, u"dir", 1}}, 2), 70, ctx).empty());
  // A deleted file below docs.
  auto e = parse_mft_record(named_record({{100, u"a.txt", 1}}), 70, ctx);
  ASSERT_EQ(paths(e), (V{"E:\\docs\\a.txt"}));
  EXPECT_EQ(e[0].parent_frn, 100u);
  // Outside the scope: nothing, even with fallback names.
  EXPECT_TRUE(parse_mft_record(named_record({{300, u"a.txt", 1}}), 70, ctx).empty());
  // Parent in scope but not resolvable: lost path only with fallback names.
  const FrnSet wider{5, 100, 400};
  ctx.scope_set = &wider;
  EXPECT_TRUE(parse_mft_record(named_record({{400, u"b.txt", 1}}), 71, ctx).empty());
  ctx.fallback_names = true;
  // 400 is 0x190, which gives the lost folder name.
  EXPECT_EQ(paths(parse_mft_record(named_record({{400, u"b.txt", 1}}), 71, ctx)),
            (V{"E:\\$KavroLost\\0000000000000190\\b.txt"}));
  ctx.fallback_names = false;
  ctx.scope_set = &scope;
  // In use: reported when its names have size 0; not when a sized name has ordinary data.
  EXPECT_EQ(paths(parse_mft_record(named_record({{100, u"c.txt", 1}}, 1, 0), 72, ctx)), (V{"E:\\docs\\c.txt"}));
  // An in-use record whose name says 4096 bytes and whose $DATA is non-resident counts as live
  // data.
  RecordBuilder live(1024, 1, 1);
  live.resident(0x30, file_name_value(100, u"d.txt", 1, 4096)).non_resident(0x80, {0x11, 0x01, 0x10}, 4096);
  EXPECT_TRUE(parse_mft_record(fixed(live.finish()), 73, ctx).empty());
  // include_live_missing reports an in-use record whose path is absent from the live tree.
  ctx.include_live_missing = true;  // E: has no live tree here, so its path counts as missing
  EXPECT_EQ(paths(parse_mft_record(fixed(live.finish()), 73, ctx)), (V{"E:\\docs\\d.txt"}));
  ctx.include_live_missing = false;
  // A name from the change journal stands in for a record without names in scope.
  ctx.name_hint = "hinted.txt";
  // The parent hint carries sequence 4 over record 100. The result lands under docs, so the
  // sequence bits are dropped. The record's own name is under 300, which is out of scope.
  ctx.parent_hint = (std::uint64_t{4} << 48) | 100;
  EXPECT_EQ(paths(parse_mft_record(named_record({{300, u"x.txt", 1}}), 74, ctx)), (V{"E:\\docs\\hinted.txt"}));
  ctx.name_hint.reset();
  ctx.parent_hint.reset();
  // Hints with two names, of which the record holds one in scope.
  NameHints hints{{75, {"one.txt", "two.txt"}}};
  ctx.hints = &hints;
  ByteVec two = named_record({{100, u"one.txt", 1}, {100, u"three.txt", 1}});
  // Record 75 is hinted as one.txt and two.txt, and the record holds one.txt and three.txt.
  // Without wide, only the hinted one.txt is reported. With wide, every in-scope name is.
  EXPECT_EQ(paths(parse_mft_record(two, 75, ctx)), (V{"E:\\docs\\one.txt"}));
  ctx.wide = true;
  EXPECT_EQ(paths(parse_mft_record(two, 75, ctx)), (V{"E:\\docs\\one.txt", "E:\\docs\\three.txt"}));
}

TEST(RecordRules, PageNumbersSeenAndSkippedRecords) {
  const FrnSet scope{5};
  RecordParseContext ctx;
  ctx.root = "E:\\";
  ctx.scope_set = &scope;
  // The page holds five whole 1024-byte records, numbered 8192 to 8196: deleted, in use, BAAD, all
  // zero, and deleted again. 100 spare bytes follow.
  ByteVec page;
  auto add = [&](ByteVec rec) { page.insert(page.end(), rec.begin(), rec.end()); };
  RecordBuilder deleted(1024, 2, 0);
  deleted.resident(0x30, file_name_value(5, u"gone.txt", 1));
  add(deleted.finish());
  RecordBuilder live(1024, 2, 1);
  live.resident(0x30, file_name_value(5, u"live.txt", 1));
  add(live.finish());
  ByteVec baad = RecordBuilder(1024).finish();
  std::memcpy(baad.data(), "BAAD", 4);
  add(baad);
  add(ByteVec(1024, 0));
  add(deleted.finish());
  page.resize(page.size() + 100);  // a trailing part is ignored
  // 8196 is in the seen set, so it is neither examined nor reported. That leaves 4 examined. Only
  // 8192 yields an entry: 8193 is in use, and 8194 and 8195 are not valid records.
  auto result = parse_mft_page(page, 8192, 1024, ctx, FrnSet{8196});
  EXPECT_EQ(result.examined, 4u);
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].frn, 8192u);
  EXPECT_EQ(result.entries[0].path, "E:\\gone.txt");
  // With fallback names the in-use record is looked at too (its path is missing here).
  ctx.fallback_names = true;
  // With nothing seen, all 5 are examined. The in-use 8193 is reported as well, giving 8192, 8193
  // and 8196.
  auto wide = parse_mft_page(page, 8192, 1024, ctx, {});
  EXPECT_EQ(wide.examined, 5u);
  EXPECT_EQ(wide.entries.size(), 3u);
}

namespace {

// Holds the open fixture volume, its NTFS data and geometry, the scope set (starting with root 5)
// and the map of live folders.
struct FixtureScope {
  kavro::platform::DeviceHandle vol;
  kavro::platform::NtfsVolumeData data;
  VolumeGeometry geometry;
  FrnSet scope;
  DirMap map;
};

// The live folders of the E: fixture, read from their records (deleted folders left out).
FixtureScope fixture_scope() {
  auto vol = open_raw_volume('E');
  EXPECT_TRUE(vol);
  auto data = query_ntfs_volume_data(*vol);
  auto g = geometry_from_volume_data(*data);
  FixtureScope f{std::move(*vol), *data, *g, {5}, {}};
  // Records 64 to 73 are read. A record counts as live when bit 0 of the 16-bit flags at offset
  // 0x16 is set. Its first $FILE_NAME gives its name and parent.
  for (std::uint64_t n = 64; n < 74; ++n) {
    auto rec = read_mft_record_raw(f.geometry, f.vol, n);
    if (!rec || !(kavro::platform::le16(rec->data() + 0x16) & 1)) continue;
    auto names = read_file_name_attributes(*rec);
    f.map[n] = {names.at(0).name, names.at(0).parent};
    f.scope.insert(n);
  }
  return f;
}

}  // namespace

TEST(RecordRules, DeletedFilesOfTheFixtureUnderTheirPaths) {
  auto f = fixture_scope();
  // Records 72 and 73 are deleted folders. Adding them to scope without names means files under
  // them can only get lost paths.
  f.scope.insert({72, 73});  // the deleted folders are in scope but not in the map
  RecordParseContext ctx;
  ctx.root = "E:\\";
  ctx.scope_set = &f.scope;
  ctx.dir_map = &f.map;
  ctx.fallback_names = true;
  ctx.wide = true;
  std::map<std::uint64_t, FoundEntry> found;
  // Only records that are not in use are parsed. When a record yields several entries, found keeps
  // the last one.
  for (std::uint64_t n = 0; n < 100; ++n) {
    auto rec = read_mft_record_raw(f.geometry, f.vol, n);
    if (!rec || (kavro::platform::le16(rec->data() + 0x16) & 1)) continue;
    for (auto& e : parse_mft_record(*rec, n, ctx)) found[n] = e;
  }
  auto manifest = nlohmann::json::parse(std::ifstream(fixture("ntfs.manifest.json")));
  int checked = 0;
  for (const auto& e : manifest["entries"]) {
    if (e["type"] != "file" || !e["deleted"]) continue;
    const std::uint64_t record = e["record"];
    std::string path = e["path"];
    std::replace(path.begin(), path.end(), '/', '\\');
    ASSERT_TRUE(found.count(record)) << path;
    const FoundEntry& got = found[record];
    // Files under "Old stuff\Sub\" lie below deleted folder 73 (0x49). Files directly under "Old
    // stuff\" lie below 72 (0x48). substr(10) strips "Old stuff\", which is 9 characters plus the
    // separator.
    if (path.rfind("Old stuff\\Sub\\", 0) == 0) {
      EXPECT_EQ(got.path, "E:\\$KavroLost\\0000000000000049\\deep.txt");
    } else if (path.rfind("Old stuff\\", 0) == 0) {
      EXPECT_EQ(got.path, "E:\\$KavroLost\\0000000000000048\\" + path.substr(10));
    } else {
      EXPECT_EQ(got.path, "E:\\" + path);
    }
    EXPECT_EQ(got.frn, record);
    EXPECT_TRUE(got.time);
    ++checked;
  }
  // The manifest lists 8 deleted files, and each must be found under its record number with a
  // time.
  EXPECT_EQ(checked, 8);
  // Once the deleted folders are known the lost entries find their paths.
  std::vector<FoundEntry> entries;
  for (auto& [n, e] : found) entries.push_back(e);
  // Naming the deleted folders completes every chain, so no lost path should remain after
  // reresolution.
  f.map[72] = {"Old stuff", 5};
  f.map[73] = {"Sub", 72};
  reresolve_lost_paths(entries, "E:\\", 5, f.map);
  for (const auto& e : entries) EXPECT_EQ(e.path.find("$KavroLost"), std::string::npos) << e.path;

  // The same records read one by one through the volume.
  // tmp.txt (76) is build noise to the standard filter; 92 comes once.
  auto one = read_parse_mft_records('E', "E:\\", 5, f.scope, f.map, {76, 92, 92, 80}, nullptr);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].path, "E:\\Old stuff\\Sub\\deep.txt");
  EXPECT_EQ(one[1].path, "E:\\Docs\\Projects\\2023\\Q4\\budget.csv");
}

TEST(PageScan, RecordEstimateAndPageOrder) {
  struct Case {
    std::optional<std::size_t> bitmap_bytes;
    std::uint64_t records;
    std::size_t pages;
  } cases[] = {{std::nullopt, 4194304, 1024}, {131071, 4194304, 1024}, {131072, 1048576, 256}, {200000, 1600000, 391}};
  for (const auto& c : cases) {
    std::optional<std::vector<std::uint8_t>> bitmap;
    if (c.bitmap_bytes) bitmap.emplace(*c.bitmap_bytes, 0);
    const std::uint64_t records = estimated_record_count(bitmap ? &*bitmap : nullptr);
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(page_order(records, 4096, 5).size(), c.pages);
  }
  // The last page of 1600000 records starts at 390 × 4096 = 1597440, which leaves 2560 records.
  EXPECT_EQ(1600000 - page_order(1600000, 4096, 0).back(), 2560u);
  // The page holding record 10000 starts at 8192. The order then alternates below and above it
  // until 0 is used, and after that goes on upward only.
  auto around = page_order(4194304, 4096, 10000);
  EXPECT_EQ(std::vector<std::uint64_t>(around.begin(), around.begin() + 6),
            (std::vector<std::uint64_t>{8192, 4096, 12288, 0, 16384, 20480}));
  auto from_root = page_order(4194304, 4096, 5);
  EXPECT_EQ(std::vector<std::uint64_t>(from_root.begin(), from_root.begin() + 3),
            (std::vector<std::uint64_t>{0, 4096, 8192}));
}

TEST(PageScan, SequentialAndParallelFindTheSameDeletedFiles) {
  auto f = fixture_scope();
  f.scope.insert({72, 73});
  PageScanRequest req;
  req.letter = 'E';
  req.root = "E:\\";
  req.root_frn = 5;
  req.scope_set = &f.scope;
  req.dir_map = &f.map;
  // 16 records per page, so with the bitmap below there are 1048576 / 16 = 65536 pages.
  req.step = 16;  // small pages, so that the fixture's MFT spans several
  req.budget = std::chrono::seconds(30);
  req.start = std::chrono::steady_clock::now();
  req.fallback_names = true;
  req.wide = true;
  std::vector<std::uint8_t> bitmap(131072, 0);  // 1,048,576 records: pages past the MFT are not read
  req.bitmap = &bitmap;
  const FrnSet seen{76};
  req.seen = &seen;
  auto [tx, rx] = kavro::foundation::make_channel<DeletedScanMessage>();
  PageScanStats seq_stats;
  auto seq = scan_mft_pages(f.data, f.vol, req, seq_stats, &tx);
  PageScanStats par_stats;
  // The parallel scan opens the volume itself, since it is given no device handle.
  auto par = scan_mft_pages_parallel(f.data, req, 8, par_stats);
  auto key = [](const FoundEntry& e) { return std::to_string(e.frn) + "|" + e.path; };
  auto keys = [&](const std::vector<FoundEntry>& v) {
    std::set<std::string> out;
    for (const auto& e : v) out.insert(key(e));
    return out;
  };
  EXPECT_EQ(keys(seq), keys(par));
  EXPECT_EQ(seq.size(), par.size());
  EXPECT_TRUE(keys(seq).count("92|E:\\$KavroLost\\0000000000000049\\deep.txt"));
  EXPECT_TRUE(keys(seq).count("80|E:\\Docs\\Projects\\2023\\Q4\\budget.csv"));
  for (const auto& e : seq) EXPECT_NE(e.frn, 76u);  // seen before: neither parsed nor counted
  EXPECT_EQ(seq_stats.pages_total, 65536u);
  EXPECT_EQ(seq_stats.pages_done, seq_stats.pages_total);
  EXPECT_EQ(seq_stats.pages_failed, 0u);
  EXPECT_EQ(seq_stats.records_examined, par_stats.records_examined);
  EXPECT_EQ(seq_stats.entries_found, seq.size());
  EXPECT_EQ(par_stats.threads, 8u);
  // The first progress message is sent before any page is done.
  auto first = rx.recv_for(std::chrono::seconds(1));
  ASSERT_EQ(first.status, kavro::foundation::RecvStatus::Value);
  EXPECT_EQ(first.value->text, "MFT pagination (parent FRN) 0/65536");
}

TEST(PageScan, BudgetAndFailedPages) {
  auto f = fixture_scope();
  PageScanRequest req;
  req.letter = 'E';
  req.root = "E:\\";
  req.scope_set = &f.scope;
  req.dir_map = &f.map;
  // The scan starts 2 seconds ago against a 1-second budget, so the time limit has passed before
  // the first page.
  req.start = std::chrono::steady_clock::now() - std::chrono::seconds(2);
  req.budget = std::chrono::seconds(1);
  auto [tx, rx] = kavro::foundation::make_channel<DeletedScanMessage>();
  PageScanStats stats;
  EXPECT_TRUE(scan_mft_pages(f.data, f.vol, req, stats, &tx).empty());
  EXPECT_EQ(stats.pages_done, 0u);
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(1)).value->text, "MFT page scan reached time limit");
  PageScanStats par;
  EXPECT_TRUE(scan_mft_pages_parallel(f.data, req, 4, par).empty());
  EXPECT_EQ(par.pages_done, 0u);

  // An MFT that lies past the end of the device: every page read fails, and the scan goes on.
  kavro::platform::MemorySource tiny(ByteVec(65536, 0));
  kavro::platform::NtfsVolumeData data = f.data;
  data.mft_start_lcn = 1000;
  req.start = std::chrono::steady_clock::now();
  req.budget = std::chrono::seconds(30);
  PageScanStats failing;
  EXPECT_TRUE(scan_mft_pages(data, tiny, req, failing, nullptr).empty());
  // With no bitmap the estimate is 4194304 records. 1024 pages means the default step is 4096
  // records per page.
  EXPECT_EQ(failing.pages_total, 1024u);
  EXPECT_EQ(failing.pages_done, 1024u);
  EXPECT_EQ(failing.pages_failed, 1024u);
}

TEST(DirectoryScopes, DirectoryNameRule) {
  struct Case {
    std::string stored, offered, kept;
  } cases[] = {{"PROGRA~1", "Program Files", "Program Files"},
               {"Documents", "DOCUME~1", "Documents"},
               {"abc", "abcd", "abcd"},
               {"abcd", "xyz", "abcd"}};
  for (const auto& c : cases) {
    DirMap m{{10, {c.stored, 5}}};
    record_dir_name(m, 10, 6, c.offered);
    EXPECT_EQ(m[10].name, c.kept) << c.stored;
    // The known parent 5 is kept even though the new reference points at 6.
    EXPECT_EQ(m[10].parent, 5u);
  }
  DirMap self{{10, {"x", 10}}};
  // An entry naming itself as parent takes the offered parent, with sequence 3 stripped to give
  // record 7.
  record_dir_name(self, 10, (std::uint64_t{3} << 48) | 7, "y");
  EXPECT_EQ(self[10].parent, 7u);
  // A new record number is added with the offered parent, again without its sequence bits.
  record_dir_name(self, 11, (std::uint64_t{3} << 48) | 7, "new");
  EXPECT_EQ(self[11].parent, 7u);
}

namespace {

// The directories fls lists: record number -> deleted.
std::map<std::uint64_t, bool> fls_directories(const std::string& image) {
  std::map<std::uint64_t, bool> out;
  // The map stays empty when fls gives no output, and callers take an empty result as "not
  // installed".
  auto text = kavro::testing::tool_text("fls -r -D " + image);
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // Only lines with the "/d " type marker are used. A " * " marks the entry as deleted.
    const auto type = line.find("/d ");
    if (type == std::string::npos) continue;
    const bool deleted = line.find(" * ") != std::string::npos;
    const auto start = line.find_first_of("0123456789", type);
    // std::stoull reads the leading digits of the record field and stops at the first non-digit.
    out[std::stoull(line.substr(start))] = deleted;
  }
  return out;
}

}  // namespace

TEST(DirectoryScopes, VolumeIndexMatchesFls) {
  auto dirs = fls_directories(fixture("ntfs.img"));
  if (dirs.empty()) GTEST_SKIP() << "The Sleuth Kit is not installed";
  auto f = fixture_scope();
  auto* vol = &f.vol;
  auto* data = &f.data;
  std::vector<std::string> reports;
  auto progress = [&](std::uint64_t, std::uint64_t, std::string_view text) { reports.emplace_back(text); };
  // The standard pass includes only live directories. The deep pass also puts deleted ones in
  // dir_set and deleted_set, and sets wide.
  for (bool deep : {false, true}) {
    auto s = build_volume_dir_index("E:\\", *data, *vol, std::chrono::seconds(30), deep, deep, deep, progress);
    FrnSet expected{5};
    FrnSet expected_deleted;
    for (auto [n, deleted] : dirs) {
      if (deleted && !deep) continue;
      expected.insert(n);
      if (deleted) expected_deleted.insert(n);
    }
    EXPECT_EQ(s.dir_set, expected) << deep;
    EXPECT_EQ(s.deleted_set, expected_deleted) << deep;
    EXPECT_EQ(s.folder_frn, 5u);  // E: has no live tree here: its root id cannot be read
    EXPECT_FALSE(s.is_folder_scope);
    EXPECT_EQ(s.wide, deep);
    EXPECT_EQ(s.dir_map.at(67).name, "Q4");
    EXPECT_EQ(s.dir_map.at(67).parent, 66u);
    if (deep) {
      EXPECT_EQ(s.dir_map.at(73).name, "Sub");
      EXPECT_EQ(s.dir_map.at(73).parent, 72u);
    }
  }
  // The first report comes from the standard pass, before any of the 1024 pages are read, with
  // only the root counted. The last report comes from the deep pass's step that names deleted
  // folders.
  EXPECT_EQ(reports.front(), "Building volume directory FRN index 0/1024 (1 directories)");
  EXPECT_EQ(reports.back(), "Completing deleted folder names from directory index (whole-folder deletion)...");
}

TEST(DirectoryScopes, FolderScopeFromTheLiveTreeAndTheMft) {
  kavro::testing::MountedNtfsFixture mounted;
  if (!mounted.available()) GTEST_SKIP() << mounted.why();
  auto dirs = fls_directories(fixture("ntfs.img"));
  if (dirs.empty()) GTEST_SKIP() << "The Sleuth Kit is not installed";
  auto f = fixture_scope();
  auto* vol = &f.vol;
  auto* data = &f.data;
  // The Docs folder is record 64. Its own map entry has an empty name, so resolved paths start at
  // "E:\Docs".
  auto docs = build_directory_scope("E:\\Docs", *data, *vol, 1024);
  ASSERT_TRUE(docs) << docs.error().text();
  EXPECT_EQ(docs->folder_frn, 64u);
  EXPECT_EQ(docs->dir_set, (FrnSet{64, 65, 66, 67}));
  EXPECT_EQ(docs->dir_map.at(66).name, "2023");
  EXPECT_EQ(docs->dir_map.at(64).name, "");
  EXPECT_TRUE(docs->scope_set.count(docs->folder_reference));
  EXPECT_TRUE(docs->is_folder_scope);
  EXPECT_EQ(resolve_parent_path({"x.txt", 67, 0, 0}, docs->root, docs->folder_frn, docs->dir_map, false),
            "E:\\Docs\\Projects\\2023\\Q4\\x.txt");

  auto whole = build_directory_scope("E:", *data, *vol, 1024);
  ASSERT_TRUE(whole);
  // The live folders of the volume; ntfs-3g hides the system folder $Extend (11) from the tree.
  for (auto [n, deleted] : dirs) {
    // Only live directories from record 64 upward are checked, because system folders below 64,
    // such as $Extend, are absent from the mounted tree.
    if (!deleted && n >= 64) {
      EXPECT_TRUE(whole->dir_set.count(n)) << n;
    }
  }
  // A folder that does not exist gives an error instead of a scope.
  EXPECT_FALSE(build_directory_scope("E:\\No such folder", *data, *vol, 1024));
}
