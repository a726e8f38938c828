#pragma once
// Windows paths <-> host paths, through the drive table. Only the platform's file-system
// facade and the dialogs use these; everything above speaks Windows paths.

#include <optional>
#include <string>
#include <string_view>

#include "platform/win_path.hpp"

namespace kavro::platform {

// "E:\a\b.txt" -> "<mount root of E>/a/b.txt". A verbatim drive path ("\\?\E:\a") maps the
// same way. Each component is matched exactly first, then without regard to case among the
// folder's entries. A volume without a mount root, a UNC or device path and the empty path
// have no host path.
// A path without a drive is taken on C: (the host root), a relative one against the current
// folder.
std::optional<std::string> to_host(const WinPath& path);

// "/media/usb/a" -> "E:\a" for the volume whose mount root is the longest prefix; every host
// path lies under "/" and so maps at least to C:. Relative host paths are taken against the
// current folder; "." and ".." are resolved lexically.
WinPath from_host(std::string_view host_path);

// The canonical absolute form of an existing path, "\\?\" prefixed as Windows gives it, or
// absent when it does not exist or cannot be resolved.
std::optional<WinPath> canonical_path(const WinPath& path);

// True when the path names an existing folder (links followed).
bool is_existing_folder(const WinPath& path);

}  // namespace kavro::platform
