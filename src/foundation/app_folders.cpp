#include "foundation/app_folders.hpp"

#include <string>

#include "platform/known_folders.hpp"

namespace kavro::foundation {

namespace fs = std::filesystem;

fs::path exe_dir() {
  auto exe = platform::program_file_path();
  if (!exe || !exe->has_parent_path()) return fs::path();
  return exe->parent_path();
}

fs::path app_data_dir() {
  auto roaming = platform::roaming_app_data_folder();
  return (roaming ? *roaming : fs::path(".")) / "kavro";
}

fs::path work_dir() {
  return app_data_dir() / "work";
}

fs::path task_work_dir(const fs::path& base, std::string_view task_id) {
  std::string name(task_id);
  for (char& c : name)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  if (name.empty() || name == "." || name == "..") name = std::string("_") + name;
  return base / "tasks" / name;
}

}  // namespace kavro::foundation
