/*
 * Finds files deleted through the shell by walking a volume's "$Recycle.Bin" depth-first and
 * pairing each "$I" info file with the "$R" file of the same suffix in the same folder.
 * recycle_info_path chooses the info layout from the 64-bit version at offset 0, and decode_utf16z
 * turns the stored path into UTF-8. scan_recycle_bin gathers the pairs, and recycle_items_under
 * keeps those whose original path lies within a given path on the same drive.
 */
#include "foundation/recycle_bin.hpp"

#include <set>

#include "foundation/disk_volumes.hpp"
#include "foundation/volume_path.hpp"
#include "platform/bytes.hpp"
#include "platform/live_fs.hpp"
#include "platform/text.hpp"

namespace kavro::foundation {

namespace {

// A version 1 file must hold the 24-byte header and the full 520-byte path field (24 + 520 = 544);
// a shorter one yields no path.
constexpr std::size_t kV1Len = 544;
constexpr std::size_t kV1PathLen = 520;
constexpr std::size_t kHeaderLen = 28;
constexpr std::uint32_t kMaxUnits = 32768;
constexpr std::size_t kMaxDepth = 12;

std::optional<std::string> v1_path(std::span<const std::uint8_t> info) {
  if (info.size() < kV1Len) return std::nullopt;
  // The path field is a fixed window; decode_utf16z stops at the first NUL inside it.
  return decode_utf16z(info.subspan(24, kV1PathLen));
}

std::optional<std::string> v2_path(std::span<const std::uint8_t> info) {
  auto units = platform::read_le32(info, 24);
  if (!units) return std::nullopt;
  // The unit count is used only when it is 1..kMaxUnits and the file really holds that many units
  // after the header; e.g. 10 units need at least 28 + 20 = 48 bytes.
  if (*units >= 1 && *units <= kMaxUnits && info.size() >= kHeaderLen + 2 * std::size_t{*units}) {
    if (auto p = decode_utf16z(info.subspan(kHeaderLen, 2 * std::size_t{*units}))) return p;
    // If the counted span starts with a NUL, the whole rest of the file is tried instead.
    return decode_utf16z(info.subspan(kHeaderLen));
  }
  // With an unusable count the path is read from offset 28 up to the first NUL; at least 30 bytes
  // are needed so that one whole unit follows the header.
  if (info.size() > 29) return decode_utf16z(info.subspan(kHeaderLen));
  return std::nullopt;
}

// Byte length of the first n characters of a UTF-8 text (bytes of a broken sequence count
// one each).
std::size_t utf8_prefix_len(std::string_view s, std::size_t n) {
  // Each step takes one lead byte and then any 10xxxxxx continuation bytes; a count past the end
  // of the text gives s.size().
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// The suffix shared by a "$I" file and its "$R" file, when the name is an info file's.
std::optional<std::string> info_suffix(const std::string& name) {
  // The prefix test uses an upper-cased copy so "$i" matches too, but the suffix is cut from the
  // original name by character count, because case mapping may change byte lengths.
  std::string upper = platform::to_upper_unicode(platform::utf8_lossy(name));
  if (upper.rfind("$I", 0) != 0) return std::nullopt;
  return name.substr(utf8_prefix_len(name, 2));
}

}  // namespace

std::optional<std::string> decode_utf16z(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  std::u16string units;
  // Stepping while i + 1 < size drops an odd last byte.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t u = static_cast<char16_t>(platform::le16(bytes.data() + i));
    if (u == 0) break;
    units.push_back(u);
  }
  if (units.empty()) return std::nullopt;
  return platform::utf16_to_utf8_lossy(units);
}

std::optional<std::string> recycle_info_path(std::span<const std::uint8_t> info) {
  // Fewer than 28 bytes cannot hold either layout's header.
  if (info.size() < kHeaderLen) return std::nullopt;
  std::uint64_t version = platform::le64(info.data());
  if (version == 1) return v1_path(info);
  if (version == 2) return v2_path(info);
  // An unknown version is tried as version 2 first, then as version 1.
  if (auto p = v2_path(info)) return p;
  return v1_path(info);
}

std::vector<RecycleItem> scan_recycle_bin(char letter) {
  std::vector<RecycleItem> items;
  WinPath bin(std::string(1, letter) + ":\\$Recycle.Bin");
  auto bin_meta = platform::metadata(bin);
  // A missing bin, or one that is not a directory, gives an empty list.
  if (!bin_meta || !bin_meta->type.is_dir()) return items;

  // Keys join the "$R" path and the original path with "|", so a pair met twice is listed once.
  std::set<std::string> seen;
  auto look_at = [&](const WinPath& folder, const platform::DirEntry& entry) {
    auto suffix = info_suffix(entry.name);
    if (!suffix) return;
    auto info = platform::read_file(entry.path, kRecycleInfoMaxLen);
    if (!info) return;
    auto text = recycle_info_path(*info);
    if (!text) return;
    std::string original = strip_verbatim_prefix(*text);
    // An original path that is empty once the prefix is removed is skipped.
    if (original.empty()) return;
    WinPath data(folder.str() + "\\$R" + *suffix);
    auto data_meta = platform::metadata(data);
    if (!data_meta || !data_meta->type.is_file()) return;
    if (!seen.insert(data.str() + "|" + original).second) return;
    items.push_back({std::move(data), WinPath(std::move(original))});
  };

  // A folder's listing and the index of the next entry to visit, so the walk goes depth-first in
  // listing order without recursion.
  struct Level {
    WinPath folder;
    std::vector<platform::DirEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  if (auto listing = platform::read_dir(bin)) stack.push_back({bin, std::move(*listing)});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      stack.pop_back();
      continue;
    }
    // next is advanced before any child level is pushed, so the walk resumes after this entry once
    // the child level is popped.
    const platform::DirEntry& entry = level.entries[level.next++];
    // Entries that are neither a file nor a directory are skipped.
    if (entry.type.is_file()) {
      look_at(level.folder, entry);
    } else if (entry.type.is_dir() && stack.size() < kMaxDepth) {
      // Entries of the bin itself lie at depth 1; a folder at depth d holds depth d + 1.
      if (auto listing = platform::read_dir(entry.path)) {
        // push_back may reallocate the stack, after which `level` no longer refers to a live
        // element.
        WinPath folder = entry.path;
        stack.push_back({std::move(folder), std::move(*listing)});
      }
    }
  }
  return items;
}

std::vector<RecycleItem> recycle_items_under(const WinPath& path) {
  std::vector<RecycleItem> kept;
  // A path without a drive letter gives an empty list and no scan at all.
  auto letter = drive_letter_of_path(path.str());
  if (!letter) return kept;
  for (auto& item : scan_recycle_bin(*letter))
    if (is_path_within(item.original_path.str(), path.str())) kept.push_back(std::move(item));
  return kept;
}

}  // namespace kavro::foundation
