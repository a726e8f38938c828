#pragma once
// The Recycle Bin of a volume: for every file deleted through the shell, "$Recycle.Bin" holds
// a "$I" file with the original path and a "$R" file with the same suffix holding the content.
// The original path is data read from the disk: it is kept as text and never opened.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/win_path.hpp"

namespace kavro::foundation {

using platform::WinPath;

struct RecycleItem {
  WinPath data_path;      // the "$R" file holding the content
  WinPath original_path;  // where the file was, without a leading "\??\" or "\\?\"
};

// The longest "$I" file worth reading: the header and a path of 32,768 units.
inline constexpr std::size_t kRecycleInfoMaxLen = 28 + 2 * 32768;

// UTF-16LE units from the start up to the first NUL (an odd last byte ignored), unpaired
// surrogates as U+FFFD; none for fewer than 2 bytes or when the first unit is NUL.
std::optional<std::string> decode_utf16z(std::span<const std::uint8_t> bytes);

// The original path text of a "$I" file's bytes (version 1: 520 bytes of path at 24; version
// 2: a unit count at 24 and the path at 28), before the verbatim prefix is removed; none for
// a short or malformed file.
std::optional<std::string> recycle_info_path(std::span<const std::uint8_t> info);

// Every "$I"/"$R" pair under "X:\$Recycle.Bin" (12 levels deep at most, links not followed),
// in walk order, each pair once. Never fails: what cannot be read is left out.
std::vector<RecycleItem> scan_recycle_bin(char letter);

// The items of the bin of the path's drive whose original path lay within the path (a folder
// scan's scope); empty when the path has no drive letter.
std::vector<RecycleItem> recycle_items_under(const WinPath& path);

}  // namespace kavro::foundation
