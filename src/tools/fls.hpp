#pragma once
// The fls listing parser: turns what The Sleuth Kit's fls prints (the ordinary listing with or
// without full paths, the path-first line form and the body-file form) into found-item records.
// Pure text work: nothing here runs a tool or touches an index. Tool output is outside input;
// callers decode it to UTF-8 (invalid sequences replaced) before parsing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kavro::tools {

// One listed file or folder. A listing line carries no deleted flag: the "*" mark only steers
// where the inode is read.
struct FlsEntry {
  std::optional<std::uint64_t> mtime;  // Unix seconds; filled only from a body file
  std::string inode;                   // the inode token as printed ("64-128-2", "12(realloc)")
  std::string name;
  std::string path;  // "/"-separated, beginning with "/"
  bool is_dir = false;

  bool operator==(const FlsEntry&) const = default;
};

// The parser state carried from line to line: the folder of the last nested folder line.
using FlsCurrentDir = std::optional<std::string>;

using FlsBodyTimes = std::unordered_map<std::string, std::uint64_t>;

std::vector<FlsEntry> parse_fls_output(std::string_view text, std::string_view base);
std::optional<FlsEntry> parse_fls_line(std::string_view line, FlsCurrentDir& current);
// The inode of a line head ("r/r 64-128-2", "-/r * 99"); empty when there is none.
std::string parse_fls_inode(std::string_view head);

FlsBodyTimes parse_fls_bodyfile(std::string_view text);
std::optional<std::pair<std::string, std::uint64_t>> parse_bodyfile_line(std::string_view line);
void match_bodyfile_entries(std::vector<FlsEntry>& entries, const FlsBodyTimes& times);

// The first entry whose name, or else the last piece of its path, equals `name` ignoring
// ASCII case; nullptr when none does.
const FlsEntry* find_fls_entry(const std::vector<FlsEntry>& entries, std::string_view name);

// "\" to "/", leading "/" removed, then one leading "./" removed.
std::string normalize_tsk_path(std::string_view path);
std::size_t count_path_depth(std::string_view path);
bool is_direct_child_path(std::string_view path, std::string_view parent);
// The path of a folder entry below `parent` ("parent/name", or "name" at the top).
std::optional<std::string> child_path_of_dir_entry(const FlsEntry& entry, std::string_view parent);
// Moves every entry that is neither the base nor a direct child of it directly under the base.
void reparent_fls_entries(std::vector<FlsEntry>& entries, std::string_view base);

}  // namespace kavro::tools
