// Pure logic over the bytes of MFT records: fixup, resident values, run lists, index roots.

#include "platform/text.hpp"
#include "ntfs/raw_mft.hpp"

namespace kavro::ntfs {

using namespace platform;

// Applies the fixup in place on the caller's buffer, the same step read_one_record and
// read_mft_record_any take once a record signature is seen.
void apply_update_sequence(std::span<std::uint8_t> record) { ntfs_apply_fixup(record); }

std::optional<std::vector<std::uint8_t>> find_resident_attribute(Bytes record, std::uint32_t type) {
  // Needs 48 bytes before walking attributes; the first resident attribute of that type whose
  // value lies inside the record wins.
  if (record.size() < 48) return std::nullopt;
  for (const auto& a : ntfs_attributes(record)) {
    if (a.type != type || a.non_resident) continue;
    auto value = ntfs_resident_value(record, a);
    if (!value) continue;  // a value that would pass the record's end: try a later one
    return std::vector<std::uint8_t>(value->begin(), value->end());
  }
  return std::nullopt;
}

// Of all non-resident $DATA attributes with a non-empty run list, keeps the one with the largest
// data size, a later one winning ties: sizes 4096 then 8192 yield the 8192 one.
std::optional<RunList> decode_data_runs(Bytes record) {
  if (record.size() < 22) return std::nullopt;
  std::optional<RunList> best;
  for (const auto& a : ntfs_attributes(record)) {
    if (a.type != kNtfsAttrData || !a.non_resident) continue;
    auto head = ntfs_non_resident_header(record, a);
    auto pairs = ntfs_mapping_pairs(record, a);
    if (!head || !pairs) continue;
    auto runs = ntfs_decode_mapping_pairs(*pairs);
    if (runs.empty()) continue;
    if (!best || head->data_size >= best->data_size) best = RunList{head->data_size, std::move(runs)};
  }
  return best;
}

std::vector<IndexRootChild> list_index_root_children(Bytes record, const FrnSet& parent_set,
                                                     std::uint64_t parent_frn, bool wide) {
  std::vector<IndexRootChild> out;
  if (record.size() < 22) return out;
  // Unless wide, children must lie in the FRN band parent-64 to parent+8192, clamped at 0 and
  // UINT64_MAX: parent 10 gives 0 to 8202.
  const std::uint64_t band_low = parent_frn < 64 ? 0 : parent_frn - 64;
  const std::uint64_t band_high = parent_frn > UINT64_MAX - 8192 ? UINT64_MAX : parent_frn + 8192;
  for (const auto& a : ntfs_attributes(record)) {
    if (a.type != kNtfsAttrIndexRoot || a.non_resident) continue;
    auto voff = read_le16(record, a.offset + 0x14);
    if (!voff) continue;
    // The node header sits 16 bytes into the value, and its first field gives the entries' offset
    // from the node, which must land inside the record.
    const std::size_t node = a.offset + *voff + 16;
    auto entries_off = read_le32(record, node);
    if (!entries_off || node + *entries_off >= record.size()) continue;
    std::size_t entry = node + *entries_off;
    while (entry + 16 <= record.size()) {
      const std::uint8_t* p = record.data() + entry;
      const std::uint16_t len = le16(p + 8);
      if (len < 16 || len > record.size() - entry) break;
      IndexRootChild child;
      child.reference = le64(p);
      child.frn = child.reference & kFrnMask;
      const std::size_t key_len = le16(p + 10);
      const std::uint8_t flags = p[12];
      const std::size_t key = entry + 16;
      // The name starts at key offset 0x42 with its length at 0x40, so a key shorter than 66
      // bytes, or than the name it states, yields no name; a name is only taken when parent_set
      // holds the key's first reference and the key's byte 0x41 is not 2.
      if (key_len >= 66 && key_len <= record.size() - key && !parent_set.empty()) {
        const std::uint8_t* k = record.data() + key;
        const std::size_t name_len = k[0x40];
        if (parent_set.count(le64(k) & kFrnMask) && k[0x41] != 2 && key_len >= 66 + 2 * name_len) {
          std::string name = utf16le_to_utf8_lossy(Bytes(k + 0x42, 2 * name_len));
          if (!name.empty()) child.name = std::move(name);
        }
      }
      const bool in_band = wide || (child.frn >= band_low && child.frn <= band_high);
      // Record numbers 0 and 5 and the parent itself are never returned; an entry with flag 0x02
      // is still considered, then ends the walk.
      if (child.frn != 0 && child.frn != 5 && child.frn != parent_frn && in_band) out.push_back(std::move(child));
      if (flags & 0x02) break;
      entry += len;
    }
  }
  return out;
}

}  // namespace kavro::ntfs
