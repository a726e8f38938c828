/*
 * Tests the message catalogues and the formatting layer: the two stored catalogue texts, loading a
 * LocaleBundle by tag, the per-thread current locale used by translate, formatting with arguments,
 * and build_message_bundle on bad or duplicated input. Formatting wraps each substituted value in
 * the kFsi and kPdi marks, except where a pattern is a single placeable. Problems are reported
 * through the process logger and read back with LogCapture.
 */
#include "foundation/i18n.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/log_capture.hpp"

using namespace kavro::foundation;

namespace {

// The marks format_message puts around each substituted value; the expected strings below are
// built from them.
const std::string kFsi = "\xE2\x81\xA8";
const std::string kPdi = "\xE2\x81\xA9";

// The message ids each catalogue must define; the size check below expects exactly 36.
const char* const kIds[] = {"scan-start",
                            "scan-progress",
                            "scan-complete",
                            "scan-paused",
                            "scan-resumed",
                            "scan-cancelled",
                            "scan-failed",
                            "recovery-start",
                            "recovery-progress",
                            "recovery-complete",
                            "recovery-paused",
                            "recovery-resumed",
                            "recovery-cancelled",
                            "recovery-failed",
                            "found-files",
                            "file-preview-unavailable",
                            "file-recovered",
                            "file-skipped",
                            "file-corrupted",
                            "status-pending",
                            "status-running",
                            "status-paused",
                            "status-completed",
                            "status-failed",
                            "status-cancelled",
                            "error-generic",
                            "error-tool-not-found",
                            "error-io",
                            "error-invalid-source",
                            "error-permission",
                            "error-elevation-required",
                            "dialog-select-folder",
                            "dialog-select-image",
                            "dialog-select-destination",
                            "task-created",
                            "task-not-found"};

// Every variable any message uses, so that each formats without a missing argument.
const MessageArgs kAllArgs = {
    {"disk", "0"},  {"progress", "50"}, {"reason", "r"}, {"destination", "D"}, {"done", "1"},
    {"total", "2"}, {"recovered", "1"}, {"failed", "1"}, {"count", "3"},       {"filename", "f"},
    {"tool", "t"},  {"source", "s"},    {"action", "a"}, {"task_name", "n"},   {"task_id", "i"}};

}  // namespace

// Both texts use CRLF line ends throughout, with 51 of each character and a final CRLF, and begin
// with a comment line naming the language.
TEST(Catalogues, StoredTexts) {
  struct Case {
    std::string_view text;
    std::size_t bytes;
    const char* first_line;
  } cases[] = {
      {english_catalogue(), 1775, "# English locale file for Kavro Data Recovery System\r\n"},
      {chinese_catalogue(), 1787, "# Chinese locale file for Kavro Data Recovery System\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text.size(), c.bytes);
    EXPECT_EQ(std::count(c.text.begin(), c.text.end(), '\n'), 51);
    EXPECT_EQ(std::count(c.text.begin(), c.text.end(), '\r'), 51);
    EXPECT_EQ(c.text.substr(c.text.size() - 2), "\r\n");
    EXPECT_EQ(c.text.rfind(c.first_line, 0), 0u);
  }
}

TEST(Catalogues, EveryMessageResolvesInBothLanguages) {
  for (const char* tag : {"en", "zh"}) {
    LocaleBundle b = load_locale_bundle(tag);
    EXPECT_EQ(b.code, tag);
    EXPECT_EQ(b.bundle->messages.size(), 36u);
    // The capture starts before formatting, so any logged error for a missing variable or id fails
    // the empty check at the end.
    kavro::test::LogCapture capture;
    for (const char* id : kIds) {
      const std::string text = format_message(b, id, kAllArgs);
      // An unknown id comes back as "{id}" and an unfilled variable as "{$name}", so either sign
      // means a missing message or argument.
      EXPECT_NE(text.front(), '{') << tag << " " << id;
      EXPECT_EQ(text.find("{$"), std::string::npos) << tag << " " << id;
    }
    EXPECT_TRUE(capture.lines().empty());
  }
  const LocaleBundle zh = load_locale_bundle("zh");
  EXPECT_EQ(format_message(zh, "recovery-complete", {{"recovered", "3"}, {"failed", "0"}}),
            "恢复完成：成功 " + kFsi + "3" + kPdi + " 个，失败 " + kFsi + "0" + kPdi + " 个");
  EXPECT_EQ(format_message(zh, "file-preview-unavailable", {{"filename", "a.jpg"}}),
            "已删除项「" + kFsi + "a.jpg" + kPdi + "」：请填写恢复目标目录后点「恢复」");
}

// Tags match without regard to case. "zh" alone and the CN, TW, Hans and Hant forms choose
// Chinese, while HK, an underscore separator, another language or an empty tag fall back to
// English.
TEST(Catalogues, LocaleTags) {
  struct Case {
    const char* tag;
    bool chinese;
  } cases[] = {{"zh", true},     {"ZH-Hant", true}, {"zh-CN", true},
               {"zh-tw", true},  {"zh-hans", true}, {"zh-HK", false},
               {"zh_CN", false}, {"en", false},     {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_chinese_locale(c.tag), c.chinese) << c.tag;
    EXPECT_EQ(load_locale_bundle(c.tag).code, c.chinese ? "zh" : "en") << c.tag;
  }
}

// The current locale is per thread: a new thread does not see the Chinese bundle set here and
// translates in English. The last lines restore English for later tests on this thread.
TEST(Catalogues, PerThreadCurrentBundle) {
  set_current_locale(load_locale_bundle("zh"));
  EXPECT_EQ(translate("dialog-select-folder"), "选择文件夹");
  std::string other;
  std::thread([&] { other = translate("dialog-select-folder"); }).join();
  EXPECT_EQ(other, "Select folder");
  // Copies share the one bundle.
  EXPECT_EQ(current_locale()->bundle.get(), current_locale()->bundle.get());
  set_current_locale(load_locale_bundle("en"));
  EXPECT_EQ(translate("dialog-select-folder"), "Select folder");
}

TEST(Catalogues, ArgumentsMissingVariablesAndUnknownIds) {
  std::string preview, running, start, unknown;
  kavro::test::LogCapture capture;
  // A fresh thread uses the default English bundle. A missing variable leaves "{$disk}" inside the
  // marks and logs one warning, while the unknown id gives "{x-y}" with no log line, as the single
  // captured line shows.
  std::thread([&] {
    preview = translate_with_args("file-preview-unavailable", {{"filename", "a.jpg"}});
    running = translate("status-running");
    start = translate("scan-start");
    unknown = translate("x-y");
  }).join();
  EXPECT_EQ(preview, "Preview unavailable for deleted file \"" + kFsi + "a.jpg" + kPdi + "\"");
  EXPECT_EQ(running, "Running");
  EXPECT_EQ(start, "Starting scan on disk " + kFsi + "{$disk}" + kPdi);
  EXPECT_EQ(unknown, "{x-y}");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20),
            "][ WARN][kavro_lib::i18n] Fluent error for 'scan-start': Unknown variable: $disk");

  // A pattern that is one placeable alone gets no marks.
  auto lone = build_message_bundle("en", "only = { $x }\r\n");
  EXPECT_EQ(format_message({"en", lone}, "only", {{"x", "v"}}), "v");
}

TEST(Catalogues, ParseFailuresAndDuplicates) {
  // Each bad text is refused with the same runtime_error message. The cases are a missing id, a
  // space in the id, a placeable without $, an unmatched brace, an unclosed placeable, an empty
  // value and an indented entry.
  for (const char* bad : {"= x\r\n", "a b\r\n", "a = {x}\r\n", "a = x }\r\n", "a = { $x\r\n",
                          "a =\r\n", "  a = x\r\n"}) {
    try {
      build_message_bundle("en", bad);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to parse FTL string");
    }
  }
  kavro::test::LogCapture capture;
  // A duplicate id does not throw: the first definition is kept and one error line is logged.
  auto b = build_message_bundle("en", "a = first\r\na = second\r\n");
  EXPECT_EQ(format_message({"en", b}, "a", {}), "first");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20),
            "][ERROR][kavro_lib::i18n] Failed to add FTL resource: Attempt to override an "
            "existing message: \"a\"");
}
