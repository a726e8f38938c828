/*
 * Converts between the path texts of found items. It normalizes and splits tree paths, and builds
 * virtual-folder tree paths for deleted, lost, nameless and extra-found items from Windows paths.
 * It also turns tree paths back into relative Windows paths or drive-relative parts.
 * relative_pieces is the shared way back: it strips inode markers and virtual-folder prefixes,
 * folds a drive's Deleted or Nameless Files layout onto the drive, and cleans each component.
 */
#include "index/tree_index.hpp"

#include "foundation/volume_path.hpp"
#include "platform/text.hpp"

namespace kavro::index {

namespace {

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
char upper_ascii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Each segment from index `from` gets a leading "/": {"C","x","y"} from 1 gives "/x/y", and an
// empty range gives "" rather than "/".
std::string join_segments(const std::vector<std::string_view>& segs, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < segs.size(); ++i) {
    out += '/';
    out += segs[i];
  }
  return out;
}

std::string path_text(const WinPath& path) {
  std::string t = platform::utf8_lossy(path.str());
  for (char& c : t)
    if (c == '\\') c = '/';
  return t;
}

// Nameless: the item sits in a folder of its own (not directly in a root), or its file name
// starts with "RECOVER_".
bool is_nameless(const WinPath& path, bool check_nameless) {
  if (!check_nameless) return false;
  auto parent = path.parent();
  if (parent && parent->file_name()) return true;
  auto name = path.file_name();
  return name && platform::is_valid_utf8(*name) && starts_with(*name, "RECOVER_");
}

// V, T, D and R of the lost-file makers: the volume-relative path, its tree path, the drive
// segment and the rest without a repeated drive segment.
struct DriveParts {
  WinPath volume_path;
  std::string tree;
  std::string drive;
  std::string rest;
};

// Example: a volume path "C:\a\b" gives tree "/C/a/b", drive "C" and rest "/a/b". A tree "/C/C/a"
// gets rest "/a", with the one repeat dropped.
DriveParts drive_parts(const WinPath& path) {
  DriveParts p;
  p.volume_path = volume_relative_path(path);
  p.tree = windows_path_to_tree_path(p.volume_path);
  auto [drive, rest] = split_drive_segment(p.tree);
  p.drive = drive;
  p.rest = relative_to_base(drive, rest);
  return p;
}

// The name pieces of a recovered item's relative path (steps 1 to 4 of its construction).
std::vector<std::string> relative_pieces(std::string_view tree_path) {
  std::string norm = normalize_tree_path(tree_path);
  std::string s;
  s.reserve(norm.size());
  std::size_t i = 0;
  // The `<=` also visits the text after the last "/". For "/a/b#inode=5" the segments are "", "a"
  // and "b", so s becomes "/a/b".
  while (i <= norm.size()) {
    std::size_t e = norm.find('/', i);
    if (e == std::string::npos) e = norm.size();
    std::string_view seg = std::string_view(norm).substr(i, e - i);
    std::size_t mark = seg.find("#inode=");
    if (mark != std::string_view::npos) seg = seg.substr(0, mark);
    if (i > 0) s += '/';
    s += seg;
    i = e + 1;
  }
  // Leading slashes are removed so the prefix list, written without them, can match at the start.
  std::size_t lead = s.find_first_not_of('/');
  s.erase(0, lead == std::string::npos ? s.size() : lead);

  static constexpr std::string_view kPrefixes[] = {"Scan Results/",
                                                   "Lost Files/Nameless Files/",
                                                   "Lost Files/Extra Found Files/",
                                                   "Extra Found Files/",
                                                   "Lost Files/",
                                                   "Deleted/",
                                                   "Lost Path/",
                                                   "Deep Recovery/Complete/",
                                                   "Deep Recovery/Partial/",
                                                   "Deep Recovery/",
                                                   "Recycle Bin/",
                                                   "Nameless Files/",
                                                   "Formatted Recovery/"};
  // Prefixes are stripped repeatedly until none matches, so "Scan Results/Lost Files/C/x" loses
  // both. The first match wins, so each longer prefix is listed before the shorter one it begins
  // with.
  for (bool removed = true; removed;) {
    removed = false;
    for (std::string_view p : kPrefixes) {
      if (starts_with(s, p)) {
        s.erase(0, p.size());
        removed = true;
        break;
      }
    }
  }

  std::size_t slash = s.find('/');
  // A first piece of one ASCII letter is a drive, and its Deleted or Nameless Files folder is
  // folded onto it. "C/Deleted/C/a" becomes "C/a", dropping one repeated letter matched
  // case-sensitively. "C/Nameless Files/x" becomes "C/x". Any other second segment leaves s
  // unchanged.
  if (slash == 1 && is_ascii_letter(s[0])) {
    char letter = s[0];
    std::string_view rest = std::string_view(s).substr(1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::string_view remainder;
    bool layout = true;
    if (starts_with(rest, "Deleted")) {
      remainder = rest.substr(starts_with(rest, "Deleted/") ? 8 : 7);
      while (!remainder.empty() && remainder.front() == '/') remainder.remove_prefix(1);
      if (remainder.size() >= 2 && remainder[0] == letter && remainder[1] == '/')
        remainder.remove_prefix(2);
      else if (remainder.size() == 1 && remainder[0] == letter)
        remainder = {};
    } else if (starts_with(rest, "Nameless Files")) {
      remainder = rest.substr(starts_with(rest, "Nameless Files/") ? 15 : 14);
    } else {
      layout = false;
    }
    if (layout) {
      std::string next(1, letter);
      if (!remainder.empty()) {
        next += '/';
        next += remainder;
      }
      s = std::move(next);
    }
  }

  std::vector<std::string> pieces;
  std::size_t j = 0;
  while (j <= s.size()) {
    std::size_t e = s.find('/', j);
    if (e == std::string::npos) e = s.size();
    std::string piece = s.substr(j, e - j);
    j = e + 1;
    while (!piece.empty() && piece.back() == ':') piece.pop_back();
    // Tested after the colons are cut, so that "..:" cannot become "..".
    if (piece.empty() || piece == "." || piece == "..") continue;
    // A name read from a damaged disk such as "x:y" would read as the drive "x:" and take
    // the whole path off the destination: the colon of such a drive form becomes "_".
    if (piece.size() >= 2 && is_ascii_letter(piece[0]) && piece[1] == ':') piece[1] = '_';
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

}  // namespace

// Prepends "/" unless the text starts with a separator, turns backslashes into "/" and collapses
// separator runs. "a\\b/" becomes "/a/b/", keeping the trailing "/", and "" becomes "/".
std::string normalize_tree_path(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  if (text.empty() || (text.front() != '/' && text.front() != '\\')) out += '/';
  for (char c : text) {
    if (c == '\\') c = '/';
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

// The text is normalized first, so rfind always finds a "/". A trailing "/" gives an empty last
// name: "/a/b/" gives ("/a/b", "").
std::pair<std::string, std::string> split_tree_path(std::string_view text) {
  std::string norm = normalize_tree_path(text);
  std::size_t pos = norm.rfind('/');
  if (pos == 0) return {"/", norm.substr(1)};
  return {norm.substr(0, pos), norm.substr(pos + 1)};
}

// Empty pieces are skipped, so leading, doubled and trailing slashes add nothing. The views point
// into `text`, which must outlive the result.
std::vector<std::string_view> collect_path_components(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t e = text.find('/', i);
    if (e == std::string_view::npos) e = text.size();
    if (e > i) out.push_back(text.substr(i, e - i));
    i = e + 1;
  }
  return out;
}

// "/C/x/y" gives ("C", "/x/y") and "/C" gives ("C", ""). "C:" is two bytes and is no drive
// segment. A path without segments gives ("", "/").
std::pair<std::string, std::string> split_drive_segment(std::string_view text) {
  std::string norm = normalize_tree_path(text);
  auto segs = collect_path_components(norm);
  if (segs.empty()) return {"", norm};
  if (segs[0].size() == 1 && is_ascii_letter(segs[0][0]))
    return {std::string(segs[0]), join_segments(segs, 1)};
  return {"", join_segments(segs, 0)};
}

bool is_root_tree_path(std::string_view text) {
  return text.find_first_not_of("/\\") == std::string_view::npos;
}

// A second byte ':' marks a drive form. "C:\a\b" becomes "/C/a/b" with the colon dropped, and "C:"
// or "C:\" become "/C". Other paths are only normalized.
std::string windows_path_to_tree_path(const WinPath& path) {
  std::string t = path_text(path);
  if (t.size() >= 2 && t[1] == ':') {
    std::string d(1, t[0]);
    std::string_view r = std::string_view(t).substr(2);
    if (r.empty() || r == "/") return "/" + d;
    if (r.front() == '/') r.remove_prefix(1);
    return "/" + d + "/" + std::string(r);
  }
  return normalize_tree_path(t);
}

WinPath volume_relative_path(const WinPath& path) {
  const std::string& s = path.str();
  char x = !s.empty() && is_ascii_letter(s[0]) ? s[0] : 'H';
  return foundation::rebase_found_path(path, WinPath(std::string(1, x) + ":\\"));
}

// An empty base or path returns the path unchanged and not normalized. Otherwise one leading
// segment equal to base, compared ASCII case-insensitively, is dropped: ("c", "/C/x") gives "/x".
std::string relative_to_base(std::string_view base, std::string_view path) {
  if (base.empty() || path.empty()) return std::string(path);
  std::string norm = normalize_tree_path(path);
  auto segs = collect_path_components(norm);
  if (!segs.empty() && platform::iequals_ascii(segs[0], base)) return join_segments(segs, 1);
  return norm;
}

std::string reroot_drive_virtual_path(std::string_view text) {
  // The one-byte drive segment X after `prefix`, and what follows it ("" or "/...").
  auto match = [&](std::string_view prefix, char& x, std::string_view& after) {
    if (!starts_with(text, prefix) || text.size() <= prefix.size()) return false;
    x = text[prefix.size()];
    after = text.substr(prefix.size() + 1);
    return after.empty() || after.front() == '/';
  };
  char x = 0;
  std::string_view after;
  auto drive = [&] { return "/" + std::string(1, x) + ":"; };
  if (match("/Recycle Bin/", x, after)) return drive() + "/Recycle Bin" + std::string(after);
  // "/Lost Files/Nameless Files/C/x" goes to "/C:/Deleted/Nameless Files/x", so nameless items sit
  // inside the drive's Deleted folder.
  if (match("/Lost Files/Nameless Files/", x, after))
    return drive() + "/Deleted/Nameless Files" + std::string(after);
  // "/Lost Files/C/x" and "/Lost Files/C/Deleted/x" both become "/C:/Deleted/x", so Deleted is not
  // doubled. Texts matching no prefix come back unchanged.
  if (match("/Lost Files/", x, after)) {
    if (starts_with(after, "/Deleted")) return drive() + std::string(after);
    return drive() + "/Deleted" + std::string(after);
  }
  if (match("/Lost Path/", x, after)) return drive() + "/Lost Path" + std::string(after);
  if (match("/Deleted/", x, after)) return drive() + "/Deleted" + std::string(after);
  return std::string(text);
}

std::string deleted_or_lost_tree_path(const WinPath& path, bool deleted,
                                      std::string_view lost_marker) {
  std::string t = windows_path_to_tree_path(path);
  if (!deleted) return t;
  // Deleted items whose Windows path text contains lost_marker go under "/Lost Path", and the rest
  // under "/Deleted".
  if (platform::utf8_lossy(path.str()).find(lost_marker) != std::string::npos)
    return "/Lost Path" + t;
  return "/Deleted" + t;
}

std::string lost_files_root_path(const WinPath& path, bool check_nameless) {
  std::string t = windows_path_to_tree_path(path);
  if (is_nameless(path, check_nameless)) return "/Lost Files/Nameless Files" + t;
  return "/Lost Files" + t;
}

std::string lost_files_tree_path(const WinPath& path, bool check_nameless) {
  DriveParts p = drive_parts(path);
  if (p.drive.empty()) return "/Lost Files" + p.tree;
  if (is_nameless(p.volume_path, check_nameless)) {
    // A nameless item with no rest below its drive, or whose rest already runs through "/Lost
    // Files", keeps only its own file name under Nameless Files. That name is "unknown" when it
    // has none.
    if (p.rest.empty() || p.rest.find("/Lost Files") != std::string::npos) {
      auto name = p.volume_path.file_name();
      return "/Lost Files/" + p.drive + "/Nameless Files/" +
             (name ? platform::utf8_lossy(*name) : std::string("unknown"));
    }
    return "/Lost Files/" + p.drive + "/Nameless Files" + p.rest;
  }
  return "/Lost Files/" + p.drive + "/Deleted" + p.rest;
}

std::string extra_found_tree_path(const WinPath& path) {
  DriveParts p = drive_parts(path);
  if (p.drive.empty()) return "/Lost Files/Extra Found Files" + p.tree;
  return "/Lost Files/" + p.drive + "/Extra Found Files" + p.rest;
}

std::string strip_drive_prefix(std::string_view path, std::optional<char> letter) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  std::size_t lead = p.find_first_not_of('/');
  p.erase(0, lead == std::string::npos ? p.size() : lead);
  if (starts_with(p, "./")) p.erase(0, 2);
  auto drop_slashes = [&p](std::size_t from) {
    std::size_t k = from;
    while (k < p.size() && p[k] == '/') ++k;
    p.erase(0, k);
  };
  // Without a letter, every leading one-letter segment is dropped: "/C/D/x" gives "x". With a
  // letter, only one matching segment, compared case-insensitively, is dropped, and a different
  // letter stops the loop at once.
  while (true) {
    std::size_t e = p.find('/');
    std::string_view piece = std::string_view(p).substr(0, e);
    if (piece.size() != 1 || !is_ascii_letter(piece[0])) break;
    if (letter && lower_ascii(piece[0]) != lower_ascii(*letter)) break;
    drop_slashes(1);
    if (letter) break;
  }
  if (!letter) return p;
  const char up = upper_ascii(*letter);
  const char low = lower_ascii(*letter);
  // Then one "X:/" or "X:" form of the letter, in either case, is removed along with the slashes
  // after it. "./c:/dir" with letter 'C' gives "dir".
  const std::string prefixes[] = {std::string{up, ':', '/'}, std::string{low, ':', '/'},
                                  std::string{up, ':'}, std::string{low, ':'}};
  for (const auto& prefix : prefixes) {
    if (starts_with(p, prefix)) {
      drop_slashes(prefix.size());
      break;
    }
  }
  return p;
}

std::string fls_deleted_tree_path(char letter, std::string_view fls_path) {
  std::string rel = strip_drive_prefix(fls_path, letter);
  std::string l(1, upper_ascii(letter));
  // Example: 'c' with "/c/dir/f" gives "/Lost Files/C/Deleted/dir/f". An empty remainder gives the
  // Deleted folder itself without a trailing "/".
  if (!rel.empty()) return "/Lost Files/" + l + "/Deleted/" + rel;
  return "/Lost Files/" + l + "/Deleted";
}

// Joins the cleaned pieces with backslashes: "/Lost Files/C/Deleted/a/b#inode=7" gives "C\a\b". A
// path with no pieces gives an empty path.
WinPath real_relative_path(std::string_view tree_path) {
  std::string out;
  for (const auto& piece : relative_pieces(tree_path)) {
    if (!out.empty()) out += '\\';
    out += piece;
  }
  return WinPath(std::move(out));
}

std::optional<char> tree_path_drive_letter(std::string_view tree_path) {
  auto pieces = relative_pieces(tree_path);
  if (pieces.empty() || pieces[0].size() != 1 || !is_ascii_letter(pieces[0][0]))
    return std::nullopt;
  return upper_ascii(pieces[0][0]);
}

std::optional<std::pair<char, std::string>> deleted_rel_path(std::string_view tree_path) {
  auto letter = tree_path_drive_letter(tree_path);
  if (!letter) return std::nullopt;
  if (normalize_tree_path(tree_path).find("/Deleted/") == std::string::npos) return std::nullopt;
  std::string text;
  for (const auto& piece : relative_pieces(tree_path)) {
    if (!text.empty()) text += '/';
    text += piece;
  }
  std::string_view rest = text;
  const std::string repeat{*letter, '/'};
  while (starts_with(rest, repeat)) rest.remove_prefix(2);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::make_pair(*letter, std::string(rest));
}

}  // namespace kavro::index
