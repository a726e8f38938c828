#pragma once
// The low-level NTFS record layout shared by the control-request emulation and the NTFS
// engine: the update-sequence fixup, the attribute walk and the mapping-pairs decoder. Every
// field is read through a bounds check; a damaged record yields less, never a read outside it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes.hpp"

namespace kavro::platform {

inline constexpr std::uint32_t kNtfsAttrEnd = 0xFFFFFFFF;
inline constexpr std::uint32_t kNtfsAttrList = 0x20;
inline constexpr std::uint32_t kNtfsAttrFileName = 0x30;
inline constexpr std::uint32_t kNtfsAttrData = 0x80;
inline constexpr std::uint32_t kNtfsAttrIndexRoot = 0x90;
inline constexpr std::uint32_t kNtfsAttrBitmap = 0xB0;
inline constexpr std::uint64_t kFrnMask = 0xFFFFFFFFFFFFULL;

// Restores the protected tail of each 512-byte block of a record from its update sequence
// array. A record whose array does not fit is left as it is.
void ntfs_apply_fixup(std::span<std::uint8_t> record);

// True when the record starts with "FILE" or "BAAD".
bool ntfs_has_record_signature(Bytes record);

// One attribute header found by the walk.
struct NtfsAttribute {
  std::uint32_t type = 0;
  std::size_t offset = 0;  // from the record start
  std::uint32_t length = 0;
  bool non_resident = false;
  std::uint8_t name_length = 0;  // UTF-16 units; 0 for the unnamed stream
};

// The attribute walk: starts at the u16 at 0x14 and stops at the end marker, at a length below
// 24 or at an attribute that would end past the record.
std::vector<NtfsAttribute> ntfs_attributes(Bytes record);

// The value of a resident attribute, absent when it would pass the record's end.
std::optional<Bytes> ntfs_resident_value(Bytes record, const NtfsAttribute& attr);

// One decoded run: a negative lcn marks a run without clusters (sparse), read as zeros.
struct NtfsRun {
  std::int64_t vcn_start = 0;
  std::int64_t lcn = 0;
  std::int64_t length = 0;
  friend bool operator==(const NtfsRun&, const NtfsRun&) = default;
};

// Decodes a mapping-pairs area. The running cluster number wraps as an unsigned value; an
// offset field longer than 8 bytes ends the list (it cannot be a real cluster number); runs
// whose length is 0 or negative are dropped.
std::vector<NtfsRun> ntfs_decode_mapping_pairs(Bytes pairs, std::int64_t first_vcn = 0);

// The mapping pairs of a non-resident attribute (absent when its header or pairs offset do not
// fit in the record or in the attribute).
std::optional<Bytes> ntfs_mapping_pairs(Bytes record, const NtfsAttribute& attr);

// Fields of a non-resident attribute header, absent when the header does not fit.
struct NtfsNonResident {
  std::int64_t first_vcn = 0;
  std::uint64_t data_size = 0;
  std::uint64_t initialized_size = 0;
};
std::optional<NtfsNonResident> ntfs_non_resident_header(Bytes record, const NtfsAttribute& attr);

// One entry of an $ATTRIBUTE_LIST value.
struct NtfsAttrListEntry {
  std::uint32_t type = 0;
  std::uint8_t name_length = 0;
  std::uint64_t first_vcn = 0;
  std::uint64_t reference = 0;  // of the record that holds the attribute
};
// Entries while the 26-byte head fits and the entry length is at least 26 and inside the list.
std::vector<NtfsAttrListEntry> ntfs_attribute_list_entries(Bytes list);

// Boot-sector facts of an NTFS volume, absent when the sector is not a sane NTFS boot sector.
struct NtfsBoot {
  std::uint32_t bytes_per_sector = 0;
  std::uint32_t bytes_per_cluster = 0;
  std::uint32_t bytes_per_record = 0;
  std::uint64_t total_sectors = 0;
  std::uint64_t mft_lcn = 0;
  std::uint64_t mft_mirror_lcn = 0;
  std::uint64_t serial = 0;
};
std::optional<NtfsBoot> ntfs_parse_boot(Bytes sector);

}  // namespace kavro::platform
