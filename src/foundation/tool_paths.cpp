/*
 * Works out the bundled tools folder and the path each ToolConfig entry uses. tool_table lists,
 * for each tool, the ToolConfig field it fills, its sub-folder and its candidate names;
 * default_tool_config takes the first candidate without checking, and effective_tool_config keeps
 * a configured path that exists or else searches the sub-folder. The tools folder is resolved
 * again on each of these calls, so a change to the environment variable takes effect at once.
 */
#include "foundation/tool_paths.hpp"

#include <cstdlib>
#include <system_error>

#include "foundation/app_folders.hpp"

namespace kavro::foundation {

namespace fs = std::filesystem;
using records::ToolConfig;

namespace {

struct ToolRow {
  // A pointer to member, so one loop can fill each tool's field in any ToolConfig.
  std::optional<std::string> ToolConfig::*field;
  const char* sub_folder;
  std::vector<std::string> candidates;
};

// The candidate names without their ".exe" suffix, duplicates dropped.
std::vector<std::string> host_names(std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (std::string n : names) {
    // Only a name longer than ".exe" loses the suffix; e.g. "fls.exe" and "fls" both become "fls",
    // and the second is then dropped as a duplicate.
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".exe") == 0) n.resize(n.size() - 4);
    bool seen = false;
    for (const auto& o : out) seen = seen || o == n;
    if (!seen) out.push_back(n);
  }
  return out;
}

const std::vector<ToolRow>& tool_table() {
  // Built once, on first use; every candidate list holds at least one name, so front() below
  // always has an element.
  static const std::vector<ToolRow> rows = {
      {&ToolConfig::ddrescue, "ddrescue", host_names({"ddrescue.exe", "ddrescue64.exe"})},
      {&ToolConfig::testdisk, "testdisk", host_names({"testdisk_win.exe", "testdisk.exe"})},
      {&ToolConfig::photorec, "photorec",
       host_names({"photorec_win.exe", "photorec.exe", "qphotorec_win.exe"})},
      {&ToolConfig::fls, "sleuthkit", host_names({"fls.exe", "fls"})},
      {&ToolConfig::foremost, "foremost", host_names({"foremost.exe", "foremost"})},
  };
  return rows;
}

}  // namespace

fs::path resolve_tools_dir() {
  // An empty value counts as unset, and a value naming no folder falls back to exe_dir() / "3rd".
  if (const char* env = std::getenv("KAVRO_BUNDLED_TOOLS"); env && *env) {
    std::error_code ec;
    // With the error_code overload an unreadable path counts as no folder instead of throwing.
    if (fs::is_directory(env, ec)) return fs::path(env);
  }
  return exe_dir() / "3rd";
}

ToolConfig default_tool_config() {
  const fs::path tools = resolve_tools_dir();
  ToolConfig c;
  for (const auto& row : tool_table())
    c.*row.field = (tools / row.sub_folder / row.candidates.front()).string();
  return c;
}

fs::path resolve_from_exe_dir(std::string_view path) {
  fs::path p(path);
  return p.is_absolute() ? p : exe_dir() / p;
}

std::optional<std::string> find_tool_in_dir(const fs::path& folder,
                                            const std::vector<std::string>& candidates) {
  for (const auto& name : candidates) {
    std::error_code ec;
    const fs::path p = folder / name;
    // A failed check counts as "no file", and the search moves on to the next candidate.
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  return std::nullopt;
}

std::optional<std::string> prefer_existing_tool_path(const std::optional<std::string>& configured,
                                                     const std::optional<std::string>& discovered) {
  // An empty text names no file; joined to the program folder it would name that folder.
  if (configured && !configured->empty()) {
    std::error_code ec;
    // The configured text is returned as written, not the resolved path that was checked.
    if (fs::exists(resolve_from_exe_dir(*configured), ec)) return configured;
  }
  return discovered;
}

ToolConfig effective_tool_config(const ToolConfig& configured) {
  const fs::path tools = resolve_tools_dir();
  ToolConfig out;
  for (const auto& row : tool_table())
    out.*row.field = prefer_existing_tool_path(
        configured.*row.field, find_tool_in_dir(tools / row.sub_folder, row.candidates));
  return out;
}

}  // namespace kavro::foundation
