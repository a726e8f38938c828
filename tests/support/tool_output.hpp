#pragma once
// Runs a reference tool (The Sleuth Kit, ntfs-3g's tools) and captures its standard output, for
// tests that compare against an independent reader of the same image.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kavro::testing {

// Standard output of a shell command; absent when it cannot be started or exits non-zero.
inline std::optional<std::vector<std::uint8_t>> tool_output(const std::string& command) {
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

inline std::optional<std::string> tool_text(const std::string& command) {
  auto out = tool_output(command);
  if (!out) return std::nullopt;
  return std::string(out->begin(), out->end());
}

inline bool have_tool(const std::string& name) {
  return tool_output("command -v " + name + " >/dev/null").has_value();
}

inline std::string fixture(const std::string& name) { return std::string(KAVRO_FIXTURE_DIR) + "/" + name; }

}  // namespace kavro::testing
