// The FAT volume: boot sector, file-system kind, geometry and the three raw reads.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "fat/fat32_deleted.hpp"

namespace kavro::fat {

using platform::IoKind;
using platform::io_fail;

namespace {

// True when the bytes at `offset` are exactly `text` (trailing blanks included).
bool field_is(Bytes sector, std::size_t offset, std::string_view text) {
  // fits is evaluated first, and && short-circuits, so memcmp runs only when fits succeeds.
  return platform::fits(sector, offset, text.size()) &&
         std::memcmp(sector.data() + offset, text.data(), text.size()) == 0;
}

// A field that cannot be read yields 0 instead of an error, so parse_fat_bpb's zero checks reject
// a boot sector that is too short.
std::uint64_t u16_at(Bytes b, std::size_t off) { return platform::read_le16(b, off).value_or(0); }
std::uint64_t u8_at(Bytes b, std::size_t off) { return platform::read_u8(b, off).value_or(0); }
std::uint32_t u32_at(Bytes b, std::size_t off) { return platform::read_le32(b, off).value_or(0); }

// The buffer is zero-filled at the full length before read_exact_at fills it. Any read error is
// returned in place of the buffer, so a partial buffer never reaches the caller.
IoResult<std::vector<std::uint8_t>> read_zeroed(ByteSource& source, std::uint64_t offset,
                                                std::size_t length) {
  std::vector<std::uint8_t> buf(length, 0);
  auto r = source.read_exact_at(offset, buf);
  if (!r) return tl::unexpected(r.error());
  return buf;
}

bool is_ntfs_or_exfat(Bytes sector) {
  return field_is(sector, 3, "NTFS    ") || field_is(sector, 3, "EXFAT   ");
}

}  // namespace

// Size of the fixed FAT12/16 root directory: 32 bytes per entry, rounded up to whole sectors.
// Example: 100 entries at 512 bytes per sector gives 3200 bytes, then (3200+511)/512 = 7 sectors,
// so 3584. FAT32 gives 0, and so does a zero sector size, which avoids the division.
std::uint64_t FatVolume::root_dir_bytes() const {
  if (is_fat32 || bytes_per_sector == 0) return 0;
  std::uint64_t raw = std::uint64_t{root_entries} * 32;
  return (raw + bytes_per_sector - 1) / bytes_per_sector * bytes_per_sector;
}

IoResult<platform::DeviceHandle> open_volume(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  return platform::open_volume(letter);
}

// The first size whose read succeeds is returned. If both fail, both errors are replaced by one
// generic Other error.
IoResult<std::vector<std::uint8_t>> read_fat_boot_sector(ByteSource& source) {
  for (std::size_t size : {std::size_t{512}, std::size_t{4096}}) {
    auto sector = read_zeroed(source, 0, size);
    if (sector) return sector;
  }
  return io_fail(IoKind::Other, "cannot read boot sector");
}

// The name at offset 3 is checked before the type labels at 82 and 54. Only the labels listed are
// recognised; any other gives Unknown.
FsKind boot_sector_fs_kind(Bytes sector) {
  if (field_is(sector, 3, "NTFS    ")) return FsKind::Ntfs;
  if (field_is(sector, 3, "EXFAT   ")) return FsKind::ExFat;
  if (field_is(sector, 82, "FAT32   ")) return FsKind::Fat32;
  if (field_is(sector, 82, "FAT16   ") || field_is(sector, 54, "FAT16   ")) return FsKind::Fat;
  return FsKind::Unknown;
}

IoResult<FsKind> boot_sector_fs_kind(char letter) {
  auto source = open_volume(letter);
  if (!source) return tl::unexpected(source.error());
  auto sector = read_fat_boot_sector(*source);
  if (!sector) return tl::unexpected(sector.error());
  return boot_sector_fs_kind(Bytes(*sector));
}

IoResult<FatVolume> parse_fat_bpb(ByteSource& source) {
  FatVolume v;
  // A size of 0 is treated as unknown, and later size checks here and in read_volume_aligned are
  // skipped for it.
  v.volume_size = source.metadata_len();
  auto boot = read_fat_boot_sector(source);
  if (!boot) return tl::unexpected(boot.error());
  Bytes b(*boot);
  // Only an NTFS or exFAT name at offset 3 is rejected here. Any other sector is parsed as a BPB
  // and must pass the zero checks.
  if (is_ntfs_or_exfat(b)) return io_fail(IoKind::InvalidData, "not a FAT volume");

  v.bytes_per_sector = u16_at(b, 11);
  v.sectors_per_cluster = u8_at(b, 13);
  // Both values are divisors later (root sectors, cluster count, alignment checks), so zero is
  // refused here.
  if (v.bytes_per_sector == 0 || v.sectors_per_cluster == 0)
    return io_fail(IoKind::InvalidData, "invalid FAT BPB");
  v.reserved_sectors = u16_at(b, 14);
  v.fat_count = u8_at(b, 16);
  v.root_entries = static_cast<std::uint32_t>(u16_at(b, 17));
  std::uint64_t fat_size16 = u16_at(b, 22);
  std::uint64_t fat_size32 = u32_at(b, 36);

  // FAT32 requires a zero 16-bit FAT size and either a non-zero 32-bit FAT size or the FAT32
  // label.
  v.is_fat32 = fat_size16 == 0 && (fat_size32 != 0 || field_is(b, 82, "FAT32   "));
  if (v.is_fat32) {
    v.fat_size_sectors = fat_size32;
    v.root_cluster = u32_at(b, 44);
  } else {
    v.fat_size_sectors = fat_size16;
    // Cluster 2 is the first data cluster number. FAT12/16 keep their root in the fixed area, not
    // in clusters.
    v.root_cluster = 2;
  }

  std::uint64_t total = u32_at(b, 32);
  // The 32-bit total sectors field at 32 takes priority. A zero there falls back to the 16-bit
  // field at 19.
  if (total == 0) total = u16_at(b, 19);
  if (total == 0) return io_fail(IoKind::InvalidData, "invalid FAT BPB");

  // Example: 32 reserved sectors, 2 FATs of 1000 sectors each and 512 bytes per sector give 2032
  // sectors. That makes fat_area_end 1,040,384 and fat_start 16,384.
  std::uint64_t fat_area_sectors = v.reserved_sectors + v.fat_count * v.fat_size_sectors;
  v.fat_area_end = fat_area_sectors * v.bytes_per_sector;
  v.fat_start = v.reserved_sectors * v.bytes_per_sector;
  v.cluster_size = v.sectors_per_cluster * v.bytes_per_sector;

  std::uint64_t root_sectors =
      v.is_fat32 ? 0 : (std::uint64_t{v.root_entries} * 32 + v.bytes_per_sector - 1) / v.bytes_per_sector;
  std::uint64_t used = fat_area_sectors + root_sectors;
  // When the metadata sectors exceed the total, the data area is clamped to 0 and so is
  // cluster_count. Example: total 100,000 minus 2032 used gives 97,968 sectors; with 8 sectors per
  // cluster that is 12,246 clusters.
  std::uint64_t data_sectors = total > used ? total - used : 0;
  v.cluster_count = static_cast<std::uint32_t>(data_sectors / v.sectors_per_cluster);

  // A volume of known size must extend past the end of the FAT area.
  if (v.volume_size != 0 && v.volume_size <= v.fat_area_end)
    return io_fail(IoKind::InvalidData, "FAT layout exceeds volume size");
  return v;
}

IoResult<std::vector<std::uint8_t>> read_volume_aligned(const FatVolume& volume, ByteSource& source,
                                                        std::uint64_t offset, std::uint64_t length) {
  // An empty read returns before the alignment checks.
  if (length == 0) return std::vector<std::uint8_t>{};
  if (offset % volume.bytes_per_sector != 0)
    return io_fail(IoKind::InvalidInput, "unaligned volume offset");
  if (length % volume.bytes_per_sector != 0)
    return io_fail(IoKind::InvalidInput, "unaligned read length");
  // If offset + length wraps around, end is pinned to UINT64_MAX so the bound check below still
  // rejects the read.
  std::uint64_t end = offset + length < offset ? UINT64_MAX : offset + length;
  if (volume.volume_size != 0 && end > volume.volume_size)
    return io_fail(IoKind::InvalidInput, "read past volume end");
  return read_zeroed(source, offset, static_cast<std::size_t>(length));
}

IoResult<std::vector<std::uint8_t>> read_fat_cluster(const FatVolume& volume, ByteSource& source,
                                                     std::uint32_t cluster) {
  if (!volume.is_data_cluster(cluster))
    return io_fail(IoKind::InvalidInput, fmt::format("cluster {} out of range", cluster));
  // Data clusters are numbered from 2. Example: data_start 1,056,768, cluster 5 and cluster size
  // 4096 give 1,056,768 + 3 × 4096 = 1,069,056.
  std::uint64_t offset = volume.data_start() + (std::uint64_t{cluster} - 2) * volume.cluster_size;
  return read_volume_aligned(volume, source, offset, volume.cluster_size);
}

IoResult<std::uint32_t> read_fat_entry(const FatVolume& volume, ByteSource& source,
                                       std::uint32_t cluster) {
  // FAT32 entries take 4 bytes; every other volume is read with 2-byte entries.
  const std::uint64_t width = volume.is_fat32 ? 4 : 2;
  const std::uint64_t bps = volume.bytes_per_sector;
  std::uint64_t entry = volume.fat_start + std::uint64_t{cluster} * width;
  // The entry is read through the whole sector that contains it. Example: fat_start 16,384, FAT32,
  // cluster 200 gives entry 17,184, sector_start 16,896 and in-sector offset 288.
  std::uint64_t sector_start = entry / bps * bps;
  auto sector = read_volume_aligned(volume, source, sector_start, bps);
  if (!sector) return tl::unexpected(sector.error());
  std::uint64_t at = entry - sector_start;
  // Rejects an entry that would run past the end of the sector buffer.
  if (at + width > sector->size())
    return io_fail(IoKind::InvalidData, volume.is_fat32 ? "FAT32 entry out of sector"
                                                        : "FAT16 entry out of sector");
  const std::uint8_t* p = sector->data() + at;
  // The top four bits of a FAT32 entry are masked off, leaving a 28-bit value.
  if (volume.is_fat32) return platform::le32(p) & 0x0FFFFFFFu;
  return std::uint32_t{platform::le16(p)};
}

}  // namespace kavro::fat
