/*
 * Tests the counting of carving output: which names count, how count_output_files totals plain
 * files and bytes below one or more folders without following links, how scan_new_or_grown_files
 * reports files new or larger than the size its RescanMap recorded, and how
 * photorec_output_folders and CarvingRun find the numbered folders of one run.
 */
#include <gtest/gtest.h>

#include "tools/orchestrator.hpp"
#include "tools_test_support.hpp"

namespace kavro::tools {
namespace {

using test::TempDir;
using test::write_file;

TEST(CarvedOutputCounting, CountedNames) {
  for (std::string skipped : {"photorec.log", "SCAN.LOG", "Report.XML", "report.xml", "x.Log"})
    EXPECT_FALSE(is_counted_output_name(skipped)) << skipped;
  // Only a full .log suffix or the exact name report.xml, in any case, is skipped; near misses
  // such as log, a.logs or report.xml.bak count.
  for (std::string counted : {"report.xml.bak", "f0001.jpg", "log", "a.logs", "report.xm"})
    EXPECT_TRUE(is_counted_output_name(counted)) << counted;
}

TEST(CarvedOutputCounting, CountsPlainFilesBelowAFolder) {
  TempDir dir("count");
  const auto& root = dir.path();
  write_file(root / "out.1/f1.jpg", std::string(100, 'a'));
  write_file(root / "out.1/sub/f2.png", std::string(50, 'b'));
  write_file(root / "out.1/report.xml", std::string(70, 'c'));
  write_file(root / "out.1/photorec.log", "x");
  write_file(root / "elsewhere/big.bin", std::string(1000, 'd'));
  fs::create_symlink(root / "elsewhere/big.bin", root / "out.1/link.bin");
  fs::create_directory_symlink(root / "elsewhere", root / "out.1/linked-folder");
  // 100 + 50 bytes from f1.jpg and sub/f2.png: report.xml and photorec.log are not counted, and
  // neither the file link nor the folder link is followed.
  EXPECT_EQ(count_output_files(root / "out.1"), (OutputCount{2, 150}));
  EXPECT_EQ(count_output_files(root / "missing"), (OutputCount{0, 0}));
  // A path to a file rather than a folder counts nothing.
  EXPECT_EQ(count_output_files(root / "out.1/f1.jpg"), (OutputCount{0, 0}));
  // Folder totals add up: {2, 150} plus big.bin's {1, 1000}.
  EXPECT_EQ(count_output_files(std::vector<fs::path>{root / "out.1", root / "elsewhere"}),
            (OutputCount{3, 1150}));
}

TEST(CarvedOutputCounting, NewOrGrownFilesOnly) {
  TempDir dir("rescan");
  const std::vector<fs::path> folders{dir.path() / "out.1"};
  RescanMap map;
  write_file(dir.path() / "out.1/a.jpg", "1234");
  EXPECT_EQ(scan_new_or_grown_files(map, folders),
            (std::vector<fs::path>{dir.path() / "out.1/a.jpg"}));
  EXPECT_TRUE(scan_new_or_grown_files(map, folders).empty());
  write_file(dir.path() / "out.1/a.jpg", "123456");
  write_file(dir.path() / "out.1/b.log", "123456");
  // Only a.jpg, grown from 4 to 6 bytes, is reported; b.log is new but not a counted name.
  EXPECT_EQ(scan_new_or_grown_files(map, folders).size(), 1u);
  write_file(dir.path() / "out.1/a.jpg", "1");  // shrunk: no growth, the map keeps its size
  EXPECT_TRUE(scan_new_or_grown_files(map, folders).empty());
  EXPECT_EQ(map.at(dir.path() / "out.1/a.jpg"), 6u);
  EXPECT_TRUE(scan_new_or_grown_files(map, {dir.path() / "missing"}).empty());
}

// PhotoRec writes "<output>.<n>" beside its output folder; a run's output is only the numbered
// folders that appeared after it was set up, never the task's other files.
TEST(CarvedOutputCounting, NumberedFoldersOfOneRun) {
  TempDir dir("run");
  const auto& task = dir.path();
  for (std::string folder :
       {"raw.1", "raw.2", "raw.10", "raw.x", "raw", "rawx.3", "raw.", "other.4"})
    fs::create_directories(task / folder);
  write_file(task / "raw.5", "a file, not a folder");
  write_file(task / "raw.1/f1.jpg", "old");
  write_file(task / "image.img", std::string(4096, 'i'));
  write_file(task / "fls_index.txt", "r/r 5:\ta");
  // Only folders named raw. plus digits qualify, sorted by number so raw.10 follows raw.2; raw.5
  // is a file and is left out.
  EXPECT_EQ(photorec_output_folders(task / "raw"),
            (std::vector<fs::path>{task / "raw.1", task / "raw.2", task / "raw.10"}));

  CarvingRun run(task / "raw");
  // Folders present when the run is set up belong to earlier runs, so none are its own yet.
  EXPECT_TRUE(run.folders().empty());
  EXPECT_EQ(run.count(), (OutputCount{0, 0}));
  write_file(task / "raw.11/f2.jpg", "new!");
  write_file(task / "raw.11/report.xml", "<xml/>");
  EXPECT_EQ(run.folders(), (std::vector<fs::path>{task / "raw.11"}));
  // One file of 4 bytes: report.xml in the new folder is not counted.
  EXPECT_EQ(run.count(), (OutputCount{1, 4}));
  // An output folder given without a parent is looked for in the current folder.
  EXPECT_TRUE(photorec_output_folders("no-such-output-name").empty());
}

}  // namespace
}  // namespace kavro::tools
