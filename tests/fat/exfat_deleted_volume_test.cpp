/*
 * Tests boot-sector parsing and the low-level reads over an in-memory exFAT image. The areas
 * covered are sector and cluster sizes, refusals, cluster-number bounds, aligned reads, FAT chain
 * walking, the allocation bitmap and directory reads. Each test builds an image with ExfatImage
 * and edits its bytes or FAT entries. It then wraps the bytes in a MemorySource and parses the
 * boot sector before reading through the resulting ExfatVolume.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fat/exfat_deleted.hpp"
#include "fat/exfat_image_builder.hpp"

namespace kavro::fat {
namespace {

using platform::IoKind;
using platform::MemorySource;
using testing::ExfatImage;

// Reporting a metadata length of 0 mimics a volume handle whose size is unknown, so the parser
// must take the size from the end of the heap.
class VolumeLikeSource : public MemorySource {
 public:
  using MemorySource::MemorySource;
  std::uint64_t metadata_len() const override { return 0; }
};

// On a parse failure the test is marked failed and a default ExfatVolume is returned, so the
// caller keeps running instead of aborting.
ExfatVolume parse(ExfatImage& img) {
  MemorySource src(img.bytes);
  auto v = parse_exfat_boot_sector(src);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message);
  return v.value_or(ExfatVolume{});
}

// Bytes 108 and 109 are the sector and cluster shifts the builder writes, and each case also sets
// bytes 12 and 13. With 10 and 2 in bytes 12/13, sectors are 1 << 10 = 1024 and clusters 1024 << 2
// = 4096, overriding 9/3. The bytes 0x49 and 0x42 keep only 9 and 2, giving 512 << 2 = 2048.
TEST(ExfatVolume, BootSectorShifts) {
  struct Case {
    std::uint8_t b12, b13, b108, b109;
    std::uint64_t sector, cluster;
  } cases[] = {
      {0, 0, 9, 3, 512, 4096},
      {0, 0, 12, 0, 4096, 4096},    // one-sector clusters on 4 KiB sectors
      {0, 0, 9, 0, 512, 512},
      {0, 0, 0, 3, 512, 128 << 10}, // no sector shift: the defaults
      {10, 2, 9, 3, 1024, 4096},    // bytes 12/13 first
      {0, 5, 9, 3, 512, 4096},      // 12/13 only when both are set
      {0x49, 0x42, 0, 0, 512, 2048},// only the low six bits count
  };
  for (const auto& c : cases) {
    ExfatImage img = ExfatImage::make(16);
    img.bytes[12] = c.b12;
    img.bytes[13] = c.b13;
    img.bytes[108] = c.b108;
    img.bytes[109] = c.b109;
    MemorySource src(img.bytes);
    auto v = parse_exfat_boot_sector(src);
    ASSERT_TRUE(v.has_value()) << int(c.b108) << "/" << int(c.b109);
    EXPECT_EQ(v->bytes_per_sector, c.sector) << int(c.b108) << "/" << int(c.b109);
    EXPECT_EQ(v->cluster_size, c.cluster) << int(c.b108) << "/" << int(c.b109);
    // The heap offset scales with the parsed sector size, so it changes whenever the sector shift
    // does.
    EXPECT_EQ(v->heap_offset, std::uint64_t{img.heap_sector} * c.sector);
  }
}

// Cluster size is 2^(sector shift + cluster shift). 12 + 14 = 26 is 64 MiB and refused, 12 + 13 =
// 25 is 32 MiB and accepted, and 63 + 63 must be rejected rather than shifted.
TEST(ExfatVolume, BootSectorRefusals) {
  ExfatImage img = ExfatImage::make(16);
  img.bytes[108] = 12;
  img.bytes[109] = 14;  // 64 MiB clusters: above the format's limit
  MemorySource big(img.bytes);
  auto v = parse_exfat_boot_sector(big);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind, IoKind::InvalidData);

  img.bytes[108] = 63;  // a crafted shift that would overflow
  img.bytes[109] = 63;
  MemorySource huge(img.bytes);
  EXPECT_FALSE(parse_exfat_boot_sector(huge).has_value());

  img.bytes[108] = 12;
  img.bytes[109] = 13;  // exactly 32 MiB is allowed
  MemorySource limit(img.bytes);
  EXPECT_TRUE(parse_exfat_boot_sector(limit).has_value());

  // The OEM name at bytes 3..10 must read EXFAT plus three spaces. Another file system's name gets
  // a different message from an unreadable sector.
  for (std::string_view name : {"NTFS    ", "MSDOS5.0"}) {
    ExfatImage other = ExfatImage::make(16);
    std::memcpy(other.bytes.data() + 3, name.data(), 8);
    MemorySource src(other.bytes);
    auto r = parse_exfat_boot_sector(src);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "not an exFAT volume");
  }
  MemorySource empty;
  auto r = parse_exfat_boot_sector(empty);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "cannot read boot sector");
}

TEST(ExfatVolume, ClusterRangeCoversTheWholeHeap) {
  ExfatImage img = ExfatImage::make(40);
  ExfatVolume v = parse(img);
  // ClusterCount 40: clusters 2..41, and the heap ends exactly at the image end.
  EXPECT_EQ(v.cluster_count, 42u);
  EXPECT_EQ(v.volume_size, img.bytes.size());
  img.fill(2, "first");
  img.fill(41, "last");
  MemorySource src(img.bytes);
  auto first = read_exfat_cluster(v, src, 2, 512);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string(first->begin(), first->begin() + 5), "first");
  auto last = read_exfat_cluster(v, src, 41, 512);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(std::string(last->begin(), last->begin() + 4), "last");
  // cluster_count 42 is one past the highest valid number. So 0, 1 and 42 are refused with
  // InvalidInput, while the full-cluster read returns empty instead of an error.
  for (std::uint32_t bad : {0u, 1u, 42u}) {
    auto r = read_exfat_cluster(v, src, bad, 512);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, fmt::format("cluster {} out of range", bad));
    EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
    EXPECT_TRUE(read_exfat_cluster_full(v, src, bad).empty());
  }

  // A volume handle reports no length: the size is the end of the heap.
  VolumeLikeSource volume_handle(img.bytes);
  auto hv = parse_exfat_boot_sector(volume_handle);
  ASSERT_TRUE(hv.has_value());
  EXPECT_EQ(hv->volume_size, img.bytes.size());
}

// With 4 KiB clusters the request is rounded up to whole 512-byte sectors, and a zero or small
// request still reads one sector. Nothing beyond one cluster is read, so 513 becomes 1024 and 1
// MiB becomes 4096.
TEST(ExfatVolume, ClusterReadSizes) {
  ExfatImage img = ExfatImage::make(16, 3);  // 4 KiB clusters
  ExfatVolume v = parse(img);
  MemorySource src(img.bytes);
  struct Case {
    std::uint64_t max, expect;
  } cases[] = {{100, 512}, {0, 512}, {513, 1024}, {4096, 4096}, {1 << 20, 4096}};
  for (const auto& c : cases) {
    auto r = read_exfat_cluster(v, src, 3, c.max);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), c.expect) << c.max;
  }
  EXPECT_EQ(read_exfat_cluster_full(v, src, 3).size(), 4096u);

  // Arguments are sector size, volume size, source, offset and length. Offset 100 is not a
  // multiple of 512, and an offset equal to the volume size is past the end. The last full sector
  // is accepted, and a zero-length read succeeds empty even at the unaligned offset 7.
  auto unaligned = read_exfat_aligned(512, v.volume_size, src, 100, 512);
  ASSERT_FALSE(unaligned.has_value());
  EXPECT_EQ(unaligned.error().message, "unaligned exFAT read");
  auto past = read_exfat_aligned(512, v.volume_size, src, v.volume_size, 512);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message, "read past volume end");
  EXPECT_TRUE(read_exfat_aligned(512, v.volume_size, src, v.volume_size - 512, 512).has_value());
  EXPECT_TRUE(read_exfat_aligned(512, v.volume_size, src, 7, 0)->empty());
  // read_volume_range has no alignment rule; bytes 3..10 are the OEM name.
  auto raw = read_volume_range(src, 3, 8);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(std::string(raw->begin(), raw->end()), "EXFAT   ");
}

// make(300) gives clusters 2..301 and cluster_count 302, so 301 is still followed while 302, as a
// start or a link, ends the walk. Loops and self links stop before a cluster repeats, and the
// bad-cluster mark ends the chain after its start. A start whose FAT entry is 0 (cluster 5) yields
// only itself, and limit 2 cuts 10, 3, 7 to two clusters.
TEST(ExfatVolume, Chains) {
  ExfatImage img = ExfatImage::make(300);
  img.chain({10, 3, 7});
  img.set_fat(20, 21);
  img.set_fat(21, 20);  // a loop
  img.set_fat(30, 30);  // points at itself
  for (std::uint32_t c = 100; c < 200; ++c) img.set_fat(c, c + 1);
  img.set_fat(200, 0xFFFFFFFF);
  img.set_fat(40, 0xFFFFFFF7);  // bad cluster mark
  img.set_fat(50, 302);         // beyond the last cluster
  img.set_fat(301, 0xFFFFFFFF); // the last cluster is a valid member
  img.set_fat(60, 301);
  ExfatVolume v = parse(img);
  MemorySource src(img.bytes);
  using C = std::vector<std::uint32_t>;
  struct Case {
    std::uint32_t start;
    std::size_t limit;
    C expect;
  } cases[] = {
      {10, 64, {10, 3, 7}}, {20, 64, {20, 21}}, {30, 64, {30}},     {40, 64, {40}},
      {50, 64, {50}},       {60, 64, {60, 301}}, {5, 64, {5}},      {0, 64, {}},
      {1, 64, {}},          {302, 64, {}},       {10, 2, {10, 3}},
  };
  for (const auto& c : cases) {
    auto r = follow_exfat_chain(v, src, c.start, c.limit);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expect) << c.start;
  }
  // Clusters 100..200 make a 101-cluster chain, so limit 64 truncates it and limit 4096 returns it
  // whole.
  auto long_chain = follow_exfat_chain(v, src, 100, 64);
  ASSERT_TRUE(long_chain.has_value());
  EXPECT_EQ(long_chain->size(), 64u);
  EXPECT_EQ(follow_exfat_chain(v, src, 100, 4096)->size(), 101u);

  auto entry = read_exfat_fat_entry(v, src, 10);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(*entry, 3u);
  // Entry 0 holds the media value that make() writes, and it comes back raw even though it is not
  // a cluster link.
  EXPECT_EQ(*read_exfat_fat_entry(v, src, 0), 0xFFFFFFF8u);  // not masked
}

// The walk stops on returning to cluster 2, giving exactly 70000 under the large limit, while a
// limit of 0x10000 caps it first.
TEST(ExfatVolume, LongLoopingChainStops) {
  ExfatImage img = ExfatImage::make(70000);
  for (std::uint32_t c = 2; c < 70001; ++c) img.set_fat(c, c + 1);
  img.set_fat(70001, 2);  // back to the start
  ExfatVolume v = parse(img);
  MemorySource src(img.bytes);
  auto all = follow_exfat_chain(v, src, 2, 1 << 20);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 70000u);
  EXPECT_EQ(follow_exfat_chain(v, src, 2, 0x10000)->size(), 0x10000u);
}

// One nonzero byte at offset 511, the last byte of a 512-byte cluster, counts as data. Cluster 18
// lies past 2..17 and gives an error, not false.
TEST(ExfatVolume, ClusterHasData) {
  ExfatImage img = ExfatImage::make(16);
  img.fill(5, "x", 511);
  ExfatVolume v = parse(img);
  MemorySource src(img.bytes);
  EXPECT_TRUE(*cluster_has_data(v, src, 5));
  EXPECT_FALSE(*cluster_has_data(v, src, 6));
  EXPECT_FALSE(cluster_has_data(v, src, 18).has_value());
}

TEST(ExfatVolume, AllocationBitmap) {
  using testing::bitmap_entry;
  {
    // The root holds a label, the bitmap and an up-case table entry.
    ExfatImage img = ExfatImage::make(20);
    // The bitmap entry sits in slot 32 between the label and the up-case entry, so the search must
    // pass over a different critical entry first.
    testing::Entry label{};
    label[0] = 0x83;
    img.put(img.root, 0, label);
    img.bitmap(2, {2, 4, 21}, 32);
    testing::Entry upcase{};
    upcase[0] = 0x82;
    img.put(img.root, 64, upcase);
    ExfatVolume v = parse(img);
    MemorySource src(img.bytes);
    auto b = load_allocation_bitmap(v, src);
    ASSERT_TRUE(b.has_value()) << b.error().message;
    // The length is (20 + 7) / 8 = 3 bytes, with bit n standing for cluster n + 2. Cluster 21 maps
    // to bit 19 in byte 2. Cluster 26 maps to bit 24, beyond the third byte, and cluster 1 is
    // below 2, so both give nullopt rather than false.
    ASSERT_EQ(b->size(), 3u);
    EXPECT_EQ(bitmap_cluster_in_use(*b, 2), true);
    EXPECT_EQ(bitmap_cluster_in_use(*b, 3), false);
    EXPECT_EQ(bitmap_cluster_in_use(*b, 4), true);
    EXPECT_EQ(bitmap_cluster_in_use(*b, 21), true);  // the last cluster has its bit
    EXPECT_EQ(bitmap_cluster_in_use(*b, 26), std::nullopt);
    EXPECT_EQ(bitmap_cluster_in_use(*b, 1), std::nullopt);
  }
  {
    // Not in the root, but in cluster 5; an empty entry before it is passed over.
    ExfatImage img = ExfatImage::make(20);
    img.put(5, 0, bitmap_entry(2, 0));
    img.put(5, 32, bitmap_entry(3, 3));
    img.set_fat(3, 0xFFFFFFFF);
    img.fill(3, "\x07");
    ExfatVolume v = parse(img);
    MemorySource src(img.bytes);
    // read_allocation_bitmap looks only in the cluster it is given. load_allocation_bitmap finds
    // the entry in cluster 5 and reads cluster 3, whose first byte is 7.
    auto direct = read_allocation_bitmap(v, src, v.root_cluster);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().message, "no bitmap entry in cluster");
    EXPECT_EQ(direct.error().kind, IoKind::NotFound);
    auto b = load_allocation_bitmap(v, src);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ((*b)[0], 7);
  }
  {
    ExfatImage img = ExfatImage::make(20);
    img.put(img.root, 0, bitmap_entry(2, 70'000'000));
    ExfatVolume v = parse(img);
    MemorySource src(img.bytes);
    // 70,000,000 bytes is far more than a 20-cluster volume needs. load_allocation_bitmap then
    // reports not found rather than passing the entry on.
    auto r = read_allocation_bitmap(v, src, v.root_cluster);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "implausible exFAT allocation bitmap");
    auto none = load_allocation_bitmap(v, src);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message, "allocation bitmap not found");
    EXPECT_EQ(none.error().kind, IoKind::NotFound);
  }
  {
    // Too short for the clusters the volume has.
    ExfatImage img = ExfatImage::make(100);
    // 100 clusters need (100 + 7) / 8 = 13 bytes, so 12 is refused.
    img.put(img.root, 0, bitmap_entry(2, 12));
    ExfatVolume v = parse(img);
    MemorySource src(img.bytes);
    EXPECT_EQ(read_allocation_bitmap(v, src, v.root_cluster).error().message,
              "implausible exFAT allocation bitmap");
  }
}

// Cluster 8 chains to 9, giving two 512-byte clusters. Cluster 20 has FAT entry 0 and is read as
// one cluster, and 42 is past the last cluster, 41.
TEST(ExfatVolume, DirectoryReads) {
  ExfatImage img = ExfatImage::make(40);
  img.put_set(8, 0, testing::entry_set("a.txt", 12, 10, false));
  img.chain({8, 9});
  img.put_set(9, 0, testing::entry_set("b.txt", 13, 10, false));
  img.put_set(20, 0, testing::entry_set("c.txt", 14, 10, true));  // FAT entry 0
  img.fill(25, "plain data");
  ExfatVolume v = parse(img);
  MemorySource src(img.bytes);
  auto chained = read_directory_clusters(v, src, 8);
  ASSERT_TRUE(chained.has_value());
  EXPECT_EQ(chained->size(), 1024u);
  auto single = read_directory_clusters(v, src, 20);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->size(), 512u);
  EXPECT_FALSE(read_directory_clusters(v, src, 42).has_value());

  // read_directory_block returns bytes instead of an error: empty for an out-of-range cluster.
  // Cluster 25, holding plain data, still yields its 512 bytes, so the content is not checked
  // here.
  EXPECT_EQ(read_directory_block(v, src, 8).size(), 1024u);
  EXPECT_EQ(read_directory_block(v, src, 20).size(), 512u);
  EXPECT_EQ(read_directory_block(v, src, 25).size(), 512u);
  EXPECT_TRUE(read_directory_block(v, src, 42).empty());
}

}  // namespace
}  // namespace kavro::fat
