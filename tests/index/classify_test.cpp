/*
 * Checks how files are classified: by sniffing content through the platform MIME detector, by the
 * MIME type and extension together, and by extension alone. Real files are written to a temp
 * folder under misleading names, so each case shows whether content or name decided. The string
 * category from file_category and the FileCategory code from classify_file come from different
 * rules, and several rows pin down where they disagree.
 */
#include "index/classify.hpp"

#include <gtest/gtest.h>

#include "platform/mime_detect.hpp"
#include "temp_files.hpp"

using namespace kavro::index;
using kavro::index::testing::TempFiles;
namespace t = kavro::index::testing;

TEST(Classify, DetectorAnswersStandardTypes) {
  EXPECT_EQ(kavro::platform::detect_mime_type(t::png_bytes()), "image/png");
  EXPECT_EQ(kavro::platform::detect_mime_type(t::jpeg_bytes()), "image/jpeg");
  EXPECT_EQ(kavro::platform::detect_mime_type(t::pdf_bytes()), "application/pdf");
  // Unrecognized bytes and empty input both give no type rather than a generic one.
  EXPECT_EQ(kavro::platform::detect_mime_type(t::unknown_bytes()), std::nullopt);
  EXPECT_EQ(kavro::platform::detect_mime_type({}), std::nullopt);
}

TEST(Classify, RealFilesNamedWrongly) {
  TempFiles files;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> mime;
    const char* category;
    FileCategory code;
  } cases[] = {
      {"photo.txt", t::png_bytes(), "image/png", "image", FileCategory::Image},
      {"camera.txt", t::jpeg_bytes(), "image/jpeg", "image", FileCategory::Image},
      {"paper.txt", t::pdf_bytes(), "application/pdf", "document", FileCategory::Document},
      {"notes.TXT", t::unknown_bytes(), std::nullopt, "document", FileCategory::Document},
      {"archive.tar.gz", t::unknown_bytes(), std::nullopt, "archive", FileCategory::Archive},
      {".bashrc", t::unknown_bytes(), std::nullopt, "other", FileCategory::Other},
      {"empty.JPG", {}, std::nullopt, "image", FileCategory::Image},
      {"x.Makefile", t::unknown_bytes(), std::nullopt, "other", FileCategory::Code},
  };
  // Each row runs all three calls on the same file, so the sniffed type, the string category and
  // the code can be compared side by side.
  for (const auto& c : cases) {
    WinPath p = files.write(c.name, c.bytes);
    auto mime = sniff_mime_type(p);
    EXPECT_EQ(mime, c.mime) << c.name;
    // Recognized content outranks the extension, so photo.txt is an image. Without a type the name
    // decides, and its extension is matched regardless of case, as notes.TXT and empty.JPG show.
    EXPECT_EQ(file_category(mime, path_extension(p).value_or("")), c.category) << c.name;
    // For x.Makefile the two disagree: the string category says other while classify_file returns
    // Code.
    EXPECT_EQ(classify_file(p), c.code) << c.name;
  }
  // A file that cannot be read: no MIME type, classified by its name.
  EXPECT_EQ(sniff_mime_type(files.path("missing.png")), std::nullopt);
  EXPECT_EQ(classify_file(files.path("missing.png")), FileCategory::Image);
}

// The string category comes from a MIME prefix when one matches, otherwise from the extension.
// "image/" matches as a prefix but "image" alone does not, so the jpg extension decides that row.
// A db file with an SQLite type and an xz name without a type both stay other.
TEST(Classify, MimeRulesOfTheTwoClassifiers) {
  struct Case {
    std::optional<std::string> mime;
    const char* ext;
    const char* category;
  } cases[] = {
      {"image/", "", "image"},  // six characters: a prefix match
      {"image", "jpg", "image"},
      {"video/mp4", "", "video"},
      {"audio/mpeg", "", "audio"},
      {"text/x-shellscript", "", "document"},
      {"application/vnd.ms-excel.spreadsheet", "", "document"},
      {"application/x-7z-compressed", "", "archive"},
      {"application/zip", "", "archive"},
      {"application/x-sqlite3", "db", "other"},
      {std::nullopt, "xz", "other"},
      {std::nullopt, "JPEG", "image"},
      {std::nullopt, "", "other"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_category(c.mime, c.ext), c.category) << c.mime.value_or("-") << " " << c.ext;

  struct Ext {
    const char* name;
    FileCategory code;
  } exts[] = {
      {"a.ts", FileCategory::Video},        {"a.tsx", FileCategory::Code},
      {"a.key", FileCategory::Document},    {"a.XZ", FileCategory::Archive},
      {"Makefile", FileCategory::Other},    {"a.sqlite3", FileCategory::Database},
      {"a.", FileCategory::Other},          {"..", FileCategory::Other},
      {"dir\\a.Flac", FileCategory::Audio}, {"a.\xFF", FileCategory::Other},
  };
  // classify_by_extension knows more than file_category: xz is an archive here, ts is video while
  // tsx is code, and sqlite3 is a database. A name without a dot, with a dot at the end, or with a
  // non-UTF-8 extension gives Other, and a folder part before a backslash does not matter.
  for (const auto& e : exts) EXPECT_EQ(classify_by_extension(e.name), e.code) << e.name;
}

TEST(Classify, ClassifyFileSeparatesCodeFromText) {
  TempFiles files;
  std::string script = "#!/bin/sh\necho hello\nexit 0\n";
  // This is a shell script saved under a .txt name. The sniffer reports a shell-script type, which
  // the string category folds into document, while classify_file still tells it apart as Code.
  WinPath p = files.write("run.txt", {script.begin(), script.end()});
  auto mime = sniff_mime_type(p);
  ASSERT_TRUE(mime);
  EXPECT_EQ(*mime, "text/x-shellscript");
  EXPECT_EQ(file_category(mime, "txt"), "document");
  EXPECT_EQ(classify_file(p), FileCategory::Code);
}
