#pragma once
// A small exFAT volume built in memory, and the entry encoders the entry-set tests use, for
// structures the real tools do not leave behind (loops in the FAT, damaged entry sets,
// residues at odd offsets).

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/text.hpp"

namespace kavro::fat::testing {

using Entry = std::array<std::uint8_t, 32>;

inline Entry file_entry(std::uint8_t type, std::uint8_t secondary_count, bool directory = false) {
  Entry e{};
  e[0] = type;
  e[1] = secondary_count;
  e[4] = directory ? 0x10 : 0x20;
  return e;
}

inline Entry stream_entry(std::uint8_t type, std::uint32_t first_cluster, std::uint64_t length,
                          bool no_fat_chain = false) {
  Entry e{};
  e[0] = type;
  e[1] = no_fat_chain ? 0x03 : 0x01;
  platform::put_le32(e.data() + 20, first_cluster);
  platform::put_le64(e.data() + 24, length);
  platform::put_le64(e.data() + 8, length);
  return e;
}

// One name entry holding up to 15 UTF-16 units of `text` (UTF-8).
inline Entry name_entry(std::uint8_t type, std::string_view text) {
  Entry e{};
  e[0] = type;
  std::u16string units = platform::utf8_to_utf16(text);
  for (std::size_t i = 0; i < units.size() && i < 15; ++i)
    platform::put_le16(e.data() + 2 + 2 * i, static_cast<std::uint16_t>(units[i]));
  return e;
}

inline Entry name_units(std::uint8_t type, std::initializer_list<std::uint16_t> units) {
  Entry e{};
  e[0] = type;
  std::size_t i = 0;
  for (std::uint16_t u : units) platform::put_le16(e.data() + 2 + 2 * i++, u);
  return e;
}

inline Entry bitmap_entry(std::uint32_t first_cluster, std::uint64_t length) {
  Entry e{};
  e[0] = 0x81;
  platform::put_le32(e.data() + 20, first_cluster);
  platform::put_le64(e.data() + 24, length);
  return e;
}

// A buffer of `size` zero bytes with entries placed at byte offsets.
struct EntryBuffer {
  std::vector<std::uint8_t> bytes;
  explicit EntryBuffer(std::size_t size) : bytes(size, 0) {}
  EntryBuffer& at(std::size_t offset, const Entry& e) {
    std::memcpy(bytes.data() + offset, e.data(), e.size());
    return *this;
  }
};

// A whole deleted or live set: File, Stream, and as many name entries as the name needs.
inline std::vector<Entry> entry_set(std::string_view name, std::uint32_t cluster,
                                    std::uint64_t length, bool deleted, bool directory = false,
                                    bool no_fat_chain = false) {
  const std::uint8_t in_use = deleted ? 0x00 : 0x80;
  std::u16string units = platform::utf8_to_utf16(name);
  const std::size_t names = (units.size() + 14) / 15;
  std::vector<Entry> out;
  out.push_back(file_entry(0x05 | in_use, static_cast<std::uint8_t>(names + 1), directory));
  out.push_back(stream_entry(0x40 | in_use, cluster, length, no_fat_chain));
  for (std::size_t i = 0; i < names; ++i) {
    Entry e{};
    e[0] = 0x41 | in_use;
    for (std::size_t k = 0; k < 15 && i * 15 + k < units.size(); ++k)
      platform::put_le16(e.data() + 2 + 2 * k, static_cast<std::uint16_t>(units[i * 15 + k]));
    out.push_back(e);
  }
  return out;
}

// An exFAT volume: 512-byte sectors, 2^cluster_shift sectors per cluster, the FAT at sector 8,
// the heap after it, `clusters` heap clusters (numbered 2 .. clusters + 1).
struct ExfatImage {
  std::uint32_t bps = 512;
  std::uint32_t cluster_shift = 0;
  std::uint32_t clusters = 0;
  std::uint32_t fat_sector = 8;
  std::uint32_t fat_sectors = 0;
  std::uint32_t heap_sector = 0;
  std::uint32_t root = 4;
  std::vector<std::uint8_t> bytes;

  std::uint32_t cluster_bytes() const { return bps << cluster_shift; }

  static ExfatImage make(std::uint32_t clusters, std::uint32_t cluster_shift = 0,
                         std::uint32_t root = 4) {
    ExfatImage f;
    f.clusters = clusters;
    f.cluster_shift = cluster_shift;
    f.root = root;
    f.fat_sectors = ((clusters + 2) * 4 + f.bps - 1) / f.bps;
    f.heap_sector = f.fat_sector + f.fat_sectors;
    const std::size_t total =
        std::size_t{f.heap_sector} * f.bps + std::size_t{clusters} * f.cluster_bytes();
    f.bytes.assign(total, 0);
    std::uint8_t* b = f.bytes.data();
    b[0] = 0xEB;
    b[1] = 0x76;
    b[2] = 0x90;
    std::memcpy(b + 3, "EXFAT   ", 8);
    platform::put_le64(b + 72, total / f.bps);
    platform::put_le32(b + 80, f.fat_sector);
    platform::put_le32(b + 84, f.fat_sectors);
    platform::put_le32(b + 88, f.heap_sector);
    platform::put_le32(b + 92, clusters);
    platform::put_le32(b + 96, root);
    b[108] = 9;
    b[109] = static_cast<std::uint8_t>(cluster_shift);
    b[110] = 1;
    b[510] = 0x55;
    b[511] = 0xAA;
    f.set_fat(0, 0xFFFFFFF8);
    f.set_fat(1, 0xFFFFFFFF);
    return f;
  }

  std::size_t cluster_offset(std::uint32_t c) const {
    return std::size_t{heap_sector} * bps + std::size_t{c - 2} * cluster_bytes();
  }
  void set_fat(std::uint32_t n, std::uint32_t value) {
    platform::put_le32(bytes.data() + std::size_t{fat_sector} * bps + 4 * std::size_t{n}, value);
  }
  // Links the clusters in order and ends the chain.
  void chain(std::initializer_list<std::uint32_t> clusters_in_order) {
    std::vector<std::uint32_t> c(clusters_in_order);
    for (std::size_t i = 0; i < c.size(); ++i)
      set_fat(c[i], i + 1 < c.size() ? c[i + 1] : 0xFFFFFFFF);
  }
  void put(std::uint32_t cluster, std::size_t offset, const Entry& e) {
    std::memcpy(bytes.data() + cluster_offset(cluster) + offset, e.data(), e.size());
  }
  void put_set(std::uint32_t cluster, std::size_t offset, const std::vector<Entry>& set) {
    for (std::size_t i = 0; i < set.size(); ++i) put(cluster, offset + 32 * i, set[i]);
  }
  void fill(std::uint32_t cluster, std::string_view data, std::size_t offset = 0) {
    std::memcpy(bytes.data() + cluster_offset(cluster) + offset, data.data(), data.size());
  }
  // Writes `data` over consecutive clusters from `cluster`.
  void write_run(std::uint32_t cluster, std::string_view data) {
    std::memcpy(bytes.data() + cluster_offset(cluster), data.data(), data.size());
  }
  // An allocation bitmap in cluster `at` with the given clusters marked in use, and its entry
  // in the root directory.
  void bitmap(std::uint32_t at, std::initializer_list<std::uint32_t> used, std::size_t slot = 0) {
    const std::uint64_t length = (clusters + 7) / 8;
    for (std::uint32_t c : used)
      bytes[cluster_offset(at) + (c - 2) / 8] |= static_cast<std::uint8_t>(1u << ((c - 2) % 8));
    set_fat(at, 0xFFFFFFFF);
    put(root, slot, bitmap_entry(at, length));
  }
};

}  // namespace kavro::fat::testing
