/*
 * Checks where the program keeps its files and how it reads and writes its tool configuration. The
 * paths come from XDG_DATA_HOME, HOME and the executable's folder, and task ids are turned into
 * folder names. The configuration is JSON, with tool paths resolved against the folder that
 * KAVRO_BUNDLED_TOOLS names. Old task folders are pruned, sparing protected ones. TempDir and
 * ScopedEnv confine each test's files and environment changes to its own scope.
 */
#include "foundation/app_folders.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/log_capture.hpp"
#include "foundation/tool_paths.hpp"

using namespace kavro::foundation;
using kavro::records::ToolConfig;
namespace fs = std::filesystem;

namespace {

// A fresh temporary folder, removed with the fixture.
class TempDir {
 public:
  // The process id keeps separate test processes apart, and remove_all first clears anything left
  // under the same name.
  explicit TempDir(const std::string& name)
      : path_(fs::temp_directory_path() /
              ("kavro-folders-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  // Only the pointer is kept for name_, so `name` must outlive the object. A null value unsets the
  // variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // A variable that was unset before is unset again, not set to empty.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Missing parent folders are created first, and the text is written byte for byte.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// A relative XDG_DATA_HOME is ignored in favour of HOME/.local/share. With neither set, the folder
// is ./kavro.
TEST(AppFolders, Paths) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(app_data_dir(), fs::path("/data/home/kavro"));
    EXPECT_EQ(work_dir(), fs::path("/data/home/kavro/work"));
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(app_data_dir(), fs::path("/home/u/.local/share/kavro"));
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(app_data_dir(), fs::path("./kavro"));
  }
  EXPECT_EQ(exe_dir(), fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(config_file_path(), exe_dir() / "config.json");

  // Separators become '_', and ".", ".." and "" gain a leading '_'. So "../../etc" turns into
  // ".._.._etc", one name under tasks.
  const fs::path base("/w");
  struct Case {
    const char* id;
    const char* folder;
  } cases[] = {
      {"0b5e9c1e-4a8f-4c1d-9a57-2f7d3c1e9b20", "/w/tasks/0b5e9c1e-4a8f-4c1d-9a57-2f7d3c1e9b20"},
      {"../../etc", "/w/tasks/.._.._etc"},
      {"a\\b", "/w/tasks/a_b"},
      {"..", "/w/tasks/_.."},
      {".", "/w/tasks/_."},
      {"", "/w/tasks/_"},
  };
  for (const auto& c : cases) EXPECT_EQ(task_work_dir(base, c.id), fs::path(c.folder)) << c.id;
}

// The defaults come from the bundled tools folder, which is here the temporary folder.
TEST(AppFolders, LoadConfig) {
  TempDir dir("load");
  ScopedEnv tools("KAVRO_BUNDLED_TOOLS", dir.path().c_str());
  const ToolConfig defaults = default_tool_config();
  EXPECT_EQ(defaults.fls, (dir.path() / "sleuthkit" / "fls").string());
  EXPECT_EQ(defaults.photorec, (dir.path() / "photorec" / "photorec_win").string());

  const fs::path file = dir.path() / "config.json";
  // A missing file yields the defaults.
  EXPECT_EQ(load_config_from(file), defaults);  // missing
  ToolConfig only_fls;
  only_fls.fls = "/opt/tsk/fls";
  // "{}" and "[]" give an empty config rather than the defaults, and unknown keys are ignored.
  // Trailing text, a second document, a BOM, a repeated key, a wrong type, invalid UTF-8 or an
  // empty file all fall back to the defaults.
  struct Case {
    std::string text;
    std::optional<ToolConfig> expected;  // absent: the defaults
  } cases[] = {
      {"{}", ToolConfig{}},
      {"[]", ToolConfig{}},
      {"{\"fls\": \"/opt/tsk/fls\", \"unknown\": {\"a\": [1]}}", only_fls},
      {"{} x", std::nullopt},
      {"{}{}", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"{\"fls\": \"a\", \"fls\": \"b\"}", std::nullopt},
      {"{\"fls\": 3}", std::nullopt},
      {"{\"fls\": \"\xFF\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(file, c.text);
    EXPECT_EQ(load_config_from(file), c.expected.value_or(defaults)) << c.text;
  }
  fs::remove(file);
  // A folder at the file's path is read as no config, so the defaults apply.
  fs::create_directories(file);  // a folder in place of the file
  EXPECT_EQ(load_config_from(file), defaults);
}

// Missing parent folders are created. Keys are written in a fixed order with two-space indents and
// no final newline, an empty string stays "", and an unset tool is written as null.
TEST(AppFolders, WriteConfig) {
  TempDir dir("write");
  const fs::path file = dir.path() / "new" / "prog" / "config.json";
  ToolConfig c;
  c.ddrescue = "";
  c.testdisk = "/usr/bin/testdisk";
  ASSERT_TRUE(write_config_file_to(file, c).has_value());
  EXPECT_EQ(read_text(file),
            "{\n  \"ddrescue\": \"\",\n  \"testdisk\": \"/usr/bin/testdisk\",\n"
            "  \"photorec\": null,\n  \"fls\": null,\n  \"foremost\": null\n}");
  EXPECT_EQ(load_config_from(file), c);
  // Replacing keeps nothing of the longer old text.
  ASSERT_TRUE(write_config_file_to(file, ToolConfig{}).has_value());
  EXPECT_EQ(load_config_from(file), ToolConfig{});

  // A plain file in place of a parent folder makes the write fail with a non-empty message.
  write_text(dir.path() / "blocker", "x");
  auto failed = write_config_file_to(dir.path() / "blocker" / "config.json", c);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().text().empty());
}

// A configured path that exists is kept, a missing one is replaced by a bundled candidate, and an
// empty one becomes unset. photorec falls to its second candidate. The testdisk candidate is a
// folder and counts as absent.
TEST(AppFolders, EffectiveToolPaths) {
  TempDir dir("tools");
  ScopedEnv tools("KAVRO_BUNDLED_TOOLS", dir.path().c_str());
  write_text(dir.path() / "sleuthkit" / "fls", "");
  write_text(dir.path() / "photorec" / "photorec", "");              // second candidate
  fs::create_directories(dir.path() / "testdisk" / "testdisk_win");  // a folder is no program
  write_text(dir.path() / "elsewhere" / "dd", "");

  ToolConfig configured;
  configured.ddrescue = (dir.path() / "elsewhere" / "dd").string();  // exists: kept
  configured.fls = "/no/such/fls";                                   // replaced
  configured.foremost = "";                                          // names nothing
  const ToolConfig eff = effective_tool_config(configured);
  EXPECT_EQ(eff.ddrescue, configured.ddrescue);
  EXPECT_EQ(eff.fls, (dir.path() / "sleuthkit" / "fls").string());
  EXPECT_EQ(eff.photorec, (dir.path() / "photorec" / "photorec").string());
  EXPECT_FALSE(eff.testdisk.has_value());
  EXPECT_FALSE(eff.foremost.has_value());

  // An unset or missing tools folder falls back to "3rd" beside the program.
  ScopedEnv missing("KAVRO_BUNDLED_TOOLS", (dir.path() / "none").c_str());
  EXPECT_EQ(resolve_tools_dir(), exe_dir() / "3rd");
}

// The tree holds three aged task folders, a protected one, a plain file, and a symlink whose
// target is older than any of them. Only A and C may go: the newest folder, protected folders,
// files and links all stay.
TEST(AppFolders, CleanupOldTaskDirs) {
  TempDir dir("cleanup");
  const fs::path tasks = dir.path() / "tasks";
  const auto now = fs::file_time_type::clock::now();
  auto make_folder = [&](const char* name, int hours_ago) {
    fs::create_directories(tasks / name / "carved");
    write_text(tasks / name / "carved" / "f1.jpg", "data");
    // The age is set after the contents are written, because creating "carved" inside would update
    // the folder's time.
    fs::last_write_time(tasks / name, now - std::chrono::hours(hours_ago));
  };
  make_folder("A", 2);  // 10:00
  make_folder("B", 1);  // 11:00, the newest
  make_folder("C", 3);  // 09:00
  make_folder("running", 5);
  write_text(tasks / "D", "file");
  write_text(dir.path() / "outside" / "keep.txt", "x");
  fs::create_directory_symlink(dir.path() / "outside", tasks / "link");
  // The target is the oldest entry, so it would be pruned if the link were followed.
  fs::last_write_time(dir.path() / "outside", now - std::chrono::hours(10));

  // Protection lasts only between these calls, so the release must come after the cleanup.
  protect_task_dir("running");
  kavro::test::LogCapture capture;
  cleanup_old_task_dirs(dir.path());
  release_task_dir("running");

  EXPECT_TRUE(fs::exists(tasks / "B" / "carved" / "f1.jpg"));
  EXPECT_TRUE(fs::exists(tasks / "running" / "carved" / "f1.jpg"));
  EXPECT_TRUE(fs::exists(tasks / "D"));
  EXPECT_TRUE(fs::is_symlink(tasks / "link"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "keep.txt"));
  EXPECT_FALSE(fs::exists(tasks / "A"));
  EXPECT_FALSE(fs::exists(tasks / "C"));
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Newest first: A (10:00) goes before C (09:00).
  EXPECT_EQ(lines[0].substr(20),
            "][ INFO][kavro_lib::system] Removed old task dir: " + (tasks / "A").string());
  EXPECT_EQ(lines[1].substr(20),
            "][ INFO][kavro_lib::system] Removed old task dir: " + (tasks / "C").string());
  EXPECT_FALSE(is_task_dir_protected("running"));

  // Released, the old folder goes on the next run.
  cleanup_old_task_dirs(dir.path());
  EXPECT_FALSE(fs::exists(tasks / "running"));
  EXPECT_TRUE(fs::exists(tasks / "B"));
}

// A missing tasks folder, a work path that is a file, an empty tasks folder, and a lone folder
// beside a file all leave everything in place and log nothing.
TEST(AppFolders, CleanupLeavesSmallOrMissingTaskFolders) {
  TempDir dir("cleanup-small");
  kavro::test::LogCapture capture;
  cleanup_old_task_dirs(dir.path());  // no tasks folder
  write_text(dir.path() / "file-work", "x");
  cleanup_old_task_dirs(dir.path() / "file-work");  // work folder is a file
  fs::create_directories(dir.path() / "tasks");
  cleanup_old_task_dirs(dir.path());  // empty
  fs::create_directories(dir.path() / "tasks" / "only");
  write_text(dir.path() / "tasks" / "f", "x");
  cleanup_old_task_dirs(dir.path());  // one folder and a file
  EXPECT_TRUE(fs::exists(dir.path() / "tasks" / "only"));
  EXPECT_TRUE(fs::exists(dir.path() / "tasks" / "f"));
  EXPECT_TRUE(capture.lines().empty());
}
