/*
 * Checks how WinPath splits Windows path text into a prefix and components, and the join, parent,
 * name and ordering rules built on those components. kinds renders a parsed path as tokens, so
 * each table row can state the expected components as one string.
 */
#include "platform/win_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using kavro::platform::PathComponent;
using kavro::platform::PrefixKind;
using kavro::platform::WinPath;

namespace {

// Each component becomes P(text), R, ., .. or N(text) followed by a space, so an empty path
// renders as an empty string.
std::string kinds(const WinPath& p) {
  std::string out;
  for (const auto& c : p.components()) {
    switch (c.kind) {
      case PathComponent::Prefix: out += "P(" + std::string(c.text) + ")"; break;
      case PathComponent::RootDir: out += "R"; break;
      case PathComponent::CurDir: out += "."; break;
      case PathComponent::ParentDir: out += ".."; break;
      case PathComponent::Normal: out += "N(" + std::string(c.text) + ")"; break;
    }
    out += ' ';
  }
  return out;
}

}  // namespace

TEST(WinPath, ParsesPrefixesAndComponents) {
  struct Case {
    const char* path;
    const char* components;
  } cases[] = {
      {"E:\\a\\b.txt", "P(E:) R N(a) N(b.txt) "},
      {"E:/a//b/", "P(E:) R N(a) N(b) "},
      {"E:a", "P(E:) N(a) "},
      {"\\\\?\\E:\\x\\.\\y", "P(\\\\?\\E:) R N(x) . N(y) "},
      {"\\\\?\\E:\\x/y", "P(\\\\?\\E:) R N(x/y) "},
      {"\\\\.\\PhysicalDrive1", "P(\\\\.\\PhysicalDrive1) R "},
      {"\\\\server\\share\\x", "P(\\\\server\\share) R N(x) "},
      {"\\\\?\\UNC\\server\\share\\x", "P(\\\\?\\UNC\\server\\share) R N(x) "},
      {"\\Users\\x", "R N(Users) N(x) "},
      {".\\a\\.\\b", ". N(a) N(b) "},
      {"a\\..\\b", "N(a) .. N(b) "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(WinPath(c.path)), c.components) << c.path;
}

TEST(WinPath, PrefixKindsAndLetters) {
  // Drive letters come back in upper case; the device namespace form has no drive letter.
  EXPECT_EQ(WinPath("e:\\x").prefix()->kind, PrefixKind::Disk);
  EXPECT_EQ(WinPath("e:\\x").drive_letter(), 'E');
  EXPECT_EQ(WinPath("\\\\?\\f:\\x").prefix()->kind, PrefixKind::VerbatimDisk);
  EXPECT_EQ(WinPath("\\\\?\\f:\\x").drive_letter(), 'F');
  EXPECT_EQ(WinPath("\\\\.\\E:").prefix()->kind, PrefixKind::DeviceNS);
  EXPECT_FALSE(WinPath("\\\\.\\E:").drive_letter());
  EXPECT_FALSE(WinPath("relative").prefix());
  EXPECT_TRUE(WinPath("E:\\").is_absolute());
  EXPECT_FALSE(WinPath("E:x").is_absolute());
  // A root without a drive and a drive without a root are both relative.
  EXPECT_FALSE(WinPath("\\x").is_absolute());
  EXPECT_TRUE(WinPath("\\\\server\\share").is_absolute());
}

TEST(WinPath, JoinFollowsWindowsRules) {
  struct Case {
    const char* base;
    const char* rest;
    const char* joined;
  } cases[] = {
      {"E:\\a", "b.txt", "E:\\a\\b.txt"},
      {"E:\\a\\", "b", "E:\\a\\b"},
      {"E:", "b", "E:b"},
      {"E:\\a", "F:\\x", "F:\\x"},
      {"E:\\a", "\\x", "E:\\x"},
      {"E:\\a", "C:y", "C:y"},
      {"", "x", "x"},
      {"a", "b", "a\\b"},
      {"\\\\?\\E:\\a", "b\\..\\c\\.\\d", "\\\\?\\E:\\a\\c\\d"},
      {"\\\\server\\share", "x", "\\\\server\\share\\x"},
  };
  // An absolute or drive-bearing rest replaces the base, and a rooted rest keeps only the base's
  // prefix; on a verbatim base the "." and ".." in the rest are folded, so b\..\c\.\d gives c\d.
  for (const auto& c : cases)
    EXPECT_EQ(WinPath(c.base).join(WinPath(c.rest)).str(), c.joined) << c.base << " + " << c.rest;
}

TEST(WinPath, ParentAndFileName) {
  struct Case {
    const char* path;
    const char* parent;  // nullptr: none
    const char* name;    // nullptr: none
  } cases[] = {
      {"E:\\a\\b.txt", "E:\\a", "b.txt"},
      {"E:\\a", "E:\\", "a"},
      {"E:\\", nullptr, nullptr},
      {"E:a", "E:", "a"},
      {"a", "", "a"},
      {"E:\\a\\..", "E:\\a", nullptr},
      {"\\\\server\\share\\x", "\\\\server\\share\\", "x"},
      {"E:\\a\\b\\", "E:\\a", "b"},
  };
  // A trailing separator is ignored; the root has neither parent nor name, and a path ending in
  // ".." has a parent but no name.
  for (const auto& c : cases) {
    auto parent = WinPath(c.path).parent();
    auto name = WinPath(c.path).file_name();
    if (c.parent) {
      ASSERT_TRUE(parent) << c.path;
      EXPECT_EQ(parent->str(), c.parent) << c.path;
    } else {
      EXPECT_FALSE(parent) << c.path;
    }
    if (c.name) {
      ASSERT_TRUE(name) << c.path;
      EXPECT_EQ(*name, c.name) << c.path;
    } else {
      EXPECT_FALSE(name) << c.path;
    }
  }
  // The extension is the text after the last dot; a name whose only dot is its first character has
  // none.
  EXPECT_EQ(WinPath("E:\\a\\photo.tar.gz").extension(), "gz");
  EXPECT_EQ(WinPath("E:\\a\\.hidden").extension(), std::nullopt);
  EXPECT_EQ(WinPath("E:\\a\\photo.jpg").file_stem(), "photo");
}

TEST(WinPath, ComparesComponentWise) {
  // Comparison is by component, so "a" sorts before "a.txt"; plain text order would put "." (0x2E)
  // before "\" (0x5C) and reverse the two.
  EXPECT_LT(WinPath("E:\\a\\b.txt"), WinPath("E:\\a.txt"));
  // The drive letter's case and the separators are normalised, but other components keep their
  // case.
  EXPECT_EQ(WinPath("e:\\a\\b"), WinPath("E:/a/b/"));
  EXPECT_NE(WinPath("E:\\A"), WinPath("E:\\a"));
  EXPECT_NE(WinPath("\\\\?\\E:\\a"), WinPath("E:\\a"));
  std::vector<WinPath> v{"E:\\b", "E:\\a.txt", "E:\\a\\z", "D:\\z"};
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v[0].str(), "D:\\z");
  EXPECT_EQ(v[1].str(), "E:\\a\\z");
  EXPECT_EQ(v[2].str(), "E:\\a.txt");
  EXPECT_TRUE(WinPath("E:\\data\\x").starts_with(WinPath("e:\\data")));
  // starts_with matches whole components, so "database" does not start with "data".
  EXPECT_FALSE(WinPath("E:\\database\\x").starts_with(WinPath("E:\\data")));
}
