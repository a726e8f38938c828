#pragma once
// The walk that lists the files already on a folder before a folder scan, and the test of
// which places belong to the operating system and hold nothing a user wants back.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "foundation/scan_progress.hpp"
#include "platform/live_fs.hpp"
#include "platform/win_path.hpp"

namespace kavro::foundation {

using platform::WinPath;

// True when the path, upper-cased with full Unicode case mapping, holds any of the system
// needles ("\WINDOWS\WINSXS", "\WINDOWS\SYSTEM32\", "\$RECYCLE.BIN",
// "\SYSTEM VOLUME INFORMATION", "\PROGRAMDATA\MICROSOFT\WINDOWS\WERT") anywhere as text.
bool is_system_path(std::string_view path);

// The pruning step of the walk: a folder (not a link) on a system path is dropped with
// everything below it.
bool skip_system_dirs(const WinPath& path, const platform::FileType& type);

// Called with the number of files listed so far.
using FileCountFn = std::function<void(std::uint64_t count)>;

// Every regular file below root (root first, depth first, in listing order), without
// following links or mount points, system folders pruned and system paths left out.
// on_count gets the running count after every 200th file and the total at the end; a root
// whose metadata cannot be read gives an empty list and no call. Never fails.
std::vector<WinPath> walk_folder_files(const WinPath& root, const FileCountFn& on_count);

// Sends "MSG|enumeratingFiles|<count>" at a fixed fraction for counts that are
// non-zero multiples of 2000; nothing otherwise.
void emit_enumeration_progress(const ScanProgressFn& emit, double fraction,
                               std::uint64_t count);
// The same at lo + (hi - lo) * min(1, count / (50000 + count)): half the range at 50,000
// files, approaching hi without reaching it.
void emit_enumeration_progress_ramped(const ScanProgressFn& emit, double lo, double hi,
                                      std::uint64_t count);

}  // namespace kavro::foundation
