// Carved files: what a carving tool wrote, sorted under "Lost" by category, and the keys that
// keep a carved file from being imported twice.

#include <fmt/format.h>

#include "index/classify.hpp"
#include "index/task_index.hpp"
#include "platform/host_paths.hpp"
#include "platform/live_fs.hpp"
#include "platform/text.hpp"
#include "tools/orchestrator.hpp"

namespace kavro::tools {

namespace {

// PhotoRec's report and logs are no carved files (names compared exactly, as written).
bool is_carver_bookkeeping(const fs::path& path) {
  // Comparison is exact and case-sensitive, unlike is_counted_output_name, which lower-cases. A
  // name that is not valid UTF-8 is never treated as bookkeeping and so is collected.
  std::string name = path.filename().string();
  if (!platform::is_valid_utf8(name)) return false;
  return name == "report.xml" || name.ends_with(".log");
}

std::string tree_path_of(const fs::path& root, const fs::path& file, std::string_view folder,
                         std::optional<std::string_view> drive_letter) {
  // The part below root becomes the tail of the tree path. When the file is not under root
  // (relative path empty or starting with ".."), the whole file path is used instead. For example,
  // root C:/t, file C:/t/r.1/f.jpg, folder Images and letter "E:" give
  // "/E:/Lost/Images/r.1/f.jpg".
  fs::path rel = file.lexically_relative(root);
  std::string relative = platform::utf8_lossy(
      rel.empty() || rel.native().starts_with("..") ? file.string() : rel.string());
  for (auto& c : relative)
    if (c == '\\') c = '/';
  if (!drive_letter) return fmt::format("/Lost/{}/{}", folder, relative);
  std::string_view letter = *drive_letter;
  while (!letter.empty() && letter.back() == ':') letter.remove_suffix(1);
  return fmt::format("/{}:/Lost/{}/{}", letter, folder, relative);
}

// Walks one folder depth first into `out` until it holds kCarvedImportCap files.
void collect_below(const fs::path& root, const fs::path& folder,
                   std::optional<std::string_view> drive_letter, std::vector<CarvedFile>& out) {
  std::error_code ec;
  // Folders denied by permissions are skipped rather than ending the walk. An error opening the
  // folder itself leaves out unchanged.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The cap is checked before each entry, so out never grows past kCarvedImportCap, even across
    // several folders. An iteration error ends this folder's walk with what was gathered.
    if (ec || out.size() >= kCarvedImportCap) return;
    std::error_code entry_ec;
    // symlink_status keeps links from being followed, so a link to a file is not collected.
    if (!fs::is_regular_file(it->symlink_status(entry_ec)) || entry_ec) continue;
    const fs::path& path = it->path();
    if (is_carver_bookkeeping(path)) continue;
    // A file whose size cannot be read is skipped, whereas the output counter counts such a file
    // as 0 bytes.
    std::uint64_t size = fs::file_size(path, entry_ec);
    if (entry_ec) continue;
    // Classification, the mime sniff and later carved_file_key all work on the WinPath form of the
    // host path.
    platform::WinPath win = platform::from_host(path.string());
    index::FileCategory code = index::classify_file(win);
    CarvedFile file;
    file.tree_path = tree_path_of(root, path, index::category_folder_name(code), drive_letter);
    file.file_path = std::move(win);
    file.category = std::string(index::category_name(code));
    file.mime_type = index::sniff_mime_type(file.file_path);
    file.size = size;
    out.push_back(std::move(file));
  }
}

}  // namespace

std::vector<CarvedFile> collect_carved_files(const fs::path& root,
                                             std::optional<std::string_view> drive_letter) {
  return collect_carved_files(root, std::vector<fs::path>{root}, drive_letter);
}

std::vector<CarvedFile> collect_carved_files(const fs::path& root,
                                             const std::vector<fs::path>& folders,
                                             std::optional<std::string_view> drive_letter) {
  std::vector<CarvedFile> files;
  std::error_code ec;
  // A missing root yields no files even when folders are given.
  if (!fs::exists(root, ec) || ec) return files;
  for (const auto& folder : folders) {
    // collect_below also stops at the cap; this check only avoids opening further folders once the
    // cap is reached.
    if (files.size() >= kCarvedImportCap) break;
    collect_below(root, folder, drive_letter, files);
  }
  return files;
}

CarvedKey carved_file_key(const CarvedFile& file) {
  // The hash is paired with the size, so equal heads of different sizes stay apart. When
  // hash_file_head yields nothing, the FNV-1a 64 hash of the lower-cased extension stands in.
  if (auto hash = kavro::index::hash_file_head(file.file_path)) return {*hash, file.size};
  std::string ext = platform::to_lower_ascii(file.file_path.extension().value_or(""));
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(ext.data()), ext.size());
  return {kavro::index::fnv1a64(bytes), file.size};
}

std::vector<CarvedFile> dedup_carved_files(const std::vector<CarvedFile>& files,
                                           const std::set<platform::WinPath>& imported_paths,
                                           const std::set<CarvedKey>* known_keys) {
  std::vector<CarvedFile> kept;
  for (const auto& file : files) {
    // The path check comes first. carved_file_key is computed only when known_keys is given and
    // the path was not imported before. Input order is kept.
    if (imported_paths.count(file.file_path)) continue;
    if (known_keys && known_keys->count(carved_file_key(file))) continue;
    kept.push_back(file);
  }
  return kept;
}

}  // namespace kavro::tools
