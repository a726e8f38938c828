#include "foundation/folder_walk.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "platform/text.hpp"

namespace kavro::foundation {

namespace {

constexpr std::array<std::string_view, 5> kSystemNeedles = {
    "\\WINDOWS\\WINSXS",
    "\\WINDOWS\\SYSTEM32\\",
    "\\$RECYCLE.BIN",
    "\\SYSTEM VOLUME INFORMATION",
    "\\PROGRAMDATA\\MICROSOFT\\WINDOWS\\WERT",
};

constexpr std::uint64_t kCountEvery = 200;
constexpr std::uint64_t kMessageEvery = 2000;

bool counts_for_message(std::uint64_t count) { return count != 0 && count % kMessageEvery == 0; }

}  // namespace

bool is_system_path(std::string_view path) {
  std::string upper = platform::to_upper_unicode(platform::utf8_lossy(path));
  return std::any_of(kSystemNeedles.begin(), kSystemNeedles.end(), [&](std::string_view needle) {
    return upper.find(needle) != std::string::npos;
  });
}

bool skip_system_dirs(const WinPath& path, const platform::FileType& type) {
  return type.is_dir() && is_system_path(path.str());
}

std::vector<WinPath> walk_folder_files(const WinPath& root, const FileCountFn& on_count) {
  std::vector<WinPath> files;
  // The root is followed even when it is itself a link: the user chose it.
  auto root_meta = platform::metadata(root);
  if (!root_meta) return files;
  std::uint64_t count = 0;
  auto take_file = [&](const WinPath& path) {
    if (is_system_path(path.str())) return;
    files.push_back(path);
    if (++count % kCountEvery == 0 && on_count) on_count(count);
  };

  const platform::FileType& root_type = root_meta->type;
  if (root_type.is_file()) {
    take_file(root);
  } else if (root_type.is_dir() && !skip_system_dirs(root, root_type)) {
    // Depth first with an explicit stack, so a deep tree cannot exhaust the thread's stack.
    struct Level {
      std::vector<platform::DirEntry> entries;
      std::size_t next = 0;
    };
    std::vector<Level> stack;
    if (auto listing = platform::read_dir(root)) stack.push_back({std::move(*listing)});
    while (!stack.empty()) {
      Level& level = stack.back();
      if (level.next == level.entries.size()) {
        stack.pop_back();
        continue;
      }
      platform::DirEntry entry = std::move(level.entries[level.next++]);
      if (entry.type.is_dir()) {
        if (skip_system_dirs(entry.path, entry.type)) continue;
        // A folder that cannot be listed (no access, vanished) is skipped.
        if (auto listing = platform::read_dir(entry.path)) stack.push_back({std::move(*listing)});
      } else if (entry.type.is_file()) {
        take_file(entry.path);
      }
      // Links, mount points and special files are neither followed nor listed.
    }
  }
  if (on_count) on_count(count);
  return files;
}

void emit_enumeration_progress(const ScanProgressFn& emit, double fraction,
                               std::uint64_t count) {
  if (!counts_for_message(count) || !emit) return;
  emit(fraction, format_msg("enumeratingFiles", {std::to_string(count)}));
}

void emit_enumeration_progress_ramped(const ScanProgressFn& emit, double lo, double hi,
                                      std::uint64_t count) {
  double n = static_cast<double>(count);
  emit_enumeration_progress(emit, lo + (hi - lo) * std::min(1.0, n / (50000.0 + n)), count);
}

}  // namespace kavro::foundation
