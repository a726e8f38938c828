/*
 * Tests validate_source for each source type, against a DrivesEnv with D: (an image with live
 * files) and V: (an image without). check turns a result into "" or the error's display text, and
 * also asserts that each failure is of kind InvalidSource. Each case can therefore state the exact
 * message a user would see.
 */
#include "foundation/source_validation.hpp"

#include <gtest/gtest.h>

#include "platform/drive_table.hpp"
#include "support/drives_env.hpp"

using namespace kavro::foundation;
using kavro::testing::DrivesEnv;

namespace {

// "" when the source passes, else the display text of the failure.
std::string check(SourceType type, const std::string& source) {
  // A passing result returns "" at once, so the error is read only on failure.
  auto r = validate_source(type, source);
  if (r) return "";
  EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidSource);
  return r.error().to_string();
}

}  // namespace

// The extension is compared case-insensitively on the last name only. "a.tar.iso" passes, while
// "x.vhdx.bak" fails. The name needs text before the dot, so ".iso" and "a." fail. A non-ASCII
// byte in the extension fails, and a trailing backslash is ignored.
TEST(SourceValidation, SupportedImageExtensions) {
  struct Case {
    const char* path;
    bool supported;
  } cases[] = {
      {"D:\\a.VHDX", true},    {"x.dd", true},          {"x.Img", true},
      {"/tmp/disk.raw", true}, {"a.tar.iso", true},     {"b.vmdk", true},
      {"c.dmg", true},         {"d.vhd", true},         {"D:\\a.bin", false},
      {"D:\\noext", false},    {"D:\\.iso", false},     {"D:\\a.", false},
      {"x.vhdx.bak", false},   {"x.i\xFFso", false},    {"", false},
      {"D:\\dir.img\\", true},  // the last name is what counts
  };
  for (const auto& c : cases) EXPECT_EQ(is_supported_image(c.path), c.supported) << c.path;
}

// Device accepts a drive letter with a colon, any number of trailing backslashes and either case,
// or any "\\.\" path, even a bare one. Image checks the extension before existence, so "a.bin" is
// reported as unsupported, while a folder named "a.iso" is "not found". Folder rejects a file.
// Volume trims surrounding spaces, accepts "\\.\d:", and reports the mount root it tried, e.g.
// "Q:\".
TEST(SourceValidation, EachSourceTypeOnAnAttachedDrive) {
  DrivesEnv env;
  env.dir().file("d.img", 4096);
  env.dir().file("v.img", 4096);
  env.dir().write("live/a.VHDX", "img");
  env.dir().write("live/a.bin", "bin");
  env.dir().write("live/noext", "x");
  env.dir().write("live/Windows/System32/x.dll", "x");
  env.dir().mkdir("live/a.iso");
  env.attach(R"({"include_machine": false, "volumes": [
    {"letter": "D", "path": "@DIR@/d.img", "mount": "@DIR@/live"},
    {"letter": "V", "path": "@DIR@/v.img"}]})");
  std::string host_image = env.dir().host("d.img");

  struct Case {
    SourceType type;
    std::string source;
    std::string failure;  // empty: passes
  } cases[] = {
      {SourceType::Device, "", "invalid source: no device selected"},
      {SourceType::Device, "E:", ""},
      {SourceType::Device, "e:\\", ""},
      {SourceType::Device, "E:\\\\\\", ""},
      {SourceType::Device, "\\\\.\\PhysicalDrive1", ""},
      {SourceType::Device, "\\\\.\\", ""},
      {SourceType::Device, "E", "invalid source: expected device path or drive letter, got: E"},
      {SourceType::Device, "E:\\x",
       "invalid source: expected device path or drive letter, got: E:\\x"},
      {SourceType::Device, " E:", "invalid source: expected device path or drive letter, got:  E:"},
      {SourceType::Device, "1:", "invalid source: expected device path or drive letter, got: 1:"},
      {SourceType::Image, "D:\\a.VHDX", ""},
      {SourceType::Image, "d:\\A.vhdx", ""},  // found without regard to case
      {SourceType::Image, host_image, ""},
      {SourceType::Image, "D:\\a.bin", "invalid source: unsupported image format: D:\\a.bin"},
      {SourceType::Image, "D:\\noext", "invalid source: unsupported image format: D:\\noext"},
      {SourceType::Image, "D:\\a.iso", "invalid source: image file not found: D:\\a.iso"},
      {SourceType::Image, "D:\\missing.img",
       "invalid source: image file not found: D:\\missing.img"},
      {SourceType::Image, "V:\\x.img", "invalid source: image file not found: V:\\x.img"},
      {SourceType::Folder, "D:\\Windows", ""},
      {SourceType::Folder, "D:\\", ""},
      {SourceType::Folder, "D:\\a.bin", "invalid source: folder does not exist: D:\\a.bin"},
      {SourceType::Folder, "D:\\missing", "invalid source: folder does not exist: D:\\missing"},
      {SourceType::Folder, "", "invalid source: folder does not exist: "},
      {SourceType::Volume, "d:", ""},
      {SourceType::Volume, " D:\\ ", ""},
      {SourceType::Volume, "\\\\.\\d:", ""},
      {SourceType::Volume, "Q:", "invalid source: volume not accessible: Q: (mount Q:\\)"},
      // An attached volume without live files has no root to reach.
      {SourceType::Volume, "V:", "invalid source: volume not accessible: V: (mount V:\\)"},
      {SourceType::Volume, "\\\\server\\share",
       "invalid source: volume not accessible: \\\\server\\share (mount \\\\server\\share)"},
  };
  // The source type is printed as a number because SourceType has no stream output here.
  for (const auto& c : cases)
    EXPECT_EQ(check(c.type, c.source), c.failure)
        << static_cast<int>(c.type) << " '" << c.source << "'";
}

// Uses whatever fixture drives are attached to the host. It skips unless F: is present and has a
// live root. The host path of F:'s own device file passes as an image.
TEST(SourceValidation, FixtureDrives) {
  auto table = kavro::platform::drive_table();
  const auto* f = table->volume('F');
  if (!f || !f->mount_root) GTEST_SKIP() << "fixture drive F: with live files is not attached";
  EXPECT_EQ(check(SourceType::Volume, "F:"), "");
  EXPECT_EQ(check(SourceType::Volume, "f:\\"), "");
  EXPECT_EQ(check(SourceType::Device, "\\\\.\\F:"), "");
  EXPECT_EQ(check(SourceType::Folder, "F:\\"), "");
  EXPECT_EQ(check(SourceType::Image, f->device_path), "");
  EXPECT_EQ(check(SourceType::Volume, "Q:"), "invalid source: volume not accessible: Q: (mount Q:\\)");
}
