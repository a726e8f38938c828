#pragma once
// The check a scan makes of its source before it reads anything: the text and the file
// system's metadata only, nothing is opened.

#include <string_view>

#include "foundation/app_error.hpp"

namespace kavro::foundation {

// The kind of source of a scan task (the task's "sourceType" text, read by the task layer).
enum class SourceType { Volume = 0, Device = 1, Image = 2, Folder = 3 };

// True when the file name's extension is one of dd, img, raw, vhd, vhdx, vmdk, dmg, iso
// (ASCII case ignored). Content is not looked at.
bool is_supported_image(std::string_view path);

// Nothing, or InvalidSource with the reason ("no device selected", "expected device path or
// drive letter, got: {}", "image file not found: {}", "unsupported image format: {}",
// "folder does not exist: {}", "volume not accessible: {} (mount {})").
Result<void> validate_source(SourceType type, std::string_view source);

}  // namespace kavro::foundation
