/*
 * Holds the path decisions the engines share. normalize_recycle_path and resolve_dots bring paths
 * to a lower-cased, backslash-only form without "." or "..", which is_path_within compares by
 * prefix at a separator; is_plain_destination rejects destinations with relative parts, and
 * rebase_found_path rebuilds a found item's path without virtual folder names and moves it under
 * the scan root.
 */
#include "foundation/volume_path.hpp"

#include <vector>

#include "platform/host_paths.hpp"
#include "platform/text.hpp"

namespace kavro::foundation {

using platform::PathComponent;

std::string strip_verbatim_prefix(std::string_view text) {
  std::string_view t = platform::trim(text);
  // Both prefixes are four characters long and are removed only at the very start of the trimmed
  // text.
  if (t.size() >= 4 && (t.substr(0, 4) == "\\??\\" || t.substr(0, 4) == "\\\\?\\")) t = t.substr(4);
  return std::string(t);
}

std::string normalize_recycle_path(std::string_view text) {
  std::string s = strip_verbatim_prefix(text);
  for (char& c : s)
    if (c == '/') c = '\\';
  std::string collapsed;
  collapsed.reserve(s.size());
  for (char c : s) {
    // E.g. "C:/a//b/" becomes "C:\a\\b\" and then "C:\a\b"; a leading "\\" is collapsed to one "\"
    // as well.
    if (c == '\\' && !collapsed.empty() && collapsed.back() == '\\') continue;
    collapsed.push_back(c);
  }
  while (!collapsed.empty() && collapsed.back() == '\\') collapsed.pop_back();
  return platform::to_lower_unicode(collapsed);
}

namespace {

// Resolves "." and ".." of a comparable form; ".." never climbs above the first name (the
// drive or the share), so a path cannot leave its volume by text alone.
std::string resolve_dots(const std::string& comparable) {
  // A leading separator is kept; empty and "." components are dropped.
  bool lead = !comparable.empty() && comparable[0] == '\\';
  std::vector<std::string_view> parts;
  std::string_view s = comparable;
  std::size_t i = lead ? 1 : 0;
  // Looping while i <= size reads the last component, which has no separator after it.
  while (i <= s.size()) {
    std::size_t e = s.find('\\', i);
    if (e == std::string_view::npos) e = s.size();
    std::string_view c = s.substr(i, e - i);
    if (c == "..") {
      // E.g. "c:\a\..\..\b": the first ".." drops "a", the second finds only "c:" and is ignored,
      // giving "c:\b".
      if (parts.size() > 1) parts.pop_back();
    } else if (c != "." && !c.empty()) {
      parts.push_back(c);
    }
    i = e + 1;
  }
  std::string out = lead ? "\\" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  return out;
}

}  // namespace

bool is_path_within(std::string_view path, std::string_view root) {
  std::string_view r = platform::trim(root);
  std::string comparable_root;
  if (!r.empty()) {
    WinPath root_path{std::string(r)};
    std::optional<WinPath> canonical;
    // Only a root that names an existing folder is made canonical; otherwise its text is used as
    // given.
    if (platform::is_existing_folder(root_path)) canonical = platform::canonical_path(root_path);
    comparable_root = normalize_recycle_path(canonical ? canonical->str() : std::string(r));
  }
  std::string comparable_path = normalize_recycle_path(platform::utf8_lossy(path));
  comparable_root = resolve_dots(comparable_root);
  comparable_path = resolve_dots(comparable_path);
  // A blank root matches nothing.
  if (comparable_root.empty() || comparable_path.empty()) return false;
  if (comparable_path == comparable_root) return true;
  // The separator check keeps "e:\docs2" from counting as inside "e:\docs".
  return comparable_path.size() > comparable_root.size() &&
         comparable_path.compare(0, comparable_root.size(), comparable_root) == 0 &&
         comparable_path[comparable_root.size()] == '\\';
}

bool is_plain_destination(const WinPath& destination) {
  // A path with no file name, such as "C:\", is rejected.
  if (!destination.is_absolute() || !destination.file_name()) return false;
  for (const auto& c : destination.components())
    if (c.kind == PathComponent::CurDir || c.kind == PathComponent::ParentDir) return false;
  return true;
}

namespace {

bool is_virtual_folder(std::string_view name) {
  return platform::iequals_ascii(name, "Lost Files") ||
         platform::iequals_ascii(name, "Deep Recovery") ||
         platform::iequals_ascii(name, "Extra Found Files");
}

char root_letter(const WinPath& root) {
  const std::string& s = root.str();
  // Any root without a leading ASCII letter gets the letter 'H'.
  if (s.empty()) return 'H';
  char c = s[0];
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return c;
  return 'H';
}

}  // namespace

WinPath rebase_found_path(const WinPath& found, const WinPath& root) {
  char letter = root_letter(root);
  std::vector<std::string> kept;
  // Root, "." and ".." components are dropped; only the prefix and the normal names other than
  // virtual folders are kept.
  for (const auto& c : found.components()) {
    if (c.kind == PathComponent::Prefix) {
      kept.push_back(platform::utf8_lossy(c.text));
    } else if (c.kind == PathComponent::Normal && !is_virtual_folder(c.text)) {
      kept.push_back(platform::utf8_lossy(c.text));
    }
  }
  std::string p;
  if (kept.empty()) {
    p = std::string(1, letter) + ":\\";
  } else if (kept.front().back() == ':') {
    p = kept.front() + "\\";
    for (std::size_t i = 1; i < kept.size(); ++i) {
      if (i > 1) p += '\\';
      p += kept[i];
    }
  } else {
    // Without a drive prefix the names are joined with no leading separator.
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i) p += '\\';
      p += kept[i];
    }
  }
  WinPath rebuilt(p);
  if (rebuilt.starts_with(root)) return rebuilt;
  auto prefix = rebuilt.prefix();
  // E.g. root "E:\out" and found "E:\Lost Files\a\b.txt": rebuilt is "E:\a\b.txt", not under the
  // root, so "a\b.txt" is joined to give "E:\out\a\b.txt".
  if (prefix && prefix->kind == platform::PrefixKind::Disk && prefix->drive_letter() == letter) {
    std::string_view rest = std::string_view(rebuilt.str()).substr(prefix->text.size());
    while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return root;
    return root.join(WinPath(rest));
  }
  // On another drive, or with no drive prefix, only the file name is kept under the root; with no
  // file name the rebuilt path is returned as is.
  if (auto name = rebuilt.file_name()) return root.join(WinPath(*name));
  return rebuilt;
}

}  // namespace kavro::foundation
