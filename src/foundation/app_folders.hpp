#pragma once
// Where the program keeps its own files: the program folder (log folder, config.json), the
// application data folder with the work folder and one task folder per scan task. These are
// host paths: they name the program's own files, never a scanned source, so they are used with
// std::filesystem directly. The path functions build paths only; they create nothing.

#include <filesystem>
#include <string_view>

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

}  // namespace kavro::foundation
