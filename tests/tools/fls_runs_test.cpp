/*
 * Checks the rules that turn user text into fls and icat arguments: normalizing device text,
 * accepting only plain inode addresses so nothing starting with "-" becomes an option, path keys
 * and segments, the fls command text, and mapping devices to host image files through the drive
 * table.
 */
#include "tools/fls_runs.hpp"

#include <gtest/gtest.h>

#include "tools_test_support.hpp"

namespace kavro::tools {
namespace {

using test::fixture_dir;

// A `\\.\` device letter is upper-cased, gets its colon and loses a repeated prefix. Other text is
// only trimmed, so "e:" stays lower-case.
TEST(FlsRunRules, NormalizeTskDevice) {
  const std::pair<std::string, std::string> cases[] = {
      {" \\\\.\\e: ", "\\\\.\\E:"},
      {"\\\\.\\e", "\\\\.\\E:"},
      {"\\\\.\\\\\\.\\e::", "\\\\.\\E:"},
      {"\\\\.\\PhysicalDrive1", "\\\\.\\PhysicalDrive1"},
      {"e:", "e:"},
      {"\\\\.\\", "\\\\.\\"},
      {" /tmp/x.img ", "/tmp/x.img"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_tsk_device(in), out) << in;
}

TEST(FlsRunRules, InodeAddresses) {
  for (std::string yes : {"128", " 5-1-2 ", "0"}) EXPECT_TRUE(is_tsk_inode(yes)) << yes;
  // "-1" and "--5" would reach icat or fls as options.
  for (std::string no :
       {"-", "", "*", "fat:12:34", "exfat:5:10", "12a", "-1", "--5", "12(realloc)", "1 2"})
    EXPECT_FALSE(is_tsk_inode(no)) << no;

  // Dashes become underscores for use in a file name, and anything that is not a plain inode
  // address is refused.
  EXPECT_EQ(tsk_inode_file_token(" 64-128-2 "), "64_128_2");
  EXPECT_EQ(tsk_inode_file_token("1234"), "1234");
  for (std::string no : {"../../x", "-5", "a/b", "12(realloc)"})
    EXPECT_FALSE(tsk_inode_file_token(no)) << no;
}

// An absent, empty or "0" directory inode succeeds with no argument, so fls lists the root.
TEST(FlsRunRules, InodeArguments) {
  for (std::optional<std::string_view> root :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>("0")}) {
    auto arg = tsk_dir_inode_argument(root);
    ASSERT_TRUE(arg);
    EXPECT_FALSE(*arg);
  }
  EXPECT_EQ(*tsk_dir_inode_argument("399"), "399");
  EXPECT_EQ(tsk_dir_inode_argument("-r").error().to_string(), "not an inode address: -r");
  EXPECT_EQ(*tsk_file_inode_argument(" 0 "), "0");
  EXPECT_FALSE(tsk_file_inode_argument("--help"));
}

TEST(FlsRunRules, PathKeysSegmentsAndCommandText) {
  EXPECT_EQ(path_compare_key("\\Photos\\IMG.JPG"), "photos/img.jpg");
  EXPECT_EQ(path_compare_key("///a"), "a");
  EXPECT_EQ(path_compare_key("/Ü/B"), "Ü/b");
  // "." and ".." segments are dropped rather than resolved, so "b" survives the "..".
  EXPECT_EQ(collect_path_segments("\\a/./b\\..//c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(collect_path_segments("\\/./..").empty());
  EXPECT_EQ(format_fls_command("\\\\.\\e:", "0", true), "fls -f exfat -d -p \\\\.\\E:");
  EXPECT_EQ(format_fls_command("\\\\.\\e:", std::nullopt, false), "fls -f exfat -p \\\\.\\E:");
  // A "0" inode is left off the command just like an absent one, and -d appears only when the flag
  // is true.
  EXPECT_EQ(format_fls_command("\\\\.\\G:", "399", true), "fls -f exfat -d -p \\\\.\\G: 399");
}

// Device texts reach The Sleuth Kit as host files; a partition inside a disk image as the
// image with its start in sectors.
TEST(FlsRunRules, DeviceArgumentsFromTheDriveTable) {
  std::string fx = fixture_dir().string();
  EXPECT_EQ(*tsk_device_arguments("\\\\.\\E:"), (std::vector<std::string>{fx + "/ntfs.img"}));
  EXPECT_EQ(*tsk_device_arguments("g:"), (std::vector<std::string>{fx + "/exfat.img"}));
  EXPECT_EQ(*tsk_device_arguments("\\\\.\\H:"),
            (std::vector<std::string>{"-o", "2048", fx + "/disk.img"}));
  EXPECT_EQ(*tsk_device_arguments("\\\\.\\I:"),
            (std::vector<std::string>{"-o", "71680", fx + "/disk.img"}));
  EXPECT_EQ(*tsk_device_arguments("\\\\.\\PhysicalDrive1", 2048),
            (std::vector<std::string>{"-o", "2048", fx + "/disk.img"}));
  EXPECT_EQ(*tsk_device_arguments(fx + "/fat16.img"),
            (std::vector<std::string>{fx + "/fat16.img"}));
  // Every refusal, including option-like text and a relative or missing file, is an Io error.
  for (const std::string& refused : std::vector<std::string>{
           "-r", "\\\\.\\Q:", "\\\\.\\PhysicalDrive9", "fat16.img", fx + "/missing.img"}) {
    auto args = tsk_device_arguments(refused);
    ASSERT_FALSE(args) << refused;
    EXPECT_EQ(args.error().kind(), foundation::AppError::Kind::Io) << refused;
  }
}

}  // namespace
}  // namespace kavro::tools
