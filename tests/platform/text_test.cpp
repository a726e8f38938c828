/*
 * Table tests for the UTF-8 and UTF-16 conversions and the case-mapping and trimming helpers, with
 * their inputs written as escaped bytes.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace kavro::platform;

TEST(Text, Utf8LossyReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE6\x96", "\xEF\xBF\xBD"},                        // truncated 3-byte sequence: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong
  };
  // E6 96 is a valid but truncated start and becomes one U+FFFD; ED cannot be followed by A0, and
  // C0 never starts a valid sequence, so there each byte is replaced on its own.
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_TRUE(is_valid_utf8("\xE6\x96\x87"));
}

TEST(Text, Utf16Conversions) {
  // The unpaired surrogate D800 and the dangling 'x' byte together produce a single U+FFFD at the
  // end.
  std::vector<std::uint8_t> le{'A', 0, 0x87, 0x65, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xD8, 'x'};
  // "A", U+6587, U+1F600, then an unpaired high surrogate and a dangling byte.
  EXPECT_EQ(utf16le_to_utf8_lossy(le), "A\xE6\x96\x87\xF0\x9F\x98\x80\xEF\xBF\xBD");
  EXPECT_EQ(utf8_to_utf16("a\xF0\x9F\x98\x80"), (std::u16string{u'a', 0xD83D, 0xDE00}));
}

TEST(Text, CaseMappingAndTrim) {
  EXPECT_EQ(to_lower_unicode("C:\\Users\\\xC3\x9C" "BER"), "c:\\users\\\xC3\xBC" "ber");
  EXPECT_EQ(to_lower_unicode("\xC4\xB0"), "i\xCC\x87");  // full mapping: one char becomes two
  // The ASCII version leaves the multibyte letter unchanged.
  EXPECT_EQ(to_lower_ascii("\xC3\x9C" "AB"), "\xC3\x9C" "ab");
  EXPECT_TRUE(iequals_ascii("Lost Files", "lost files"));
  EXPECT_EQ(trim("  \t x y \n"), "x y");
  EXPECT_EQ(trim("\xE3\x80\x80x\xE3\x80\x80"), "x");  // ideographic space
  EXPECT_EQ(trim("   "), "");
}
