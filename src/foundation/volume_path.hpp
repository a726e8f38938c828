#pragma once
// Path containment and the rebasing of found paths: the two path decisions every engine and
// the found-file index share.

#include <string>
#include <string_view>

#include "platform/win_path.hpp"

namespace kavro::foundation {

using platform::WinPath;

// Trims white space; removes a leading "\??\" or "\\?\" when at least four characters remain.
std::string strip_verbatim_prefix(std::string_view text);

// The comparable form of a path: no verbatim prefix, "\" as the only separator, no doubled or
// trailing separators, lower-cased with full Unicode case mapping.
std::string normalize_recycle_path(std::string_view text);

// True when `path` is `root` or lies below it. The root is made canonical when it names an
// existing folder; the path never is. "." and ".." are resolved lexically in both before they
// are compared, so "E:\docs\..\x" does not count as inside "E:\docs".
bool is_path_within(std::string_view path, std::string_view root);

// True for a destination a recovered file may be written to: absolute, ending in a file name,
// and free of "." and ".." components, so that no name taken from a disk can move it elsewhere.
bool is_plain_destination(const WinPath& destination);

// The path under which a found item is shown and recovered relative to `root`: the virtual
// folder names ("Lost Files", "Deep Recovery", "Extra Found Files") are dropped, a path on
// the root's drive moves under the root, a path elsewhere keeps only its file name.
WinPath rebase_found_path(const WinPath& found, const WinPath& root);

}  // namespace kavro::foundation
