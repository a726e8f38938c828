// Copying one file out of an NTFS volume by its record number, from the record and the clusters
// its run list names.

#include <algorithm>
#include <set>

#include "platform/live_fs.hpp"
#include "foundation/volume_path.hpp"
#include "ntfs/raw_mft.hpp"
#include "ntfs/raw_mft_internal.hpp"

namespace kavro::ntfs {

using namespace platform;

namespace detail {

namespace {

// An attribute list larger than 1 MiB is not read, and the stream is then built from the base
// record alone.
constexpr std::uint64_t kMaxAttributeList = 1 << 20;

// Collects the record's unnamed $DATA attributes into s, skipping named streams; found records
// whether any was seen.
void add_pieces(Bytes rec, UnnamedStream& s, bool& found) {
  for (const auto& a : ntfs_attributes(rec)) {
    if (a.type != kNtfsAttrData || a.name_length != 0) continue;
    if (!a.non_resident) {
      if (auto v = ntfs_resident_value(rec, a)) {
        // A resident value is taken only while no run has been collected, so earlier runs win over
        // a later resident value, and a later non-resident piece discards it.
        if (!found || s.runs.empty()) {
          s.resident = true;
          s.value.assign(v->begin(), v->end());
          found = true;
        }
      }
      continue;
    }
    auto head = ntfs_non_resident_header(rec, a);
    auto pairs = ntfs_mapping_pairs(rec, a);
    if (!head || !pairs) continue;
    found = true;
    s.resident = false;
    s.value.clear();
    // Only the piece starting at VCN 0 carries the stream's data size.
    if (head->first_vcn == 0) s.data_size = head->data_size;
    // Each piece is decoded from its own first VCN, so runs from several pieces can be appended
    // and sorted together later.
    auto runs = ntfs_decode_mapping_pairs(*pairs, head->first_vcn);
    s.runs.insert(s.runs.end(), runs.begin(), runs.end());
  }
}

std::optional<std::vector<std::uint8_t>> attribute_list_value(const MftSource& source, Bytes rec) {
  for (const auto& a : ntfs_attributes(rec)) {
    if (a.type != kNtfsAttrList) continue;
    // A resident list is copied whole; a non-resident one is read through its runs from offset 0
    // up to its data size.
    if (auto v = ntfs_resident_value(rec, a)) return std::vector<std::uint8_t>(v->begin(), v->end());
    auto head = ntfs_non_resident_header(rec, a);
    auto pairs = ntfs_mapping_pairs(rec, a);
    if (!head || !pairs || head->data_size > kMaxAttributeList) return std::nullopt;
    return read_runs_range(source, source.bytes_per_cluster, ntfs_decode_mapping_pairs(*pairs), 0,
                           head->data_size);
  }
  return std::nullopt;
}

}  // namespace

std::optional<UnnamedStream> unnamed_data_stream(const MftSource& source, Bytes record,
                                                 std::uint64_t record_number, const RecordReader& read) {
  UnnamedStream s;
  bool found = false;
  add_pieces(record, s, found);
  // A resident stream lives wholly in the base record, so the attribute list is not consulted.
  if (s.resident) return s;
  if (auto list = attribute_list_value(source, record)) {
    std::set<std::uint64_t> seen;
    for (const auto& e : ntfs_attribute_list_entries(*list)) {
      const std::uint64_t n = e.reference & kFrnMask;
      // Skips other types, named streams, the base record itself and extensions already read, so
      // each extension record is read at most once.
      if (e.type != kNtfsAttrData || e.name_length != 0 || n == record_number || !seen.insert(n).second) {
        continue;
      }
      auto ext = read(n);
      // An extension record names its base record; one that names another has been reused.
      if (!ext || ext->size() < 0x28 || (le64(ext->data() + 0x20) & kFrnMask) != record_number) continue;
      UnnamedStream piece;
      bool piece_found = false;
      add_pieces(*ext, piece, piece_found);
      // A resident piece in an extension is ignored; only its runs can extend the stream.
      if (!piece_found || piece.resident) continue;
      found = true;
      s.runs.insert(s.runs.end(), piece.runs.begin(), piece.runs.end());
      // The base record's size, when it has one, takes precedence over an extension's.
      if (s.data_size == 0) s.data_size = piece.data_size;
    }
  }
  if (!found) return std::nullopt;
  // Sorting by starting VCN puts pieces from base and extensions in stream order; unique then
  // drops a run repeated back to back.
  std::sort(s.runs.begin(), s.runs.end(),
            [](const DataRun& a, const DataRun& b) { return a.vcn_start < b.vcn_start; });
  s.runs.erase(std::unique(s.runs.begin(), s.runs.end()), s.runs.end());
  return s;
}

}  // namespace detail

namespace {

IoError export_error(const char* text) { return IoError::custom(IoKind::Other, text); }

// The destination's missing parent folders, then the file itself (created or emptied).
IoResult<OutputFile> create_destination(const WinPath& destination) {
  if (!foundation::is_plain_destination(destination))
    return tl::unexpected(
        IoError::custom(IoKind::InvalidInput, "unsafe destination path: " + destination.str()));
  // A bare file name has an empty parent, so no folder is created for it.
  if (auto parent = destination.parent(); parent && !parent->empty()) {
    if (auto ok = create_dir_all(*parent); !ok) return tl::unexpected(ok.error());
  }
  return OutputFile::create(destination);
}

constexpr std::uint64_t kChunk = 4 * 1024 * 1024;

IoResult<void> export_with_limit(const MftSource& source, std::uint64_t record_number,
                                 const WinPath& destination, std::uint64_t volume_bytes) {
  auto record = read_mft_record_any(source, record_number);
  if (!record) return tl::unexpected(export_error("Cannot read MFT record (record may have been overwritten)"));
  auto stream = detail::unnamed_data_stream(source, *record, record_number,
                                            [&](std::uint64_t n) { return read_mft_record_any(source, n); });
  // A resident stream with bytes is written in one piece; an empty resident stream falls to the
  // next test and is reported as having no $DATA.
  if (stream && stream->resident && !stream->value.empty()) {
    auto out = create_destination(destination);
    if (!out) return tl::unexpected(out.error());
    if (auto ok = out->write_all(stream->value); !ok) return ok;
    return out->close();
  }
  if (!stream || stream->resident || stream->runs.empty()) {
    return tl::unexpected(export_error("No $DATA stream in MFT record (file data may have been overwritten)"));
  }
  if (stream->data_size == 0) return tl::unexpected(export_error("File data length is 0"));
  // A damaged or crafted size must not fill the destination disk with zeros.
  if (stream->data_size > volume_bytes) {
    return tl::unexpected(export_error("File data length exceeds the volume size (record may be damaged)"));
  }
  auto out = create_destination(destination);
  if (!out) return tl::unexpected(out.error());
  // Copies at most 4 MiB at a time, so a 10 MiB stream takes chunks of 4, 4 and 2 MiB; a failed
  // read returns after earlier chunks have been written.
  for (std::uint64_t off = 0; off < stream->data_size;) {
    const std::uint64_t n = std::min(stream->data_size - off, kChunk);
    auto bytes = read_runs_range(source, source.bytes_per_cluster, stream->runs, off, n);
    if (!bytes) return tl::unexpected(cluster_read_error());
    if (auto ok = out->write_all(*bytes); !ok) return ok;
    off += n;
  }
  return out->close();
}

}  // namespace

IoResult<void> export_from_source(const MftSource& source, std::uint64_t record_number,
                                  const WinPath& destination) {
  // With no known size, or one below base_offset, the size limit stays at its maximum; otherwise
  // it counts the bytes from base_offset to the end of the source.
  std::uint64_t volume_bytes = UINT64_MAX;
  if (source.file) {
    if (auto size = source.file->size(); size && *size >= source.base_offset) volume_bytes = *size - source.base_offset;
  }
  return export_with_limit(source, record_number, destination, volume_bytes);
}

IoResult<void> export_ntfs_file(char letter, std::uint64_t record_number, const WinPath& destination) {
  std::optional<DeviceHandle> handle;
  std::optional<VolumeGeometry> geometry;
  std::uint64_t base = 0;
  if (auto g = read_volume_geometry(letter)) {
    if (auto h = open_raw_volume(letter)) {
      std::uint8_t sector[512];
      // The volume handle is kept only if its first 512 bytes can be read; a failure of geometry,
      // open or this read falls through to the physical drive.
      if (h->read_exact_at(0, sector)) {
        geometry = *g;
        handle.emplace(std::move(*h));
      }
    }
  }
  if (!handle) {
    // The volume's own bytes cannot be read: read its partition on the physical drive.
    auto g = read_volume_geometry(letter);
    if (!g) return tl::unexpected(g.error());
    auto extent = query_volume_disk_extent(letter);
    if (!extent) return tl::unexpected(IoError::custom(IoKind::Other, extent.error()));
    auto drive = open_physical_drive(extent->disk_number);
    if (!drive) return tl::unexpected(drive.error());
    geometry = *g;
    handle.emplace(std::move(*drive));
    // Reads on the drive are shifted by the partition's starting byte; a negative offset is
    // treated as 0.
    base = static_cast<std::uint64_t>(std::max<std::int64_t>(extent->starting_offset, 0));
  }
  MftSource source{&*handle, geometry->bytes_per_cluster, geometry->mft_start_lcn, geometry->record_size, base};
  return export_from_source(source, record_number, destination);
}

IoResult<void> export_ntfs_file_guarded(char letter, std::uint64_t record_number, const WinPath& destination) {
  // Only exceptions derived from std::exception become an error; anything else still propagates.
  try {
    return export_ntfs_file(letter, record_number, destination);
  } catch (const std::exception&) {
    return tl::unexpected(export_error("NTFS export exception"));
  }
}

}  // namespace kavro::ntfs
