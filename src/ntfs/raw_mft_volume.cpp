// Reading records and stream bytes from a volume, a physical drive or an image.

#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "ntfs/raw_mft.hpp"
#include "ntfs/raw_mft_internal.hpp"

namespace kavro::ntfs {

using namespace platform;

namespace detail {

// Clamps at UINT64_MAX instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX. sat_mul clamps
// products the same way and yields 0 when a is 0.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

std::optional<std::uint64_t> record_position(std::uint64_t bytes_per_cluster, std::uint64_t mft_start_lcn,
                                             std::uint64_t record_size, std::uint64_t index) {
  if (record_size == 0 || bytes_per_cluster == 0 || record_size > kMaxRecordSize) return std::nullopt;
  // Each product is checked before it is formed, then the sum: 4096-byte clusters, the MFT at LCN
  // 786432, 1024-byte records and index 5 give 3221225472 + 5120 = 3221230592.
  if (mft_start_lcn != 0 && bytes_per_cluster > UINT64_MAX / mft_start_lcn) return std::nullopt;
  if (index != 0 && record_size > UINT64_MAX / index) return std::nullopt;
  const std::uint64_t a = mft_start_lcn * bytes_per_cluster;
  const std::uint64_t b = index * record_size;
  if (b > UINT64_MAX - a) return std::nullopt;
  return a + b;
}

bool states_other_number(Bytes record, std::uint64_t index) {
  // Records of NTFS 3.1 keep their own number at 0x2C, before the update sequence array; the
  // reserved records a format leaves unused state 0.
  auto usa = read_le16(record, 0x04);
  auto own = read_le32(record, 0x2C);
  // The number at 0x2C only counts when the update sequence array starts at 0x30 or later; a
  // stated 0 never mismatches, and index is compared in its low 32 bits only.
  return usa && own && *usa >= 0x30 && *own != 0 && *own != static_cast<std::uint32_t>(index);
}

std::optional<std::vector<std::uint8_t>> read_one_record(ByteSource& file, std::uint64_t pos,
                                                         std::uint32_t record_size) {
  // The signature is checked before fixup, so bytes that are not a record are never modified; a
  // short read gives absent.
  std::vector<std::uint8_t> rec(record_size, 0);
  if (!file.read_exact_at(pos, rec)) return std::nullopt;
  if (!ntfs_has_record_signature(rec)) return std::nullopt;
  ntfs_apply_fixup(rec);
  return rec;
}

}  // namespace detail

using detail::sat_add;
using detail::sat_mul;

std::uint32_t record_size_of(const NtfsVolumeData& data) {
  // A reported size below 1024, 0 included, is raised to 1024.
  return std::max<std::uint32_t>(data.bytes_per_file_record_segment, 1024);
}

IoResult<VolumeGeometry> geometry_from_volume_data(const NtfsVolumeData& data) {
  const std::uint32_t rs = record_size_of(data);
  // A size above kMaxRecordSize is refused here; record_position would answer absent for every
  // index with it.
  if (rs > kMaxRecordSize) {
    return io_fail(IoKind::InvalidData, fmt::format("Unsupported MFT record size: {} bytes", rs));
  }
  VolumeGeometry g;
  g.bytes_per_cluster = data.bytes_per_cluster;
  g.mft_start_lcn = static_cast<std::uint64_t>(data.mft_start_lcn);
  g.record_size = rs;
  return g;
}

IoResult<DeviceHandle> open_raw_volume(char letter) {
  return open_volume(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
}

IoResult<NtfsVolumeData> query_ntfs_volume_data(ByteSource& handle) {
  auto d = fsctl_get_ntfs_volume_data(handle);
  // The query's own error kind is replaced by Other; only its text survives.
  if (!d) return io_fail(IoKind::Other, d.error().text());
  return *d;
}

// The volume handle opened here is closed when the function returns; each failure is passed on
// unchanged.
IoResult<VolumeGeometry> read_volume_geometry(char letter) {
  auto h = open_raw_volume(letter);
  if (!h) return tl::unexpected(h.error());
  auto d = query_ntfs_volume_data(*h);
  if (!d) return tl::unexpected(d.error());
  return geometry_from_volume_data(*d);
}

std::optional<std::vector<std::uint8_t>> fsctl_get_file_record(ByteSource& handle, std::uint64_t reference,
                                                               std::uint32_t record_size) {
  // The answer is an 8-byte reference, a 4-byte length and then the record, so 64 bytes beyond the
  // record size, itself at least 1024, leave room for that header.
  const std::size_t capacity = std::max<std::size_t>(record_size, 1024) + 64;
  auto out = fsctl_get_ntfs_file_record(handle, reference, capacity);
  if (!out || out->size() < 12) return std::nullopt;
  const std::uint64_t answered = le64(out->data());
  const std::uint32_t len = le32(out->data() + 8);
  // A zero length, or one running past what the control returned, gives absent.
  if (len == 0 || out->size() < static_cast<std::size_t>(len) + 12) return std::nullopt;
  // The control answers a free record with the nearest lower record in use: that is another
  // file, never an answer for the one asked.
  if ((answered & kFrnMask) != (reference & kFrnMask)) return std::nullopt;
  return std::vector<std::uint8_t>(out->begin() + 12, out->begin() + 12 + len);
}

// Tries the exact reference, then the bare record number; if that record states a non-zero
// sequence at 0x10, the reference rebuilt from it is tried once more, and the bare answer is kept
// when that fails. Asked 0x0003000000000040, a record stating sequence 4 leads to a try with
// 0x0004000000000040.
std::optional<std::vector<std::uint8_t>> get_file_record(ByteSource& handle, std::uint64_t reference,
                                                         std::uint32_t record_size) {
  if (auto r = fsctl_get_file_record(handle, reference, record_size)) return r;
  const std::uint64_t n = reference & kFrnMask;
  if (n == 0) return std::nullopt;
  auto rec = fsctl_get_file_record(handle, n, record_size);
  if (!rec) return std::nullopt;
  if (rec->size() >= 24) {
    const std::uint64_t seq = le16(rec->data() + 0x10);
    if (seq != 0) {
      const std::uint64_t full = (seq << 48) | n;
      if (full != reference) {
        if (auto again = fsctl_get_file_record(handle, full, record_size)) return again;
      }
    }
  }
  return rec;
}

// Positions the record as if the MFT lay contiguous from mft_start_lcn, and drops a record whose
// own stated number differs from index.
std::optional<std::vector<std::uint8_t>> read_mft_record_raw(const VolumeGeometry& g, ByteSource& file,
                                                             std::uint64_t index) {
  auto pos = detail::record_position(g.bytes_per_cluster, g.mft_start_lcn, g.record_size, index);
  if (!pos || g.record_size < 4) return std::nullopt;
  auto rec = detail::read_one_record(file, *pos, g.record_size);
  if (!rec || detail::states_other_number(*rec, index)) return std::nullopt;
  return rec;
}

std::optional<std::vector<std::uint8_t>> read_mft_records_raw(const VolumeGeometry& g, ByteSource& file,
                                                              std::uint64_t first, std::uint32_t count) {
  // Reads count records as one block with no signature check and no fixup; a count of 0 gives
  // absent.
  if (count == 0) return std::nullopt;
  auto pos = detail::record_position(g.bytes_per_cluster, g.mft_start_lcn, g.record_size, first);
  if (!pos) return std::nullopt;
  const std::uint64_t len = static_cast<std::uint64_t>(count) * g.record_size;
  if (len > UINT64_MAX - *pos) return std::nullopt;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(len), 0);
  if (!file.read_exact_at(*pos, buf)) return std::nullopt;
  return buf;
}

std::optional<std::vector<std::uint8_t>> read_mft_record_with_base(const MftSource& s, std::uint64_t index) {
  if (!s.file) return std::nullopt;
  auto pos = detail::record_position(s.bytes_per_cluster, s.mft_start_lcn, s.record_size, index);
  if (!pos || s.record_size < 4) return std::nullopt;
  // base_offset is added to the computed position with saturation, so a huge offset clamps rather
  // than wraps.
  auto rec = detail::read_one_record(*s.file, sat_add(*pos, s.base_offset), s.record_size);
  if (!rec || detail::states_other_number(*rec, index)) return std::nullopt;
  return rec;
}

// When the contiguous guess fails, record 0 is read, its unnamed stream is resolved with extension
// records fetched by the contiguous guess, and the record is read through that stream's runs at
// index * record_size; a resident stream, a short answer or a missing signature gives absent.
std::optional<std::vector<std::uint8_t>> read_mft_record_any(const MftSource& s, std::uint64_t index) {
  if (auto r = read_mft_record_with_base(s, index)) return r;
  auto mft = read_mft_record_with_base(s, 0);
  if (!mft) return std::nullopt;
  // $MFT's own unnamed stream, its extension records read at the first extent.
  auto stream = detail::unnamed_data_stream(s, *mft, 0, [&](std::uint64_t n) {
    return read_mft_record_with_base(s, n);
  });
  if (!stream || stream->resident) return std::nullopt;
  if (index != 0 && s.record_size > UINT64_MAX / index) return std::nullopt;
  auto rec = read_runs_range(s, s.bytes_per_cluster, stream->runs, index * s.record_size, s.record_size);
  if (!rec || rec->size() != s.record_size || !ntfs_has_record_signature(*rec)) return std::nullopt;
  ntfs_apply_fixup(*rec);
  return rec;
}

namespace {

// Whether $MFT's bitmap marks record n in use; absent when the bitmap cannot be read or does not
// reach n. The bitmap is read through its run list whether it is resident or not.
std::optional<bool> mft_bit(const MftSource& s, Bytes mft_record, std::uint64_t n) {
  // Bit n&7 of byte n>>3: record 13 is bit 5 of byte 1. Only the first unnamed bitmap attribute is
  // consulted, since every branch returns from inside the loop.
  const std::uint64_t byte = n >> 3;
  for (const auto& a : ntfs_attributes(mft_record)) {
    if (a.type != kNtfsAttrBitmap || a.name_length != 0) continue;
    if (!a.non_resident) {
      auto v = ntfs_resident_value(mft_record, a);
      if (!v || byte >= v->size()) return std::nullopt;
      return ((*v)[byte] >> (n & 7)) & 1;
    }
    auto head = ntfs_non_resident_header(mft_record, a);
    auto pairs = ntfs_mapping_pairs(mft_record, a);
    // A byte beyond the bitmap's data size means the bitmap does not reach n.
    if (!head || !pairs || byte >= head->data_size) return std::nullopt;
    auto got = read_runs_range(s, s.bytes_per_cluster, ntfs_decode_mapping_pairs(*pairs), byte, 1);
    if (!got) return std::nullopt;
    return ((*got)[0] >> (n & 7)) & 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_mft_record_checked(const NtfsVolumeData& data,
                                                                 ByteSource& volume, std::uint64_t reference,
                                                                 std::uint32_t record_size) {
  auto geometry = geometry_from_volume_data(data);
  if (!geometry) return std::nullopt;
  const std::uint64_t n = reference & kFrnMask;
  // Raw reads go through the same volume handle with base offset 0.
  MftSource raw{&volume, geometry->bytes_per_cluster, geometry->mft_start_lcn, geometry->record_size, 0};
  auto mft = get_file_record(volume, 0, record_size);
  const std::optional<bool> in_use = mft ? mft_bit(raw, *mft, n) : std::nullopt;
  // A record the bitmap marks free cannot come from the control, which answers with another
  // record, so it is read raw; when the bit is set or unknown, the control is asked first with the
  // full reference and raw reading is the fallback.
  if (in_use && !*in_use) return read_mft_record_any(raw, n);
  if (auto r = get_file_record(volume, reference, record_size)) return r;
  return read_mft_record_any(raw, n);
}

// o and n are a byte range of the stream and c the cluster size; the output starts zeroed, so runs
// with a negative LCN and VCNs no run covers read as zeros. The first run starting at or past the
// range end stops the walk. Example: c 4096, a run at VCN 2 of length 3 on LCN 100, o 10000 and n
// 100 read 100 bytes at 409600 + 1808 = 411408.
std::optional<std::vector<std::uint8_t>> read_runs_range(const MftSource& s, std::uint64_t c,
                                                         const std::vector<DataRun>& runs,
                                                         std::uint64_t o, std::uint64_t n) {
  if (!s.file) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n), 0);
  if (n == 0) return out;
  const std::uint64_t end = sat_add(o, n);
  for (const auto& r : runs) {
    const std::uint64_t rs = sat_mul(c, static_cast<std::uint64_t>(r.vcn_start));
    const std::uint64_t re = sat_mul(c, sat_add(static_cast<std::uint64_t>(r.vcn_start),
                                                static_cast<std::uint64_t>(r.length)));
    if (re <= o) continue;
    if (rs >= end) break;
    if (r.lcn < 0) continue;
    const std::uint64_t from = std::max(o, rs);
    const std::uint64_t to = std::min(re, end);
    const std::uint64_t dev =
        sat_add(sat_add(sat_mul(c, static_cast<std::uint64_t>(r.lcn)), from - rs), s.base_offset);
    if (!s.file->read_exact_at(dev, std::span(out).subspan(from - o, to - from))) return std::nullopt;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> read_stream_tail(const VolumeGeometry& g, ByteSource& file,
                                                          Bytes record, std::uint64_t max_bytes) {
  const std::uint64_t c = g.bytes_per_cluster;
  if (c == 0) return std::nullopt;
  auto list = decode_data_runs(record);
  if (!list) return std::nullopt;
  // Reads the last min(data_size, max_bytes) bytes of the largest non-resident $DATA stream: data
  // size 10000 and max 4096 read bytes 5904 to 9999.
  const std::uint64_t f = std::min(list->data_size, max_bytes);
  const std::uint64_t t = list->data_size - f;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(f), 0);
  std::uint64_t read_total = 0;
  const std::uint64_t end = t + f;
  for (const auto& r : list->runs) {
    const std::uint64_t rs = sat_mul(c, static_cast<std::uint64_t>(r.vcn_start));
    const std::uint64_t re = sat_mul(c, sat_add(static_cast<std::uint64_t>(r.vcn_start),
                                                static_cast<std::uint64_t>(r.length)));
    if (re <= t) continue;
    if (rs >= end) break;
    std::uint64_t pos = std::max(t, rs);
    const std::uint64_t stop = std::min(re, end);
    while (pos < stop) {
      // Works one cluster at a time, so each device read stays inside a cluster: index and within
      // locate pos in the run, the run's signed LCN plus index gives the cluster, and a negative
      // cluster ends that run.
      const std::uint64_t index = (pos - rs) / c;
      const std::uint64_t within = (pos - rs) % c;
      const auto cluster = static_cast<std::int64_t>(index) + r.lcn;
      if (cluster < 0) break;
      const std::uint64_t len = std::min(stop - pos, c - within);
      const std::uint64_t dev = sat_add(sat_mul(c, static_cast<std::uint64_t>(cluster)), within);
      if (!file.read_exact_at(dev, std::span(buf).subspan(pos - t, len))) return std::nullopt;
      read_total += len;
      pos += len;
    }
  }
  // When no byte was read the result is absent rather than a zero-filled buffer.
  if (read_total == 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(std::min(read_total, f)));
  return buf;
}

// Copies base and adds frn, the masked reference and the full reference, so a lookup can match any
// of the three forms.
FrnSet frn_reference_set(const FrnSet& base, std::uint64_t frn, std::uint64_t reference) {
  FrnSet out = base;
  out.insert(frn);
  out.insert(reference & kFrnMask);
  out.insert(reference);
  return out;
}

IoError cluster_read_error() {
  return IoError::custom(IoKind::Other, "Failed to read file cluster data (data may have been overwritten)");
}

tl::expected<DiskExtent, std::string> identify_drive_letter_disk(char letter, std::chrono::milliseconds limit) {
  return foundation::identify_letter_disk(letter, limit);
}

tl::expected<DiskExtent, std::string> query_volume_disk_extent(char letter) {
  return foundation::query_letter_disk_extent(letter);
}

}  // namespace kavro::ntfs

