#pragma once
// The folders the system asks the operating system for: the user's roaming application-data
// folder and the running program file. Absent when the system cannot tell.

#include <filesystem>
#include <optional>

namespace kavro::platform {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share when HOME is absolute.
std::optional<std::filesystem::path> roaming_app_data_folder();

// The running program file (/proc/self/exe resolved).
std::optional<std::filesystem::path> program_file_path();

}  // namespace kavro::platform
