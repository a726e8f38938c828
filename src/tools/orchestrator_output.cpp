// What a carving run wrote: its numbered output folders and the files counted in them.

#include <algorithm>
#include <charconv>

#include "platform/text.hpp"
#include "tools/orchestrator.hpp"

namespace kavro::tools {

namespace {

// Calls `fn(path, size)` for every counted file below `folder`: plain files only, links not
// followed, entries that cannot be read skipped; a file whose size cannot be read counts 0.
template <class Fn>
void walk_counted_files(const fs::path& folder, Fn&& fn) {
  std::error_code ec;
  // symlink_status means a link to a folder is not walked; a missing path or a path that is not a
  // folder gives no calls.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  // An iteration error stops the walk; files already reported stay reported.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    auto status = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_regular_file(status)) continue;
    if (!is_counted_output_name(it->path().filename())) continue;
    // A size error still reports the file, with size 0, so it adds to the file count.
    std::uint64_t size = it->file_size(entry_ec);
    fn(it->path(), entry_ec ? 0 : size);
  }
}

// The run number of a folder named "<output>.<n>", or none.
std::optional<std::uint64_t> run_number(const std::string& name, const std::string& output) {
  // The name must be output, a dot and at least one more character, with only digits after the
  // dot. With output "rec", "rec.12" gives 12, while "rec.", "rec.1a", "recx.1" and "rec.-1" give
  // none.
  if (name.size() <= output.size() + 1 || name.compare(0, output.size(), output) != 0 ||
      name[output.size()] != '.')
    return std::nullopt;
  std::string_view digits = std::string_view(name).substr(output.size() + 1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

bool is_counted_output_name(const fs::path& name) {
  // Lower-cased first, so "REPORT.XML" and "a.LOG" are not counted either.
  std::string lower = platform::to_lower_ascii(platform::utf8_lossy(name.filename().string()));
  return !lower.ends_with(".log") && lower != "report.xml";
}

OutputCount count_output_files(const fs::path& folder) {
  OutputCount count;
  walk_counted_files(folder, [&](const fs::path&, std::uint64_t size) {
    ++count.files;
    count.bytes += size;
  });
  return count;
}

OutputCount count_output_files(const std::vector<fs::path>& folders) {
  OutputCount total;
  for (const auto& folder : folders) {
    OutputCount c = count_output_files(folder);
    total.files += c.files;
    total.bytes += c.bytes;
  }
  return total;
}

std::vector<fs::path> scan_new_or_grown_files(RescanMap& map,
                                              const std::vector<fs::path>& folders) {
  std::vector<fs::path> changed;
  for (const auto& folder : folders) {
    walk_counted_files(folder, [&](const fs::path& path, std::uint64_t size) {
      auto it = map.find(path);
      // A file already recorded at the same or a greater size is not reported, and a shrunk file
      // keeps its larger recorded size. A second call with nothing changed returns nothing.
      if (it != map.end() && it->second >= size) return;
      map[path] = size;
      changed.push_back(path);
    });
  }
  return changed;
}

std::vector<fs::path> photorec_output_folders(const fs::path& output_dir) {
  std::vector<std::pair<std::uint64_t, fs::path>> numbered;
  fs::path parent = output_dir.parent_path();
  // A bare name lists the current folder. Results are still built from output_dir.parent_path(),
  // so they come out as bare names too.
  if (parent.empty()) parent = ".";
  std::string output = output_dir.filename().string();
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!fs::is_directory(it->symlink_status(entry_ec)) || entry_ec) continue;
    if (auto n = run_number(it->path().filename().string(), output))
      numbered.emplace_back(*n, output_dir.parent_path() / it->path().filename());
  }
  // Pairs sort by run number first, so "rec.2" comes before "rec.10", unlike a sort by name.
  std::sort(numbered.begin(), numbered.end());
  std::vector<fs::path> folders;
  for (auto& [n, path] : numbered) folders.push_back(std::move(path));
  return folders;
}

CarvingRun::CarvingRun(fs::path output_dir) : output_dir_(std::move(output_dir)) {
  // Folders present now are remembered as earlier, so the run must be constructed before carving
  // starts, or its folders are excluded.
  for (auto& folder : photorec_output_folders(output_dir_)) earlier_.insert(std::move(folder));
}

std::vector<fs::path> CarvingRun::folders() const {
  std::vector<fs::path> fresh;
  // Both sets of paths are built the same way by photorec_output_folders from the same output_dir,
  // so equal folders compare equal.
  for (auto& folder : photorec_output_folders(output_dir_))
    if (!earlier_.count(folder)) fresh.push_back(std::move(folder));
  return fresh;
}

}  // namespace kavro::tools
