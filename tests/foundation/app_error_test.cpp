/*
 * Checks that each AppError kind renders a fixed display text and a debug text. format_app_error
 * must write exactly the display text and report whether the stream took it.
 */
#include "foundation/app_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

using kavro::foundation::AppError;
using kavro::platform::IoError;
using kavro::platform::IoKind;

// The cases cover empty and quoted strings: the display form keeps quotes as given, while the
// debug form escapes them with backslashes.
TEST(AppError, DisplayAndDebugForms) {
  struct Case {
    AppError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {AppError::file_not_found(-5), "file not found: -5", "FileNotFound(-5)"},
      {AppError::file_not_found(0), "file not found: 0", "FileNotFound(0)"},
      {AppError::other(""), "", "Other(\"\")"},
      {AppError::other("x"), "x", "Other(\"x\")"},
      {AppError::task_not_found("abc"), "task not found: abc", "TaskNotFound(\"abc\")"},
      {AppError::cancelled(), "scan cancelled", "Cancelled"},
      {AppError::invalid_source("no such folder"), "invalid source: no such folder",
       "InvalidSource(\"no such folder\")"},
      {AppError::tool_not_found("photorec"), "tool not found: photorec",
       "ToolNotFound(\"photorec\")"},
      {AppError::image("bad \"png\""), "image error: bad \"png\"", "Image(\"bad \\\"png\\\"\")"},
      {AppError::io(IoError::custom(IoKind::InvalidData, "bad record")), "io error: bad record",
       "Io(Custom { kind: InvalidData, error: \"bad record\" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    std::ostringstream out;
    // A working stream makes format_app_error return true, and its output must equal to_string().
    EXPECT_TRUE(format_app_error(c.error, out));
    EXPECT_EQ(out.str(), c.display);
  }
}

TEST(AppError, IoErrorEndsWithTheSystemMessage) {
  AppError e = AppError::io(IoError::from_errno(EACCES));
  EXPECT_EQ(e.kind(), AppError::Kind::Io);
  EXPECT_EQ(e.to_string(), "io error: Permission denied (os error 5)");
  EXPECT_EQ(e.io_error().os_code, 5);
  // rfind with position 0 is a prefix test, so only the start of the debug form is pinned down.
  EXPECT_EQ(e.debug_string().rfind("Io(Os { code: 5, kind: PermissionDenied", 0), 0u);
}

// With badbit set, the stream takes nothing, and both writers must report false.
TEST(AppError, FailingSinkIsReported) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(format_app_error(AppError::cancelled(), out));
  EXPECT_FALSE(debug_app_error(AppError::cancelled(), out));
}
