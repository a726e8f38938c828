/*
 * Lays out a byte-exact FAT16 or FAT32 volume from a few geometry choices. It holds a boot sector
 * with the BPB fields, two FAT copies, a fixed root region on FAT16 only, and the data area.
 * Offset accessors derive every region's position from the stored fields. set_fat writes each
 * value into all FAT copies, and chain uses set_fat to link clusters. The free functions build
 * 32-byte directory entries, short, deleted and long-name, for put_entries to place.
 */
#pragma once
// A small FAT16/FAT32 volume built in memory, for tests that need structures the real tools do
// not leave behind (damaged chains, entries after an end marker, crafted orphan chains).

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"

namespace kavro::fat::testing {

using Entry = std::array<std::uint8_t, 32>;

// The fields are the geometry make() chose. The accessors recompute offsets from them, so changing
// a field afterwards moves every offset without rewriting any bytes.
struct FatImage {
  bool fat32 = false;
  std::uint32_t bps = 512;
  std::uint32_t spc = 1;
  std::uint32_t reserved = 1;
  std::uint32_t fats = 2;
  std::uint32_t root_entries = 0;
  std::uint32_t fat_sectors = 0;
  std::uint32_t clusters = 0;
  std::uint32_t total_sectors = 0;
  std::vector<std::uint8_t> bytes;

  // Example: FAT32 with 100 clusters uses 32 reserved sectors and one FAT sector ((102 * 4 + 511)
  // / 512), with no root region. That gives 32 + 2 + 0 + 100 = 134 sectors.
  static FatImage make(bool fat32, std::uint32_t clusters, std::uint32_t spc = 1,
                       std::uint32_t root_entries = 512) {
    FatImage f;
    f.fat32 = fat32;
    f.spc = spc;
    f.clusters = clusters;
    f.reserved = fat32 ? 32 : 1;
    f.root_entries = fat32 ? 0 : root_entries;
    std::uint32_t width = fat32 ? 4 : 2;
    // Two entries are added for the reserved entries 0 and 1, and the FAT is rounded up to whole
    // sectors.
    f.fat_sectors = ((clusters + 2) * width + f.bps - 1) / f.bps;
    // 512 entries of 32 bytes take 32 sectors; FAT32 has no root region and takes 0.
    std::uint32_t root_sectors = (f.root_entries * 32 + f.bps - 1) / f.bps;
    f.total_sectors = f.reserved + f.fats * f.fat_sectors + root_sectors + clusters * spc;
    // The product is formed in size_t, and the image starts zeroed, so every FAT entry is free.
    f.bytes.assign(std::size_t{f.total_sectors} * f.bps, 0);
    std::uint8_t* b = f.bytes.data();
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    std::memcpy(b + 3, "MSWIN4.1", 8);
    // The BPB fields sit at their standard offsets: 11 bytes per sector, 13 sectors per cluster,
    // 14 reserved sectors, 16 FAT count, 17 root entries and 21 media byte.
    platform::put_le16(b + 11, static_cast<std::uint16_t>(f.bps));
    b[13] = static_cast<std::uint8_t>(spc);
    platform::put_le16(b + 14, static_cast<std::uint16_t>(f.reserved));
    b[16] = static_cast<std::uint8_t>(f.fats);
    platform::put_le16(b + 17, static_cast<std::uint16_t>(f.root_entries));
    b[21] = 0xF8;
    // The 16-bit total at 19 is used only by FAT16 under 65536 sectors. FAT32 always uses the
    // 32-bit total at 32.
    if (f.total_sectors < 0x10000 && !fat32)
      platform::put_le16(b + 19, static_cast<std::uint16_t>(f.total_sectors));
    else
      platform::put_le32(b + 32, f.total_sectors);
    // FAT32 stores its FAT size at 36, the root cluster 2 at 44, and its label at 82.
    if (fat32) {
      platform::put_le32(b + 36, f.fat_sectors);
      platform::put_le32(b + 44, 2);
      std::memcpy(b + 82, "FAT32   ", 8);
    } else {
      // FAT16 stores its FAT size at 22 and its label at 54, the offsets boot_sector_fs_kind
      // checks.
      platform::put_le16(b + 22, static_cast<std::uint16_t>(f.fat_sectors));
      b[36] = 0x80;
      b[38] = 0x29;
      std::memcpy(b + 54, "FAT16   ", 8);
    }
    // These two bytes end the first 512 bytes whatever bps is.
    b[510] = 0x55;
    b[511] = 0xAA;
    // Entries 0 and 1 are reserved. On FAT32, cluster 2 is ended as a one-cluster root, while
    // FAT16 leaves it free.
    f.set_fat(0, fat32 ? 0x0FFFFFF8 : 0xFFF8);
    f.set_fat(1, fat32 ? 0x0FFFFFFF : 0xFFFF);
    if (fat32) f.set_fat(2, 0x0FFFFFFF);  // the root directory
    return f;
  }

  // The end-of-chain value that chain() writes into the last cluster.
  std::uint32_t eoc() const { return fat32 ? 0x0FFFFFFF : 0xFFFF; }
  std::uint64_t fat_start() const { return std::uint64_t{reserved} * bps; }
  std::uint64_t root_dir_offset() const {
    return fat_start() + std::uint64_t{fats} * fat_sectors * bps;
  }
  std::uint64_t data_start() const {
    // The root region is rounded up to whole sectors. On FAT32 root_entries is 0, so data_start
    // equals root_dir_offset.
    return root_dir_offset() + (std::uint64_t{root_entries} * 32 + bps - 1) / bps * bps;
  }
  std::uint64_t cluster_size() const { return std::uint64_t{spc} * bps; }
  // Clusters are numbered from 2, so n must be at least 2. Example: with 50 FAT32 clusters,
  // data_start is 17408 and cluster 51 sits at 42496.
  std::uint64_t cluster_offset(std::uint32_t n) const {
    return data_start() + (std::uint64_t{n} - 2) * cluster_size();
  }

  // Every copy gets the same value at copy * fat_sectors * bps past fat_start. FAT16 keeps only
  // the low 16 bits. n must lie inside the FAT, because nothing checks it against `bytes`.
  void set_fat(std::uint32_t n, std::uint32_t value) {
    for (std::uint32_t copy = 0; copy < fats; ++copy) {
      std::uint64_t at = fat_start() + std::uint64_t{copy} * fat_sectors * bps;
      if (fat32)
        platform::put_le32(bytes.data() + at + n * 4ull, value);
      else
        platform::put_le16(bytes.data() + at + n * 2ull, static_cast<std::uint16_t>(value));
    }
  }
  // Links the clusters in order and ends the chain.
  void chain(const std::vector<std::uint32_t>& cs) {
    // For {5, 6, 9} this writes 5 to 6, 6 to 9, and 9 to eoc(). An empty list writes nothing.
    for (std::size_t i = 0; i < cs.size(); ++i) set_fat(cs[i], i + 1 < cs.size() ? cs[i + 1] : eoc());
  }
  // offset + len must lie within `bytes`.
  void put(std::uint64_t offset, const void* data, std::size_t len) {
    std::memcpy(bytes.data() + offset, data, len);
  }
  void put_text(std::uint64_t offset, std::string_view text) { put(offset, text.data(), text.size()); }
  void put_entries(std::uint64_t offset, const std::vector<Entry>& entries) {
    // The entries are placed back to back, 32 bytes apart, starting at `offset`.
    for (std::size_t i = 0; i < entries.size(); ++i) put(offset + i * 32, entries[i].data(), 32);
  }
};

// A short entry: `name11` is the 11 stored name bytes (blank padded).
inline Entry short_entry(std::string_view name11, std::uint8_t attr, std::uint32_t first_cluster,
                         std::uint32_t size) {
  // The name is blank padded and cut at 11 bytes. The first cluster is split into a high half at
  // 20 and a low half at 26: 0x00012345 gives 0x0001 and 0x2345.
  Entry e{};
  std::memset(e.data(), ' ', 11);
  std::memcpy(e.data(), name11.data(), std::min<std::size_t>(11, name11.size()));
  e[11] = attr;
  platform::put_le16(e.data() + 20, static_cast<std::uint16_t>(first_cluster >> 16));
  platform::put_le16(e.data() + 26, static_cast<std::uint16_t>(first_cluster & 0xFFFF));
  platform::put_le32(e.data() + 28, size);
  return e;
}

// FAT marks a deleted directory entry by 0xE5 in its first byte.
inline Entry deleted(Entry e) {
  e[0] = 0xE5;
  return e;
}

// The long-name entries of a name, in the order they are stored (the last part first).
inline std::vector<Entry> lfn_entries(std::u16string_view name, bool mark_deleted = false) {
  // These are the byte offsets of the 13 name units each long-name entry holds, in the order the
  // loop fills them.
  static const int offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  // 14 units need two parts. An empty name gives no parts and no entries.
  std::size_t parts = (name.size() + 12) / 13;
  std::vector<Entry> out;
  // k counts down, so the part holding the end of the name is stored first.
  for (std::size_t k = parts; k-- > 0;) {
    Entry e{};
    // Sequence numbers run from 1, and the 0x40 flag goes on the highest part. Two parts are
    // stored as 0x42 followed by 0x01.
    e[0] = static_cast<std::uint8_t>((k + 1) | (k + 1 == parts ? 0x40 : 0));
    // Deletion replaces the whole first byte, sequence number included.
    if (mark_deleted) e[0] = 0xE5;
    // Attribute 0x0F marks a long-name entry.
    e[11] = 0x0F;
    for (int i = 0; i < 13; ++i) {
      std::size_t at = k * 13 + i;
      // The first unit after the name is a 0x0000 terminator, and the rest are padded with 0xFFFF.
      // A name whose length is a multiple of 13 gets no terminator.
      std::uint16_t unit = at < name.size() ? name[at] : (at == name.size() ? 0x0000 : 0xFFFF);
      platform::put_le16(e.data() + offs[i], unit);
    }
    out.push_back(e);
  }
  return out;
}

// Long-name entries followed by their short entry.
inline std::vector<Entry> named(std::u16string_view long_name, Entry short_e, bool mark_deleted) {
  auto out = lfn_entries(long_name, mark_deleted);
  // When mark_deleted is set, the short entry is marked like its long-name entries, so the whole
  // set reads as one deleted name.
  if (mark_deleted) short_e[0] = 0xE5;
  out.push_back(short_e);
  return out;
}

}  // namespace kavro::fat::testing
