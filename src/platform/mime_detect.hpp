#pragma once
// MIME type detection from a file's leading bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kavro::platform {

// The MIME type ("image/png", "application/pdf", ...) of the bytes, or absent when the
// detector does not know them: it answers "application/octet-stream" for that, and nothing
// for an empty buffer. Safe on any thread (each thread keeps its own detector).
std::optional<std::string> detect_mime_type(std::span<const std::uint8_t> bytes);

}  // namespace kavro::platform
