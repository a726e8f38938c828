/*
 * Parses on-disk NTFS structures held in byte spans: the update-sequence fixup of a record, the
 * walk over its attribute headers, resident values, non-resident headers and mapping pairs,
 * $ATTRIBUTE_LIST entries and the boot sector. A caller reads a record, applies the fixup in
 * place, checks the signature, then walks the attributes and passes each NtfsAttribute back into
 * the value, header or mapping-pairs readers, which take their offsets from it. When a field does
 * not fit in its span, a reader returns nullopt or a shorter list instead of reading on.
 */
#include "platform/ntfs_layout.hpp"

#include <cstring>

namespace kavro::platform {

// The update sequence array starts at the u16 at 0x04 and holds the u16 count of entries. Entry 0
// is the sequence number, and entry i replaces the last two bytes of 512-byte block i-1. Example:
// a 1024-byte record with count 3 restores bytes 510-511 from entry 1 and bytes 1022-1023 from
// entry 2.
void ntfs_apply_fixup(std::span<std::uint8_t> record) {
  auto off = read_le16(record, 0x04);
  auto count = read_le16(record, 0x06);
  // A count below 2 protects no block, so nothing is restored.
  if (!off || !count || *count < 2) return;
  const std::size_t o = *off;
  const std::size_t n = *count;
  if (!fits(record, o, 2 * n)) return;
  for (std::size_t i = 1; i < n; ++i) {
    const std::size_t pos = 512 * i - 2;
    // A block past the span's end is not restored, so a count larger than the record allows only
    // touches the blocks that exist.
    if (pos + 2 > record.size()) break;
    record[pos] = record[o + 2 * i];
    record[pos + 1] = record[o + 2 * i + 1];
  }
}

bool ntfs_has_record_signature(Bytes record) {
  return record.size() >= 4 &&
         (std::memcmp(record.data(), "FILE", 4) == 0 || std::memcmp(record.data(), "BAAD", 4) == 0);
}

// Each attribute header is at least 24 bytes long, and its u32 at +4 is the distance to the next
// header, so the walk steps by that length.
std::vector<NtfsAttribute> ntfs_attributes(Bytes record) {
  std::vector<NtfsAttribute> out;
  auto first = read_le16(record, 0x14);
  if (!first) return out;
  std::size_t off = *first;
  while (off + 24 <= record.size()) {
    const std::uint32_t type = le32(record.data() + off);
    if (type == kNtfsAttrEnd) break;
    const std::uint32_t len = le32(record.data() + off + 4);
    // A length below 24 would overlap the header, or stop the walk from moving on at 0. A length
    // running past the record would let later reads leave it. Both end the walk and keep the
    // headers found so far.
    if (len < 24 || len > record.size() - off) break;
    NtfsAttribute a;
    a.type = type;
    a.offset = off;
    a.length = len;
    // Byte +8 is the non-resident flag and byte +9 is the name length in UTF-16 units.
    a.non_resident = record[off + 8] != 0;
    a.name_length = record[off + 9];
    out.push_back(a);
    off += len;
  }
  return out;
}

// A resident header keeps the value length as a u32 at +0x10 and the value's offset from the
// attribute start as a u16 at +0x14.
std::optional<Bytes> ntfs_resident_value(Bytes record, const NtfsAttribute& attr) {
  if (attr.non_resident) return std::nullopt;
  auto len = read_le32(record, attr.offset + 0x10);
  auto voff = read_le16(record, attr.offset + 0x14);
  if (!len || !voff) return std::nullopt;
  // The start is computed in 64 bits and the length is compared by subtraction, so offset plus
  // length cannot wrap past the record size.
  const std::uint64_t start = static_cast<std::uint64_t>(attr.offset) + *voff;
  if (start > record.size() || *len > record.size() - start) return std::nullopt;
  return record.subspan(static_cast<std::size_t>(start), *len);
}

// Each pair starts with a header byte. Its low nibble is the size of the length field and its high
// nibble the size of the signed offset field, both little-endian; a header of 0 ends the list.
// Offsets are deltas from the previous run's cluster. Example: 0x21 0x18 0x34 0x56 gives 0x18
// clusters starting 0x5634 clusters after the previous run.
std::vector<NtfsRun> ntfs_decode_mapping_pairs(Bytes pairs, std::int64_t first_vcn) {
  std::vector<NtfsRun> runs;
  std::uint64_t cluster = 0;  // wraps: a crafted offset must not be undefined behaviour
  std::int64_t vcn = first_vcn;
  std::size_t pos = 0;
  while (pos < pairs.size()) {
    const std::uint8_t h = pairs[pos];
    if (h == 0) break;
    const std::size_t len_size = h & 0x0F;
    const std::size_t off_size = h >> 4;
    // A pair that would run past the area ends decoding; the runs decoded so far are kept.
    if (1 + len_size + off_size > pairs.size() - pos) break;
    if (off_size > 8) break;
    const std::uint8_t* p = pairs.data() + pos + 1;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < len_size; ++i) length |= static_cast<std::uint64_t>(p[i]) << (8 * (i % 8));
    std::int64_t lcn = -1;
    // An offset size of 0 leaves lcn at -1, a sparse run, and the running cluster does not move.
    if (off_size > 0) {
      const std::uint8_t* q = p + len_size;
      std::uint64_t delta = 0;
      for (std::size_t i = 0; i < off_size; ++i) delta |= static_cast<std::uint64_t>(q[i]) << (8 * i);
      // Sign-extends a short offset when the top bit of its last byte is set. Example: a one-byte
      // 0xF0 becomes -16, placing the run 16 clusters before the previous one.
      if (off_size < 8 && (q[off_size - 1] & 0x80)) delta |= ~std::uint64_t{0} << (8 * off_size);
      cluster += delta;
      lcn = static_cast<std::int64_t>(cluster);
    }
    // An 8-byte length with its top bit set turns negative here. Such a run is dropped like a
    // zero-length one, but its offset has already moved the running cluster.
    const auto slen = static_cast<std::int64_t>(length);
    if (slen > 0) {
      runs.push_back(NtfsRun{vcn, lcn, slen});
      // A crafted length must not overflow the running VCN.
      vcn = slen > INT64_MAX - vcn ? INT64_MAX : vcn + slen;
    }
    pos += 1 + len_size + off_size;
  }
  return runs;
}

// The u16 at +0x20 of a non-resident header is the offset of the mapping pairs from the attribute
// start; the pairs run to the attribute's end.
std::optional<Bytes> ntfs_mapping_pairs(Bytes record, const NtfsAttribute& attr) {
  if (!attr.non_resident) return std::nullopt;
  auto pairs_off = read_le16(record, attr.offset + 0x20);
  if (!pairs_off) return std::nullopt;
  const std::size_t start = attr.offset + *pairs_off;
  const std::size_t end = attr.offset + attr.length;
  // Start equal to end gives an empty span. A start at or past the record's end, or past the
  // attribute's end, gives nullopt.
  if (start >= record.size() || start > end) return std::nullopt;
  return record.subspan(start, end - start);
}

// Needs the whole 0x40-byte non-resident header: first VCN at +0x10, data size at +0x30,
// initialized size at +0x38.
std::optional<NtfsNonResident> ntfs_non_resident_header(Bytes record, const NtfsAttribute& attr) {
  if (!attr.non_resident || attr.length < 0x40 || !fits(record, attr.offset, 0x40)) return std::nullopt;
  const std::uint8_t* p = record.data() + attr.offset;
  NtfsNonResident h;
  h.first_vcn = static_cast<std::int64_t>(le64(p + 0x10));
  h.data_size = le64(p + 0x30);
  h.initialized_size = le64(p + 0x38);
  return h;
}

// Entries vary in length: the u16 at +4 is each entry's size and the loop steps by it. The type is
// at +0, the name length at +6, the first VCN at +8 and the holding record's reference at +16.
std::vector<NtfsAttrListEntry> ntfs_attribute_list_entries(Bytes list) {
  std::vector<NtfsAttrListEntry> out;
  std::size_t off = 0;
  while (off + 26 <= list.size()) {
    const std::uint8_t* p = list.data() + off;
    const std::uint16_t len = le16(p + 4);
    if (len < 26 || len > list.size() - off) break;
    NtfsAttrListEntry e;
    e.type = le32(p);
    e.name_length = p[6];
    e.first_vcn = le64(p + 8);
    e.reference = le64(p + 16);
    out.push_back(e);
    off += len;
  }
  return out;
}

static bool power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The id at offset 3 must be "NTFS" followed by four blanks. A sector of at least 512 bytes keeps
// every fixed field read below inside it.
std::optional<NtfsBoot> ntfs_parse_boot(Bytes sector) {
  if (sector.size() < 512 || std::memcmp(sector.data() + 3, "NTFS    ", 8) != 0) return std::nullopt;
  const std::uint8_t* p = sector.data();
  NtfsBoot b;
  b.bytes_per_sector = le16(p + 0x0B);
  if (b.bytes_per_sector < 256 || b.bytes_per_sector > 4096 || !power_of_two(b.bytes_per_sector)) {
    return std::nullopt;
  }
  // Sectors per cluster above 0x80 is a negative power of two (clusters above 64 KiB).
  const std::uint8_t spc = p[0x0D];
  std::uint64_t cluster = 0;
  if (spc == 0) return std::nullopt;
  // Example: 512-byte sectors and 8 sectors per cluster give 4096-byte clusters. A byte of 0xF4
  // gives 1 << (256 - 244) = 4096 directly.
  if (spc <= 0x80) {
    cluster = static_cast<std::uint64_t>(b.bytes_per_sector) * spc;
  } else {
    const unsigned shift = 256u - spc;
    if (shift > 31) return std::nullopt;
    cluster = std::uint64_t{1} << shift;
  }
  // A valid sector size times a count that is not a power of two, such as 3, is rejected here.
  if (!power_of_two(cluster) || cluster > (std::uint64_t{1} << 31)) return std::nullopt;
  b.bytes_per_cluster = static_cast<std::uint32_t>(cluster);
  // This signed byte is clusters per record when positive. Otherwise the record size is 2 to the
  // power of minus its value: 0xF6 (-10) gives 1024-byte records.
  const auto cpr = static_cast<std::int8_t>(p[0x40]);
  std::uint64_t rec = 0;
  if (cpr > 0) {
    rec = cluster * static_cast<std::uint64_t>(cpr);
  } else {
    const unsigned shift = static_cast<unsigned>(-cpr);
    // Zero falls into this branch and is rejected, since 1 << 0 would make a 1-byte record.
    if (shift == 0 || shift > 31) return std::nullopt;
    rec = std::uint64_t{1} << shift;
  }
  if (rec < 256 || rec > (std::uint64_t{1} << 31)) return std::nullopt;
  b.bytes_per_record = static_cast<std::uint32_t>(rec);
  b.total_sectors = le64(p + 0x28);
  b.mft_lcn = le64(p + 0x30);
  b.mft_mirror_lcn = le64(p + 0x38);
  b.serial = le64(p + 0x48);
  return b;
}

}  // namespace kavro::platform
