#pragma once
// File classification: the MIME type of a file's leading bytes, the category text of an index
// entry (six categories) and the category code of a file on disk (eight categories, used for
// the category folders of carved output).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win_path.hpp"

namespace kavro::index {

using platform::WinPath;

enum class FileCategory : std::uint8_t {
  Image = 0,
  Video = 1,
  Audio = 2,
  Document = 3,
  Archive = 4,
  Code = 5,
  Database = 6,
  Other = 7,
};

inline constexpr std::array<std::string_view, 8> CATEGORY_NAMES = {
    "image", "video", "audio", "document", "archive", "code", "database", "other"};
inline constexpr std::array<std::string_view, 8> CATEGORY_FOLDER_NAMES = {
    "Images", "Videos", "Audio", "Documents", "Archives", "Code", "Databases", "Other"};

inline std::string_view category_name(FileCategory c) {
  return CATEGORY_NAMES[static_cast<std::uint8_t>(c)];
}
inline std::string_view category_folder_name(FileCategory c) {
  return CATEGORY_FOLDER_NAMES[static_cast<std::uint8_t>(c)];
}

// The extension of the path's last component as text: absent without one (no ".", only a
// leading ".", the name ".."), and when it is not valid UTF-8.
std::optional<std::string> path_extension(const WinPath& path);

// MIME type of the file's first 8192 bytes; absent when it cannot be read or is not known.
std::optional<std::string> sniff_mime_type(const WinPath& path);
// "image", "video", "audio", "document", "archive" or "other".
std::string_view file_category(const std::optional<std::string>& mime_type,
                               std::string_view extension);
// The category code of a file on disk: its first bytes (one read of at most 512), falling
// back on the extension.
FileCategory classify_file(const WinPath& path);
FileCategory classify_by_extension(const WinPath& path);

}  // namespace kavro::index
