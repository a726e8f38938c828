/*
 * Tests the cluster-inference stage that recovers exFAT data with no usable directory record.
 * classify_cluster scores each cluster's bytes, ClusterPriorityOrder decides which clusters are
 * read first, and build_inferred_chains joins alike or FAT-linked clusters. The anchor functions
 * match chains to finds that have a name but no data location. cluster_inference,
 * lost_chain_rebuild and scope_subtree_expansion each run a whole phase over an ExfatPhaseContext,
 * appending to the shared FoundList and SeenKeys and reporting through the progress sink.
 */
#include <algorithm>
#include <numeric>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/device_io.hpp"

#include "fat/exfat_deleted.hpp"
#include "fat/exfat_image_builder.hpp"
#include "fat/fat_fixtures.hpp"

namespace kavro::fat {
namespace {

using platform::MemorySource;
using testing::ExfatImage;

// Puts text at the start of a zero-filled buffer; the text must fit within length, since std::copy
// does no bounds check.
ByteVec text_bytes(std::string_view text, std::size_t length) {
  ByteVec b(length, 0);
  std::copy(text.begin(), text.end(), b.begin());
  return b;
}

ByteVec random_bytes(std::size_t length, unsigned seed) {
  // Seeded, so a given seed yields the same bytes on every run. Each byte is the low 8 bits of one
  // generator output.
  std::mt19937 gen(seed);
  ByteVec b(length);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

// Structured binary data: 64-byte records whose bytes differ only in a small counter, so
// consecutive clusters of one file look alike at their seam.
ByteVec record_bytes(std::size_t length, std::uint8_t tag) {
  ByteVec b(length);
  for (std::size_t i = 0; i < length; ++i)
    b[i] = static_cast<std::uint8_t>((i % 64) * 3 + 1 + (i % 64 == 0 ? tag : 0));
  return b;
}

ByteVec directory_bytes(std::size_t length) {
  ByteVec b(length, 0);
  // Repeats one entry set every 96 bytes, so a 4096-byte cluster holds 42 sets and 64 trailing
  // zero bytes.
  for (std::size_t off = 0; off + 96 <= length; off += 96) {
    const auto set = testing::entry_set("file.txt", 10, 100, true);
    for (std::size_t k = 0; k < set.size(); ++k)
      std::copy(set[k].begin(), set[k].end(), b.begin() + static_cast<std::ptrdiff_t>(off + 32 * k));
  }
  return b;
}

// A deadline at the clock's maximum, so no phase in these tests stops early for lack of time.
Deadline never() { return Deadline{Deadline::Clock::time_point::max()}; }

// Progress lines into `lines`, texts only.
ProgressContext recording(std::vector<std::string>& lines) {
  ProgressContext p;
  p.start = Deadline::Clock::now();
  // Only the text is kept. The sink captures lines by reference, so the vector must outlive the
  // returned context.
  p.sink = [&lines](double, std::string_view text) { lines.emplace_back(text); };
  return p;
}

TEST(ExfatClassify, Thresholds) {
  // "hello world": the space is not counted, 10 of 11 used bytes are.
  const auto hello = classify_cluster(9, text_bytes("hello world", 4096), 0, true, false);
  EXPECT_TRUE(hello.is_text);
  EXPECT_EQ(hello.used_length, 11u);
  EXPECT_FLOAT_EQ(hello.confidence, 0.92f);
  EXPECT_FLOAT_EQ(hello.size_weight, 0.9f);
  EXPECT_FLOAT_EQ(hello.start_weight, 0.85f);
  EXPECT_FLOAT_EQ(hello.tail_weight, 0.55f);
  EXPECT_EQ(hello.allocation, kClusterAllocated);
  EXPECT_EQ(std::string(hello.head.begin(), hello.head.begin() + 11), "hello world");
  EXPECT_EQ(hello.tail, hello.head);

  // Spaces are used bytes that do not count: 42 of 50 counted is text, 41 of 50 (0.82) is not.
  std::string letters(41, 'a');
  for (std::size_t i = 0; i < letters.size(); ++i) letters[i] = static_cast<char>('a' + i % 26);
  const auto above = classify_cluster(3, text_bytes(letters + std::string(8, ' ') + "z", 4096), 0,
                                      true, false);
  const auto at_bar = classify_cluster(3, text_bytes(letters + std::string(9, ' '), 4096), 0, true,
                                       false);
  EXPECT_TRUE(above.is_text);
  EXPECT_FALSE(at_bar.is_text);
  EXPECT_FLOAT_EQ(at_bar.confidence, 0.20f);  // under 65 used bytes

  // An all-zero cluster is empty whatever the bitmap says, and the FAT entry passed in (7) is
  // reported as 0.
  const auto zero = classify_cluster(5, ByteVec(4096, 0), 7, true, true);
  EXPECT_EQ(zero.allocation, kClusterEmpty);
  EXPECT_EQ(zero.used_length, 0u);
  EXPECT_EQ(zero.confidence, 0.0f);
  EXPECT_EQ(zero.fat_entry, 0u);

  // Random bytes with allocated false are classed as free, and high entropy alone earns high
  // confidence.
  const auto noise = classify_cluster(6, random_bytes(4096, 1), 0, false, false);
  EXPECT_GT(noise.entropy, 7.9f);
  EXPECT_FLOAT_EQ(noise.confidence, 0.88f);
  EXPECT_FLOAT_EQ(noise.start_weight, 0.95f);
  EXPECT_EQ(noise.allocation, kClusterFree);
  EXPECT_FLOAT_EQ(noise.size_weight, 0.35f);

  // A cluster full of entry sets is recognised by its share of entry bytes and scores low as file
  // data.
  const auto dir = classify_cluster(7, directory_bytes(4096), 0, true, true);
  EXPECT_GT(dir.entry_share, 0.95f);
  EXPECT_FLOAT_EQ(dir.confidence, 0.08f);
  EXPECT_FLOAT_EQ(dir.start_weight, 0.15f);
}

TEST(ExfatClassify, WeightsOfKnownClusters) {
  struct Case {
    std::size_t used;
    bool allocated;
    float start, tail;
  } cases[] = {
      {4096, true, 0.72f, 0.12f},  // known, allocated, plausible data, no trailing zeros
      {1000, true, 0.72f, 0.75f},  // ... more than 35 % zeros
      {33, false, 0.78f, 0.55f},
      {32, false, 0.15f, 0.55f},
  };
  for (const auto& c : cases) {
    // Records fill the first used bytes and zeros fill the rest. Used 1000 leaves 3096 trailing
    // zeros, about 76 %, which raises the tail weight from 0.12 to 0.75.
    ByteVec data = record_bytes(4096, 0);
    std::fill(data.begin() + static_cast<std::ptrdiff_t>(c.used), data.end(), 0);
    // For known free clusters, 33 used bytes still give a start weight of 0.78, while 32 drop it
    // to 0.15.
    const auto p = classify_cluster(10, data, 0, c.allocated, true);
    EXPECT_FLOAT_EQ(p.start_weight, c.start) << c.used;
    EXPECT_FLOAT_EQ(p.tail_weight, c.tail) << c.used;
  }
}

// Live clusters of the exFAT fixture: a text file, random data and the root directory.
TEST(ExfatClassify, FixtureClusters) {
  // Skipped when the fixture image is absent.
  if (!testing::have_fixture("exfat.img")) GTEST_SKIP() << "no exFAT fixture";
  auto opened = platform::open_image(testing::fixture_path("exfat.img"));
  ASSERT_TRUE(opened.has_value());
  auto& source = *opened;
  auto volume = parse_exfat_boot_sector(source);
  ASSERT_TRUE(volume.has_value());
  const ByteVec root = read_exfat_cluster_full(*volume, source, volume->root_cluster);
  std::map<std::string, std::uint32_t> clusters;
  // Tries an entry-set parse at every 32-byte slot of the root cluster and records each name's
  // first cluster.
  for (std::size_t off = 0; off + 32 <= root.size(); off += 32)
    if (auto span = parse_entry_set_at(root, off)) clusters[span->set.name] = span->set.first_cluster;
  ASSERT_TRUE(clusters.count("notes.txt") && clusters.count("video.bin"));

  const auto classify = [&](std::uint32_t c) {
    return classify_cluster(c, read_exfat_cluster_full(*volume, source, c), 0, true, false);
  };
  const auto notes = classify(clusters["notes.txt"]);
  EXPECT_TRUE(notes.is_text);
  // The text file's bytes end at 300, so used_length stops there.
  EXPECT_EQ(notes.used_length, 300u);
  const auto video = classify(clusters["video.bin"]);
  EXPECT_FALSE(video.is_text);
  EXPECT_GT(video.entropy, 7.2f);
  EXPECT_FLOAT_EQ(video.confidence, 0.88f);
  const auto dir = classify(volume->root_cluster);
  EXPECT_FALSE(dir.is_text);
  EXPECT_GT(dir.entry_share, 0.0f);
  EXPECT_LT(dir.entropy, 7.2f);
}

TEST(ExfatPriority, OrderMatchesStableSortWithoutListingTheVolume) {
  // Fixed seed: 40 random volumes, some without a bitmap and others with 40- or 120-byte bitmaps
  // covering 320 or 960 clusters. Known and anchor clusters may lie past cluster_count. The lazily
  // yielded order must equal a stable sort of clusters 2 to cluster_count - 1, so ties stay in
  // ascending order.
  std::mt19937 gen(7);
  for (int round = 0; round < 40; ++round) {
    ExfatVolume v;
    v.cluster_count = 2 + gen() % 700;
    v.root_cluster = 2 + gen() % 400;
    ClusterSet known, anchors;
    for (int i = 0; i < 60; ++i) known.insert(gen() % 720);
    for (int i = 0; i < 5; ++i) anchors.insert(gen() % 720);
    std::optional<ByteVec> bitmap;
    if (round % 3 != 0) bitmap = random_bytes(round % 2 ? 40 : 120, static_cast<unsigned>(round));
    const ClusterPriority ctx{&v, &known, &bitmap, &anchors};

    // cluster_count can be 2, which leaves no data clusters and an empty order.
    std::vector<std::uint32_t> expect(v.cluster_count > 2 ? v.cluster_count - 2 : 0);
    std::iota(expect.begin(), expect.end(), 2u);
    std::stable_sort(expect.begin(), expect.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return cmp_cluster_priority(ctx, a, b); });
    ClusterPriorityOrder order(ctx);
    std::vector<std::uint32_t> got;
    while (auto x = order.next()) got.push_back(*x);
    ASSERT_EQ(got, expect) << "round " << round;
    EXPECT_EQ(order.total(), expect.size());
  }
}

TEST(ExfatPriority, Scores) {
  ExfatVolume v;
  v.cluster_count = 5000;
  v.root_cluster = 5;
  ClusterSet known{5};
  ClusterSet anchors{1000};
  const std::optional<ByteVec> none;
  const ClusterPriority ctx{&v, &known, &none, &anchors};
  // Scores fall with distance from root cluster 5. A distance of up to 15 (clusters 2 to 20) gives
  // 240, 16 to 127 gives 180, and 128 gives 120. The anchor at 1000 scores 270.
  EXPECT_EQ(ctx.score(5), 240);
  EXPECT_EQ(ctx.score(2), 240);
  EXPECT_EQ(ctx.score(20), 240);
  EXPECT_EQ(ctx.score(21), 180);
  EXPECT_EQ(ctx.score(132), 180);
  EXPECT_EQ(ctx.score(133), 120);
  EXPECT_EQ(ctx.score(1000), 270);
  ClusterPriorityOrder order(ctx);
  // The anchor comes first, followed by the clusters tied at 240 in ascending order.
  EXPECT_EQ(order.next(), 1000u);
  EXPECT_EQ(order.next(), 2u);
  EXPECT_EQ(order.next(), 3u);
}

ClusterProfile profile(std::uint32_t cluster, ByteVec data, std::uint32_t fat = 0) {
  // Profiles a cluster as free and not known, so only its bytes and FAT entry decide how it
  // chains.
  return classify_cluster(cluster, data, fat, false, false);
}

TEST(ExfatChains, GrowthAndEnds) {
  ExfatVolume v;
  v.cluster_size = 4096;
  v.cluster_count = 100;
  ClusterProfiles p;
  // 10-11-12: alike records, joined by their seams; 13 is empty (no profile).
  for (std::uint32_t c : {10u, 11u, 12u}) p[c] = profile(c, record_bytes(4096, 0));
  // 20 links through the FAT to 40 despite unlike content; 40 then runs on into 41 only if alike.
  p[20] = profile(20, random_bytes(4096, 2), 40);
  p[40] = profile(40, record_bytes(4096, 1));
  p[41] = profile(41, random_bytes(4096, 3));
  // 50 points at 51, a cluster of low confidence: one-cluster chain.
  p[50] = profile(50, random_bytes(4096, 4), 51);
  p[51] = profile(51, directory_bytes(4096));
  // A text cluster is a chain of its own.
  p[60] = profile(60, text_bytes("some words\n", 4096));
  p[61] = profile(61, text_bytes("some words\n", 4096));
  // Under 8 bytes: dropped.
  p[70] = profile(70, text_bytes("tiny", 4096));

  // Expected results: the record run 10-12 forms one chain, and 20 joins 40 through its FAT entry.
  // Random 41 is not joined to 40's records. 50 stands alone because the directory-like 51 forms
  // no chain. Each text cluster is its own chain, and 70, with 4 used bytes, is left out.
  const auto chains = build_inferred_chains(p, v);
  std::vector<std::vector<std::uint32_t>> got;
  for (const auto& c : chains) got.push_back(c.clusters);
  const std::vector<std::vector<std::uint32_t>> want = {
      {10, 11, 12}, {20, 40}, {41}, {50}, {60}, {61}};
  EXPECT_EQ(got, want);
  // A chain's size counts used bytes: three full clusters here, and 11 for "some words\n".
  EXPECT_EQ(chains[0].total_size, 3u * 4096);
  EXPECT_EQ(chains[4].total_size, 11u);
  // No cluster may appear in two chains.
  std::set<std::uint32_t> all;
  for (const auto& c : chains)
    for (std::uint32_t x : c.clusters) EXPECT_TRUE(all.insert(x).second) << x;
}

TEST(ExfatChains, NoMoreThan4096) {
  ExfatVolume v;
  v.cluster_size = 512;
  v.cluster_count = 10000;
  ClusterProfiles p;
  // 4998 one-cluster text chains from cluster 2 upwards. The list stops at kMaxInferredChains, and
  // its last chain is cluster 4097, the 4096th counting from 2.
  for (std::uint32_t c = 2; c < 5000; ++c) p[c] = profile(c, text_bytes("plain text here", 512));
  const auto chains = build_inferred_chains(p, v);
  ASSERT_EQ(chains.size(), kMaxInferredChains);
  EXPECT_EQ(chains.back().clusters, std::vector<std::uint32_t>{4097});
}

TEST(ExfatChains, StartsAndTextClusters) {
  ExfatVolume v;
  v.cluster_size = 4096;
  v.cluster_count = 2000;
  v.root_cluster = 4;
  ClusterProfiles p;
  p[5] = profile(5, text_bytes("text-near-the-root\n", 4096));
  p[300] = profile(300, text_bytes("text-far-from-the-root\n", 4096));
  p[6] = profile(6, directory_bytes(4096));
  p[7] = classify_cluster(7, record_bytes(4096, 0), 0, true, true);   // known, allocated: 0.72
  p[8] = classify_cluster(8, text_bytes("x", 4096), 0, false, true);  // known, free, short: 0.15
  // Starts keep text clusters 5 and 300 and the known allocated 7, leaving out the directory-like
  // 6 and the known free 8 with one byte. Only 5, next to root 4, counts as a text cluster; 300 is
  // far away.
  EXPECT_EQ(select_chain_starts(p), (std::vector<std::uint32_t>{5, 7, 300}));
  EXPECT_EQ(select_text_clusters(p, v), (std::vector<std::uint32_t>{5}));
}

TEST(ExfatChains, AnchorScores) {
  ExfatVolume v;
  v.cluster_size = 4096;
  // The recorded size is compared with the chain's: an exact match scores 1.0, 64 bytes more 0.95,
  // a full cluster more (9096) 0.75, and one byte beyond that 0.0. An anchor cluster inside the
  // chain lifts 1.0 to 1.35, and a size of 0 gives 0.5. A text name on a chain under two clusters
  // gets 0.9 despite a 3191-byte gap, whatever the extension's case.
  struct Case {
    std::string name;
    std::uint64_t anchor_size;
    std::uint32_t anchor_cluster;
    std::uint64_t chain_size;
    float score;
  } cases[] = {
      {"a.bin", 0, 99, 5000, 0.5f},           // no size, not in the chain
      {"a.bin", 5000, 0, 5000, 1.0f},
      {"a.bin", 5000, 0, 5064, 0.95f},
      {"a.bin", 5000, 0, 9096, 0.75f},
      {"a.bin", 5000, 0, 9097, 0.0f},
      {"a.bin", 5000, 10, 5000, 1.35f},        // its cluster is in the chain
      {"A.TXT", 5000, 0, 8191, 0.9f},          // text under two clusters
      {"a.txt", 8192, 0, 8192, 1.0f},          // two clusters: no text bonus
  };
  // The chain covers clusters 10 and 11, which is 8192 bytes with 4096-byte clusters.
  const std::vector<std::uint32_t> chain = {10, 11};
  for (const auto& c : cases) {
    ChainAnchor a{c.name, "X:\\", c.anchor_size, c.anchor_cluster, true};
    EXPECT_FLOAT_EQ(score_chain_for_anchor(a, chain, c.chain_size, v), c.score)
        << c.name << " " << c.anchor_size << " " << c.chain_size;
  }
}

TEST(ExfatChains, Anchors) {
  FoundList found;
  // Builds a found item whose name is the last path component; every item has size 10.
  const auto item = [&](std::string path, std::uint32_t cluster, std::uint8_t kind, bool dir = false) {
    ExfatFoundItem i;
    i.path = path;
    i.name = platform::WinPath(path).file_name().value_or("");
    i.first_cluster = cluster;
    i.kind = kind;
    i.is_directory = dir;
    i.size = 10;
    found.push_back(i);
  };
  item("X:\\Docs\\a.txt", 10, kKindDel);
  item("X:\\Docs", 11, kKindDel, true);
  item("X:\\b.bin", 0, kKindDel);
  item("X:\\c.bin", 12, kKindBroken);
  item("X:\\RECOVER_0000000D.dat", 13, kKindLost);
  item("X:\\lost0.dat", 1, kKindLost);
  item("X:\\COIL_0000000E.bin", 14, kKindCoil);
  item("e.bin", 15, kKindDel);
  const auto anchors = collect_chain_anchors(found, "X:\\");
  std::vector<std::tuple<std::string, std::string, std::uint32_t, bool>> got;
  for (const auto& a : anchors) got.emplace_back(a.name, a.parent, a.first_cluster, a.needs_home);
  const decltype(got) want = {
      {"a.txt", "X:\\Docs", 10, false}, {"b.bin", "X:\\", 0, true},
      {"c.bin", "X:\\", 12, true},      {"lost0.dat", "X:\\", 1, true},
      {"COIL_0000000E.bin", "X:\\", 14, true}, {"e.bin", "X:\\", 15, false}};
  EXPECT_EQ(got, want);
}

TEST(ExfatChains, NamesInText) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
  } cases[] = {
      {"see report.doc and notes.txt for more", "notes.txt"},
      {"see report.doc only", "report.doc"},
      {"first.TXT then second.txt", "first.TXT"},
      {"a.b is short, no dots here", std::nullopt},
      {"just words", std::nullopt},
      {std::string(121, 'a') + ".txt", std::nullopt},
  };
  // A .txt name wins over an earlier .doc name, and the first .txt wins whatever its case. a.b is
  // too short to count, and a 121-character stem is rejected.
  for (const auto& c : cases) {
    const ByteVec b(c.text.begin(), c.text.end());
    EXPECT_EQ(name_in_text(b), c.name) << c.text;
  }
}

// A fragmented deleted file whose chain was zeroed: its first fragment goes to the find that
// lost its data location, the second becomes a chain find of its own.
TEST(ExfatInference, FragmentedFileWithZeroedChain) {
  ExfatImage img = ExfatImage::make(200, 3, 4);  // 4 KiB clusters
  const std::size_t cs = img.cluster_bytes();
  // Only root cluster 4 has a FAT chain. The file's two fragments sit unlinked at clusters 20-21
  // and 42-43.
  img.chain({4});
  const ByteVec part1 = record_bytes(2 * cs, 5);
  const ByteVec part2 = record_bytes(2 * cs, 9);
  std::copy(part1.begin(), part1.end(), img.bytes.begin() + static_cast<std::ptrdiff_t>(img.cluster_offset(20)));
  std::copy(part2.begin(), part2.end(), img.bytes.begin() + static_cast<std::ptrdiff_t>(img.cluster_offset(0x2A)));
  // A note near the root naming a file.
  img.fill(6, "meeting notes, copy in agenda.txt\n");
  MemorySource source(img.bytes);
  auto volume = parse_exfat_boot_sector(source);
  ASSERT_TRUE(volume.has_value());

  FoundList found;
  ExfatFoundItem broken;
  broken.path = "X:\\Work\\data.bin";
  broken.name = "data.bin";
  // The broken find still has its name, size and first cluster 20, but no chain to read.
  broken.size = 2 * cs + 100;
  broken.first_cluster = 20;
  broken.kind = kKindBroken;
  found.push_back(broken);
  ClusterSet dir_clusters{4};
  SeenKeys seen;
  std::vector<std::string> lines;
  const std::optional<ByteVec> no_bitmap;
  const ProgressContext progress = recording(lines);
  ExfatPhaseContext ctx{*volume, source, "X:\\", "X:\\Lost Files", std::nullopt, no_bitmap, true,
                        dir_clusters, seen, found, never(), never(), progress};
  // Expected results: the fragment at 20 goes back to data.bin as a COIL find read without the
  // FAT, keeping its recorded path and size. The fragment at 42 (0x2A) becomes its own COIL file
  // under Inferred Recovery. The note at 6 yields a COIL text file at the root, plus an agenda.txt
  // find named from its text.
  cluster_inference(ctx);

  std::map<std::string, ExfatFoundItem> by_path;
  for (const auto& f : found) by_path[f.path] = f;
  const auto matched = std::find_if(found.begin() + 1, found.end(),
                                    [](const auto& f) { return f.name == "data.bin"; });
  ASSERT_NE(matched, found.end());
  EXPECT_EQ(matched->path, "X:\\Work\\data.bin");
  EXPECT_EQ(matched->first_cluster, 20u);
  EXPECT_EQ(matched->size, 2 * cs + 100);
  EXPECT_EQ(matched->kind, kKindCoil);
  EXPECT_TRUE(matched->no_fat_chain);

  ASSERT_TRUE(by_path.count("X:\\Lost Files\\Inferred Recovery\\COIL_0000002A.bin"));
  EXPECT_EQ(by_path["X:\\Lost Files\\Inferred Recovery\\COIL_0000002A.bin"].size, 2 * cs);
  ASSERT_TRUE(by_path.count("X:\\agenda.txt"));
  EXPECT_EQ(by_path["X:\\agenda.txt"].first_cluster, 6u);
  // The note's chain itself is short text: recorded at the root.
  EXPECT_TRUE(by_path.count("X:\\COIL_00000006.txt"));
  // The fragment at 20 (0x14) is claimed by data.bin, so it gets no separate file.
  EXPECT_FALSE(by_path.count("X:\\Lost Files\\Inferred Recovery\\COIL_00000014.bin"));

  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Inferring cluster allocation semantics...");
  // Five clusters besides the root hold data (20, 21, 42, 43 and 6), and they form three chains.
  EXPECT_EQ(lines.back(),
            "Cluster semantic inference completed: analyzed 5 clusters, rebuilt 3 chains, "
            "matched 1 names");
}

TEST(ExfatInference, EmptyHeapAndQuickSampling) {
  ExfatImage img = ExfatImage::make(300, 0, 4);
  img.chain({4});
  // Four scattered clusters get data; the rest of the heap stays zero.
  for (std::uint32_t c : {16u, 45u, 40u, 250u}) img.fill(c, std::string(200, 'q') + "\x01\x02");
  MemorySource source(img.bytes);
  auto volume = parse_exfat_boot_sector(source);
  ASSERT_TRUE(volume.has_value());
  for (bool deep : {false, true}) {
    FoundList found;
    // Root cluster 4 is the only known directory, so it is left out of the analysis.
    ClusterSet dirs{4};
    SeenKeys seen;
    std::vector<std::string> lines;
    const std::optional<ByteVec> none;
    const ProgressContext progress = recording(lines);
    ExfatPhaseContext ctx{*volume, source, "X:\\", "X:\\Lost Files", std::nullopt, none, deep,
                          dirs, seen, found, never(), never(), progress};
    cluster_inference(ctx);
    // Quick: 16 and 40 (multiples of 8) are read, 45 and 250 (far from the root) are not.
    EXPECT_EQ(lines.back(), fmt::format("Cluster semantic inference completed: analyzed {} "
                                        "clusters, rebuilt {} chains, matched 0 names",
                                        deep ? 4 : 2, deep ? 4 : 2))
        << deep;
    // Progress: the first analysed cluster and every 64th.
    const auto analysing = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("Analyzing cluster semantics");
    });
    // 300 clusters analysed in the deep scan, 68 in the quick one (37 multiples of 8 and 31
    // more within 32 of the root).
    EXPECT_EQ(analysing, deep ? 5 : 2) << deep;
  }
}

// The lost-chain walk over an image, with the root cluster as the only known directory.
struct LostWalk {
  ClusterSet dirs;
  SeenKeys seen;
  FoundList found;

  // Starts dirs with the root cluster and runs lost_chain_rebuild in quick mode with no bitmap.
  // EXPECT_TRUE is used because gtest's fatal assertions cannot appear in a constructor.
  explicit LostWalk(ExfatImage& img) : dirs{img.root} {
    MemorySource source(img.bytes);
    auto volume = parse_exfat_boot_sector(source);
    EXPECT_TRUE(volume.has_value());
    if (!volume) return;
    const std::optional<ByteVec> none;
    // A default context; nothing here collects its lines.
    const ProgressContext progress;
    ExfatPhaseContext ctx{*volume, source, "X:\\", "X:\\Lost Files", std::nullopt, none, false,
                          dirs, seen, found, never(), never(), progress};
    lost_chain_rebuild(ctx);
  }
};

TEST(ExfatLostChains, WalkUpwardClaimsEachClusterOnce) {
  ExfatImage img = ExfatImage::make(400, 0, 4);
  img.chain({4});
  // Clusters 10 → 3 → 7 and 20 → 18 → 2 are linked, so a walk from the lowest number reaches 2 and
  // 3 before the chain heads that point into them.
  img.chain({10, 3, 7});
  img.chain({20, 18, 2});
  img.set_fat(30, 0xFFFFFFF7);  // bad cluster, even with data
  img.fill(30, "x");
  img.fill(40, "y");            // free cluster with one byte of data
  img.fill(2, "z");
  img.chain({300, 301});
  const LostWalk walk(img);
  std::vector<std::tuple<std::string, std::uint32_t, std::uint64_t>> got;
  for (const auto& f : walk.found) {
    EXPECT_EQ(f.kind, kKindLost);
    EXPECT_TRUE(f.synthetic_name);
    got.emplace_back(f.path, f.first_cluster, f.size);
  }
  // Each find starts at the lowest unclaimed cluster: 2 alone, 3 with 7 (1024 bytes), the free 40
  // for its one byte, and 300 with 301. The heads 10, 18 and 20 point into claimed clusters and
  // add no find. Cluster 30 is marked bad, so its data is ignored.
  const decltype(got) want = {{"X:\\RECOVER_00000002.dat", 2, 512},
                              {"X:\\RECOVER_00000003.dat", 3, 1024},
                              {"X:\\RECOVER_00000028.dat", 40, 512},
                              {"X:\\RECOVER_0000012C.dat", 300, 1024}};
  EXPECT_EQ(got, want);
  // Seen keys join path, first cluster, size and kind with |, and the claimed 301 also ends up in
  // the dirs set.
  EXPECT_TRUE(walk.seen.count("X:\\RECOVER_0000012C.dat|300|1024|lost"));
  EXPECT_TRUE(walk.dirs.count(301));
}

// Clusters with data but without allocation-table links (files stored contiguously) each
// make a one-cluster find; they count against the cap like chains do.
TEST(ExfatLostChains, SingleClustersStopAtTheCap) {
  const std::uint32_t clusters = kMaxLostItems + 200;
  ExfatImage img = ExfatImage::make(clusters, 0, 2);
  img.chain({2});
  for (std::uint32_t c = 3; c < clusters + 2; ++c) img.fill(c, "d");
  // kMaxLostItems + 199 clusters hold data, but the walk stops one find past the cap.
  EXPECT_EQ(LostWalk(img).found.size(), kMaxLostItems + 1);
}

}  // namespace
}  // namespace kavro::fat

namespace kavro::fat {
namespace {

// The scope walk reads the scope folder's clusters: deleted files and every folder are
// pushed, live files are not, and a folder naming the cluster being read is not queued again.
TEST(ExfatScopeWalk, FoldersAndDeletedFiles) {
  ExfatImage img = ExfatImage::make(64, 0, 4);
  img.chain({4});
  // Clusters 20 and 30 are single-cluster directories. 20 holds four entry sets 96 bytes apart,
  // and 30 holds one.
  for (std::uint32_t c : {20u, 30u}) img.chain({c});
  img.put_set(20, 0, testing::entry_set("live.txt", 41, 100, false));
  img.put_set(20, 96, testing::entry_set("build", 30, 512, false, true));
  img.put_set(20, 192, testing::entry_set("a.txt", 40, 100, true));
  img.put_set(20, 288, testing::entry_set("self", 20, 512, true, true));
  img.put_set(30, 0, testing::entry_set("b.txt", 42, 200, true));
  img.fill(40, "alpha");
  img.fill(41, "live");
  img.fill(42, "beta");
  MemorySource source(img.bytes);
  auto volume = parse_exfat_boot_sector(source);
  ASSERT_TRUE(volume.has_value());

  FoundList found;
  ExfatFoundItem src_dir;
  src_dir.path = "X:\\src";
  src_dir.name = "src";
  src_dir.first_cluster = 20;
  src_dir.is_directory = true;
  src_dir.has_real_name = true;
  // The scope path given below matches this item, whose first cluster 20 is the folder that gets
  // read.
  found.push_back(src_dir);
  ClusterSet dirs{4};
  SeenKeys seen;
  std::vector<std::string> lines;
  const std::optional<ByteVec> none;
  const ProgressContext progress = recording(lines);
  ExfatPhaseContext ctx{*volume, source, "X:\\", "X:\\Lost Files", std::string("X:\\src"), none,
                        false, dirs, seen, found, never(), never(), progress};
  scope_subtree_expansion(ctx);
  std::vector<std::string> got;
  for (std::size_t i = 1; i < found.size(); ++i) got.push_back(found[i].path);
  // Breadth-first order: 20's entries as stored, then the contents of build at 30. self points
  // back at 20, so it is listed but not read again.
  EXPECT_EQ(got, (std::vector<std::string>{"X:\\src\\build", "X:\\src\\a.txt", "X:\\src\\self",
                                           "X:\\src\\build\\b.txt"}));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Scope directory cluster 20 → X:\\src");
  // The five items are the scope folder itself plus the four pushed.
  EXPECT_EQ(lines.back(), "Scope listing expanded to 5 items");
}

}  // namespace
}  // namespace kavro::fat
