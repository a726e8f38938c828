// Geometry, aligned reads, FAT chains, the allocation bitmap and directory reads of an exFAT
// volume.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "fat/exfat_deleted.hpp"
#include "fat/fat32_deleted.hpp"
#include "platform/bytes.hpp"

namespace kavro::fat {

using platform::io_fail;
using platform::IoKind;
using platform::le32;
using platform::le64;

namespace {

// Saturates at the uint64 maximum instead of wrapping, so bounds built from boot-sector fields
// cannot wrap to small values.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

tl::unexpected<IoError> out_of_range(std::uint32_t cluster) {
  return io_fail(IoKind::InvalidInput, fmt::format("cluster {} out of range", cluster));
}

}  // namespace

// Requires at least 110 bytes and the "EXFAT   " name at offset 3. It takes the FAT and heap
// offsets (in sectors) from 80 and 88, the cluster count from 92 and the root cluster from 96.
// volume_size is the larger of the source length and the computed heap end.
IoResult<ExfatVolume> parse_exfat_boot_sector(ByteSource& source) {
  const std::uint64_t length = source.metadata_len();
  auto boot = read_fat_boot_sector(source);
  if (!boot) return tl::unexpected(boot.error());
  const ByteVec& b = *boot;
  static constexpr std::string_view kName = "EXFAT   ";
  if (b.size() < 110 || !std::equal(kName.begin(), kName.end(), b.begin() + 3))
    return io_fail(IoKind::InvalidData, "not an exFAT volume");

  // A real exFAT boot sector keeps bytes 11..63 zero and its shifts at 108/109; bytes 12/13
  // are honoured first for volumes written that way. SectorsPerClusterShift 0 is a valid
  // one-sector cluster (common with 4 KiB sectors), so only a missing sector shift falls back
  // to the defaults.
  unsigned sector_shift = 9, cluster_shift = 8;
  if (b[12] != 0 && b[13] != 0) {
    sector_shift = b[12];
    cluster_shift = b[13];
  } else if (b[108] != 0) {
    sector_shift = b[108];
    cluster_shift = b[109];
  }
  // Both shifts are masked to 0..63, and a sum above 25 (clusters over 32 MiB) is rejected. Shifts
  // 9 and 8 give 512-byte sectors and 128 KiB clusters.
  sector_shift &= 0x3F;
  cluster_shift &= 0x3F;
  if (sector_shift + cluster_shift > 25)
    return io_fail(IoKind::InvalidData, "exFAT cluster size out of range");

  ExfatVolume v;
  v.bytes_per_sector = std::uint64_t{1} << sector_shift;
  v.heap_offset = static_cast<std::uint64_t>(le32(b.data() + 88)) << sector_shift;
  v.fat_offset = static_cast<std::uint64_t>(le32(b.data() + 80)) << sector_shift;
  v.cluster_size = v.bytes_per_sector << cluster_shift;
  // Heap clusters are numbered 2..ClusterCount+1; entries from 0xFFFFFFF7 on are markers.
  const std::uint64_t raw_count = le32(b.data() + 92);
  // cluster_count is an exclusive bound on cluster numbers. A raw count of 1000 gives 1002, so
  // valid clusters are 2..1001.
  v.cluster_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(raw_count + 2, 0xFFFFFFF7));
  v.root_cluster = le32(b.data() + 96);
  const std::uint64_t heap_end =
      sat_add(v.heap_offset, sat_mul(v.cluster_size, std::uint64_t{v.cluster_count} - 2));
  v.volume_size = std::max(length, heap_end);
  return v;
}

// A zero length returns an empty buffer without I/O. Offset and length must both be multiples of
// the sector size. A volume_size of 0 turns off the end check.
IoResult<ByteVec> read_exfat_aligned(std::uint64_t bytes_per_sector, std::uint64_t volume_size,
                                     ByteSource& source, std::uint64_t offset,
                                     std::uint64_t length) {
  if (length == 0) return ByteVec{};
  if (bytes_per_sector == 0 || offset % bytes_per_sector != 0 || length % bytes_per_sector != 0)
    return io_fail(IoKind::InvalidInput, "unaligned exFAT read");
  if (volume_size != 0 && sat_add(offset, length) > volume_size)
    return io_fail(IoKind::InvalidInput, "read past volume end");
  ByteVec buf(static_cast<std::size_t>(length), 0);
  if (auto r = source.read_exact_at(offset, buf); !r) return tl::unexpected(r.error());
  return buf;
}

// Reads from the cluster's start the smaller of cluster size and max_bytes, rounded up to whole
// sectors and never below one sector. With 512-byte sectors and 128 KiB clusters, max_bytes 1000
// reads 1024 bytes and max_bytes 0 reads 512.
IoResult<ByteVec> read_exfat_cluster(const ExfatVolume& volume, ByteSource& source,
                                     std::uint32_t cluster, std::uint64_t max_bytes) {
  if (!volume.is_valid_cluster(cluster)) return out_of_range(cluster);
  const std::uint64_t bps = volume.bytes_per_sector;
  std::uint64_t want = std::max<std::uint64_t>(std::min(volume.cluster_size, max_bytes), 1);
  want = (want + bps - 1) / bps * bps;
  return read_exfat_aligned(bps, volume.volume_size, source, volume.cluster_offset(cluster), want);
}

// Any read error becomes an empty buffer.
ByteVec read_exfat_cluster_full(const ExfatVolume& volume, ByteSource& source,
                                std::uint32_t cluster) {
  auto r = read_exfat_cluster(volume, source, cluster, volume.cluster_size);
  return r ? std::move(*r) : ByteVec{};
}

// Unlike read_exfat_aligned, this does no alignment or bounds checks.
IoResult<ByteVec> read_volume_range(ByteSource& source, std::uint64_t offset,
                                    std::uint64_t length) {
  ByteVec buf(static_cast<std::size_t>(length), 0);
  if (auto r = source.read_exact_at(offset, buf); !r) return tl::unexpected(r.error());
  return buf;
}

// Reads the whole sector that holds the 4-byte entry for cluster n. With 512-byte sectors and
// fat_offset 0, entry 200 sits at byte 800, so sector 512 is read and the value taken at offset
// 288.
IoResult<std::uint32_t> read_exfat_fat_entry(const ExfatVolume& volume, ByteSource& source,
                                             std::uint32_t n) {
  const std::uint64_t bps = volume.bytes_per_sector;
  const std::uint64_t at = volume.fat_offset + std::uint64_t{n} * 4;
  const std::uint64_t sector = at / bps * bps;
  auto bytes = read_exfat_aligned(bps, volume.volume_size, source, sector, bps);
  if (!bytes) return tl::unexpected(bytes.error());
  const std::uint64_t rem = at - sector;
  if (rem + 4 > bytes->size()) return io_fail(IoKind::InvalidData, "exFAT FAT entry out of sector");
  return le32(bytes->data() + rem);
}

// Each cluster is appended before its FAT entry is read, so a valid start is always in the result.
// The walk ends on a repeated cluster, a self-link, a value below 2, a marker at or above
// 0xFFFFFFF7, a value past cluster_count, or when limit is reached. An invalid start gives an
// empty chain, and any FAT read error fails the whole call.
IoResult<std::vector<std::uint32_t>> follow_exfat_chain(const ExfatVolume& volume,
                                                        ByteSource& source, std::uint32_t start,
                                                        std::size_t limit) {
  std::vector<std::uint32_t> chain;
  if (!volume.is_valid_cluster(start)) return chain;
  std::unordered_set<std::uint32_t> seen;
  std::uint32_t current = start;
  while (seen.insert(current).second) {
    chain.push_back(current);
    auto entry = read_exfat_fat_entry(volume, source, current);
    if (!entry) return tl::unexpected(entry.error());
    const std::uint32_t next = *entry;
    if (next == current || next < 2 || next >= 0xFFFFFFF7 || next >= volume.cluster_count ||
        chain.size() >= limit)
      break;
    current = next;
  }
  return chain;
}

// True when any byte of the full cluster is non-zero; read errors are passed on.
IoResult<bool> cluster_has_data(const ExfatVolume& volume, ByteSource& source,
                                std::uint32_t cluster) {
  auto bytes = read_exfat_cluster(volume, source, cluster, volume.cluster_size);
  if (!bytes) return tl::unexpected(bytes.error());
  return std::any_of(bytes->begin(), bytes->end(), [](std::uint8_t c) { return c != 0; });
}

// Bit cluster-2 in LSB-first order, so cluster 10 is bit 0 of byte 1. Returns nullopt below 2 or
// past the end of the bitmap.
std::optional<bool> bitmap_cluster_in_use(Bytes bitmap, std::uint32_t cluster) {
  if (cluster < 2) return std::nullopt;
  const std::uint64_t bit = std::uint64_t{cluster} - 2;
  if (bit / 8 >= bitmap.size()) return std::nullopt;
  return (bitmap[bit / 8] >> (bit % 8) & 1) != 0;
}

// Looks in the cluster's first 8 KiB for an entry whose type byte exactly equals the bitmap type,
// with a first cluster of 2 or more and a non-zero length. The length must cover one bit per heap
// cluster and stay within kExfatReadLimit. When applicable, it must also stay within the larger of
// the bit count rounded to 8 and 64 clusters' worth of bytes. The data is read along at most 64
// chained clusters and cut to length.
IoResult<ByteVec> read_allocation_bitmap(const ExfatVolume& volume, ByteSource& source,
                                         std::uint32_t cluster) {
  auto dir = read_exfat_cluster(volume, source, cluster, 8192);
  if (!dir) return tl::unexpected(dir.error());
  std::optional<std::size_t> slot;
  for (std::size_t p = 0; p + 32 <= dir->size(); p += 32) {
    const std::uint8_t* e = dir->data() + p;
    if (e[0] != kEntryBitmap) continue;
    if (le32(e + 20) < 2 || le64(e + 24) == 0) continue;
    slot = p;
    break;
  }
  if (!slot) return io_fail(IoKind::NotFound, "no bitmap entry in cluster");
  const std::uint32_t first = le32(dir->data() + *slot + 20);
  const std::uint64_t length = le64(dir->data() + *slot + 24);
  const std::uint64_t clusters = std::uint64_t{volume.cluster_count} - 2;
  const std::uint64_t upper =
      std::max((clusters + 7) / 8 * 8, sat_mul(64, volume.cluster_size));
  // When 64 times the cluster size would overflow, the upper bound is not applied.
  const bool upper_applies = volume.cluster_size <= std::numeric_limits<std::uint64_t>::max() / 64;
  if (length > kExfatReadLimit || first >= volume.cluster_count || length < (clusters + 7) / 8 ||
      (upper_applies && length > upper))
    return io_fail(IoKind::InvalidData, "implausible exFAT allocation bitmap");

  auto chain = follow_exfat_chain(volume, source, first, 64);
  if (!chain) return tl::unexpected(chain.error());
  ByteVec bitmap;
  bitmap.reserve(static_cast<std::size_t>(length));
  for (std::uint32_t c : *chain) {
    // Reading stops once length bytes are held; a shorter chain leaves the bitmap shorter than
    // length.
    if (bitmap.size() >= length) break;
    auto bytes = read_exfat_cluster(volume, source, c, volume.cluster_size);
    if (!bytes) return tl::unexpected(bytes.error());
    bitmap.insert(bitmap.end(), bytes->begin(), bytes->end());
  }
  if (bitmap.size() > length) bitmap.resize(static_cast<std::size_t>(length));
  return bitmap;
}

// Tries the root directory first, then clusters 2..1023 below cluster_count in order, and returns
// the first valid bitmap.
IoResult<ByteVec> load_allocation_bitmap(const ExfatVolume& volume, ByteSource& source) {
  if (auto b = read_allocation_bitmap(volume, source, volume.root_cluster)) return b;
  if (volume.cluster_count > 2) {
    const std::uint32_t end = std::min<std::uint32_t>(volume.cluster_count, 1024);
    for (std::uint32_t c = 2; c < end; ++c) {
      if (c == volume.root_cluster) continue;
      if (auto b = read_allocation_bitmap(volume, source, c)) return b;
    }
  }
  return io_fail(IoKind::NotFound, "allocation bitmap not found");
}

// Reads at most 64 chained clusters in full and concatenates them. A FAT error or an empty chain
// falls back to the start cluster alone. Any failed cluster read fails the whole call.
IoResult<ByteVec> read_directory_clusters(const ExfatVolume& volume, ByteSource& source,
                                          std::uint32_t start) {
  auto chain = follow_exfat_chain(volume, source, start, 64);
  std::vector<std::uint32_t> clusters = chain ? std::move(*chain) : std::vector<std::uint32_t>{};
  if (clusters.empty()) clusters.push_back(start);
  ByteVec out;
  for (std::uint32_t c : clusters) {
    auto bytes = read_exfat_cluster(volume, source, c, volume.cluster_size);
    if (!bytes) return tl::unexpected(bytes.error());
    out.insert(out.end(), bytes->begin(), bytes->end());
  }
  return out;
}

// When the first 4 KiB opens with a File entry that has secondaries, the whole chain is read,
// falling back to that head if the chain read fails. Otherwise only the first cluster is read in
// full.
ByteVec read_directory_block(const ExfatVolume& volume, ByteSource& source,
                             std::uint32_t cluster) {
  auto head = read_exfat_cluster(volume, source, cluster, 4096);
  ByteVec bytes = head ? std::move(*head) : ByteVec{};
  if (bytes.size() >= 32 && (bytes[0] & 0x7F) == kEntryFile && bytes[1] != 0) {
    auto dir = read_directory_clusters(volume, source, cluster);
    return dir ? std::move(*dir) : bytes;
  }
  return read_exfat_cluster_full(volume, source, cluster);
}

}  // namespace kavro::fat
