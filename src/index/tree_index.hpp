#pragma once
// Tree paths: the key of every found item. A tree path starts with "/", uses "/" as its only
// separator and holds no "//"; "/" is the root, shown as "Scan Results". Deleted and lost items
// stand under virtual folders ("Deleted", "Recycle Bin", "Lost Files", "Lost Path",
// "Nameless Files", "Extra Found Files"). These are pure text functions: none touches an index
// or the file system.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win_path.hpp"

namespace kavro::index {

using platform::WinPath;

inline constexpr std::string_view TREE_ROOT_NAME = "Scan Results";

// Normalising and splitting.
std::string normalize_tree_path(std::string_view text);
// (folder path, last name): "/a/b/c" -> ("/a/b", "c"), "/a" -> ("/", "a"), "/" -> ("/", "").
std::pair<std::string, std::string> split_tree_path(std::string_view text);
// (drive letter or empty, rest) when the first segment is one ASCII letter.
std::pair<std::string, std::string> split_drive_segment(std::string_view text);
bool is_root_tree_path(std::string_view text);
// The non-empty pieces between "/" after the leading "/" (views into `text`).
std::vector<std::string_view> collect_path_components(std::string_view text);

// From Windows paths to tree paths.
std::string windows_path_to_tree_path(const WinPath& path);
WinPath volume_relative_path(const WinPath& path);
std::string relative_to_base(std::string_view base, std::string_view path);
// Moves a per-drive virtual folder under its drive: "/Deleted/C/x" -> "/C:/Deleted/x".
std::string reroot_drive_virtual_path(std::string_view text);

// The virtual-folder makers.
std::string deleted_or_lost_tree_path(const WinPath& path, bool deleted,
                                      std::string_view lost_marker);
std::string lost_files_tree_path(const WinPath& path, bool check_nameless);
std::string lost_files_root_path(const WinPath& path, bool check_nameless);
std::string extra_found_tree_path(const WinPath& path);
std::string fls_deleted_tree_path(char letter, std::string_view fls_path);
// A listing path without its leading drive segments.
std::string strip_drive_prefix(std::string_view path, std::optional<char> letter);

// Back to real paths. The relative path under which a recovered item is written below the
// destination: plain name components only, never "..", a root, a drive or a device prefix,
// whatever bytes the tree path holds.
WinPath real_relative_path(std::string_view tree_path);
// The upper-cased drive letter behind a tree path, when its first relative component is one.
std::optional<char> tree_path_drive_letter(std::string_view tree_path);
// (drive letter, "/"-separated path below the drive) of a path under a "Deleted" folder.
std::optional<std::pair<char, std::string>> deleted_rel_path(std::string_view tree_path);

}  // namespace kavro::index
