#pragma once
// The fixture images as the FAT tests use them: paths, manifests, the output of a Sleuth Kit
// tool on an image.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavro::fat::testing {

inline std::string fixture_path(const std::string& name) {
  return std::string(KAVRO_FIXTURE_DIR) + "/" + name;
}

inline bool have_fixture(const std::string& name) {
  return std::filesystem::exists(fixture_path(name));
}

inline nlohmann::json load_manifest(const std::string& name) {
  std::ifstream in(fixture_path(name + ".manifest.json"));
  return nlohmann::json::parse(in);
}

// The standard output of a command; empty when it cannot be run.
inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline bool have_program(const std::string& name) {
  return !run_command("command -v " + name + " 2>/dev/null").empty();
}

}  // namespace kavro::fat::testing
