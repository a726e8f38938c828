#pragma once
// The tools folder and the tool paths that config.json falls back on: one sub-folder per outside
// tool inside the tools folder. On this platform a program file has no ".exe" suffix, so every
// candidate name is used without it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/request_records.hpp"

namespace kavro::foundation {

// $KAVRO_BUNDLED_TOOLS when it names an existing folder, else exe_dir() / "3rd". Worked out
// anew on every call.
std::filesystem::path resolve_tools_dir();

// Every path set to <tools>/<sub-folder>/<first candidate>, without an existence check.
records::ToolConfig default_tool_config();

// Each path: the configured one when something exists at it (a relative path taken against
// the program folder), else the first candidate found in the tool's sub-folder, else absent.
records::ToolConfig effective_tool_config(const records::ToolConfig& configured);

// An absolute path unchanged; a relative one joined to the program folder.
std::filesystem::path resolve_from_exe_dir(std::string_view path);

// The first candidate that is an existing regular file directly in `folder`, as text.
std::optional<std::string> find_tool_in_dir(const std::filesystem::path& folder,
                                            const std::vector<std::string>& candidates);

// The configured text as written when something exists at it, else the discovered path.
std::optional<std::string> prefer_existing_tool_path(const std::optional<std::string>& configured,
                                                     const std::optional<std::string>& discovered);

}  // namespace kavro::foundation
