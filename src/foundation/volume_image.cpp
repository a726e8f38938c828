/*
 * Copies a whole volume into an image file in sector-aligned chunks, reporting progress across the
 * lo..hi stretch of the bar. create_volume_image opens the "\\.\X:" device and hands it to
 * copy_volume_image, which queries the size, creates the destination folder, runs the read-write
 * loop and closes the file; report_volume_image_done sends the final report at hi.
 */
#include "foundation/volume_image.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/device_io.hpp"
#include "platform/live_fs.hpp"

namespace kavro::foundation {

namespace {

constexpr std::uint64_t kSector = 512;
// Used for the whole-MiB figures in the progress text.
constexpr std::uint64_t kMiB = 1 << 20;

void send(const VolumeImageProgress& progress, double fraction, std::string_view text) {
  // Without an emit function every report is dropped.
  if (progress.emit) progress.emit(fraction, text);
}

}  // namespace

std::uint64_t volume_image_chunk_len(std::uint64_t remaining) {
  if (remaining < kSector) return remaining;
  // E.g. 1,000 bytes left gives 1000 / 512 * 512 = 512, and the 488 still left come back whole on
  // the next call, being less than a sector.
  return std::min(kVolumeImageChunk, remaining) / kSector * kSector;
}

platform::IoResult<std::uint64_t> create_volume_image(char letter, const WinPath& destination,
                                                      const VolumeImageProgress& progress) {
  // Lower-case letters are upper-cased; any other character is used unchanged.
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  std::string device = std::string("\\\\.\\") + letter + ":";
  auto handle = platform::open_device_text(device);
  if (!handle) return tl::unexpected(handle.error());
  return copy_volume_image(*handle, destination, progress);
}

platform::IoResult<std::uint64_t> copy_volume_image(platform::ByteSource& source,
                                                    const WinPath& destination,
                                                    const VolumeImageProgress& progress) {
  // The device's own size query: a volume handle's file metadata reports no length.
  auto size = source.size();
  if (!size) return tl::unexpected(size.error());
  if (*size == 0) return platform::io_fail(platform::IoKind::Other, "volume size is zero");
  // A destination with no folder part has nothing to create.
  if (auto parent = destination.parent(); parent && !parent->empty()) {
    if (auto made = platform::create_dir_all(*parent); !made) return tl::unexpected(made.error());
  }
  auto out = platform::OutputFile::create(destination);
  if (!out) return tl::unexpected(out.error());

  send(progress, progress.lo, "正在创建只读卷镜像…");
  // Rounded down, so a volume under 1 MiB shows a total of 0 MB.
  const std::uint64_t total_mb = *size / kMiB;
  std::vector<std::uint8_t> buf;
  std::uint64_t offset = 0;
  while (offset < *size) {
    std::uint64_t len = volume_image_chunk_len(*size - offset);
    // The buffer is resized to each chunk's length, so the last, shorter chunk writes no stale
    // bytes.
    buf.assign(static_cast<std::size_t>(len), 0);
    // Any read or write failure returns at once, leaving the partial file in place.
    if (auto read = source.read_exact_at(offset, buf); !read) return tl::unexpected(read.error());
    if (auto wrote = out->write_all(buf); !wrote) return tl::unexpected(wrote.error());
    offset += len;
    // E.g. lo 0.2, hi 0.6 and half the volume copied give 0.2 + 0.4 * 0.5 = 0.4.
    double fraction = progress.lo + (progress.hi - progress.lo) * static_cast<double>(offset) /
                                        static_cast<double>(*size);
    send(progress, fraction, fmt::format("只读镜像 {}/{} MB（不写入原盘）", offset / kMiB, total_mb));
  }
  // A failure on close is returned like a write failure, and the done report is sent only after a
  // successful close.
  if (auto closed = out->close(); !closed) return tl::unexpected(closed.error());
  report_volume_image_done(progress);
  return *size;
}

void report_volume_image_done(const VolumeImageProgress& progress) {
  send(progress, progress.hi, "卷镜像完成");
}

}  // namespace kavro::foundation
