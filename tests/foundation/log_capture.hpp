#pragma once
// Test helper: installs the process-wide logger once, into a temporary folder of this test
// process, and reads back the lines written since a capture began.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/logging.hpp"

namespace kavro::test {

class LogCapture {
 public:
  LogCapture() : start_(size()) {}

  // The lines written since construction, without their line feeds.
  std::vector<std::string> lines() const {
    std::ifstream in(file());
    in.seekg(static_cast<std::streamoff>(start_));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  static std::filesystem::path file() {
    // Removed when the test process ends; the open log file goes with it.
    struct Folder {
      std::filesystem::path path =
          std::filesystem::temp_directory_path() / ("kavro-test-log-" + std::to_string(::getpid()));
      Folder() { foundation::init_logging_in(path); }
      ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    };
    static const Folder folder;
    return folder.path / "app.log";
  }

 private:
  static std::uintmax_t size() {
    std::error_code ec;
    auto n = std::filesystem::file_size(file(), ec);
    return ec ? 0 : n;
  }
  std::uintmax_t start_;
};

}  // namespace kavro::test
