// Recover keys, read-back of a found file's data, the plausibility test of data read back, and
// the export of a found file to a destination file.

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "fat/exfat_deleted.hpp"
#include "foundation/volume_path.hpp"
#include "platform/device_io.hpp"
#include "platform/live_fs.hpp"
#include "platform/text.hpp"

namespace kavro::fat {

using platform::io_fail;
using platform::IoKind;
using platform::WinPath;

namespace {

// Accepts one optional leading '+' and then digits only, so "-5", " 7", "++5" and a lone "+" all
// give nullopt. from_chars rejects values that overflow T: "4294967296" as std::uint32_t reports
// result_out_of_range and gives nullopt.
template <class T>
std::optional<T> parse_decimal(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}


}  // namespace

// Key forms are "exfat:[nc:|fat:]cluster:size" and "exfat:[nc:|fat:]cluster:offset:size". "nc"
// sets no_fat_chain and "fat" clears it; with neither, the first piece is the cluster. Example:
// "exfat:nc:5:100" gives pieces {"nc","5","100"}, so no_fat_chain is true, the cluster is 5, one
// piece remains as the size 100, and offset keeps its default.
std::optional<ExfatKey> parse_exfat_key(std::string_view key) {
  static constexpr std::string_view kPrefix = "exfat:";
  if (!key.starts_with(kPrefix)) return std::nullopt;
  std::vector<std::string_view> pieces;
  std::string_view rest = key.substr(kPrefix.size());
  // The split always pushes at least one piece, even an empty one for "exfat:", so reading
  // pieces[0] below needs no size check.
  for (;;) {
    const std::size_t colon = rest.find(':');
    pieces.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  ExfatKey out;
  std::size_t i = 0;
  if (pieces[0] == "nc" || pieces[0] == "fat") {
    out.no_fat_chain = pieces[0] == "nc";
    i = 1;
  }
  if (i >= pieces.size()) return std::nullopt;
  auto cluster = parse_decimal<std::uint32_t>(pieces[i++]);
  // The cluster must be followed by at least one more piece: "exfat:5" has no size and is
  // rejected.
  if (!cluster || i >= pieces.size()) return std::nullopt;
  out.first_cluster = *cluster;
  if (pieces.size() - i == 1) {
    auto size = parse_decimal<std::uint64_t>(pieces[i]);
    if (!size) return std::nullopt;
    out.size = *size;
  } else {
    auto offset = parse_decimal<std::uint32_t>(pieces[i]);
    auto size = parse_decimal<std::uint64_t>(pieces[i + 1]);
    if (!offset || !size) return std::nullopt;
    out.offset = *offset;
    out.size = *size;
  }
  return out;
}

// The result holds at most min(size, kExfatReadLimit) bytes taken from at most kExfatReadClusters
// clusters. It is shorter when clusters run out. `offset` is skipped only in the first cluster
// read. A read error from any cluster fails the whole call.
IoResult<ByteVec> read_exfat_file_data(const ExfatVolume& volume, ByteSource& source,
                                       std::uint32_t first_cluster, std::uint32_t offset,
                                       std::uint64_t size, bool no_fat_chain) {
  ByteVec out;
  // A zero size returns an empty buffer without touching the device.
  if (size == 0) return out;
  const std::uint64_t want = std::min(size, kExfatReadLimit);
  // The reservation is capped at 16 MiB (16u << 20 = 16777216 bytes), so a huge recorded size does
  // not allocate up front.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, 16u << 20)));
  // Copies from `from` to the end of the cluster, but never past `want`. Example: a 4096-byte
  // cluster, from 100, want 10000 and nothing taken yet copies 3996 bytes.
  auto take = [&](const ByteVec& cluster, std::size_t from) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(cluster.size() - from, want - out.size()));
    out.insert(out.end(), cluster.begin() + from, cluster.begin() + from + n);
  };

  // Contiguous mode reads first_cluster, first_cluster+1, and so on, stopping at the first cluster
  // number the volume rejects.
  if (no_fat_chain) {
    std::uint32_t c = first_cluster;
    for (std::size_t i = 0; i < kExfatReadClusters && out.size() < want && volume.is_valid_cluster(c);
         ++i, ++c) {
      auto bytes = read_exfat_cluster(volume, source, c, volume.cluster_size);
      if (!bytes) return tl::unexpected(bytes.error());
      std::size_t from = 0;
      if (i == 0) {
        // An offset at or past the cluster size ends contiguous mode with an empty result.
        if (offset >= bytes->size()) break;
        from = offset;
      }
      take(*bytes, from);
    }
    return out;
  }

  auto chain = follow_exfat_chain(volume, source, first_cluster, kExfatReadClusters);
  if (!chain) return tl::unexpected(chain.error());
  // If the chain walk yields no clusters, the first cluster alone is read.
  if (chain->empty()) chain->push_back(first_cluster);
  std::optional<std::uint32_t> skip = offset;
  for (std::uint32_t c : *chain) {
    if (out.size() >= want) break;
    auto bytes = read_exfat_cluster(volume, source, c, volume.cluster_size);
    if (!bytes) return tl::unexpected(bytes.error());
    std::size_t from = 0;
    // The offset is cleared before its range check. So in chain mode an offset at or past the
    // cluster size drops that whole cluster and reading continues in the next one from byte 0,
    // unlike contiguous mode, which stops.
    if (skip) {
      const std::uint32_t s = *skip;
      skip.reset();
      if (s >= bytes->size()) continue;
      from = s;
    }
    take(*bytes, from);
  }
  return out;
}

// Only the first sample_limit bytes are tested. `ext` is the text after the last dot, or the whole
// lowercased name when there is no dot. `stem` is the part between the previous dot and the last
// one: "a.tar.gz" gives ext "gz" and stem "tar".
bool content_looks_plausible(Bytes data, std::size_t sample_limit, std::string_view name) {
  const Bytes sample = data.first(std::min(data.size(), sample_limit));
  if (sample.empty() || all_zero_bytes(sample)) return false;

  const std::string lower = platform::to_lower_ascii(name);
  const std::size_t last = lower.rfind('.');
  const std::string ext = last == std::string::npos ? lower : lower.substr(last + 1);
  std::string stem = lower;
  if (last != std::string::npos) {
    const std::size_t before = last == 0 ? std::string::npos : lower.rfind('.', last - 1);
    const std::size_t from = before == std::string::npos ? 0 : before + 1;
    stem = lower.substr(from, last - from);
  }

  static constexpr std::string_view kTextExts[] = {"txt", "log", "csv", "ini", "cfg", "xml",
                                                   "bat", "ps1", "json", "md", "sh"};
  const bool text = std::find(std::begin(kTextExts), std::end(kTextExts), ext) != std::end(kTextExts);
  std::size_t count = 0;
  // For text extensions, tab, LF, CR and printable ASCII count. For all others, any nonzero byte
  // counts.
  for (std::uint8_t c : sample) {
    if (text ? (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E)) : c != 0) ++count;
  }
  // The integer percentage truncates. Example: a .txt sample of 1000 bytes with 599 countable
  // bytes gives 59, below 60, so the data fails.
  if (count * 100 / sample.size() < (text ? 60u : 40u)) return false;
  // A non-empty `ext` passes here, so the stem search below runs only for an empty name or one
  // that ends in '.'. For example "report." has stem "report", which must then appear in the
  // sample.
  if (!ext.empty()) return true;
  if (stem.size() > 3) {
    const std::string decoded = platform::to_lower_ascii(platform::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(sample.data()), sample.size())));
    return decoded.find(stem) != std::string::npos;
  }
  return false;
}

namespace {

// A relocation target must be free in the bitmap along its whole chain, so the export never
// hands out another live file's data as the lost one.
// With `no_fat_chain` the consecutive run that such a read would take must be free as well.
bool chain_is_free(const ExfatVolume& volume, ByteSource& source, const ByteVec& bitmap,
                   std::uint32_t cluster, std::uint64_t size, bool no_fat_chain) {
  // A cluster is free only when the bitmap lookup yields a value and that value is false; a lookup
  // with no value counts as not free.
  auto is_free = [&](std::uint32_t c) {
    auto used = bitmap_cluster_in_use(bitmap, c);
    return used && !*used;
  };
  if (!is_free(cluster)) return false;
  if (no_fat_chain) {
    const std::uint64_t want = std::min(size, kExfatReadLimit);
    // `run` is the number of clusters `want` covers, rounded up and capped. Example: size 10000
    // with 4096-byte clusters gives 3, so cluster+1 and cluster+2 are checked.
    const std::uint64_t run = std::min<std::uint64_t>((want + volume.cluster_size - 1) / volume.cluster_size,
                                                      kExfatReadClusters);
    for (std::uint64_t i = 1; i < run; ++i) {
      const std::uint64_t c = std::uint64_t{cluster} + i;
      if (!volume.is_valid_cluster(c)) break;
      if (!is_free(static_cast<std::uint32_t>(c))) return false;
    }
  }
  // The chain walk is checked in both modes. A failed walk rejects the candidate.
  auto chain = follow_exfat_chain(volume, source, cluster, kExfatReadClusters);
  if (!chain) return false;
  return std::all_of(chain->begin(), chain->end(), is_free);
}

}  // namespace

// The recorded location is kept when its data looks right. Otherwise the search looks for a free
// cluster whose data passes the signature check: first in a window around c0, then in clusters 2
// to 2047 outside that window. A relocated result always has offset 0.
DataLocation locate_file_data(const ExfatVolume& volume, ByteSource& source,
                              std::uint32_t c0, std::uint32_t o0, std::uint64_t size,
                              std::string_view name, const std::optional<ByteVec>& bitmap,
                              bool no_fat_chain) {
  const DataLocation recorded{c0, o0};
  if (size == 0 || c0 < 2) return recorded;
  // The recorded position is read by chain walk whatever no_fat_chain says. It is accepted when
  // the data is not all zero and either no name is given or the signature matches. A read error
  // falls through to the search.
  if (auto data = read_exfat_file_data(volume, source, c0, o0, size, false);
      data && !all_zero_bytes(*data) && (name.empty() || check_content_signature(*data, size, name)))
    return recorded;
  // Without a bitmap no candidate can be shown to be free, so no search is made.
  if (!bitmap) return recorded;

  auto matches = [&](std::uint32_t c) {
    if (!chain_is_free(volume, source, *bitmap, c, size, no_fat_chain)) return false;
    auto data = read_exfat_file_data(volume, source, c, 0, size, false);
    return data && check_content_signature(*data, size, name);
  };
  const std::uint32_t count = volume.cluster_count;
  // r is half of min(count-2, 512), so the window reaches at most 256 clusters each side. Example:
  // count 100000 and c0 1000 give r 256, lo 744 and hi 1256.
  const std::uint32_t r = std::min<std::uint32_t>(count > 2 ? count - 2 : 0, 512) / 2;
  const std::uint32_t lo = std::max<std::uint32_t>(c0 < r ? 0 : c0 - r, 2);
  const std::uint32_t hi = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(count > 0 ? count - 1 : 0, std::uint64_t{c0} + r));
  // The `c >= lo` test and the UINT32_MAX break keep the counter from wrapping into an endless
  // loop.
  for (std::uint32_t c = lo; c <= hi && c >= lo; ++c) {
    if (c != c0 && matches(c)) return {c, 0};
    if (c == UINT32_MAX) break;
  }
  if (count > 2) {
    const std::uint32_t end = std::min<std::uint32_t>(count, 2048);
    for (std::uint32_t c = 2; c < end; ++c) {
      // Clusters of the window were already tried in the first pass and are skipped.
      if (c >= lo && c <= hi) continue;
      if (matches(c)) return {c, 0};
    }
  }
  return recorded;
}

namespace {

// Rejects paths with relative components. When `within` is given, the destination must also lie
// inside that folder.
IoResult<void> check_destination(const WinPath& destination, const std::optional<WinPath>& within) {
  if (!foundation::is_plain_destination(destination))
    return io_fail(IoKind::InvalidInput, "destination path holds relative components");
  if (within && !foundation::is_path_within(destination.str(), within->str()))
    return io_fail(IoKind::InvalidInput, "destination lies outside the chosen folder");
  return {};
}

IoResult<void> create_parent_folder(const WinPath& destination) {
  auto parent = destination.parent();
  if (!parent || parent->empty()) return {};
  return platform::create_dir_all(*parent);
}

// The result of close is returned, so an error raised at close is reported as well.
IoResult<void> write_output(const WinPath& destination, Bytes bytes) {
  auto out = platform::OutputFile::create(destination);
  if (!out) return tl::unexpected(out.error());
  if (auto ok = out->write_all(bytes); !ok) return ok;
  return out->close();
}

}  // namespace

// The destination is checked and its parent folder created before any cluster is read, so a bad
// destination fails early. If the data read is empty, all zero or fails the name signature, a
// relocation is tried and the new location is read again in the caller's no_fat_chain mode.
IoResult<ExfatExportResult> export_exfat_file_from(ByteSource& source, std::uint32_t first_cluster,
                                                   std::uint32_t offset, std::uint64_t size,
                                                   bool no_fat_chain,
                                                   const std::optional<std::string>& name,
                                                   const WinPath& destination,
                                                   const std::optional<WinPath>& within) {
  auto volume = parse_exfat_boot_sector(source);
  if (!volume) return tl::unexpected(volume.error());
  if (auto ok = check_destination(destination, within); !ok) return tl::unexpected(ok.error());
  if (auto ok = create_parent_folder(destination); !ok) return tl::unexpected(ok.error());

  auto data = read_exfat_file_data(*volume, source, first_cluster, offset, size, no_fat_chain);
  if (!data) return tl::unexpected(data.error());
  ExfatExportResult result;
  result.location = {first_cluster, offset};
  // A zero-size file is written empty with no plausibility test, and bytes_written keeps its
  // default.
  if (size == 0) {
    if (auto ok = write_output(destination, *data); !ok) return tl::unexpected(ok.error());
    return result;
  }

  const std::string_view label = name ? std::string_view(*name) : std::string_view();
  if (data->empty() || all_zero_bytes(*data) ||
      (!label.empty() && !check_content_signature(*data, size, label))) {
    std::optional<ByteVec> bitmap;
    // A bitmap that fails to load is not an error. It only leaves `bitmap` empty, which keeps the
    // recorded location.
    if (auto b = load_allocation_bitmap(*volume, source)) bitmap = std::move(*b);
    const DataLocation at =
        locate_file_data(*volume, source, first_cluster, offset, size, label, bitmap, no_fat_chain);
    if (at.cluster != first_cluster || at.offset != offset) {
      auto moved = read_exfat_file_data(*volume, source, at.cluster, at.offset, size, no_fat_chain);
      if (!moved) return tl::unexpected(moved.error());
      data = std::move(moved);
      result.relocated = true;
      result.location = at;
    }
  }

  // The data can be shorter than `size` because of the read limits, so the smaller of the two is
  // written.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, data->size()));
  const Bytes bytes = Bytes(*data).first(n);
  // Nothing is written in this case, although the parent folder may already have been created.
  if (n == 0 || all_zero_bytes(bytes))
    return io_fail(IoKind::NotFound,
                   "Data clusters of the deleted file have been overwritten or cannot be located");
  if (auto ok = write_output(destination, bytes); !ok) return tl::unexpected(ok.error());
  result.bytes_written = n;
  return result;
}

IoResult<ExfatExportResult> export_exfat_file(std::string_view volume_path,
                                              std::uint32_t first_cluster, std::uint32_t offset,
                                              std::uint64_t size, bool no_fat_chain,
                                              const std::optional<std::string>& name,
                                              const WinPath& destination,
                                              const std::optional<WinPath>& within) {
  // Opens the volume from its path text and hands the handle to export_exfat_file_from.
  auto handle = platform::open_device_text(volume_path);
  if (!handle) return tl::unexpected(handle.error());
  return export_exfat_file_from(*handle, first_cluster, offset, size, no_fat_chain, name,
                                destination, within);
}

IoResult<ExfatExportResult> read_exfat_file_by_letter(char letter, std::uint32_t first_cluster,
                                                      std::uint32_t offset, std::uint64_t size,
                                                      bool no_fat_chain,
                                                      const std::optional<std::string>& name,
                                                      const WinPath& destination,
                                                      const std::optional<WinPath>& within) {
  // Lowercase letters are raised to uppercase; other characters pass unchanged. Example: 'e' gives
  // the device path "\\.\E:".
  const char upper = letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter;
  return export_exfat_file(fmt::format("\\\\.\\{}:", upper), first_cluster, offset, size,
                           no_fat_chain, name, destination, within);
}

}  // namespace kavro::fat
