#pragma once
// A sector-by-sector copy of a volume into an image file, so that a pipeline works on the copy
// and nothing more is read from, and nothing ever written to, the user's medium.

#include <cstdint>

#include "foundation/scan_progress.hpp"
#include "platform/byte_source.hpp"
#include "platform/win_path.hpp"

namespace kavro::foundation {

using platform::WinPath;

// Where the copy's progress goes: the task's writer and the stretch of the bar it fills.
struct VolumeImageProgress {
  ScanProgressFn emit;
  double lo = 0.0;
  double hi = 1.0;
};

inline constexpr std::uint64_t kVolumeImageChunk = 1 << 20;

// The next read: the smaller of 1 MiB and what remains, cut down to whole 512-byte sectors;
// the remainder itself once less than a sector is left.
std::uint64_t volume_image_chunk_len(std::uint64_t remaining);

// Opens "\\.\X:" read-only and copies the whole volume into destination (its folder created,
// the file replaced). Returns the volume size. A partial file stays on failure.
platform::IoResult<std::uint64_t> create_volume_image(char letter, const WinPath& destination,
                                                      const VolumeImageProgress& progress);

// The copy itself, from any read-only source.
platform::IoResult<std::uint64_t> copy_volume_image(platform::ByteSource& source,
                                                    const WinPath& destination,
                                                    const VolumeImageProgress& progress);

// Sends "卷镜像完成" at hi.
void report_volume_image_done(const VolumeImageProgress& progress);

}  // namespace kavro::foundation
