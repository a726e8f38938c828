/*
 * Converts text between UTF-8, UTF-16 code units and little-endian UTF-16 bytes, maps case,
 * compares ASCII without regard to case and trims white space. decode_one is the one strict UTF-8
 * decoder: utf8_lossy, is_valid_utf8, utf8_to_utf16 and the white-space test all walk text through
 * it, so they agree on which bytes are invalid and how far each invalid run reaches. append_utf8
 * is the encoder that the UTF-16 path feeds. Case mapping calls ICU only when a non-ASCII byte is
 * present, going UTF-8 to UTF-16 and back, and falls back to the ASCII mapping whenever ICU fails.
 */
#include "platform/text.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

namespace kavro::platform {

// The range of the code point picks the length, 1 to 4 bytes; for example U+20AC gives 0xE2 0x82
// 0xAC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and advances i, or returns -1 and
// advances i past the maximal invalid subpart (so one U+FFFD stands for it).
long decode_one(std::string_view s, std::size_t& i) {
  // Bytes are read as unsigned so the comparisons against 0x80 and above work whatever the sign of
  // char.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int need;
  char32_t cp;
  // These bounds apply to the second byte only and are narrowed below to reject overlong forms
  // (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return -1;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    // On a truncated sequence i moves to the end, so the lead and its valid continuations become
    // one invalid subpart.
    if (j >= s.size()) {
      i = j;
      return -1;
    }
    unsigned char cc = b(j);
    unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    // The offending byte is not consumed and is decoded again as a fresh start: E2 82 41 gives one
    // U+FFFD, then 'A'.
    if (cc < l || cc > h) {
      i = j;
      return -1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i = j;
  return static_cast<long>(cp);
}

}  // namespace

// Valid sequences are copied byte for byte from the input, not re-encoded.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t start = i;
    long cp = decode_one(bytes, i);
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

// Stops at the first invalid sequence; empty input counts as valid.
bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (decode_one(bytes, i) < 0) return false;
  }
  return true;
}

std::string utf16_to_utf8_lossy(std::u16string_view u) {
  std::string out;
  out.reserve(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    // A high surrogate joins a following low one: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // U+1F600.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

std::string utf16le_to_utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::u16string u;
  u.reserve(bytes.size() / 2);
  // The low byte comes first; the loop bound drops an odd trailing byte.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    u.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return utf16_to_utf8_lossy(u);
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // Each input byte yields at most one code unit (a 4-byte sequence gives 2), so the reserve is
  // enough.
  std::size_t i = 0;
  while (i < text.size()) {
    long cp = decode_one(text, i);
    if (cp < 0) cp = 0xFFFD;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

namespace {

using CaseFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Full case mapping through ICU; `ascii` is the fallback and the fast path for ASCII text.
std::string map_case(std::string_view text, CaseFn fn, std::string (*ascii)(std::string_view)) {
  // ASCII-only text skips ICU and the two conversions.
  bool only_ascii = true;
  for (unsigned char c : text) only_ascii = only_ascii && c < 0x80;
  if (only_ascii) return ascii(text);
  std::u16string src = utf8_to_utf16(text);
  // If ICU reports overflow, n holds the needed length and the call is retried once with that
  // size.
  std::vector<UChar> dst(src.size() * 3 + 8);
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = fn(dst.data(), static_cast<int32_t>(dst.size()),
                 reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "",
                 &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dst.resize(static_cast<std::size_t>(n) + 1);
    err = U_ZERO_ERROR;
    n = fn(dst.data(), static_cast<int32_t>(dst.size()),
           reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &err);
  }
  // Any ICU failure yields the ASCII mapping instead of an error.
  if (U_FAILURE(err)) return ascii(text);
  return utf16_to_utf8_lossy(
      std::u16string_view(reinterpret_cast<const char16_t*>(dst.data()), static_cast<std::size_t>(n)));
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  return map_case(text, u_strToLower, to_lower_ascii);
}

std::string to_upper_unicode(std::string_view text) {
  return map_case(text, u_strToUpper, to_upper_ascii);
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Only A to Z fold; every other byte must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {
// Length of the White_Space character at s[i], or 0.
std::size_t space_len(std::string_view s, std::size_t i) {
  // ASCII space and tab to CR are answered without decoding; an invalid sequence decodes to -1 and
  // counts as not space.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  std::size_t j = i;
  long cp = decode_one(s, j);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return j - i;
    default:
      if (cp >= 0x2000 && cp <= 0x200A) return j - i;
      return 0;
  }
}
}  // namespace

// Returns a view into the input, not a copy. Example: "  a" followed by U+3000 trims to "a".
std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = space_len(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t n = space_len(s, k);
    // If the last character does not decode to end exactly at e (a partial or invalid sequence),
    // trimming stops there.
    if (n == 0 || k + n != e) break;
    e = k;
  }
  return s.substr(b, e - b);
}

}  // namespace kavro::platform
