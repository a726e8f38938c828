/*
 * Checks a scan source according to its SourceType using only its text and metadata lookups, and
 * returns InvalidSource with a reason at the first failed check. A device must be a "\\.\" path or
 * a bare drive letter, an image an existing file with a known extension, a folder an existing
 * folder, and a volume a root whose metadata can be read.
 */
#include "foundation/source_validation.hpp"

#include <array>

#include <fmt/format.h>

#include "foundation/disk_volumes.hpp"
#include "platform/host_paths.hpp"
#include "platform/live_fs.hpp"
#include "platform/text.hpp"

namespace kavro::foundation {

namespace {

constexpr std::array<std::string_view, 8> kImageExtensions = {"dd",   "img",  "raw", "vhd",
                                                              "vhdx", "vmdk", "dmg", "iso"};

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_device_text(std::string_view source) {
  // Anything after a "\\.\" prefix is accepted as it stands.
  if (source.substr(0, 4) == "\\\\.\\") return true;
  std::string_view t = source;
  while (!t.empty() && t.back() == '\\') t.remove_suffix(1);
  // Trailing backslashes are dropped first, so "E:" and "E:\" both count as a drive letter, while
  // "E:\x" does not.
  return t.size() == 2 && is_ascii_letter(t[0]) && t[1] == ':';
}

}  // namespace

bool is_supported_image(std::string_view path) {
  auto ext = platform::WinPath(path).extension();
  // An extension that is not valid UTF-8 is never supported.
  if (!ext || !platform::is_valid_utf8(*ext)) return false;
  for (std::string_view known : kImageExtensions)
    if (platform::iequals_ascii(*ext, known)) return true;
  return false;
}

Result<void> validate_source(SourceType type, std::string_view source) {
  switch (type) {
    case SourceType::Device:
      if (source.empty()) return fail(AppError::invalid_source("no device selected"));
      if (!is_device_text(source))
        return fail(AppError::invalid_source(
            fmt::format("expected device path or drive letter, got: {}", source)));
      return {};
    case SourceType::Image: {
      // Existence is checked before the extension, so a missing file reports "not found" whatever
      // its name.
      auto meta = platform::metadata(platform::WinPath(source));
      if (!meta || !meta->type.is_file())
        return fail(AppError::invalid_source(fmt::format("image file not found: {}", source)));
      if (!is_supported_image(source))
        return fail(AppError::invalid_source(fmt::format("unsupported image format: {}", source)));
      return {};
    }
    case SourceType::Folder:
      if (!platform::is_existing_folder(platform::WinPath(source)))
        return fail(AppError::invalid_source(fmt::format("folder does not exist: {}", source)));
      return {};
    case SourceType::Volume: {
      auto letter = parse_drive_letter(source);
      // A drive letter gives "X:\"; any other text is handed to mount_root_path to find its root.
      std::string root = letter ? fmt::format("{}:\\", *letter) : mount_root_path(source);
      // Only the presence of metadata is required; the root may be of any type.
      if (!platform::metadata(platform::WinPath(root)))
        return fail(AppError::invalid_source(
            fmt::format("volume not accessible: {} (mount {})", source, root)));
      return {};
    }
  }
  // Reached only for a value outside the four enumerators, which passes unchecked.
  return {};
}

}  // namespace kavro::foundation
