/*
 * Tests the recovery passes that work on raw directory bytes and clusters. These cover UTF-16 name
 * fragments in slack, orphan Stream entries, pairing slack names with nearby streams, and
 * directory detection. They also cover the directory walk with and without strict mode, lost FAT
 * chains found from the bitmap, and the timed slack pass with progress. Passes share a SeenKeys
 * set that suppresses repeats and append to a FoundList. The later ones take a Deadline whose
 * clock can be injected, and produce nothing once it has passed.
 */
#include <gtest/gtest.h>

#include "fat/exfat_deleted.hpp"
#include "fat/exfat_image_builder.hpp"

namespace kavro::fat {
namespace {

using platform::MemorySource;
using testing::EntryBuffer;
using testing::ExfatImage;
using testing::entry_set;
using testing::file_entry;
using testing::name_entry;
using testing::stream_entry;

// Each unit is written little-endian from byte offset at, with no terminator, so a run ends at the
// zero bytes around it.
void put_utf16(std::vector<std::uint8_t>& b, std::size_t at, std::u16string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) platform::put_le16(b.data() + at + 2 * i, s[i]);
}

// The cases expect very short names, dot-only runs and names without an extension to be dropped.
// CJK text passes only when every unit is accepted.
TEST(ExfatSlack, Utf16Fragments) {
  struct Case {
    std::u16string text;
    bool kept;
  } cases[] = {{u"a.b", false}, {u"ab.cd", true}, {u". . .", false}, {u"report.docx", true},
               {u"noextension", false}, {u"\u4e2d\u4e2d.txt", true}, {u"\u4e2d\u6587.txt", false}};  // 0x6587: low byte out of range
  for (const auto& c : cases) {
    std::vector<std::uint8_t> b(128, 0);
    put_utf16(b, 10, c.text);
    auto got = collect_utf16_fragments(b);
    EXPECT_EQ(!got.empty(), c.kept) << got.size();
  }
  // first.txt at offset 1 is expected to appear only through the one-byte subspan.
  std::vector<std::uint8_t> two(128, 0);
  put_utf16(two, 1, u"first.txt");  // odd offset
  put_utf16(two, 64, u"second.bin");
  // Runs are read at even offsets; a shifted start finds the odd one.
  EXPECT_EQ(collect_utf16_fragments(two), (std::vector<std::string>{"second.bin"}));
  EXPECT_EQ(collect_utf16_fragments(std::span(two).subspan(1)).front(), "first.txt");
}

// Entries sit at byte 0, at unaligned byte 67 and at byte 130. The deleted NoFatChain stream at 0
// gets the _NC suffix and kKindCoil, and the in-use stream at 67 gets kKindBroken and a synthetic
// name. The one naming cluster 1 yields nothing. The cluster appears in decimal padded to eight
// digits, so 4660 gives 00004660.
TEST(ExfatSlack, StreamEntries) {
  EntryBuffer b(256);
  b.at(0, stream_entry(0x40, 4660, 100, true)).at(67, stream_entry(0xC0, 4660, 100, false))
      .at(130, stream_entry(0x40, 1, 100));
  SeenKeys seen;
  FoundList found;
  scan_stream_entries(b.bytes, "X:\\d", std::nullopt, seen, found);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "STREAM_00004660_NC");
  EXPECT_EQ(found[0].kind, kKindCoil);
  EXPECT_EQ(found[1].name, "STREAM_00004660");
  EXPECT_EQ(found[1].kind, kKindBroken);
  EXPECT_TRUE(found[1].synthetic_name);
  // Reusing the same SeenKeys makes a second scan of the same bytes add nothing.
  scan_stream_entries(b.bytes, "X:\\d", std::nullopt, seen, found);
  EXPECT_EQ(found.size(), 2u);
}

// lost-report.txt starts at byte 64. A stream at 800 is 736 bytes on and pairs, a stream at 833 is
// 769 bytes on and does not, and a stream naming cluster 1 pairs with nothing.
TEST(ExfatSlack, SlackNamesPairWithNearStreams) {
  struct Case {
    std::size_t stream_at;
    std::uint32_t cluster;
    bool found;
  } cases[] = {{800, 500, true}, {833, 500, false}, {100, 1, false}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> b(4096, 0);
    put_utf16(b, 64, u"lost-report.txt");  // starts at 64: 768 bytes on is 832
    auto s = stream_entry(0x40, c.cluster, 1234);
    std::memcpy(b.data() + c.stream_at, s.data(), 32);
    SeenKeys seen;
    FoundList found;
    scan_slack_names(b, "X:\\d", std::nullopt, seen, found);
    ASSERT_EQ(found.size() == 1, c.found) << c.stream_at;
    if (!c.found) continue;
    // A paired find takes its path from the directory plus the slack name, and its size from the
    // stream's length.
    EXPECT_EQ(found[0].path, "X:\\d\\lost-report.txt");
    EXPECT_EQ(found[0].size, 1234u);
    EXPECT_TRUE(found[0].has_real_name);
    EXPECT_EQ(found[0].kind, kKindDel);
  }
}

// A single 32-byte file entry is not enough for looks_like_directory, while the same entry in a
// 64-byte buffer is.
TEST(ExfatSlack, DirectoryContentTests) {
  EntryBuffer small(32);
  small.at(0, file_entry(0x05, 2));
  EXPECT_FALSE(looks_like_directory(small.bytes));
  EntryBuffer pair(64);
  pair.at(0, file_entry(0x05, 2));
  EXPECT_TRUE(looks_like_directory(pair.bytes));
  EXPECT_FALSE(looks_like_directory({}));

  ExfatImage img = ExfatImage::make(40, 3);
  img.put_set(10, 0, entry_set("a.txt", 20, 5, true));
  img.put(11, 0, name_entry(0x41, "headless.txt"));
  img.fill(12, std::string(4096, 'z'));
  MemorySource src(img.bytes);
  ExfatVolume v = *parse_exfat_boot_sector(src);
  // Arguments are a cluster and a length. Zero-filled cluster 9 passes for 0 and 4096 but not for
  // 8192, and cluster 10, holding a deleted set, passes whatever the length. Data-filled cluster
  // 12 and out-of-range cluster 42 fail.
  EXPECT_TRUE(cluster_has_entries(v, src, 9, 0));
  EXPECT_TRUE(cluster_has_entries(v, src, 9, 4096));
  EXPECT_FALSE(cluster_has_entries(v, src, 9, 8192));
  EXPECT_TRUE(cluster_has_entries(v, src, 10, 12345));
  EXPECT_FALSE(cluster_has_entries(v, src, 12, 0));
  EXPECT_FALSE(cluster_has_entries(v, src, 42, 0));
  auto c10 = read_exfat_cluster_full(v, src, 10);
  auto c11 = read_exfat_cluster_full(v, src, 11);
  auto c12 = read_exfat_cluster_full(v, src, 12);
  // is_directory_cluster rejects cluster 10, which holds a deleted File/Stream/Name set, and
  // accepts cluster 11, which holds only a lone name entry.
  EXPECT_FALSE(is_directory_cluster(v, src, 10, c10));
  EXPECT_TRUE(is_directory_cluster(v, src, 11, c11));
  EXPECT_FALSE(is_directory_cluster(v, src, 12, c12));
}

// Shared state for one directory scan over a 64-cluster image with 4 KiB clusters. open() must run
// after the image is edited. scan() passes the bitmap only when a test has filled it, and a null
// pointer otherwise.
struct WalkFixture {
  ExfatImage img = ExfatImage::make(64, 3);
  MemorySource src;
  ExfatVolume v;
  DirectoryQueue queue;
  DirectoryMap dirs;
  SeenKeys seen;
  ClusterSet used;
  FoundList found;
  ByteVec bitmap;
  void open() {
    src = MemorySource(img.bytes);
    v = *parse_exfat_boot_sector(src);
  }
  DirectoryScan scan(bool strict) {
    return DirectoryScan{"X:\\", std::nullopt, v, src, bitmap.empty() ? nullptr : &bitmap, queue, dirs,
                         seen, used, found, false, false, false, strict};
  }
};

// live.bin is in use, 10000 bytes with NoFatChain, so it spans three 4096-byte clusters from 20:
// 20, 21 and 22 enter used, but 23 does not. The bitmap marks only cluster 30 (byte (30 - 2) / 8 =
// 3, bit 4). So live.bin lies on free clusters and is reported as kKindBroken only when strict is
// false.
TEST(ExfatWalk, LiveFilesOnFreeClustersAreBroken) {
  for (bool strict : {false, true}) {
    WalkFixture f;
    auto live = entry_set("live.bin", 20, 10000, false, false, true);
    auto sub = entry_set("Sub", 30, 4096, false, true);
    f.img.put_set(f.img.root, 0, live);
    f.img.put_set(f.img.root, 96, sub);
    f.open();
    f.bitmap = ByteVec(8, 0);
    f.bitmap[(30 - 2) / 8] |= 1 << ((30 - 2) % 8);
    auto dir = read_exfat_cluster_full(f.v, f.src, f.img.root);
    auto scan = f.scan(strict);
    scan_directory_cluster(dir, scan);
    EXPECT_TRUE(f.used.count(20) && f.used.count(21) && f.used.count(22)) << strict;
    EXPECT_FALSE(f.used.count(23));
    ASSERT_EQ(f.queue.size(), 1u);
    EXPECT_EQ(f.queue.front().second, "X:\\Sub");
    const bool broken = std::any_of(f.found.begin(), f.found.end(), [](const ExfatFoundItem& i) {
      return i.kind == kKindBroken && i.name == "live.bin";
    });
    EXPECT_EQ(broken, !strict);
  }
}

// Cluster 30 is always recorded in dirs, and Gone is always reported as a directory. It is queued
// for walking only in strict mode, and only when cluster 30 holds entries.
TEST(ExfatWalk, DeletedFoldersQueuedOnlyInStrictMode) {
  for (bool strict : {false, true}) {
    for (bool has_entries : {false, true}) {
      WalkFixture f;
      f.img.put_set(f.img.root, 0, entry_set("Gone", 30, 0, true, true));
      if (has_entries) f.img.put_set(30, 0, entry_set("inner.txt", 31, 5, true));
      else f.img.fill(30, "not a directory");
      f.open();
      auto dir = read_exfat_cluster_full(f.v, f.src, f.img.root);
      auto scan = f.scan(strict);
      scan_directory_cluster(dir, scan);
      EXPECT_EQ(f.dirs.count(30), 1u);
      EXPECT_EQ(f.queue.size(), strict && has_entries ? 1u : 0u) << strict << has_entries;
      ASSERT_FALSE(f.found.empty());
      EXPECT_EQ(f.found[0].path, "X:\\Gone");
      EXPECT_TRUE(f.found[0].is_directory);
    }
  }
}

TEST(ExfatWalk, EntriesThatAreReallyFolders) {
  WalkFixture f;
  f.img.put_set(30, 0, entry_set("inner.txt", 31, 5, true));
  f.img.fill(32, "just some data");
  f.open();
  auto set = [](std::string name, std::uint32_t cluster, std::uint64_t size) {
    ExfatEntrySet s;
    s.name = std::move(name);
    s.first_cluster = cluster;
    s.data_length = size;
    s.deleted = s.deleted_name = true;
    return s;
  };
  // Every set is deleted, and all but the last two start at cluster 30, which holds entries. An
  // extension-bearing name is refused, while Docs with length 0 and .hidden with 4096 bytes are
  // accepted. Length 5000, the data-only cluster 32 and cluster 1 are refused.
  EXPECT_FALSE(file_entry_is_directory(f.v, f.src, set("photo.jpg", 30, 0)));
  EXPECT_TRUE(file_entry_is_directory(f.v, f.src, set("Docs", 30, 0)));
  EXPECT_TRUE(file_entry_is_directory(f.v, f.src, set(".hidden", 30, 4096)));
  EXPECT_FALSE(file_entry_is_directory(f.v, f.src, set("Docs", 30, 5000)));
  EXPECT_FALSE(file_entry_is_directory(f.v, f.src, set("Docs", 32, 0)));
  EXPECT_FALSE(file_entry_is_directory(f.v, f.src, set("Docs", 1, 0)));
}

TEST(ExfatLostChains, BitmapOrphans) {
  ExfatImage img = ExfatImage::make(64, 3);
  img.chain({10, 11, 12});
  img.set_fat(20, 11);             // joins the first chain
  img.set_fat(30, 0xFFFFFFFF);     // a one-cluster file's end mark: no head
  img.chain({40, 3, 7});           // 40 -> 3 -> 7
  img.set_fat(50, 51);             // in use: not an orphan
  MemorySource src(img.bytes);
  ExfatVolume v = *parse_exfat_boot_sector(src);
  ByteVec bitmap(8, 0);
  bitmap[(50 - 2) / 8] |= 1 << ((50 - 2) % 8);
  ClusterSet known;
  SeenKeys seen;
  FoundList found;
  Deadline open{Deadline::Clock::now() + std::chrono::hours(1)};
  // Only cluster 50 is set in the bitmap, and it never appears among the finds; cluster 30 does
  // not appear either.
  ASSERT_TRUE(scan_bitmap_orphans(v, src, "X:\\", std::nullopt, bitmap, known, seen, found, open));
  std::vector<std::string> names;
  for (const auto& i : found) names.push_back(i.name);
  // 3 links on to 7, so it is a head of its own before 40's chain reaches it; 11 is already
  // known from 10's chain when its turn comes.
  EXPECT_EQ(names, (std::vector<std::string>{"BITMAP_00000003.dat", "BITMAP_0000000A.dat",
                                             "BITMAP_00000014.dat", "BITMAP_00000028.dat"}));
  // Names give the head cluster in hexadecimal (10 is 0000000A, 20 is 00000014, 40 is 00000028).
  // Sizes count the chain from the head: 3 -> 7 is 2 clusters, 10 -> 11 -> 12 is 3, and 40 is
  // still 3 clusters even though 3 and 7 were already taken.
  EXPECT_EQ(found[0].size, 2u * 4096);
  EXPECT_EQ(found[1].size, 3u * 4096);
  EXPECT_EQ(found[3].size, 3u * 4096);
  EXPECT_EQ(found[0].kind, kKindLost);
  EXPECT_TRUE(found[0].synthetic_name);
  EXPECT_TRUE(known.count(7));

  // An injected clock already past the deadline: nothing is looked at.
  FoundList none;
  ClusterSet k2;
  SeenKeys s2;
  // The deadline is the clock's epoch and the injected clock reads one second later, so the pass
  // has already expired. It still returns true, with nothing found.
  Deadline late{Deadline::Clock::time_point{}, [] { return Deadline::Clock::time_point{} + std::chrono::seconds(1); }};
  ASSERT_TRUE(scan_bitmap_orphans(v, src, "X:\\", std::nullopt, bitmap, k2, s2, none, late));
  EXPECT_TRUE(none.empty());
  // Outside the scope nothing is made.
  ASSERT_TRUE(scan_bitmap_orphans(v, src, "X:\\", std::string("X:\\other"), bitmap, k2, s2, none, open));
  EXPECT_TRUE(none.empty());
}

// A cluster shift of 0 gives 512-byte clusters, and the 70000-cluster chain is cut at 65536
// clusters, 65536 * 512 bytes.
TEST(ExfatLostChains, LongChainIsCut) {
  ExfatImage img = ExfatImage::make(70000, 0);
  for (std::uint32_t c = 2; c < 70001; ++c) img.set_fat(c, c + 1);
  img.set_fat(70001, 0xFFFFFFFF);
  MemorySource src(img.bytes);
  ExfatVolume v = *parse_exfat_boot_sector(src);
  ByteVec bitmap((70000 + 7) / 8, 0);
  ClusterSet known;
  SeenKeys seen;
  FoundList found;
  ASSERT_TRUE(scan_bitmap_orphans(v, src, "X:\\", std::nullopt, bitmap, known, seen, found,
                                  Deadline{Deadline::Clock::now() + std::chrono::hours(1)}));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].size, 65536u * 512);
}

// Only geometry is set and no source is passed, so each lost chain is one 4096-byte cluster. The
// repeat of 31 is stopped by seen, and 32 under the scope X:\elsewhere is outside it. That leaves
// one find, named in hexadecimal (31 is 1F).
TEST(ExfatLostChains, SingleClusters) {
  ExfatVolume v;
  v.cluster_size = 4096;
  v.cluster_count = 100;
  ClusterSet known;
  SeenKeys seen;
  FoundList found;
  push_lost_chain(v, "X:\\", std::nullopt, 31, seen, known, found);
  push_lost_chain(v, "X:\\", std::nullopt, 31, seen, known, found);
  push_lost_chain(v, "X:\\", std::string("X:\\elsewhere"), 32, seen, known, found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "RECOVER_0000001F.dat");
  EXPECT_EQ(found[0].size, 4096u);
  EXPECT_TRUE(known.count(31));
}


// Cluster 20 holds shifted-name.doc at odd offset 201 and a stream at 480 for cluster 33 with
// length 777. Directory 99 is past the last cluster, 65, and must not stop the pass.
TEST(ExfatSlack, DirectorySlackPass) {
  ExfatImage img = ExfatImage::make(64, 3);
  std::vector<std::uint8_t> cluster(4096, 0);
  put_utf16(cluster, 201, u"shifted-name.doc");  // odd offset: found only from a shifted start
  auto s = stream_entry(0x40, 33, 777);
  std::memcpy(cluster.data() + 480, s.data(), 32);
  std::memcpy(img.bytes.data() + img.cluster_offset(20), cluster.data(), cluster.size());
  MemorySource src(img.bytes);
  ExfatVolume v = *parse_exfat_boot_sector(src);
  const std::vector<std::pair<std::uint32_t, std::string>> dirs = {{20, "X:\\d"}, {99, "X:\\bad"}};

  std::vector<double> lines;
  ProgressContext progress{Deadline::Clock::now(), 100.0,
                           [&](double p, std::string_view text) {
                             lines.push_back(p);
                             EXPECT_EQ(text, "目录 slack UTF-16/stream 扫描…");
                           }};
  SeenKeys seen;
  FoundList found;
  scan_directory_slack(v, src, dirs, std::nullopt, seen, found,
                       Deadline{Deadline::Clock::now() + std::chrono::hours(1)}, progress);
  // Two progress values are expected, both within 0.82 to 0.8788. The first is 0.82 + 0.06 * 0.72
  // = 0.8632.
  ASSERT_EQ(lines.size(), 2u);
  for (double p : lines) {
    EXPECT_GE(p, 0.82);
    EXPECT_LE(p, 0.8788);
  }
  EXPECT_NEAR(lines[0], 0.82 + 0.06 * 0.72, 1e-9);
  bool named = std::any_of(found.begin(), found.end(), [](const ExfatFoundItem& i) {
    return i.name == "shifted-name.doc" && i.first_cluster == 33 && i.size == 777;
  });
  EXPECT_TRUE(named);
  // The stream is also reported on its own, its name showing 33 in decimal.
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const ExfatFoundItem& i) { return i.name == "STREAM_00000033"; }));

  // A deadline already passed: no line, no find.
  lines.clear();
  FoundList none;
  SeenKeys s2;
  auto t0 = Deadline::Clock::time_point{};
  // The clock always reads t0, which equals the deadline, and that already counts as passed.
  scan_directory_slack(v, src, dirs, std::nullopt, s2, none, Deadline{t0, [t0] { return t0; }}, progress);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(none.empty());

  // The deadline passing inside the shifted-start pass ends it there.
  int calls = 0;
  // Each clock read adds one second and the deadline is t0 + 4 s. With cluster 20 listed twice,
  // only one progress value comes out and the clock is read at most six times.
  auto ticking = [&calls, t0] { return t0 + std::chrono::seconds(calls++); };
  FoundList partial;
  SeenKeys s3;
  scan_directory_slack(v, src, {{20, "X:\\d"}, {20, "X:\\e"}}, std::nullopt, s3, partial,
                       Deadline{t0 + std::chrono::seconds(4), ticking}, progress);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_LE(calls, 6);
}

}  // namespace
}  // namespace kavro::fat
