/*
 * Assigns files to categories from their content and extension. file_category turns an already
 * known MIME type and an extension into a category name using short lists; classify_file reads the
 * first 512 bytes, matches the detected MIME type against broader rules, and falls back to
 * classify_by_extension, whose longer lists also cover Code and Database. The two paths can
 * disagree: a "text/x-" type is a document name for file_category but Code for classify_file.
 */
#include "index/classify.hpp"

#include <initializer_list>

#include "platform/live_fs.hpp"
#include "platform/mime_detect.hpp"
#include "platform/text.hpp"

namespace kavro::index {

namespace {

// Substring tests, so e.g. "document" matches "application/vnd.oasis.opendocument.text".
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// Exact, case-sensitive comparison; callers lower-case the extension first.
bool is_one_of(std::string_view ext, std::initializer_list<std::string_view> list) {
  for (auto e : list)
    if (ext == e) return true;
  return false;
}

// The image/video/audio prefix rules: only a MIME text longer than 5 characters can match.
std::optional<FileCategory> media_prefix(std::string_view mime) {
  if (mime.size() <= 5) return std::nullopt;
  if (mime.starts_with("image/")) return FileCategory::Image;
  if (mime.starts_with("video/")) return FileCategory::Video;
  if (mime.starts_with("audio/")) return FileCategory::Audio;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> path_extension(const WinPath& path) {
  auto ext = path.extension();
  // An extension that is not valid UTF-8 is treated as none.
  if (!ext || !platform::is_valid_utf8(*ext)) return std::nullopt;
  return ext;
}

std::optional<std::string> sniff_mime_type(const WinPath& path) {
  // At most 8192 bytes are read; a failed read gives no type.
  auto head = platform::read_file(path, 8192);
  if (!head) return std::nullopt;
  return platform::detect_mime_type(*head);
}

std::string_view file_category(const std::optional<std::string>& mime_type,
                               std::string_view extension) {
  if (mime_type) {
    if (auto media = media_prefix(*mime_type)) return category_name(*media);
    // "text" matches every text type, "text/x-" ones included.
    if (contains_any(*mime_type, {"pdf", "document", "text", "msword", "spreadsheet"}))
      return "document";
    if (contains_any(*mime_type, {"zip", "compressed", "archive"})) return "archive";
  }
  // The MIME type, when present but unmatched, gives way to the extension, compared lower-cased in
  // ASCII so that "JPG" counts as an image.
  if (extension.empty()) return "other";
  std::string ext = platform::to_lower_ascii(extension);
  if (is_one_of(ext, {"jpg", "png", "gif", "bmp", "jpeg", "webp", "heic"})) return "image";
  if (is_one_of(ext, {"mp4", "mkv", "avi", "mov", "wmv"})) return "video";
  if (is_one_of(ext, {"mp3", "wav", "aac", "flac"})) return "audio";
  if (is_one_of(ext, {"pdf", "doc", "xls", "ppt", "txt", "docx", "xlsx", "pptx"}))
    return "document";
  if (is_one_of(ext, {"7z", "gz", "zip", "rar", "tar"})) return "archive";
  return "other";
}

FileCategory classify_file(const WinPath& path) {
  // An unreadable or empty file goes straight to the extension rules.
  auto head = platform::read_file(path, 512);
  if (!head || head->empty()) return classify_by_extension(path);
  auto mime = platform::detect_mime_type(*head);
  if (!mime) return classify_by_extension(path);
  std::string_view m = *mime;
  if (auto media = media_prefix(m)) return *media;
  // Only three text types are listed here, so other text types can still reach the code rule
  // below.
  if (contains_any(m, {"pdf", "document", "text/plain", "text/html", "text/csv", "msword",
                       "spreadsheet", "presentation", "officedocument"}))
    return FileCategory::Document;
  if (contains_any(m, {"zip", "compressed", "archive", "gzip", "bzip", "x-7z", "x-rar", "x-tar"}))
    return FileCategory::Archive;
  // Database types are matched before code types.
  if (contains_any(m, {"sql", "sqlite", "x-dbm"})) return FileCategory::Database;
  // E.g. "text/x-python" and "application/json" both give Code.
  if ((m.size() > 6 && m.starts_with("text/x-")) || contains_any(m, {"javascript", "json", "xml"}))
    return FileCategory::Code;
  // A recognised but unmatched type, such as "application/octet-stream", still falls back to the
  // extension.
  return classify_by_extension(path);
}

FileCategory classify_by_extension(const WinPath& path) {
  auto ext_text = path_extension(path);
  // No extension, or an empty one, gives Other.
  if (!ext_text || ext_text->empty()) return FileCategory::Other;
  std::string ext = platform::to_lower_ascii(*ext_text);
  if (is_one_of(ext, {"ai", "jpg", "png", "gif", "bmp", "tif", "svg", "ico", "raw", "cr2", "nef",
                      "arw", "dng", "psd", "jpeg", "webp", "heic", "heif", "tiff"}))
    return FileCategory::Image;
  if (is_one_of(ext, {"ts", "mp4", "mkv", "avi", "mov", "wmv", "flv", "m4v", "mpg", "3gp", "vob",
                      "webm", "mpeg"}))
    return FileCategory::Video;
  if (is_one_of(ext,
                {"mp3", "wav", "aac", "ogg", "wma", "m4a", "mid", "flac", "opus", "aiff", "midi"}))
    return FileCategory::Audio;
  if (is_one_of(ext, {"pdf", "doc", "xls", "ppt", "txt", "rtf", "odt", "ods", "odp", "csv", "htm",
                      "key", "docx", "xlsx", "pptx", "html", "epub", "pages", "numbers"}))
    return FileCategory::Document;
  // Disk image extensions such as "iso", "img" and "dmg" count as archives here, while "raw" is an
  // image.
  if (is_one_of(ext, {"7z", "gz", "xz", "lz", "zip", "rar", "tar", "bz2", "cab", "iso", "dmg",
                      "img", "lzma"}))
    return FileCategory::Archive;
  if (is_one_of(ext, {"c",    "h",     "m",     "r",      "s",      "cc",       "rs",        "py",
                      "js",   "kt",    "go",    "rb",     "cs",     "vb",       "sh",        "pl",
                      "pm",   "hs",    "ml",    "fs",     "cpp",    "hpp",      "cxx",       "pyw",
                      "jsx",  "tsx",   "php",   "lua",    "zsh",    "ps1",      "bat",       "cmd",
                      "asm",  "vue",   "css",   "xml",    "yml",    "ini",      "cfg",       "java",
                      "bash", "dart",  "scss",  "sass",   "less",   "json",     "yaml",      "toml",
                      "conf", "swift", "cmake", "svelte", "gradle", "makefile", "properties"}))
    return FileCategory::Code;
  // Only the extensions listed here count as databases; any other unlisted extension ends as
  // Other.
  if (is_one_of(ext, {"db", "mdb", "dbf", "fdb", "accdb", "sqlite", "sqlite3"}))
    return FileCategory::Database;
  return FileCategory::Other;
}

}  // namespace kavro::index
