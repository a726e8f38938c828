#pragma once
// Text conversions. Every text read from a disk, a tool or a file name may be malformed: the
// lossy forms replace each invalid sequence with U+FFFD instead of failing.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kavro::platform {

// UTF-8 with each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// UTF-16 code units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);
// Little-endian UTF-16 bytes (an odd trailing byte is dropped).
std::string utf16le_to_utf8_lossy(std::span<const std::uint8_t> bytes);
// UTF-8 (lossy) to UTF-16 code units.
std::u16string utf8_to_utf16(std::string_view text);

// Full Unicode lower-casing (one character may become several).
std::string to_lower_unicode(std::string_view text);
// Full Unicode upper-casing ("ß" becomes "SS").
std::string to_upper_unicode(std::string_view text);
// ASCII-only lower-casing: other bytes are kept as they are.
std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

// White space at both ends removed (Unicode White_Space characters).
std::string_view trim(std::string_view text);

void append_utf8(std::string& out, char32_t cp);

}  // namespace kavro::platform
