/*
 * Tests how collect_carved_files turns carved output into CarvedFile records, each with a tree
 * path of an optional drive letter, Lost and a category folder, plus category, MIME type, size and
 * host-converted path. The walk leaves out lower-case report and log names and symlinks, and stops
 * at 3000 files. carved_file_key derives a content key, and dedup_carved_files drops files already
 * imported by path or already known by key.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/host_paths.hpp"
#include "index/task_index.hpp"
#include "tools/orchestrator.hpp"
#include "tools_test_support.hpp"

namespace kavro::tools {
namespace {

using test::TempDir;
using test::write_file;

// Head bytes the collector classifies as image/jpeg, padded with 64 'j' bytes to 75 bytes, the
// size the first test expects.
const std::string kJpegHead =
    std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + std::string(64, 'j');

std::vector<std::string> tree_paths(const std::vector<CarvedFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.tree_path);
  return out;
}

TEST(CarvedImport, TreePathsByCategoryAndDriveLetter) {
  TempDir dir("carved");
  const auto& root = dir.path();
  write_file(root / "01_raw_photorec.1/f0012345.jpg", kJpegHead);
  // Every spelling of the letter, with none, one or three trailing colons, yields the same single
  // /E:/ prefix.
  for (auto letter : {std::optional<std::string_view>("E"), std::optional<std::string_view>("E:"),
                      std::optional<std::string_view>("E:::")}) {
    auto files = collect_carved_files(root, letter);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].tree_path, "/E:/Lost/Images/01_raw_photorec.1/f0012345.jpg");
    EXPECT_EQ(files[0].category, "image");
    EXPECT_EQ(files[0].mime_type, "image/jpeg");
    EXPECT_EQ(files[0].size, kJpegHead.size());
    EXPECT_EQ(files[0].file_path,
              platform::from_host((root / "01_raw_photorec.1/f0012345.jpg").string()));
  }
  EXPECT_EQ(tree_paths(collect_carved_files(root, std::nullopt)),
            (std::vector<std::string>{"/Lost/Images/01_raw_photorec.1/f0012345.jpg"}));
  // An empty letter is not the same as none: it still adds a colon segment, giving /:/.
  EXPECT_EQ(tree_paths(collect_carved_files(root, "")),
            (std::vector<std::string>{"/:/Lost/Images/01_raw_photorec.1/f0012345.jpg"}));
}

TEST(CarvedImport, SkipsReportsAndLogsAndLinks) {
  TempDir dir("skips");
  const auto& root = dir.path();
  write_file(root / "top.txt", "plain text at the top");
  for (std::string name : {"report.xml", "photorec.log", "other.log"})
    write_file(root / "out.1" / name, "x");
  // Only the lower-case names are skipped; the same names in other cases are kept, as the expected
  // set below shows.
  for (std::string name : {"Report.XML", "photorec.LOG"}) write_file(root / "out.1" / name, "x");
  fs::create_symlink(root / "top.txt", root / "out.1/link.txt");
  // Category folders aside, what stays is each file's path relative to the root.
  std::set<std::string> relative;
  for (const auto& f : collect_carved_files(root, std::nullopt)) {
    ASSERT_TRUE(f.tree_path.starts_with("/Lost/")) << f.tree_path;
    // Offset 6 is just past "/Lost/", so the next slash ends the category folder;
    // "/Lost/<category>/out.1/x" leaves "out.1/x".
    relative.insert(f.tree_path.substr(f.tree_path.find('/', 6) + 1));
  }
  EXPECT_EQ(relative, (std::set<std::string>{"out.1/Report.XML", "out.1/photorec.LOG", "top.txt"}));
  EXPECT_TRUE(collect_carved_files(root / "missing", std::nullopt).empty());
}

TEST(CarvedImport, CapsAtThreeThousandInWalkOrder) {
  TempDir dir("cap");
  for (int i = 0; i < 3005; ++i)
    write_file(dir.path() / "out.1" / fmt::format("f{:07}.bin", i), "b");
  auto files = collect_carved_files(dir.path(), std::nullopt);
  // Of 3005 files only 3000 are returned, and none is repeated to fill the cap.
  EXPECT_EQ(files.size(), 3000u);
  auto paths = tree_paths(files);
  std::set<std::string> unique(paths.begin(), paths.end());
  EXPECT_EQ(unique.size(), 3000u);
}

// Only the numbered folders of carving runs are imported; the task's own files are not.
TEST(CarvedImport, OnlyTheGivenFolders) {
  TempDir dir("folders");
  const auto& task = dir.path();
  write_file(task / "image.img", std::string(512, '\0'));
  write_file(task / "fls_index.txt", "r/r 5:\ta");
  write_file(task / "raw.2/f1.jpg", kJpegHead);
  write_file(task / "raw.3/f2.jpg", kJpegHead);
  // This overload walks only the listed folders, so image.img and fls_index.txt at the task root
  // are never collected, while tree paths keep the folder names relative to the task.
  auto files = collect_carved_files(task, {task / "raw.2", task / "raw.3"}, "F");
  EXPECT_EQ(tree_paths(files), (std::vector<std::string>{"/F:/Lost/Images/raw.2/f1.jpg",
                                                         "/F:/Lost/Images/raw.3/f2.jpg"}));
}

TEST(CarvedImport, ContentKeysAndDedup) {
  TempDir dir("keys");
  write_file(dir.path() / "a.jpg", kJpegHead);
  write_file(dir.path() / "b.jpg", kJpegHead);
  write_file(dir.path() / "empty.bin", "");
  auto files = collect_carved_files(dir.path(), std::nullopt);
  std::sort(files.begin(), files.end(), [](auto& x, auto& y) { return x.tree_path < y.tree_path; });
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(carved_file_key(files[0]), carved_file_key(files[1]));
  EXPECT_EQ(carved_file_key(files[2]), (CarvedKey{0, 0}));
  EXPECT_EQ(kavro::index::hash_file_head(platform::from_host((dir.path() / "missing").string())), std::nullopt);
  // FNV-1a 64 of "a": a well-known value.
  write_file(dir.path() / "one", "a");
  EXPECT_EQ(kavro::index::hash_file_head(platform::from_host((dir.path() / "one").string())),
            0xaf63dc4c8601ec8cULL);
  CarvedFile gone{
      "/Lost/Other/x.TXT", platform::from_host((dir.path() / "gone.TXT").string()), "other", {}, 7};
  // An unreadable file is keyed by its lower-cased extension: FNV-1a 64 of "txt".
  EXPECT_EQ(carved_file_key(gone).second, 7u);
  CarvedFile gone_lower = gone;
  gone_lower.file_path = platform::from_host((dir.path() / "gone2.txt").string());
  // gone.TXT and gone2.txt differ in name and case but share the lower-cased extension, so both
  // keys match.
  EXPECT_EQ(carved_file_key(gone), carved_file_key(gone_lower));

  std::set<platform::WinPath> imported{files[0].file_path};
  std::set<CarvedKey> known{carved_file_key(files[2])};
  EXPECT_EQ(dedup_carved_files(files, imported, nullptr).size(), 2u);
  // With the empty file's key known, files[2] is dropped too, leaving files[1] even though its key
  // equals that of the path-dropped files[0].
  auto kept = dedup_carved_files(files, imported, &known);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].file_path, files[1].file_path);
  // Deduplication does not add the kept paths to imported.
  EXPECT_EQ(imported.size(), 1u);
}

}  // namespace
}  // namespace kavro::tools
