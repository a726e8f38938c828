/*
 * Tests the exFAT directory walk: the deadlines made by make_scan_deadlines, and
 * run_directory_walk over in-memory images built with ExfatImage. Each walk test parses the boot
 * sector from a MemorySource, runs the walk with a fresh ExfatScanState and records every progress
 * callback in Lines. The progress messages, their counts and their fractions are then checked
 * together with the found items, folder paths and folder clusters the state gathered.
 */
#include <set>

#include <gtest/gtest.h>

#include "fat/exfat_deleted.hpp"
#include "fat/exfat_image_builder.hpp"

namespace kavro::fat {
namespace {

using platform::MemorySource;
using testing::ExfatImage;
using testing::entry_set;

// Collects each progress callback as a (fraction, text) pair so that tests can count messages and
// check their fractions.
struct Lines {
  std::vector<std::pair<double, std::string>> got;
  ProgressContext context() {
    return ProgressContext{Deadline::Clock::now(), 100.0,
                           [this](double p, std::string_view t) { got.emplace_back(p, std::string(t)); }};
  }
  // Counts by prefix, so a message that carries changing numbers after its fixed start still
  // matches.
  std::size_t count(std::string_view prefix) const {
    return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [&](const auto& l) {
      return l.second.starts_with(prefix);
    }));
  }
};

// An hour ahead, far beyond what a walk over a small image takes, so these walks are never cut
// short.
Deadline later() { return Deadline{Deadline::Clock::now() + std::chrono::hours(1)}; }

TEST(ExfatDirWalk, Deadlines) {
  using namespace std::chrono;
  // The clock's epoch serves as a fixed start, so the expected values are plain offsets from it.
  const auto t0 = Deadline::Clock::time_point{};
  struct Case {
    seconds budget;
    seconds overall, early, rebuild;
  } cases[] = {{300s, 300s, 200s, 120s}, {120s, 120s, 120s, 72s}, {45s, 45s, 45s, 27s}, {0s, 1s, 1s, 0s}};
  for (const auto& c : cases) {
    auto d = make_scan_deadlines(t0, c.budget);
    EXPECT_EQ(d.overall - t0, c.overall) << c.budget.count();
    EXPECT_EQ(d.early - t0, c.early) << c.budget.count();
    // A rebuild of 0 s in the table stands for 600 ms, the offset a zero budget is expected to
    // give; comparing in milliseconds keeps that value exact.
    EXPECT_EQ(duration_cast<milliseconds>(d.rebuild - t0), duration_cast<milliseconds>(c.rebuild == 0s ? 600ms : milliseconds(c.rebuild)));
  }
}

TEST(ExfatDirWalk, RebuildsEachDirectoryOnce) {
  ExfatImage img = ExfatImage::make(400, 3);
  // 20 live folders under the root, each with a deleted file; folder 0 also holds a live entry
  // pointing at folder 1 again.
  for (std::uint32_t k = 0; k < 20; ++k) {
    img.put_set(img.root, 96 * k, entry_set("dir" + std::to_string(k), 100 + k, 4096, false, true));
    img.put_set(100 + k, 0, entry_set("gone" + std::to_string(k) + ".txt", 300 + k, 10, true));
  }
  img.put_set(100, 96, entry_set("again", 101, 4096, false, true));
  img.bitmap(2, {2, img.root}, 96 * 21);
  MemorySource src(img.bytes);
  ExfatVolume v = *parse_exfat_boot_sector(src);
  ExfatScanState state;
  // The root is entered before the walk as a known folder cluster, as the walk expects of its
  // caller.
  state.dir_clusters.insert(v.root_cluster);
  Lines lines;
  run_directory_walk(v, src, "X:\\", std::nullopt, false, state, later(), lines.context());
  EXPECT_EQ(lines.count("Analyzing disk space usage..."), 1u);
  EXPECT_EQ(lines.count("Scanning root directory"), 1u);
  EXPECT_EQ(lines.count("Rebuilding directory structure..."), 2u);  // the 1st and the 16th
  // Each deleted file is found by its entry set (and again by the slack pairing, under its own key).
  std::set<std::string> paths;
  for (const auto& i : state.found) paths.insert(i.path);
  for (std::uint32_t k = 0; k < 20; ++k)
    EXPECT_TRUE(paths.count("X:\\dir" + std::to_string(k) + "\\gone" + std::to_string(k) + ".txt")) << k;
  // Cluster 101 is reached both as dir1 from the root and as "again" inside dir0; the path
  // recorded first is kept.
  EXPECT_EQ(state.dir_paths.at(101), "X:\\dir1");  // first queue entry wins
  for (const auto& [p, text] : lines.got) {
    // Every progress fraction must fall inside this band, including those of the repeated rebuild
    // messages.
    EXPECT_GE(p, 0.82);
    EXPECT_LE(p, 0.8788);
  }
  for (std::uint32_t k = 0; k < 20; ++k) EXPECT_TRUE(state.dir_clusters.count(100 + k)) << k;
}

TEST(ExfatDirWalk, RootOnlyFilesAndTimeouts) {
  ExfatImage img = ExfatImage::make(100, 3);
  img.put_set(img.root, 0, entry_set("a.txt", 20, 10, true));
  img.put_set(img.root, 96, entry_set("sub", 30, 4096, false, true));
  MemorySource src(img.bytes);
  ExfatVolume v = *parse_exfat_boot_sector(src);
  {
    ExfatImage files = ExfatImage::make(100, 3);
    files.put_set(files.root, 0, entry_set("a.txt", 20, 10, true));
    MemorySource fsrc(files.bytes);
    ExfatScanState state;
    Lines lines;
    // Uses the volume parsed from src over a second image made with the same arguments, which
    // holds only one deleted file in its root.
    run_directory_walk(v, fsrc, "X:\\", std::nullopt, false, state, later(), lines.context());
    EXPECT_EQ(lines.count("Rebuilding"), 0u);
    EXPECT_EQ(lines.count("Analyzing"), 0u);  // no bitmap on this volume
    EXPECT_EQ(named_deleted_count(state.found) >= 1, true);
  }
  {
    ExfatScanState state;
    Lines lines;
    const auto t0 = Deadline::Clock::time_point{};
    // The deadline's clock always answers t0, the deadline itself, so the time is already up when
    // the walk starts.
    run_directory_walk(v, src, "X:\\", std::nullopt, false, state, Deadline{t0, [t0] { return t0; }}, lines.context());
    EXPECT_EQ(lines.count("Directory rebuild timeout (scanned 0 folders"), 1u);
    EXPECT_EQ(lines.count("Rebuilding"), 0u);
  }
  {
    ExfatVolume bad = v;
    // exFAT numbers data clusters from 2, so root cluster 1 cannot be read and the walk must find
    // nothing.
    bad.root_cluster = 1;
    ExfatScanState state;
    Lines lines;
    run_directory_walk(bad, src, "X:\\", std::nullopt, false, state, later(), lines.context());
    EXPECT_EQ(lines.count("Scanning root"), 0u);
    EXPECT_TRUE(state.found.empty());
  }
}

}  // namespace
}  // namespace kavro::fat
