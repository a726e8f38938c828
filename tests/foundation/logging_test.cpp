/*
 * Tests the logging facade: the exact text of one log line, emptying of an oversized log file,
 * installing the file logger into a folder, and capturing records from any target. Installing
 * works once per process, so each install case runs its body in a death-test child that checks its
 * own results and exits 0 or 1 through finish_child. The parent only matches exit code 0. Because
 * fresh_dir names folders by process id, the parent and each child work in different folders, and
 * each removes its own.
 */
#include "foundation/logging.hpp"

#include <ctime>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/log_capture.hpp"

using namespace kavro::foundation;
namespace fs = std::filesystem;

namespace {

// Builds a time point from local calendar fields. tm_year counts from 1900 and tm_mon from zero,
// hence the offsets. tm_isdst = -1 lets mktime decide daylight saving, so 09:03:07 local comes
// back out as "09:03:07" however the zone observes it.
std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only names the folder and clears anything left from an earlier run; it does not create it, so
// callers or the code under test must.
fs::path fresh_dir(const std::string& name) {
  fs::path d =
      fs::temp_directory_path() / ("kavro-logtest-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  return d;
}

// Ends a death-test child. The child runs the test anew under its own process id, so the
// folder it worked in is its own and is removed here.
[[noreturn]] void finish_child(const fs::path& dir, bool ok) {
  // Only ever a folder this file made.
  if (dir.parent_path() == fs::temp_directory_path() &&
      dir.filename().string().rfind("kavro-logtest-", 0) == 0) {
    // The error_code overload keeps a failed removal from throwing, so the child still reaches
    // exit.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Exit code 0 is the only outcome the parent's EXPECT_EXIT accepts as a pass.
  std::exit(ok ? 0 : 1);
}

// Creates any missing parent folders, then writes n copies of fill, e.g. kLogSizeBound + 1 bytes
// of 'a'.
void write_bytes(const fs::path& p, std::size_t n, char fill) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << std::string(n, fill);
}

}  // namespace

// The level name is padded to five characters inside its brackets, so " INFO" and " WARN" line up
// with "ERROR".
TEST(LogFile, LineForm) {
  const auto t = local_time(2024, 5, 1, 9, 3, 7);
  struct Case {
    LogLevel level;
    const char* line;
  } cases[] = {
      {LogLevel::Info, "[2024-05-01 09:03:07][ INFO][kavro_lib::system] Removed x\n"},
      {LogLevel::Warn, "[2024-05-01 09:03:07][ WARN][kavro_lib::system] Removed x\n"},
      {LogLevel::Error, "[2024-05-01 09:03:07][ERROR][kavro_lib::system] Removed x\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_log_line({c.level, "kavro_lib::system", "Removed x", t}), c.line);
}

// Only a file strictly larger than kLogSizeBound is emptied to zero bytes. A file of exactly the
// bound is left untouched, and a missing file is not created.
TEST(LogFile, TrimOnlyAboveThreeMiB) {
  const fs::path dir = fresh_dir("trim");
  write_bytes(dir / "big.log", kLogSizeBound + 1, 'a');
  write_bytes(dir / "exact.log", kLogSizeBound, 'b');
  trim_log_file(dir / "big.log");
  trim_log_file(dir / "exact.log");
  trim_log_file(dir / "missing.log");
  EXPECT_EQ(fs::file_size(dir / "big.log"), 0u);
  EXPECT_EQ(fs::file_size(dir / "exact.log"), kLogSizeBound);
  EXPECT_FALSE(fs::exists(dir / "missing.log"));
  fs::remove_all(dir);
}

// Installing the logger is once per process, so each case runs in a fresh child process.
class LogInstall : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death test instead of only forking, so
  // the child starts without a logger already installed.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The first install returns nullopt, and a second one returns an error text. The debug record is
// dropped while the info record is written. The timestamp "[YYYY-MM-DD HH:MM:SS" is 20 characters,
// so find(first) == 20 proves the "Logger initialized" record is the very first line. Printing the
// text to stderr only aids diagnosis, since the death-test pattern is empty.
TEST_F(LogInstall, CreatesFolderAndWritesFirstLine) {
  const fs::path dir = fresh_dir("new") / "log";
  EXPECT_EXIT(
      {
        bool ok = !init_logging_in(dir).has_value();
        log_debug("kavro_lib::commands", "hidden {}", 1);
        log_info("kavro_lib::commands", "shown {}", 2);
        ok =
            ok && init_logging_in(dir) == std::optional<std::string>("failed to initialize logger");
        const std::string text = read_file(dir / "app.log");
        const std::string first = "][ INFO][kavro_lib::logging] Logger initialized, log file: " +
                                  (dir / "app.log").string() + "\n";
        ok = ok && text.find(first) == 20 && text.find("hidden") == std::string::npos &&
             text.find("][ INFO][kavro_lib::commands] shown 2\n") != std::string::npos;
        std::fprintf(stderr, "%s", text.c_str());
        finish_child(dir.parent_path(), ok);
      },
      ::testing::ExitedWithCode(0), "");
  // Removes the parent's own folder; the child's folder carries the child's process id and was
  // removed in finish_child.
  fs::remove_all(dir.parent_path());
}

// On install, a file above the bound is emptied, so it then starts with "[" of the first new line.
// A file of exactly the bound keeps all its 'b' bytes, and new text is appended right after them.
TEST_F(LogInstall, EmptiesOnlyAFileAboveTheBound) {
  const fs::path dir = fresh_dir("bound");
  write_bytes(dir / "big" / "app.log", kLogSizeBound + 1, 'a');
  write_bytes(dir / "exact" / "app.log", kLogSizeBound, 'b');
  EXPECT_EXIT(
      {
        init_logging_in(dir / "big");
        finish_child(dir, read_file(dir / "big" / "app.log").rfind("[", 0) == 0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        init_logging_in(dir / "exact");
        const std::string text = read_file(dir / "exact" / "app.log");
        const bool kept = text.size() > kLogSizeBound &&
                          text.find_first_not_of('b') == kLogSizeBound &&
                          text[kLogSizeBound] == '[';
        finish_child(dir, kept);
      },
      ::testing::ExitedWithCode(0), "");
  fs::remove_all(dir);
}

TEST_F(LogInstall, UnopenableFileIsReported) {
  const fs::path dir = fresh_dir("blocked");
  // With a folder at the log path, install reports "failed to open log file", and logging stays
  // off afterwards.
  fs::create_directories(dir / "app.log");  // a folder where the file should be
  EXPECT_EXIT(
      {
        auto r = init_logging_in(dir);
        finish_child(dir, r == std::optional<std::string>("failed to open log file") &&
                              !log_enabled(LogLevel::Info));
      },
      ::testing::ExitedWithCode(0), "");
  fs::remove_all(dir);
}

// The capture takes records of any target. substr(20) skips the timestamp, and captured lines
// carry no trailing newline.
TEST(LogFacade, CaptureSeesRecordsOfEveryTarget) {
  kavro::test::LogCapture capture;
  log_warn("kavro_lib::i18n", "w {}", "x");
  log_error("kavro_lib::system", "e");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(20), "][ WARN][kavro_lib::i18n] w x");
  EXPECT_EQ(lines[1].substr(20), "][ERROR][kavro_lib::system] e");
}
