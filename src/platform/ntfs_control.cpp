/*
 * Answers two NTFS volume queries, volume data and a file record, by parsing the volume's on-disk
 * structures through a ByteSource; it also derives file ids for host files. Both queries start
 * with read_mft_view. It reads the boot sector and $MFT's record 0, gathers the run lists of
 * $MFT's unnamed data and bitmap attributes, follows its attribute list into extension records,
 * and sorts the runs by VCN. The view is rebuilt on every call, and nothing is kept between calls.
 * Failures carry Windows codes: 1 when the volume is not NTFS, 122 for a small output buffer and
 * 1392 for a damaged $MFT.
 */
#include "platform/ntfs_control.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <set>

#include "platform/device_io.hpp"
#include "platform/drive_table.hpp"
#include "platform/ntfs_layout.hpp"

namespace kavro::platform {

namespace {

constexpr int kErrorInvalidFunction = 1;
constexpr int kErrorInsufficientBuffer = 122;
constexpr int kErrorFileCorrupt = 1392;

tl::unexpected<IoError> not_ntfs() {
  return tl::unexpected(IoError::from_os_code(kErrorInvalidFunction, "Incorrect function."));
}
tl::unexpected<IoError> corrupt() {
  return tl::unexpected(
      IoError::from_os_code(kErrorFileCorrupt, "The file or directory is corrupted and unreadable."));
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  // Saturates instead of wrapping: a product past 2^64 − 1 gives UINT64_MAX, so a huge offset
  // stays huge rather than wrapping to a small one.
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Bytes [offset, offset + len) of a stream given by its runs; uncovered and sparse bytes are 0.
IoResult<std::vector<std::uint8_t>> read_stream(ByteSource& vol, std::uint64_t cluster,
                                                const std::vector<NtfsRun>& runs,
                                                std::uint64_t offset, std::size_t len) {
  // The buffer starts zeroed, so bytes that no run covers, and the bytes of runs with a negative
  // LCN, stay 0.
  std::vector<std::uint8_t> out(len, 0);
  const std::uint64_t end = sat_add(offset, len);
  // Each run covers stream bytes from vcn_start × cluster for length clusters, and only its
  // overlap with the window is read. Example: with cluster 4096, a run at VCN 2 with length 3 and
  // LCN 100 covers bytes 8192 to 20480, and stream byte 10000 is read from device byte 409600 +
  // 1808.
  for (const auto& r : runs) {
    const std::uint64_t rs = sat_mul(cluster, static_cast<std::uint64_t>(r.vcn_start));
    const std::uint64_t re = sat_add(rs, sat_mul(cluster, static_cast<std::uint64_t>(r.length)));
    if (re <= offset || rs >= end || r.lcn < 0) continue;
    const std::uint64_t from = std::max(offset, rs);
    const std::uint64_t to = std::min(end, re);
    const std::uint64_t dev = sat_add(sat_mul(cluster, static_cast<std::uint64_t>(r.lcn)), from - rs);
    auto ok = vol.read_exact_at(dev, std::span(out).subspan(from - offset, to - from));
    if (!ok) return tl::unexpected(ok.error());
  }
  return out;
}

// What the controls need of $MFT: where its records lie and where its bitmap is.
struct MftView {
  NtfsBoot boot;
  std::vector<std::uint8_t> record0;
  std::vector<NtfsRun> data_runs;
  std::uint64_t data_size = 0;
  std::uint64_t valid_length = 0;
  std::vector<NtfsRun> bitmap_runs;
  std::optional<std::vector<std::uint8_t>> bitmap_resident;
  std::uint64_t bitmap_size = 0;
};

IoResult<NtfsBoot> read_boot(ByteSource& vol) {
  std::vector<std::uint8_t> sector(512);
  auto ok = vol.read_exact_at(0, sector);
  if (!ok) {
    // A volume shorter than one sector is reported as not NTFS rather than as an end of file.
    if (ok.error().kind == IoKind::UnexpectedEof) return not_ntfs();
    return tl::unexpected(ok.error());
  }
  auto boot = ntfs_parse_boot(sector);
  if (!boot) return not_ntfs();
  return *boot;
}

bool unnamed(const NtfsAttribute& a) { return a.name_length == 0; }

// Adds the unnamed $DATA and $BITMAP attributes of one $MFT record to the view.
void collect_mft_attributes(MftView& v, Bytes rec) {
  for (const auto& a : ntfs_attributes(rec)) {
    // Only the unnamed data and bitmap attributes are taken; named ones and every other type are
    // skipped.
    if (!unnamed(a) || (a.type != kNtfsAttrData && a.type != kNtfsAttrBitmap)) continue;
    if (!a.non_resident) {
      if (a.type == kNtfsAttrBitmap) {
        if (auto val = ntfs_resident_value(rec, a)) {
          v.bitmap_resident.emplace(val->begin(), val->end());
          v.bitmap_size = val->size();
        }
      }
      continue;
    }
    auto head = ntfs_non_resident_header(rec, a);
    auto pairs = ntfs_mapping_pairs(rec, a);
    if (!head || !pairs) continue;
    auto runs = ntfs_decode_mapping_pairs(*pairs, head->first_vcn);
    auto& target = a.type == kNtfsAttrData ? v.data_runs : v.bitmap_runs;
    target.insert(target.end(), runs.begin(), runs.end());
    // Runs from every piece are appended, but only the piece that starts at VCN 0 sets the sizes.
    if (head->first_vcn == 0) {
      if (a.type == kNtfsAttrData) {
        v.data_size = head->data_size;
        v.valid_length = head->initialized_size;
      } else {
        v.bitmap_size = head->data_size;
      }
    }
  }
}

IoResult<MftView> read_mft_view(ByteSource& vol) {
  auto boot = read_boot(vol);
  if (!boot) return tl::unexpected(boot.error());
  MftView v;
  v.boot = *boot;
  v.record0.resize(boot->bytes_per_record);
  // Record 0 lies at the cluster of $MFT named by the boot sector. Its signature is checked before
  // the fixup is applied, and without any data runs no further record can be located.
  auto ok = vol.read_exact_at(sat_mul(boot->mft_lcn, boot->bytes_per_cluster), v.record0);
  if (!ok) return tl::unexpected(ok.error());
  if (std::memcmp(v.record0.data(), "FILE", 4) != 0) return corrupt();
  ntfs_apply_fixup(v.record0);
  collect_mft_attributes(v, v.record0);
  if (v.data_runs.empty()) return corrupt();

  // A large $MFT keeps further pieces of its run list in extension records named by its
  // attribute list.
  for (const auto& a : ntfs_attributes(v.record0)) {
    if (a.type != kNtfsAttrList) continue;
    std::vector<std::uint8_t> list;
    if (auto val = ntfs_resident_value(v.record0, a)) {
      list.assign(val->begin(), val->end());
    } else if (auto head = ntfs_non_resident_header(v.record0, a)) {
      auto pairs = ntfs_mapping_pairs(v.record0, a);
      // An attribute list larger than 16 MiB is skipped rather than read.
      if (!pairs || head->data_size > (1u << 24)) continue;
      auto bytes = read_stream(vol, boot->bytes_per_cluster, ntfs_decode_mapping_pairs(*pairs),
                               0, static_cast<std::size_t>(head->data_size));
      if (!bytes) return tl::unexpected(bytes.error());
      list = std::move(*bytes);
    }
    // The set drops repeated record numbers and visits them in ascending order; record 0 itself is
    // left out.
    std::set<std::uint64_t> extension_records;
    for (const auto& e : ntfs_attribute_list_entries(list)) {
      const std::uint64_t n = e.reference & kFrnMask;
      if (n != 0 && (e.type == kNtfsAttrData || e.type == kNtfsAttrBitmap)) extension_records.insert(n);
    }
    for (std::uint64_t n : extension_records) {
      // Extension records are located through the data runs gathered so far from record 0, which
      // is why record 0 is collected first.
      auto rec = read_stream(vol, boot->bytes_per_cluster, v.data_runs,
                             sat_mul(n, boot->bytes_per_record), boot->bytes_per_record);
      if (!rec) return tl::unexpected(rec.error());
      if (!ntfs_has_record_signature(*rec)) continue;
      ntfs_apply_fixup(*rec);
      collect_mft_attributes(v, *rec);
    }
  }
  // Pieces arrive in record order, not in VCN order; sorting lets fsctl_get_ntfs_volume_data take
  // the first entry as $MFT's first extent.
  auto by_vcn = [](const NtfsRun& a, const NtfsRun& b) { return a.vcn_start < b.vcn_start; };
  std::sort(v.data_runs.begin(), v.data_runs.end(), by_vcn);
  std::sort(v.bitmap_runs.begin(), v.bitmap_runs.end(), by_vcn);
  return v;
}

// The highest record number <= n whose bit is set in $MFT's bitmap, absent when none is.
IoResult<std::optional<std::uint64_t>> nearest_in_use(ByteSource& vol, const MftView& v,
                                                      std::uint64_t n) {
  // Scans backwards in chunks of up to 4096 bitmap bytes, and within each byte from the top bit
  // down. Example: n = 20 starts at byte 2, bit 4; if the bitmap holds only 2 bytes, the scan
  // starts at byte 1, bit 7, since every record in byte 1 is below 20.
  if (v.bitmap_size == 0) return std::optional<std::uint64_t>{};
  std::uint64_t byte = std::min<std::uint64_t>(n >> 3, v.bitmap_size - 1);
  int top_bit = (byte == (n >> 3)) ? static_cast<int>(n & 7) : 7;
  constexpr std::uint64_t kChunk = 4096;
  while (true) {
    const std::uint64_t first = byte >= kChunk - 1 ? byte - (kChunk - 1) : 0;
    std::vector<std::uint8_t> chunk;
    if (v.bitmap_resident) {
      chunk.assign(v.bitmap_resident->begin() + static_cast<std::ptrdiff_t>(first),
                   v.bitmap_resident->begin() + static_cast<std::ptrdiff_t>(byte + 1));
    } else {
      auto got = read_stream(vol, v.boot.bytes_per_cluster, v.bitmap_runs, first,
                             static_cast<std::size_t>(byte + 1 - first));
      if (!got) return tl::unexpected(got.error());
      chunk = std::move(*got);
    }
    for (std::uint64_t b = byte + 1; b-- > first;) {
      const std::uint8_t bits = chunk[b - first];
      for (int bit = top_bit; bit >= 0; --bit) {
        if (bits & (1u << bit)) return std::optional<std::uint64_t>{b * 8 + static_cast<unsigned>(bit)};
      }
      top_bit = 7;
    }
    if (first == 0) return std::optional<std::uint64_t>{};
    byte = first - 1;
  }
}

}  // namespace

// Serializes the fields little-endian at fixed offsets: eight-byte fields at 0 to 32 and at 56 to
// 88, four-byte fields at 40 to 52.
std::array<std::uint8_t, 96> NtfsVolumeData::to_bytes() const {
  std::array<std::uint8_t, 96> b{};
  std::uint8_t* p = b.data();
  put_le64(p + 0, static_cast<std::uint64_t>(volume_serial_number));
  put_le64(p + 8, static_cast<std::uint64_t>(number_sectors));
  put_le64(p + 16, static_cast<std::uint64_t>(total_clusters));
  put_le64(p + 24, static_cast<std::uint64_t>(free_clusters));
  put_le64(p + 32, static_cast<std::uint64_t>(total_reserved));
  put_le32(p + 40, bytes_per_sector);
  put_le32(p + 44, bytes_per_cluster);
  put_le32(p + 48, bytes_per_file_record_segment);
  put_le32(p + 52, clusters_per_file_record_segment);
  put_le64(p + 56, static_cast<std::uint64_t>(mft_valid_data_length));
  put_le64(p + 64, static_cast<std::uint64_t>(mft_start_lcn));
  put_le64(p + 72, static_cast<std::uint64_t>(mft2_start_lcn));
  put_le64(p + 80, static_cast<std::uint64_t>(mft_zone_start));
  put_le64(p + 88, static_cast<std::uint64_t>(mft_zone_end));
  return b;
}

IoResult<NtfsVolumeData> fsctl_get_ntfs_volume_data(ByteSource& volume) {
  auto view = read_mft_view(volume);
  if (!view) return tl::unexpected(view.error());
  const NtfsBoot& b = view->boot;
  NtfsVolumeData d;
  d.volume_serial_number = static_cast<std::int64_t>(b.serial);
  d.number_sectors = static_cast<std::int64_t>(b.total_sectors);
  // Derived from the sector count: 2,000,000 sectors of 512 bytes with 4096-byte clusters give
  // 250,000 clusters.
  d.total_clusters = static_cast<std::int64_t>(sat_mul(b.total_sectors, b.bytes_per_sector) / b.bytes_per_cluster);
  // The count of free clusters needs the whole volume bitmap; nothing here uses it, so it is not
  // counted (reading megabytes per query would slow every export down).
  d.free_clusters = 0;
  d.total_reserved = 0;
  d.bytes_per_sector = b.bytes_per_sector;
  d.bytes_per_cluster = b.bytes_per_cluster;
  d.bytes_per_file_record_segment = b.bytes_per_record;
  d.clusters_per_file_record_segment = b.bytes_per_record / b.bytes_per_cluster;
  d.mft_valid_data_length = static_cast<std::int64_t>(view->valid_length);
  d.mft_start_lcn = static_cast<std::int64_t>(b.mft_lcn);
  d.mft2_start_lcn = static_cast<std::int64_t>(b.mft_mirror_lcn);
  // The zone the driver reserves for the MFT to grow into: behind $MFT's first extent, an
  // eighth of the volume.
  std::int64_t first_extent_end = d.mft_start_lcn;
  // The first extent counts only when the lowest-VCN run starts where the boot sector puts $MFT;
  // otherwise the zone starts at mft_start_lcn. Example: $MFT at LCN 4 with a 16-cluster first run
  // on 250,000 clusters gives a zone from 20 to 31,270.
  if (!view->data_runs.empty() && view->data_runs.front().lcn == d.mft_start_lcn) {
    first_extent_end += view->data_runs.front().length;
  }
  d.mft_zone_start = first_extent_end;
  d.mft_zone_end = std::min(d.total_clusters, first_extent_end + d.total_clusters / 8);
  return d;
}

IoResult<std::vector<std::uint8_t>> fsctl_get_ntfs_file_record(ByteSource& volume,
                                                               std::uint64_t reference,
                                                               std::size_t out_capacity) {
  auto view = read_mft_view(volume);
  if (!view) return tl::unexpected(view.error());
  const std::uint32_t rec_size = view->boot.bytes_per_record;
  // The output is a 12-byte header followed by the record, so 1024-byte records need a capacity of
  // at least 1036.
  if (out_capacity < 12 + static_cast<std::size_t>(rec_size)) {
    return tl::unexpected(IoError::from_os_code(
        kErrorInsufficientBuffer, "The data area passed to a system call is too small."));
  }
  const std::uint64_t records = view->data_size / rec_size;
  if (records == 0) return corrupt();
  // The requested number is clamped to the last record and then moved down to the nearest record
  // in use, so the record returned can have a lower number than the one asked for.
  std::uint64_t n = std::min(reference & kFrnMask, records - 1);
  auto used = nearest_in_use(volume, *view, n);
  if (!used) return tl::unexpected(used.error());
  if (!*used) return corrupt();
  n = **used;
  auto rec = read_stream(volume, view->boot.bytes_per_cluster, view->data_runs, sat_mul(n, rec_size), rec_size);
  if (!rec) return tl::unexpected(rec.error());
  if (ntfs_has_record_signature(*rec)) ntfs_apply_fixup(*rec);
  // The two bytes at offset 0x10 of the record are taken as its sequence number and placed in the
  // top 16 bits of the returned reference.
  const std::uint64_t seq = le16(rec->data() + 0x10);
  std::vector<std::uint8_t> out(12 + rec_size);
  put_le64(out.data(), (seq << 48) | n);
  put_le32(out.data() + 8, rec_size);
  std::copy(rec->begin(), rec->end(), out.begin() + 12);
  return out;
}

IoResult<FileIdInfo> query_file_id_info(std::string_view host_path) {
  const std::string path(host_path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_fail(errno);
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return errno_fail(err);

  FileIdInfo info;
  // An NTFS volume of the drive table whose live files are this file system: ntfs-3g reports
  // the MFT record number as the inode, and the record itself holds the sequence number.
  auto table = drive_table();
  for (const auto& vol : table->volumes) {
    if (!vol.mount_root || vol.filesystem != "NTFS") continue;
    struct stat root {};
    // A volume matches when its mount root is on the same device as the file.
    if (::stat(vol.mount_root->c_str(), &root) != 0 || root.st_dev != st.st_dev) continue;
    auto handle = open_volume(vol.letter);
    if (!handle) break;
    auto boot = read_boot(*handle);
    const auto ino = static_cast<std::uint64_t>(st.st_ino);
    // A capacity of 12 + 65536 admits any record of up to 65536 bytes.
    auto out = fsctl_get_ntfs_file_record(*handle, ino, 12 + 65536);
    // The comparison rejects a lower record substituted by fsctl_get_ntfs_file_record. Any failure
    // here ends the search and falls back to the host ids.
    if (!boot || !out || (le64(out->data()) & kFrnMask) != ino) break;
    info.volume_serial_number = boot->serial;
    put_le64(info.file_id.data(), le64(out->data()));
    return info;
  }
  // Fallback: the host device number stands for the volume serial, and the inode fills the first
  // eight bytes of the file id.
  info.volume_serial_number = static_cast<std::uint64_t>(st.st_dev);
  put_le64(info.file_id.data(), static_cast<std::uint64_t>(st.st_ino));
  return info;
}

}  // namespace kavro::platform
