#pragma once
// Attaches a drive table for one test: writes a drives file into a fresh temporary folder,
// points KAVRO_DRIVES at it and reloads the table; the previous setting comes back afterwards.
// Also a temporary folder for test files.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/drive_table.hpp"
#include "platform/host_paths.hpp"

namespace kavro::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavro-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    path_ = made ? std::filesystem::path(made) : std::filesystem::path();
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

  // Writes `size` zero bytes (a blank image) or `text` into a file of the folder.
  std::string file(const std::string& name, std::size_t size) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << std::string(size, '\0');
    return p.string();
  }
  std::string text_file(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // The host path of `rel` ("/" separated) below the folder.
  std::string host(const std::string& rel) const { return (path_ / rel).string(); }
  // Writes a file below the folder, making its folders first.
  std::string write(const std::string& rel, const std::string& content) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string mkdir(const std::string& rel) const {
    std::filesystem::create_directories(path_ / rel);
    return host(rel);
  }
  // The folder as a Windows path (on C:, the host root, unless a drive is mounted over it).
  platform::WinPath win() const { return platform::from_host(path_.string()); }

 private:
  std::filesystem::path path_;
};

class DrivesEnv {
 public:
  DrivesEnv() {
    if (const char* old = std::getenv("KAVRO_DRIVES")) old_ = old;
  }
  // `json` is the drives file; "@DIR@" in it stands for the temporary folder, where the
  // images it names are made first with dir().file(...).
  void attach(std::string json) {
    for (auto at = json.find("@DIR@"); at != std::string::npos; at = json.find("@DIR@"))
      json.replace(at, 5, dir_.path().string());
    ::setenv("KAVRO_DRIVES", dir_.text_file("drives.json", json).c_str(), 1);
    platform::reload_drive_table();
  }
  ~DrivesEnv() {
    if (old_) ::setenv("KAVRO_DRIVES", old_->c_str(), 1);
    else ::unsetenv("KAVRO_DRIVES");
    platform::reload_drive_table();
  }
  DrivesEnv(const DrivesEnv&) = delete;
  DrivesEnv& operator=(const DrivesEnv&) = delete;
  const TempFolder& dir() const { return dir_; }

 private:
  TempFolder dir_;
  std::optional<std::string> old_;
};

}  // namespace kavro::testing
