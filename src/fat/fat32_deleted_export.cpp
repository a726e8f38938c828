// Recover keys of found FAT files and the copy of their data out of the volume.

#include <charconv>

#include <fmt/format.h>

#include "fat/fat32_deleted.hpp"
#include "foundation/volume_path.hpp"
#include "platform/live_fs.hpp"

namespace kavro::fat {

using platform::IoKind;
using platform::io_fail;

namespace {

// Decimal digits with at most one leading "+"; nothing else, and no overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The clusters that hold the file: its chain and, when the chain ends before the size, the
// free clusters that follow contiguously, up to the first one in use.
IoResult<std::vector<std::uint32_t>> file_clusters(const FatVolume& volume, ByteSource& source,
                                                   std::uint32_t first, std::uint64_t size) {
  auto chain = follow_fat_chain(volume, source, first);
  if (!chain || chain->empty()) return chain;
  std::uint64_t needed = (size + volume.cluster_size - 1) / volume.cluster_size;
  std::uint64_t next = std::uint64_t{chain->back()} + 1;
  while (chain->size() < needed && volume.is_data_cluster(next)) {
    auto entry = read_fat_entry(volume, source, static_cast<std::uint32_t>(next));
    if (!entry) return tl::unexpected(entry.error());
    if (*entry != 0) break;
    chain->push_back(static_cast<std::uint32_t>(next++));
  }
  return chain;
}

// A recovered file is written exactly where the caller asks, so the path must say so plainly:
// absolute, with no "." or ".." that could lead it elsewhere.
}  // namespace

std::string format_fat_key(std::uint32_t first_cluster, std::uint64_t size) {
  return fmt::format("fat32:{}:{}", first_cluster < 2 ? 0 : first_cluster, size);
}

std::optional<FatKey> parse_fat_key(std::string_view key) {
  constexpr std::string_view kPrefix = "fat32:";
  if (key.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = key.substr(kPrefix.size());
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto cluster = parse_unsigned<std::uint32_t>(rest.substr(0, colon));
  auto size = parse_unsigned<std::uint64_t>(rest.substr(colon + 1));
  if (!cluster || !size) return std::nullopt;
  return FatKey{*cluster, *size};
}

IoResult<void> export_fat_source(ByteSource& source, std::uint32_t first_cluster,
                                 std::uint64_t size, const WinPath& destination) {
  if (!foundation::is_plain_destination(destination))
    return io_fail(IoKind::InvalidInput, "unsafe destination path: " + destination.str());
  auto volume = parse_fat_bpb(source);
  if (!volume) return tl::unexpected(volume.error());
  auto clusters = file_clusters(*volume, source, first_cluster, size);
  if (!clusters) return tl::unexpected(clusters.error());

  if (auto parent = destination.parent()) {
    auto made = platform::create_dir_all(*parent);
    if (!made) return made;
  }
  auto out = platform::OutputFile::create(destination);
  if (!out) return tl::unexpected(out.error());

  std::uint64_t remaining = size;
  for (std::uint32_t c : *clusters) {
    if (remaining == 0) break;
    auto data = read_fat_cluster(*volume, source, c);
    if (!data) return tl::unexpected(data.error());
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(data->size(), remaining));
    auto written = out->write_all(std::span<const std::uint8_t>(data->data(), piece));
    if (!written) return written;
    remaining -= piece;
  }
  auto closed = out->close();
  if (!closed) return closed;
  if (remaining > 0)
    return io_fail(IoKind::UnexpectedEof,
                   fmt::format("file cut short: {} of {} bytes recovered, the clusters that follow "
                               "are in use or beyond the volume",
                               size - remaining, size));
  return {};
}

IoResult<void> export_fat_file(char letter, std::uint32_t first_cluster, std::uint64_t size,
                               const WinPath& destination, std::optional<std::string_view> image_path) {
  auto source = image_path ? platform::open_image(*image_path) : open_volume(letter);
  if (!source) return tl::unexpected(source.error());
  return export_fat_source(*source, first_cluster, size, destination);
}

}  // namespace kavro::fat
