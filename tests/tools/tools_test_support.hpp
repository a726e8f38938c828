#pragma once
// Shared helpers of the outside-tool tests: fixture manifests, captured tool output, files.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace kavro::tools::test {

namespace fs = std::filesystem;

inline fs::path source_dir() {
  return fs::path(KAVRO_SOURCE_DIR);
}
inline fs::path fixture_dir() {
  return fs::path(KAVRO_FIXTURE_DIR);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Captured output of the real fls 4.11 on the fixture images (tests/tools/data/fls).
inline std::string captured_fls(const std::string& name) {
  return read_file(source_dir() / "tests/tools/data/fls" / name);
}

inline nlohmann::json manifest(const std::string& image) {
  return nlohmann::json::parse(
      read_file(source_dir() / "tests/fixtures/images" / (image + ".manifest.json")));
}

// "2024-03-01T09:02:00Z" in Unix seconds.
inline std::uint64_t utc_seconds(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  return static_cast<std::uint64_t>(timegm(&tm));
}

// A fresh empty folder under the system's temporary folder, removed at the end of its scope.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    std::string pattern = (fs::temp_directory_path() / ("kavro-" + tag + "-XXXXXX")).string();
    path_ = fs::path(mkdtemp(pattern.data()));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace kavro::tools::test
