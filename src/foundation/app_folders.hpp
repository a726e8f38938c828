#pragma once
// Where the program keeps its own files: the program folder (log folder, config.json), the
// application data folder with the work folder and one task folder per scan task. These are
// host paths: they name the program's own files, never a scanned source, so they are used with
// std::filesystem directly. The path functions build paths only; they create nothing.

#include <filesystem>
#include <string_view>

#include "platform/io_error.hpp"
#include "records/request_records.hpp"

namespace kavro::foundation {

// The folder of the running program file; the empty path (the current folder) when unknown.
std::filesystem::path exe_dir();

// The roaming application-data folder joined with "kavro"; "./kavro" when it is unknown.
std::filesystem::path app_data_dir();

// app_data_dir() / "work".
std::filesystem::path work_dir();

// base / "tasks" / task_id. An id that is not one plain name (empty, ".", "..", or holding a
// separator, as an imported scan-information file could carry) has those characters replaced,
// so a task folder always lies inside the tasks folder.
std::filesystem::path task_work_dir(const std::filesystem::path& base, std::string_view task_id);

// exe_dir() / "config.json".
std::filesystem::path config_file_path();

// The configuration stored in config.json; default_tool_config() when the file is missing,
// unreadable or refused. Never fails and logs nothing.
records::ToolConfig load_config();
records::ToolConfig load_config_from(const std::filesystem::path& file);

// effective_tool_config(load_config()): the programs that will really be run.
records::ToolConfig load_tool_paths();

// Stores the configuration as config.json (two-space indented, no final line feed), creating
// the program folder when it is missing.
platform::IoResult<void> write_config_file(const records::ToolConfig& config);
platform::IoResult<void> write_config_file_to(const std::filesystem::path& file,
                                              const records::ToolConfig& config);

// Task folders that cleanup_old_task_dirs must leave alone: the task layer adds a task's id
// before it creates the task's folder, while the task runs or is paused, and removes it when
// the task ends. A folder of a running scan holds what the scan has carved so far.
void protect_task_dir(std::string_view task_id);
void release_task_dir(std::string_view task_id);
bool is_task_dir_protected(std::string_view task_id);

// Removes the task folders of earlier runs below work / "tasks", keeping the newest one and
// every protected one. Links, files and unreadable entries are left alone; each removal is
// logged.
void cleanup_old_task_dirs(const std::filesystem::path& work);

}  // namespace kavro::foundation
