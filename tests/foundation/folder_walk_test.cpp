/*
 * Tests is_system_path and walk_folder_files over real folders built in a TempFolder and addressed
 * through its Windows-style path. The walker takes a root and an optional callback that receives
 * running file counts. The tests pin which folders are pruned, that links and mounted file systems
 * are not followed, the depth-first grouping of results, and how roots that are files, missing or
 * system folders behave. They also pin the count cadence. emit_enumeration_progress and its ramped
 * variant turn those counts into progress messages.
 */
#include "foundation/folder_walk.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/drives_env.hpp"

using namespace kavro::foundation;
using kavro::testing::TempFolder;

namespace {

// One captured call of a ScanProgressFn: the progress fraction and the message text.
struct Emitted {
  double progress;
  std::string message;
};

// Cuts the root and the separator after it from each path, so results compare as an order-free set
// of relative names. Every file is assumed to lie under root.
std::set<std::string> relative_names(const std::vector<WinPath>& files, const WinPath& root) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(f.str().substr(root.str().size() + 1));
  return out;
}

}  // namespace

// Matching is a substring search on the fully upper-cased path with no component boundaries. So a
// needle ending in a backslash misses the bare folder, a longer name still matches, and
// WER\ReportQueue stays allowed while WERTemp is pruned.
TEST(SystemPath, NeedlesAnywhereAfterFullUpperCasing) {
  struct Case {
    const char* path;
    bool system;
  } cases[] = {
      {"C:\\data\\Windows\\WinSxS\\x.bin", true},
      {"C:\\data\\Windows\\WinSxS", true},
      {"D:\\old\\windows\\system32\\a.dll", true},
      {"D:\\old\\windows\\system32", false},  // the needle ends in "\"
      {"C:\\ProgramData\\Microsoft\\Windows\\WER\\ReportQueue\\a.wer", false},
      {"C:\\ProgramData\\Microsoft\\Windows\\WERTemp\\a", true},
      {"C:\\$Recycle.Bin", true},
      {"E:\\System Volume Information\\x", true},
      {"E:\\$Recycle.Binary", true},  // no component boundary is looked for
      {"\\windows\\winsxs", true},    // no drive needed
      {"C:\\Windows\\WinSx", false},
      {"C:\\windows\\system32", false},
      {"C:\\data\\a.txt", false},
      {"", false},
      // "ı" (dotless i) upper-cases to "I" under full case mapping.
      {"C:\\W\xC4\xB1ndows\\WinSxS", true},
      {"C:\\Windows\\WinSxS\xFF", true},  // invalid text is replaced, not refused
  };
  for (const auto& c : cases) EXPECT_EQ(is_system_path(c.path), c.system) << c.path;
}

// link-dir and link-file would bring in files from outside, and the tmpfs mount would add
// other-fs.txt; none of them may appear. The mount is attempted only where permitted. Without it,
// the test is reported as skipped, but only after the other expectations have run.
TEST(FolderWalk, PrunesSystemFoldersAndDoesNotFollowLinksOrMounts) {
  TempFolder t;
  t.write("root/a.txt", "a");
  t.write("root/Windows/WinSxS/x.bin", "x");
  t.write("root/Windows/notes.txt", "n");
  t.write("root/old/windows/system32/a.dll", "d");
  t.write("root/old/windows/system32/sub/b.txt", "b");
  t.write("root/old/windows/keep.txt", "k");
  t.write("root/ProgramData/Microsoft/Windows/WER/ReportQueue/a.wer", "w");
  t.write("root/ProgramData/Microsoft/Windows/WERTemp/a", "w");
  t.write("root/System Volume Information/tracking.log", "s");
  t.write("outside/elsewhere.txt", "e");
  t.write("outside/file.txt", "f");
  ASSERT_EQ(::symlink(t.host("outside").c_str(), t.host("root/link-dir").c_str()), 0);
  ASSERT_EQ(::symlink(t.host("outside/file.txt").c_str(), t.host("root/link-file").c_str()), 0);
  t.mkdir("root/mnt");
  bool mounted = ::mount("kavro-test", t.host("root/mnt").c_str(), "tmpfs", 0, "size=1m") == 0;
  if (mounted) t.write("root/mnt/other-fs.txt", "m");

  WinPath root = t.win().join(WinPath("root"));
  std::vector<std::uint64_t> counts;
  auto files = walk_folder_files(root, [&](std::uint64_t n) { counts.push_back(n); });
  if (mounted) ::umount(t.host("root/mnt").c_str());

  std::set<std::string> want = {
      "a.txt",
      "Windows\\notes.txt",
      "old\\windows\\keep.txt",
      "ProgramData\\Microsoft\\Windows\\WER\\ReportQueue\\a.wer",
  };
  EXPECT_EQ(relative_names(files, root), want);
  EXPECT_EQ(files.size(), want.size());
  // Four files give a single callback call with the final count, because counts are sent only at
  // every 200 files before the end.
  EXPECT_EQ(counts, std::vector<std::uint64_t>{4});
  if (!mounted) GTEST_SKIP() << "mount points not checked: cannot mount a tmpfs here";
}

TEST(FolderWalk, DepthFirstWithFolderContentsTogether) {
  TempFolder t;
  for (const char* f : {"r/a/1", "r/a/2", "r/a/x/3", "r/b/4", "r/b/y/5", "r/b/y/6", "r/7"})
    t.write(f, "z");
  WinPath root = t.win().join(WinPath("r"));
  // A null callback is accepted.
  auto files = walk_folder_files(root, nullptr);
  ASSERT_EQ(files.size(), 7u);
  // Every folder's files form one unbroken run of the result.
  for (const char* dir : {"a", "a\\x", "b", "b\\y"}) {
    WinPath d = root.join(WinPath(dir));
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < files.size(); ++i)
      if (files[i].starts_with(d)) at.push_back(i);
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(at.back() - at.front() + 1, at.size()) << dir;
  }
}

// A file as the root yields itself and a final count of 1. A missing root yields nothing and no
// callback call. A system-named root is pruned at once but still gets a final count of 0.
TEST(FolderWalk, RootsThatAreFilesMissingOrSystem) {
  TempFolder t;
  t.write("one.txt", "1");
  t.write("$Recycle.Bin/S-1-5/$IABC.txt", "i");
  struct Case {
    WinPath root;
    std::size_t files;
    std::vector<std::uint64_t> counts;
  } cases[] = {
      {t.win().join(WinPath("one.txt")), 1, {1}},
      {t.win().join(WinPath("missing")), 0, {}},
      {t.win().join(WinPath("$Recycle.Bin")), 0, {0}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> counts;
    auto files = walk_folder_files(c.root, [&](std::uint64_t n) { counts.push_back(n); });
    EXPECT_EQ(files.size(), c.files) << c.root.str();
    EXPECT_EQ(counts, c.counts) << c.root.str();
    if (c.files == 1) {
      EXPECT_EQ(files[0], c.root);
    }
  }
}

// Files are spread over seven subfolders, and the second case adds to the files made for the
// first. Messages go out only at multiples of 2000, so 4500 files give two messages. With 6000
// files the count 6000 arrives twice, once on the every-200 step and once as the final call, so
// its message repeats.
TEST(FolderWalk, CountsEvery200AndMessagesOnMultiplesOf2000) {
  TempFolder t;
  auto make = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      t.write("many/d" + std::to_string(i % 7) + "/f" + std::to_string(i), "");
  };
  WinPath root = t.win().join(WinPath("many"));
  struct Case {
    int files;
    std::vector<std::string> messages;
  } cases[] = {
      {4500, {"MSG|enumeratingFiles|2000", "MSG|enumeratingFiles|4000"}},
      {6000,
       {"MSG|enumeratingFiles|2000", "MSG|enumeratingFiles|4000", "MSG|enumeratingFiles|6000",
        "MSG|enumeratingFiles|6000"}},
  };
  int made = 0;
  for (const auto& c : cases) {
    make(made, c.files);
    made = c.files;
    std::vector<std::uint64_t> counts;
    std::vector<Emitted> sent;
    ScanProgressFn emit = [&](double p, std::string_view m) { sent.push_back({p, std::string(m)}); };
    auto files = walk_folder_files(root, [&](std::uint64_t n) {
      counts.push_back(n);
      emit_enumeration_progress(emit, 0.25, n);
    });
    EXPECT_EQ(files.size(), static_cast<std::size_t>(c.files));
    std::vector<std::uint64_t> want_counts;
    // One count per full 200 files, then the final total even when it equals the last multiple.
    for (int n = 200; n <= c.files; n += 200) want_counts.push_back(static_cast<std::uint64_t>(n));
    want_counts.push_back(static_cast<std::uint64_t>(c.files));  // the final call
    EXPECT_EQ(counts, want_counts) << c.files;
    std::vector<std::string> messages;
    for (const auto& e : sent) {
      messages.push_back(e.message);
      EXPECT_EQ(e.progress, 0.25);
    }
    EXPECT_EQ(messages, c.messages) << c.files;
  }
}

// Only positive multiples of 2000 send, so 0, 200 and 1999 are silent. Progress runs from low
// toward high by n/(n+50000) of the range. For example, 2000 gives 0.1 + 0.2·2000/52000, 50000
// gives exactly 0.2, and two million gives about 0.295, still below 0.3.
TEST(FolderWalk, RampedProgressApproachesTheTopOfItsRange) {
  std::vector<Emitted> sent;
  ScanProgressFn emit = [&](double p, std::string_view m) { sent.push_back({p, std::string(m)}); };
  for (std::uint64_t n : {0ull, 200ull, 1999ull, 2000ull, 50000ull, 2000000ull})
    emit_enumeration_progress_ramped(emit, 0.1, 0.3, n);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].progress, 0.1 + 0.2 * (2000.0 / 52000.0));
  EXPECT_EQ(sent[0].message, "MSG|enumeratingFiles|2000");
  EXPECT_DOUBLE_EQ(sent[1].progress, 0.2);  // half the range at 50,000 files
  EXPECT_LT(sent[2].progress, 0.3);
  EXPECT_GT(sent[2].progress, 0.29);
}
