/*
 * Parses and compares Windows path text without touching any file system. WinPath stores only its
 * string: prefix, has_root and components reparse it with parse_prefix on each call, and the
 * string_views in PathPrefix and PathComponent point into that text, so they stay valid only while
 * that WinPath lives unchanged. components is the base that parent, file_name, starts_with and
 * ordering work from. join has two routes: onto a verbatim path it applies the parts of the other
 * path one by one, otherwise it concatenates text with at most one separator.
 */
#include "platform/win_path.hpp"

#include <algorithm>

namespace kavro::platform {

namespace {

// ASCII letters only.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Position of the next separator at or after i (only "\" when verbatim), or npos.
std::size_t next_sep(std::string_view s, std::size_t i, bool verbatim) {
  for (; i < s.size(); ++i)
    if (s[i] == '\\' || (!verbatim && s[i] == '/')) return i;
  return std::string_view::npos;
}

// Forms are tried in this order because "\\?\" and "\\.\" also start with two separators and would
// otherwise read as UNC with server "?" or ".".
std::optional<PathPrefix> parse_prefix(std::string_view s) {
  PathPrefix p;
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (s.size() >= 4 && s[0] == '\\' && s[1] == '\\' && s[2] == '?' && s[3] == '\\') {
    std::string_view rest = s.substr(4);
    // "UNC" is recognised only all upper or all lower case.
    if (rest.size() >= 4 && (rest.substr(0, 3) == "UNC" || rest.substr(0, 3) == "unc") &&
        rest[3] == '\\') {
      // 8 is the offset just past "\\?\UNC\". Example: "\\?\UNC\srv\sh\x" gives server "srv",
      // share "sh", text "\\?\UNC\srv\sh".
      std::size_t a = 8;
      std::size_t b = next_sep(s, a, true);
      std::size_t server_end = b == std::string_view::npos ? s.size() : b;
      std::size_t share_end = server_end;
      if (b != std::string_view::npos) {
        std::size_t c = next_sep(s, b + 1, true);
        share_end = c == std::string_view::npos ? s.size() : c;
      }
      p.kind = PrefixKind::VerbatimUNC;
      p.first = s.substr(a, server_end - a);
      p.second = share_end > server_end ? s.substr(server_end + 1, share_end - server_end - 1)
                                        : std::string_view{};
      p.text = s.substr(0, share_end);
      return p;
    }
    // A letter and colon followed by the end or a backslash; text is the six characters "\\?\C:".
    if (rest.size() >= 2 && is_letter(rest[0]) && rest[1] == ':' &&
        (rest.size() == 2 || rest[2] == '\\')) {
      p.kind = PrefixKind::VerbatimDisk;
      p.first = s.substr(4, 1);
      p.text = s.substr(0, 6);
      return p;
    }
    // Any other verbatim name runs to the next backslash: "\\?\pictures\a" gives "pictures".
    std::size_t e = next_sep(s, 4, true);
    if (e == std::string_view::npos) e = s.size();
    p.kind = PrefixKind::Verbatim;
    p.first = s.substr(4, e - 4);
    p.text = s.substr(0, e);
    return p;
  }
  // Any mix of the two separators is accepted in the three separator positions.
  if (s.size() >= 4 && sep(s[0]) && sep(s[1]) && s[2] == '.' && sep(s[3])) {
    std::size_t e = next_sep(s, 4, false);
    if (e == std::string_view::npos) e = s.size();
    p.kind = PrefixKind::DeviceNS;
    p.first = s.substr(4, e - 4);
    p.text = s.substr(0, e);
    return p;
  }
  // "\\srv\sh\a" gives server "srv" and share "sh"; with no separator after the server the whole
  // string is the prefix and the share is empty.
  if (s.size() >= 2 && sep(s[0]) && sep(s[1])) {
    std::size_t a = 2;
    std::size_t b = next_sep(s, a, false);
    if (b == std::string_view::npos) {
      p.kind = PrefixKind::UNC;
      p.first = s.substr(a);
      p.text = s;
      return p;
    }
    std::size_t c = next_sep(s, b + 1, false);
    std::size_t share_end = c == std::string_view::npos ? s.size() : c;
    p.kind = PrefixKind::UNC;
    p.first = s.substr(a, b - a);
    p.second = s.substr(b + 1, share_end - b - 1);
    p.text = s.substr(0, share_end);
    return p;
  }
  // The prefix is just the two characters; any root after it is a separate component.
  if (s.size() >= 2 && is_letter(s[0]) && s[1] == ':') {
    p.kind = PrefixKind::Disk;
    p.first = s.substr(0, 1);
    p.text = s.substr(0, 2);
    return p;
  }
  return std::nullopt;
}

// The rank follows declaration order: Prefix, RootDir, CurDir, ParentDir, Normal.
int component_rank(PathComponent::Kind k) { return static_cast<int>(k); }

// Prefixes compare by their parsed parts: the kind, the drive letter without regard to case,
// the other parts exactly.
std::strong_ordering compare_prefix(const PathPrefix& a, const PathPrefix& b) {
  if (auto c = static_cast<int>(a.kind) <=> static_cast<int>(b.kind); c != 0) return c;
  if (a.kind == PrefixKind::Disk || a.kind == PrefixKind::VerbatimDisk)
    return upper(a.first[0]) <=> upper(b.first[0]);
  // Names, servers and shares compare byte for byte, so their case matters.
  if (auto c = a.first <=> b.first; c != 0) return c;
  return a.second <=> b.second;
}

std::strong_ordering compare_component(const PathComponent& a, const std::optional<PathPrefix>& pa,
                                       const PathComponent& b,
                                       const std::optional<PathPrefix>& pb) {
  if (auto c = component_rank(a.kind) <=> component_rank(b.kind); c != 0) return c;
  // Equal ranks make both Prefix, and a Prefix component exists only when parse_prefix succeeded,
  // so both optionals hold values. Root, "." and ".." are equal by kind alone, so "/" equals "\".
  if (a.kind == PathComponent::Prefix) return compare_prefix(*pa, *pb);
  if (a.kind == PathComponent::Normal) return a.text <=> b.text;
  return std::strong_ordering::equal;
}

}  // namespace

std::optional<char> PathPrefix::drive_letter() const {
  if (kind == PrefixKind::Disk || kind == PrefixKind::VerbatimDisk) return upper(first[0]);
  return std::nullopt;
}

std::optional<PathPrefix> WinPath::prefix() const { return parse_prefix(s_); }

std::optional<char> WinPath::drive_letter() const {
  auto p = prefix();
  if (!p) return std::nullopt;
  return p->drive_letter();
}

// Every prefix but a plain drive counts as rooted by itself; otherwise a separator must follow the
// prefix, and verbatim paths accept only "\". "C:x" has no root, "C:\x" and "\x" have one.
bool WinPath::has_root() const {
  auto p = prefix();
  std::size_t n = p ? p->text.size() : 0;
  if (p && p->has_implicit_root()) return true;
  return n < s_.size() && (s_[n] == '\\' || (!(p && p->is_verbatim()) && s_[n] == '/'));
}

// "\x" has a root but no prefix, so it is not absolute.
bool WinPath::is_absolute() const { return prefix().has_value() && has_root(); }

std::vector<PathComponent> WinPath::components() const {
  std::vector<PathComponent> out;
  std::string_view s = s_;
  auto p = parse_prefix(s);
  bool verbatim = p && p->is_verbatim();
  std::size_t i = 0;
  if (p) {
    out.push_back({PathComponent::Prefix, p->text, 0});
    i = p->text.size();
  }
  bool physical_root = i < s.size() && (s[i] == '\\' || (!verbatim && s[i] == '/'));
  // UNC and device prefixes get a RootDir with empty text even with no separator; verbatim
  // prefixes get one only from a written "\".
  if (physical_root || (p && p->has_implicit_root() && !p->is_verbatim())) {
    out.push_back({PathComponent::RootDir, physical_root ? s.substr(i, 1) : std::string_view{}, i});
  }
  if (physical_root) ++i;
  bool has_root = !out.empty() && out.back().kind == PathComponent::RootDir;
  // A leading "." of a relative path is kept; elsewhere "." is dropped outside verbatim paths.
  bool first = true;
  // Empty pieces from doubled or trailing separators are skipped; verbatim paths split only on
  // "\", so "a/b" stays one name.
  while (i <= s.size()) {
    std::size_t e = next_sep(s, i, verbatim);
    if (e == std::string_view::npos) e = s.size();
    std::string_view c = s.substr(i, e - i);
    if (c == ".") {
      // "./a" keeps the "." while "a/./b" drops it; verbatim paths keep every ".".
      if (verbatim || (first && !has_root && !p)) out.push_back({PathComponent::CurDir, c, i});
    } else if (c == "..") {
      out.push_back({PathComponent::ParentDir, c, i});
    } else if (!c.empty()) {
      out.push_back({PathComponent::Normal, c, i});
    }
    first = false;
    if (e >= s.size()) break;
    i = e + 1;
  }
  return out;
}

WinPath WinPath::join(const WinPath& rest) const {
  // A rest with any prefix, even the drive-relative "C:x", replaces this path entirely.
  if (rest.is_absolute() || rest.prefix()) return rest;
  auto p = prefix();
  if (p && p->is_verbatim() && !rest.empty()) {
    // Component by component: nothing normalises a verbatim path later.
    std::string out = s_;
    auto strip_to = [&](std::size_t n) { out.resize(n); };
    for (const auto& c : rest.components()) {
      switch (c.kind) {
        // A root in the rest cuts the output back to the prefix.
        case PathComponent::RootDir:
          strip_to(p->text.size());
          out.push_back('\\');
          break;
        case PathComponent::CurDir:
          break;
        // Only a trailing Normal name is removed, so ".." cannot climb past the root. "\\?\C:\a\b"
        // joined with "..\c" cuts to "\\?\C:\a", then appends "\c".
        case PathComponent::ParentDir: {
          WinPath cur(out);
          auto comps = cur.components();
          if (!comps.empty() && comps.back().kind == PathComponent::Normal)
            strip_to(comps.back().start);
          while (out.size() > p->text.size() + 1 && out.back() == '\\') out.pop_back();
          break;
        }
        // Only Normal reaches here, since the rest has no prefix.
        default:
          if (!out.empty() && out.back() != '\\') out.push_back('\\');
          out.append(c.text);
      }
    }
    return WinPath(std::move(out));
  }
  std::string out = s_;
  // "C:\a" joined with "\b" gives "C:\b".
  if (rest.has_root()) {
    out.resize(p ? p->text.size() : 0);
  } else {
    bool need_sep = !out.empty() && !is_win_separator(out.back());
    // "C:" joined with "x" gives "C:x", a drive-relative path. "." and ".." stay in the text.
    if (p && p->is_drive() && p->text.size() == out.size()) need_sep = false;
    if (need_sep) out.push_back('\\');
  }
  out += rest.s_;
  return WinPath(std::move(out));
}

std::optional<WinPath> WinPath::parent() const {
  auto comps = components();
  if (comps.empty()) return std::nullopt;
  const auto& last = comps.back();
  // A path ending in its prefix or root has no parent.
  if (last.kind != PathComponent::Normal && last.kind != PathComponent::CurDir &&
      last.kind != PathComponent::ParentDir)
    return std::nullopt;
  // A single relative name has the empty path as parent.
  if (comps.size() == 1) return WinPath(std::string{});
  const auto& prev = comps[comps.size() - 2];
  std::size_t end = prev.start + prev.text.size();
  // An implicit root has no text, so the parent ends where the prefix ends. "C:\a\b" gives "C:\a".
  if (prev.kind == PathComponent::RootDir && prev.text.empty()) end = prev.start;
  return WinPath(s_.substr(0, end));
}

// Names are returned as copies: a view would dangle when taken from a temporary path.
std::optional<std::string> WinPath::file_name() const {
  auto comps = components();
  // A path ending in ".", ".." or a root has no name.
  if (comps.empty() || comps.back().kind != PathComponent::Normal) return std::nullopt;
  return std::string(comps.back().text);
}

std::optional<std::string> WinPath::extension() const {
  auto name = file_name();
  if (!name || *name == "..") return std::nullopt;
  auto dot = name->rfind('.');
  // A leading dot is not an extension: ".profile" has none, "a.tar.gz" gives "gz", "a." gives an
  // empty one.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<std::string> WinPath::file_stem() const {
  auto name = file_name();
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  // "a.tar.gz" gives "a.tar"; ".profile" stays whole.
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

// Matches whole components, so "C:\ab" does not start with "C:\a", while "C:\a" starts with
// "c:\a".
bool WinPath::starts_with(const WinPath& base) const {
  auto a = components();
  auto b = base.components();
  if (b.size() > a.size()) return false;
  auto pa = prefix();
  auto pb = base.prefix();
  for (std::size_t i = 0; i < b.size(); ++i)
    if (compare_component(a[i], pa, b[i], pb) != 0) return false;
  return true;
}

// Equal means equal components, not equal text: "C:\a", "C:/a" and "C:\a\" are equal.
bool operator==(const WinPath& a, const WinPath& b) { return (a <=> b) == 0; }

// Lexicographic over components; when one list runs out first, the shorter path sorts first.
std::strong_ordering operator<=>(const WinPath& a, const WinPath& b) {
  auto ca = a.components();
  auto cb = b.components();
  auto pa = a.prefix();
  auto pb = b.prefix();
  std::size_t n = std::min(ca.size(), cb.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_component(ca[i], pa, cb[i], pb); c != 0) return c;
  return ca.size() <=> cb.size();
}

}  // namespace kavro::platform
