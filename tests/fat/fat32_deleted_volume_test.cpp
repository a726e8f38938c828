/*
 * Tests the FAT volume layer against memory-backed sources: telling file system kinds apart from a
 * boot sector, reading that sector, parsing the BPB into a geometry, bounds-checked aligned reads,
 * and fetching clusters and FAT entries. Most tests build an image with FatImage::make, edit a few
 * boot-sector bytes, and parse it through parse_fat_bpb. The parsed geometry is then passed to
 * read_volume_aligned, read_fat_cluster or read_fat_entry. Two source subclasses stand in for
 * devices: one that reports no length, and one that refuses 512-byte reads.
 */
#include <cstring>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fat/fat32_deleted.hpp"
#include "fat/fat_image_builder.hpp"

namespace kavro::fat {
namespace {

using platform::IoKind;
using platform::MemorySource;
using testing::FatImage;

// A source over memory whose metadata reports no length, as a volume handle does.
class VolumeLikeSource : public MemorySource {
 public:
  using MemorySource::MemorySource;
  // A zero length makes parse_fat_bpb report volume_size 0 and skip its layout-against-size check,
  // as the end of BpbVariantsAndErrors shows. Reads past the data then fail in the source itself
  // rather than in the bounds check.
  std::uint64_t metadata_len() const override { return 0; }
};

// A device that refuses reads of exactly 512 bytes, as a 4K-native disk may.
class NoSmallReads : public MemorySource {
 public:
  using MemorySource::MemorySource;
  // Only a request of exactly 512 bytes fails, so read_fat_boot_sector's larger retry reaches the
  // memory beneath.
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    if (buf.size() == 512) return tl::unexpected(platform::IoError::from_errno(EINVAL));
    return MemorySource::read_at(offset, buf);
  }
};

// Returns a zeroed 512-byte sector with `text` copied at `off`; off + text.size() must not exceed
// 512.
std::vector<std::uint8_t> sector_with(std::size_t off, std::string_view text) {
  std::vector<std::uint8_t> s(512, 0);
  std::memcpy(s.data() + off, text.data(), text.size());
  return s;
}

// The labels are matched at three offsets: 3 for NTFS and exFAT, 54 for FAT12/16, and 82 for
// FAT32. The match is exact over all eight bytes and case-sensitive, and an empty buffer is
// Unknown.
TEST(FatVolume, BootSectorKinds) {
  struct Case {
    std::vector<std::uint8_t> sector;
    FsKind kind;
  };
  // "FAT16" at 54 must win over a conflicting "FAT12" at 82. Yet "FAT12" at 54 on its own is not
  // accepted.
  auto fat16_at_54_junk_at_82 = sector_with(54, "FAT16   ");
  std::memcpy(fat16_at_54_junk_at_82.data() + 82, "FAT12   ", 8);
  const Case cases[] = {
      {sector_with(3, "NTFS    "), FsKind::Ntfs},
      {sector_with(3, "EXFAT   "), FsKind::ExFat},
      {sector_with(82, "FAT32   "), FsKind::Fat32},
      {sector_with(82, "FAT16   "), FsKind::Fat},
      {fat16_at_54_junk_at_82, FsKind::Fat},
      {sector_with(54, "FAT12   "), FsKind::Unknown},
      {sector_with(82, "FAT32"), FsKind::Unknown},  // the trailing blanks belong to the text
      {sector_with(3, "ntfs    "), FsKind::Unknown},
      {{}, FsKind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(boot_sector_fs_kind(Bytes(c.sector)), c.kind);
  // The builder's own images must be recognised: FAT32 by its label at 82, FAT16 by its label at
  // 54.
  EXPECT_EQ(boot_sector_fs_kind(Bytes(FatImage::make(true, 100).bytes)), FsKind::Fat32);
  EXPECT_EQ(boot_sector_fs_kind(Bytes(FatImage::make(false, 100).bytes)), FsKind::Fat);
}

// The source holds 8192 bytes, so the 4096-byte retry succeeds after the 512-byte read is refused.
TEST(FatVolume, BootSectorFallsBackTo4096Bytes) {
  NoSmallReads big(std::vector<std::uint8_t>(8192, 1));
  auto s = read_fat_boot_sector(big);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 4096u);

  // 100 bytes can supply neither size, and the failure surfaces as a generic error, not an EOF.
  MemorySource tiny(std::vector<std::uint8_t>(100, 1));
  auto e = read_fat_boot_sector(tiny);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, IoKind::Other);
  EXPECT_EQ(e.error().message, "cannot read boot sector");
}

// Two sectors per cluster give 1024-byte clusters. The FAT takes (302 * 2 + 511) / 512 = 2
// sectors, so the FAT area ends at 512 + 2 * 2 * 512 = 2560, where the FAT16 root region starts.
// root_cluster reads 2 even on FAT16.
TEST(FatVolume, GeometryOfBothTypes) {
  auto f16 = FatImage::make(false, 300, 2);
  MemorySource s16(f16.bytes);
  auto v = parse_fat_bpb(s16);
  // gtest evaluates the streamed message only on failure, so v.error() is read only when v holds
  // an error.
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_FALSE(v->is_fat32);
  EXPECT_EQ(v->bytes_per_sector, 512u);
  EXPECT_EQ(v->sectors_per_cluster, 2u);
  EXPECT_EQ(v->cluster_size, 1024u);
  EXPECT_EQ(v->fat_start, 512u);
  EXPECT_EQ(v->fat_size_sectors, f16.fat_sectors);
  EXPECT_EQ(v->fat_area_end, f16.root_dir_offset());
  EXPECT_EQ(v->data_start(), f16.data_start());
  EXPECT_EQ(v->root_entries, 512u);
  EXPECT_EQ(v->root_cluster, 2u);
  EXPECT_EQ(v->cluster_count, 300u);
  EXPECT_EQ(v->volume_size, f16.bytes.size());

  // FAT32 has no root region, so the FAT area ends where the data begins: 32 * 512 + 2 * 6 * 512 =
  // 22528 for 700 clusters.
  auto f32 = FatImage::make(true, 700);
  MemorySource s32(f32.bytes);
  auto w = parse_fat_bpb(s32);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_TRUE(w->is_fat32);
  EXPECT_EQ(w->fat_area_end, f32.data_start());
  EXPECT_EQ(w->data_start(), f32.data_start());
  EXPECT_EQ(w->root_cluster, 2u);
  EXPECT_EQ(w->cluster_count, 700u);
}

// Each case edits a freshly built 100-cluster image of the given type (FAT16 unless fat32 is set).
// Every rejection must carry kind InvalidData.
TEST(FatVolume, BpbVariantsAndErrors) {
  struct Case {
    const char* what;
    std::function<void(FatImage&)> edit;
    const char* error;  // nullptr: parses
    bool fat32 = false;
  };
  const Case cases[] = {
      {"NTFS sector", [](FatImage& f) { std::memcpy(f.bytes.data() + 3, "NTFS    ", 8); },
       "not a FAT volume"},
      {"exFAT sector", [](FatImage& f) { std::memcpy(f.bytes.data() + 3, "EXFAT   ", 8); },
       "not a FAT volume"},
      {"zero sector size", [](FatImage& f) { platform::put_le16(f.bytes.data() + 11, 0); },
       "invalid FAT BPB"},
      {"zero cluster size", [](FatImage& f) { f.bytes[13] = 0; }, "invalid FAT BPB"},
      {"no total sectors",
       [](FatImage& f) {
         // Both total-sector fields are cleared, because either one alone would still give a size.
         platform::put_le16(f.bytes.data() + 19, 0);
         platform::put_le32(f.bytes.data() + 32, 0);
       },
       "invalid FAT BPB"},
      {"FAT16 with a non-zero 32-bit FAT size field",
       [](FatImage& f) { platform::put_le32(f.bytes.data() + 36, 0x12345678); }, nullptr},
      {"FAT32 with an empty FAT area",
       [](FatImage& f) { platform::put_le32(f.bytes.data() + 36, 0); }, nullptr, true},
      {"image no longer than the FAT area",
       [](FatImage& f) { f.bytes.resize(f.root_dir_offset()); }, "FAT layout exceeds volume size"},
  };
  // Each case starts from a new image, so no edit carries into the next case.
  for (const auto& c : cases) {
    auto f = FatImage::make(c.fat32, 100);
    c.edit(f);
    MemorySource src(f.bytes);
    auto v = parse_fat_bpb(src);
    if (c.error) {
      ASSERT_FALSE(v) << c.what;
      EXPECT_EQ(v.error().message, c.error) << c.what;
      EXPECT_EQ(v.error().kind, IoKind::InvalidData) << c.what;
    } else {
      ASSERT_TRUE(v) << c.what << ": " << v.error().message;
      EXPECT_EQ(v->is_fat32, c.fat32) << c.what;
    }
  }
  // An empty FAT32 FAT area ends at the reserved sectors.
  auto f = FatImage::make(true, 100);
  platform::put_le32(f.bytes.data() + 36, 0);
  MemorySource src(f.bytes);
  EXPECT_EQ(parse_fat_bpb(src)->fat_area_end, f.fat_start());
  // The same short geometry on a handle of unknown length is accepted.
  auto g = FatImage::make(false, 100);
  g.bytes.resize(g.root_dir_offset());
  VolumeLikeSource vol(g.bytes);
  auto v = parse_fat_bpb(vol);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->volume_size, 0u);
}

// The FAT16 image is 135 sectors, or 69120 bytes, so `last` is 68608.
TEST(FatVolume, AlignedReads) {
  auto f = FatImage::make(false, 100);
  MemorySource src(f.bytes);
  auto v = *parse_fat_bpb(src);
  const std::uint64_t last = f.bytes.size() - 512;
  struct Case {
    std::uint64_t offset, length;
    const char* error;
  };
  // UINT64_MAX - 511 is sector-aligned, and adding 512 wraps to exactly zero, so the end check
  // must hold without overflowing. The {1, 1} case shows the offset is checked before the length.
  const Case cases[] = {
      {0, 0, nullptr},
      {last, 512, nullptr},
      {last + 512, 512, "read past volume end"},
      {UINT64_MAX - 511, 512, "read past volume end"},
      {1, 512, "unaligned volume offset"},
      {1, 1, "unaligned volume offset"},
      {512, 100, "unaligned read length"},
  };
  for (const auto& c : cases) {
    auto r = read_volume_aligned(v, src, c.offset, c.length);
    if (c.error) {
      ASSERT_FALSE(r) << c.offset;
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
    } else {
      ASSERT_TRUE(r) << c.offset << ": " << r.error().message;
      EXPECT_EQ(r->size(), c.length);
    }
  }
  // Past the end of a handle of unknown length: the early end shows.
  VolumeLikeSource vol(f.bytes);
  auto w = *parse_fat_bpb(vol);
  auto r = read_volume_aligned(w, vol, last + 512, 512);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof);
}

// Valid clusters run from 2 to cluster_count + 1. That is 2 to 51 for 50 clusters, so 0, 1 and 52
// are rejected with InvalidInput.
TEST(FatVolume, ClusterRangeCoversTheLastTwoClusters) {
  auto f = FatImage::make(true, 50);
  f.put_text(f.cluster_offset(2), "root");
  f.put_text(f.cluster_offset(51), "last");
  MemorySource src(f.bytes);
  auto v = *parse_fat_bpb(src);
  ASSERT_EQ(v.cluster_count, 50u);
  for (std::uint32_t bad : {0u, 1u, 52u}) {
    auto r = read_fat_cluster(v, src, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("cluster {} out of range", bad));
    EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
  }
  // Cluster 2 holds the FAT32 root, and cluster 51 sits at 17408 + 49 * 512 = 42496, the last 512
  // bytes of the data area.
  for (auto [n, text] : {std::pair{2u, "root"}, std::pair{51u, "last"}}) {
    auto r = read_fat_cluster(v, src, n);
    ASSERT_TRUE(r) << n;
    ASSERT_EQ(r->size(), 512u);
    EXPECT_EQ(std::string(r->begin(), r->begin() + 4), text);
  }
}

// Entry 127 fills bytes 508 to 511 of the FAT's first sector, and entry 128 starts the second.
// This checks that an entry is read from its own sector.
TEST(FatVolume, FatEntries) {
  auto f = FatImage::make(true, 300);
  f.set_fat(127, 0xF0000005);  // the top four bits are not part of the value
  f.set_fat(128, 0x00000009);
  MemorySource src(f.bytes);
  auto v = *parse_fat_bpb(src);
  EXPECT_EQ(*read_fat_entry(v, src, 127), 0x00000005u);
  EXPECT_EQ(*read_fat_entry(v, src, 128), 9u);
  // Entry 128 is the first of the FAT's second sector: change that sector and only 128 moves.
  platform::put_le32(src.data().data() + f.fat_start() + 512, 77);
  EXPECT_EQ(*read_fat_entry(v, src, 128), 77u);
  EXPECT_EQ(*read_fat_entry(v, src, 127), 5u);

  // For FAT16, 256 two-byte entries fit in a sector, so 255 ends sector 0 and 256 begins sector 1.
  // 0xFFF8 comes back unmasked.
  auto g = FatImage::make(false, 300);
  g.set_fat(255, 0xFFF8);
  g.set_fat(256, 3);
  MemorySource src16(g.bytes);
  auto w = *parse_fat_bpb(src16);
  EXPECT_EQ(*read_fat_entry(w, src16, 255), 0xFFF8u);
  EXPECT_EQ(*read_fat_entry(w, src16, 256), 3u);

  // A sector size that cannot hold whole entries.
  auto h = FatImage::make(true, 100);
  // A 510-byte sector leaves a 2-byte remainder after every 127 four-byte entries.
  platform::put_le16(h.bytes.data() + 11, 510);
  MemorySource odd(h.bytes);
  auto x = parse_fat_bpb(odd);
  ASSERT_TRUE(x);
  // Clearing volume_size puts these reads on the footing of a handle of unknown length.
  x->volume_size = 0;
  auto e = read_fat_entry(*x, odd, 1275);  // 32 * 510 + 1275 * 4 = 21420 = 42 * 510
  EXPECT_TRUE(e);
  // The entry would need 4 bytes from offset 508 of a 510-byte sector, so it is refused as
  // InvalidData instead of being read across two sectors.
  auto straddle = read_fat_entry(*x, odd, 127);  // 16320 + 508 = 32 * 510 + 508: two bytes left
  ASSERT_FALSE(straddle);
  EXPECT_EQ(straddle.error().message, "FAT32 entry out of sector");
  EXPECT_EQ(straddle.error().kind, IoKind::InvalidData);
}

}  // namespace
}  // namespace kavro::fat
