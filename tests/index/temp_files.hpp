#pragma once
// A temporary host folder for tests that need real files, named to the index by their
// Windows paths.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host_paths.hpp"

namespace kavro::index::testing {

class TempFiles {
 public:
  TempFiles() {
    std::string templ = (std::filesystem::temp_directory_path() / "kavro-index-XXXXXX").string();
    dir_ = ::mkdtemp(templ.data()) ? templ : std::string();
  }
  ~TempFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;

  // Writes the bytes to the named file and answers its Windows path.
  platform::WinPath write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::string host = dir_ + "/" + name;
    std::ofstream(host, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return platform::from_host(host);
  }
  platform::WinPath path(const std::string& name) const {
    return platform::from_host(dir_ + "/" + name);
  }

 private:
  std::string dir_;
};

// Real leading bytes of common formats.
inline std::vector<std::uint8_t> png_bytes() {
  return {0x89, 'P',  'N',  'G', 0x0D, 0x0A, 0x1A, 0x0A, 0,   0,   0,   0x0D, 'I',  'H',  'D',
          'R',  0,    0,    0,   1,    0,    0,    0,    1,   8,   2,   0,    0,    0,    0x90,
          0x77, 0x53, 0xDE, 0,   0,    0,    0,    'I',  'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
}
inline std::vector<std::uint8_t> jpeg_bytes() {
  std::vector<std::uint8_t> b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                                 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  b.resize(600, 0x11);
  return b;
}
inline std::vector<std::uint8_t> pdf_bytes() {
  std::string s =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
  return {s.begin(), s.end()};
}
// Bytes the detector does not know.
inline std::vector<std::uint8_t> unknown_bytes() {
  std::vector<std::uint8_t> b(300);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((i * 7 + 3) % 256);
  b[0] = 0x00;
  b[1] = 0x9C;
  return b;
}

}  // namespace kavro::index::testing
