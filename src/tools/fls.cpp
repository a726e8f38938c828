/*
 * Turns the text output of the fls tool into FlsEntry records and joins them with times from its
 * body-file output. parse_fls_output splits the text into lines and hands each to parse_fls_line,
 * which knows three line forms (path first, full path as printed with -p, and bare name) and keeps
 * the current folder that bare names go under. When a base folder is given, three passes then
 * bring each entry to the base or directly under it. parse_fls_bodyfile builds an inode-to-time
 * table that match_bodyfile_entries copies onto entries with the same inode text.
 */
#include "tools/fls.hpp"

#include <charconv>

#include "index/tree_index.hpp"
#include "platform/text.hpp"

namespace kavro::tools {

namespace {

using platform::trim;

bool holds_separator(std::string_view s) {
  return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos;
}

// Only '/' is stripped, so a backslash at either end stays.
std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The last "/"-piece, or the whole text when that piece is empty.
std::string last_piece(std::string_view p) {
  // "a/b" gives "b", "a" gives "a", and "a/b/" is given back whole.
  auto slash = p.rfind('/');
  std::string_view piece = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return std::string(piece.empty() ? p : piece);
}

// The kind of a line head: 'd', 'r' or 'l'. fls prints "-" as the name type when the
// directory entry does not say (deleted NTFS entries, exFAT orphans): the metadata type after
// the "/" then tells the kind. Virtual entries ("v/v", "V/V") and unknown kinds give none.
std::optional<char> head_kind(std::string_view head) {
  // Only the first three characters count: "r/r" gives 'r', "-/d" gives 'd', while "-/" and "v/v"
  // give none.
  if (head.size() < 2 || head[1] != '/') return std::nullopt;
  char type = head[0];
  if (type == '-') {
    if (head.size() < 3) return std::nullopt;
    type = head[2];
  }
  if (type == 'd' || type == 'r' || type == 'l') return type;
  return std::nullopt;
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// fls's own "$OrphanFiles/OrphanFile-N" entries stand for system records, not lost files.
bool is_orphan_placeholder(std::string_view path) {
  // Normalizing first lets "/$OrphanFiles/OrphanFile-12" and its backslash form match; the rest
  // must be digits, so "OrphanFile-3x" or a bare "OrphanFile-" stays an entry.
  std::string p = normalize_tsk_path(path);
  constexpr std::string_view kPrefix = "$OrphanFiles/OrphanFile-";
  return starts_with(p, kPrefix) && is_digits(std::string_view(p).substr(kPrefix.size()));
}

// "/a/b" becomes the current folder, while "/docs" leaves none, so later bare names get paths of
// the form "/name".
void push_fls_dir(FlsCurrentDir& current, std::string_view path) {
  current.reset();
  if (holds_separator(strip_slashes(path))) current = std::string(path);
}

// "path: type [*] inode", the form that begins with the path.
std::optional<FlsEntry> parse_fls_path_first_line(std::string_view t) {
  // "-/" is fls's "name type unknown" head, tried last so the listed order keeps its meaning.
  static constexpr std::string_view kPatterns[] = {": r/", ": d/", ": l/", ": v/", ": -/"};
  // Each pattern is searched over the whole line in list order, and the first one found fixes the
  // split point.
  std::size_t at = std::string_view::npos;
  for (auto pattern : kPatterns) {
    at = t.find(pattern);
    if (at != std::string_view::npos) break;
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view path = trim(t.substr(0, at));
  std::string_view rest = t.substr(at);
  while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  rest = trim(rest);
  bool is_dir = starts_with(rest, "d/");
  if (starts_with(rest, "-/")) {
    auto kind = head_kind(rest);
    if (!kind) return std::nullopt;
    is_dir = *kind == 'd';
  }
  FlsEntry e;
  e.inode = parse_fls_inode(rest);
  e.path = std::string(path);
  e.name = last_piece(path);
  e.is_dir = is_dir;
  return e;
}

// "type [*] inode:<tab>relative/path", the form fls prints with -p.
std::optional<FlsEntry> parse_fls_full_path_line(std::string_view t) {
  // Splits at the first colon: "r/r * 64-128-2:<tab>docs/a.txt" gives inode "64-128-2", path
  // "/docs/a.txt" and name "a.txt".
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view head = trim(t.substr(0, colon));
  std::string_view rest = trim(t.substr(colon + 1));
  if (rest.empty()) return std::nullopt;
  auto kind = head_kind(head);
  if (!kind) return std::nullopt;
  std::string p = normalize_tsk_path(rest);
  if (p.empty()) return std::nullopt;
  std::string inode = parse_fls_inode(head);
  if (inode.empty() || inode == "*") return std::nullopt;
  FlsEntry e;
  e.inode = std::move(inode);
  e.path = "/" + p;
  e.name = last_piece(p);
  e.is_dir = *kind == 'd';
  return e;
}

// The path an entry stands at during the passes: its path, or its name when it has none.
std::string_view entry_path(const FlsEntry& e) {
  return e.path.empty() ? e.name : e.path;
}

// With base "Users", an entry at "/notes.txt" moves to "/Users/notes.txt"; entries already
// directly under the base, paths holding a separator and names holding one are left alone.
void attach_bare_names_to_base(std::vector<FlsEntry>& entries, std::string_view b) {
  std::string base = normalize_tsk_path(b);
  if (base.empty()) return;
  for (auto& e : entries) {
    std::string p = normalize_tsk_path(entry_path(e));
    if (is_direct_child_path(p, base) || holds_separator(p)) continue;
    std::string_view n = trim(e.name);
    if (n.empty() || holds_separator(n)) continue;
    std::string name(n);
    e.path = "/" + base + "/" + name;
    e.name = std::move(name);
  }
}

// A path already at or under the base is kept, a nested relative one gets the base in front, and a
// one-piece one is rebuilt from the entry's name; name is then reset to the last piece.
void prefix_relative_fls_paths(std::vector<FlsEntry>& entries, std::string_view b) {
  std::string_view top = strip_slashes(b);
  for (auto& e : entries) {
    std::string p = normalize_tsk_path(entry_path(e));
    std::string body;
    if (top.empty()) {
      body = p;
    } else {
      std::string q = index::strip_drive_prefix(p, std::nullopt);
      std::string top_slash = std::string(top) + "/";
      if (q == top || starts_with(q, top_slash))
        body = q;
      else if (q.find('/') != std::string::npos)
        body = top_slash + q;
      else
        body = top_slash + std::string(strip_slashes(e.name));
    }
    e.name = last_piece(body);
    e.path = "/" + body;
  }
}

// A carriage return is dropped only from lines ended by a line feed, and a final line feed adds no
// empty line: "a\r\nb\n" gives "a" and "b". The views point into text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// from_chars fails past 2^64 - 1, so an overflowing time is refused rather than wrapped; a lone
// "+" is refused as empty.
bool parse_u64_decimal(std::string_view s, std::uint64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!is_digits(s)) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// "\.\docs" becomes "/./docs", then "./docs", then "docs"; only one "./" is removed, and trailing
// slashes stay.
std::string normalize_tsk_path(std::string_view path) {
  std::string p(path);
  for (auto& c : p)
    if (c == '\\') c = '/';
  std::string_view v(p);
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  if (starts_with(v, "./")) v.remove_prefix(2);
  return std::string(v);
}

// Counts non-empty pieces only: "a//b/" has depth 2 and an empty path depth 0.
std::size_t count_path_depth(std::string_view path) {
  std::string p = normalize_tsk_path(path);
  std::size_t depth = 0;
  std::string_view v(p);
  while (!v.empty()) {
    auto slash = v.find('/');
    if (slash != 0) ++depth;
    if (slash == std::string_view::npos) break;
    v.remove_prefix(slash + 1);
  }
  return depth;
}

// With an empty parent any one-piece path is a direct child; otherwise "a/b" is a child of "a",
// while "a/b/c", "ab" and "a" itself are not.
bool is_direct_child_path(std::string_view path, std::string_view parent) {
  std::string a = normalize_tsk_path(path);
  std::string b = normalize_tsk_path(parent);
  if (b.empty()) return count_path_depth(a) == 1;
  if (a == b) return false;
  if (!starts_with(a, b + "/")) return false;
  std::string_view rest = std::string_view(a).substr(b.size() + 1);
  return !rest.empty() && rest.find('/') == std::string_view::npos;
}

// The result has no leading slash: a folder named "docs" under "/Users" gives "Users/docs".
std::optional<std::string> child_path_of_dir_entry(const FlsEntry& entry, std::string_view parent) {
  if (!entry.is_dir) return std::nullopt;
  std::string_view n = trim(entry.name);
  if (n.empty() || holds_separator(n)) return std::nullopt;
  std::string q = normalize_tsk_path(parent);
  if (q.empty()) return std::string(n);
  return q + "/" + std::string(n);
}

// Compares case-insensitively in ASCII with each entry's name and the last piece of its path,
// returning the first match in list order; the pointer lives only while the vector's storage stays
// unchanged.
const FlsEntry* find_fls_entry(const std::vector<FlsEntry>& entries, std::string_view name) {
  std::string_view n = trim(name);
  if (n.empty()) return nullptr;
  for (const auto& e : entries) {
    if (platform::iequals_ascii(e.name, n)) return &e;
    auto slash = e.path.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(e.path)
                                                       : std::string_view(e.path).substr(slash + 1);
    if (platform::iequals_ascii(last, n)) return &e;
  }
  return nullptr;
}

// "r/r 64-128-2:" gives "64-128-2", "r/r * 5:" gives "5", and a head of one token or ending in a
// lone "*" gives an empty text.
std::string parse_fls_inode(std::string_view head) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < head.size()) {
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < head.size() && head[i] != ' ' && head[i] != '\t') ++i;
    if (i > start) tokens.push_back(head.substr(start, i - start));
  }
  std::string_view inode;
  std::size_t star = 0;
  while (star < tokens.size() && tokens[star] != "*") ++star;
  if (star < tokens.size()) {
    if (star + 1 < tokens.size()) inode = tokens[star + 1];
  } else if (tokens.size() >= 2) {
    inode = tokens[1];
  }
  while (!inode.empty() && inode.back() == ':') inode.remove_suffix(1);
  return std::string(inode);
}

std::optional<FlsEntry> parse_fls_line(std::string_view line, FlsCurrentDir& current) {
  std::string_view t = trim(line);
  if (t.empty()) return std::nullopt;
  std::optional<FlsEntry> entry;
  if (t.front() == '/') {
    entry = parse_fls_path_first_line(t);
  } else {
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Only a text after the colon that holds a separator is tried as a full path; when that fails,
    // the line falls through to the bare-name form below.
    if (holds_separator(trim(t.substr(colon + 1)))) entry = parse_fls_full_path_line(t);
    // A full-path line never sets the current folder: with -p, fls prints the entries of a
    // nested folder with their whole path and a bare name belongs to the listed folder itself.
    if (!entry) {
      std::string_view name = trim(t.substr(colon + 1));
      std::string_view head = trim(t.substr(0, colon));
      auto kind = head_kind(head);
      if (name.empty() || !kind) return std::nullopt;
      std::string inode = parse_fls_inode(head);
      if (inode.empty() || inode == "*") return std::nullopt;
      FlsEntry e;
      e.inode = std::move(inode);
      e.name = std::string(name);
      // With current "/Users", "d/d 70-144-1:<tab>docs" gives "/Users/docs", which as a folder
      // becomes the current folder for the following bare names.
      e.path = (current ? *current : std::string()) + "/" + e.name;
      e.is_dir = *kind == 'd';
      if (e.is_dir) push_fls_dir(current, e.path);
      entry = std::move(e);
    }
  }
  // Checked after parsing, so placeholders from all three forms are dropped.
  if (entry && is_orphan_placeholder(entry->path)) return std::nullopt;
  return entry;
}

std::vector<FlsEntry> parse_fls_output(std::string_view text, std::string_view base) {
  std::string_view b = strip_slashes(base);
  std::vector<FlsEntry> entries;
  FlsCurrentDir current;
  for (auto line : split_lines(text)) {
    // With a base, the current folder is reset before each line, so each bare name lands directly
    // under the base; without one, the current folder carries from line to line.
    if (!b.empty()) current = "/" + std::string(b);
    if (auto e = parse_fls_line(line, current)) entries.push_back(std::move(*e));
  }
  // Order matters: one-piece paths get the base first, then the rest become absolute under it, and
  // reparenting finally moves anything deeper to base/name.
  if (!b.empty()) {
    attach_bare_names_to_base(entries, b);
    prefix_relative_fls_paths(entries, b);
    reparent_fls_entries(entries, b);
  }
  return entries;
}

// With base "Users", "/Users/docs/a.txt" becomes "/Users/a.txt"; the name is stored trimmed, and
// entries with an empty name keep their path.
void reparent_fls_entries(std::vector<FlsEntry>& entries, std::string_view b) {
  std::string base = normalize_tsk_path(b);
  if (base.empty()) return;
  for (auto& e : entries) {
    std::string_view n = trim(e.name);
    if (n.empty()) continue;
    std::string p = normalize_tsk_path(entry_path(e));
    if (p == base || is_direct_child_path(p, base)) continue;
    std::string name(n);
    e.path = "/" + base + "/" + name;
    e.name = std::move(name);
  }
}

std::optional<std::pair<std::string, std::uint64_t>> parse_bodyfile_line(std::string_view line) {
  std::string_view t = trim(line);
  // Needs at least nine '|' fields: field 2 is the inode, trailing colons removed, and field 8 the
  // time, which must be an unsigned decimal or the line is dropped.
  if (t.empty() || t.front() == '#') return std::nullopt;
  std::vector<std::string_view> fields;
  while (true) {
    auto bar = t.find('|');
    fields.push_back(t.substr(0, bar));
    if (bar == std::string_view::npos) break;
    t.remove_prefix(bar + 1);
  }
  if (fields.size() < 9) return std::nullopt;
  std::string_view inode = trim(fields[2]);
  while (!inode.empty() && inode.back() == ':') inode.remove_suffix(1);
  if (inode.empty() || inode == "*") return std::nullopt;
  std::uint64_t time = 0;
  if (!parse_u64_decimal(trim(fields[8]), time)) return std::nullopt;
  return std::make_pair(std::string(inode), time);
}

FlsBodyTimes parse_fls_bodyfile(std::string_view text) {
  FlsBodyTimes times;
  for (auto line : split_lines(text))
    if (auto pair = parse_bodyfile_line(line)) times[pair->first] = pair->second;
  return times;
}

void match_bodyfile_entries(std::vector<FlsEntry>& entries, const FlsBodyTimes& times) {
  for (auto& e : entries) {
    // Every entry's mtime is set or cleared, so an earlier value never survives; inodes must match
    // as exact text.
    auto it = times.find(e.inode);
    e.mtime = it == times.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
  }
}

}  // namespace kavro::tools
