/*
 * Finds the program's folders and config file, loads and saves the tool configuration, and manages
 * per-task work folders. The config sits beside the executable. Loading falls back to the default
 * tool configuration when the file is missing, unreadable, not UTF-8 or unparsable, so it never
 * reports an error. A process-wide, mutex-guarded set of task ids is shared by the protect,
 * release and query functions. cleanup_old_task_dirs consults that set just before each removal
 * and leaves protected folders alone.
 */
#include "foundation/app_folders.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/logging.hpp"
#include "foundation/tool_paths.hpp"
#include "platform/known_folders.hpp"
#include "platform/text.hpp"

namespace kavro::foundation {

namespace fs = std::filesystem;

// Returns an empty path when the program path is unknown or has no parent. config_file_path then
// reduces to the relative path "config.json".
fs::path exe_dir() {
  auto exe = platform::program_file_path();
  if (!exe || !exe->has_parent_path()) return fs::path();
  return exe->parent_path();
}

// Without a roaming folder the base is the current directory, giving ./kavro.
fs::path app_data_dir() {
  auto roaming = platform::roaming_app_data_folder();
  return (roaming ? *roaming : fs::path(".")) / "kavro";
}

fs::path work_dir() {
  return app_data_dir() / "work";
}

// Slashes, backslashes and NUL become '_', so the id cannot name a subfolder; "a/b" maps to "a_b".
// Empty, "." and ".." get a '_' prefix ("_", "_.", "_..") so the result stays one level under
// base/tasks.
fs::path task_work_dir(const fs::path& base, std::string_view task_id) {
  std::string name(task_id);
  for (char& c : name)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  if (name.empty() || name == "." || name == "..") name = std::string("_") + name;
  return base / "tasks" / name;
}

// ---- config.json ---------------------------------------------------------------------------

namespace {

constexpr std::string_view kSystemTarget = "kavro_lib::system";

// The error code's value is passed as an errno number.
platform::IoError io_error_of(const std::error_code& ec) {
  return platform::IoError::from_errno(ec.value());
}

struct ProtectedDirs {
  std::mutex mutex;
  std::set<std::string, std::less<>> ids;
};

ProtectedDirs& protected_dirs() {
  // Created on first use and never deleted, so it remains usable while other static objects are
  // being destroyed.
  static ProtectedDirs* p = new ProtectedDirs();  // lives until the process ends
  return *p;
}

}  // namespace

fs::path config_file_path() {
  return exe_dir() / "config.json";
}

records::ToolConfig load_config() {
  return load_config_from(config_file_path());
}

records::ToolConfig load_config_from(const fs::path& file) {
  std::error_code ec;
  // Each failure below returns the defaults rather than an error, including a file that is present
  // but cannot be opened.
  if (!fs::exists(file, ec)) return default_tool_config();
  std::ifstream in(file, std::ios::binary);
  if (!in) return default_tool_config();
  std::ostringstream text;
  text << in.rdbuf();
  // bad() after the stream copy catches a read error that happened partway through the file.
  if (in.bad()) return default_tool_config();
  const std::string content = text.str();
  if (!platform::is_valid_utf8(content)) return default_tool_config();
  auto parsed = records::parse_tool_config_json(content);
  return parsed ? *parsed : default_tool_config();
}

records::ToolConfig load_tool_paths() {
  return effective_tool_config(load_config());
}

platform::IoResult<void> write_config_file(const records::ToolConfig& config) {
  return write_config_file_to(config_file_path(), config);
}

platform::IoResult<void> write_config_file_to(const fs::path& file,
                                              const records::ToolConfig& config) {
  std::error_code ec;
  // The parent folder is created first. Its error_code is returned before the file is opened.
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  if (ec) return tl::unexpected(io_error_of(ec));
  const std::string text = records::serialize_tool_config_pretty(config);
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return platform::errno_fail(errno);
  // errno is saved right after the write so that fclose cannot overwrite it. A failed write
  // reports the write's errno; a failed close after a good write reports the close's errno.
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int write_errno = errno;
  if (std::fclose(f) != 0 || !written) return platform::errno_fail(written ? errno : write_errno);
  return {};
}

// ---- task folders --------------------------------------------------------------------------

void protect_task_dir(std::string_view task_id) {
  auto& p = protected_dirs();
  std::lock_guard lock(p.mutex);
  // The set holds an id once, so a repeated protect adds nothing and a single release undoes it.
  p.ids.emplace(task_id);
}

void release_task_dir(std::string_view task_id) {
  auto& p = protected_dirs();
  std::lock_guard lock(p.mutex);
  if (auto it = p.ids.find(task_id); it != p.ids.end()) p.ids.erase(it);
}

bool is_task_dir_protected(std::string_view task_id) {
  auto& p = protected_dirs();
  std::lock_guard lock(p.mutex);
  return p.ids.count(task_id) != 0;
}

// Keeps the most recently written folder under work/tasks and removes the rest, except those whose
// id is protected. Failures are logged, not returned.
void cleanup_old_task_dirs(const fs::path& work) {
  const fs::path tasks = work / "tasks";
  std::error_code ec;
  if (!fs::is_directory(tasks, ec)) return;
  fs::directory_iterator it(tasks, ec);
  if (ec) {
    log_error(kSystemTarget, "Failed to read tasks dir: {}", io_error_of(ec).text());
    return;
  }
  struct Folder {
    fs::path path;
    fs::file_time_type written;
  };
  std::vector<Folder> folders;
  // An iteration error ends the listing, but the folders already collected are still processed.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const auto st = it->symlink_status(entry_ec);
    // symlink_status does not follow links, so a link to a folder is skipped and its target is
    // never removed.
    if (entry_ec || !fs::is_directory(st)) continue;  // files, links and unreadable entries
    const auto written = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec) continue;
    folders.push_back({it->path(), written});
  }
  if (folders.size() < 2) return;
  // Newest first. stable_sort keeps listing order among folders with equal times.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const Folder& a, const Folder& b) { return a.written > b.written; });
  // Index 0, the newest, is kept even when it is not protected. Example: times 30, 20 and 10 keep
  // the folder at 30 and remove the other two unless they are protected.
  for (std::size_t i = 1; i < folders.size(); ++i) {
    const fs::path& path = folders[i].path;
    // Checked right before the removal: a task may have started since the listing.
    if (is_task_dir_protected(path.filename().string())) continue;
    std::error_code rm_ec;
    fs::remove_all(path, rm_ec);
    if (rm_ec)
      log_error(kSystemTarget, "Failed to remove old task dir {}: {}", path.string(),
                io_error_of(rm_ec).text());
    else
      log_info(kSystemTarget, "Removed old task dir: {}", path.string());
  }
}

}  // namespace kavro::foundation
