#pragma once
// Deep recovery: PhotoRec carving partition by partition, the partitions of a disk, the
// counting of what a carving run wrote, and the import of carved files.
//
// PhotoRec never creates the output folder it is given: it writes into numbered folders
// beside it ("<output>.1", "<output>.2", …), taking the next free number on every run. What a
// run produced is therefore what appeared in numbered folders that did not exist before it
// started (`CarvingRun`); nothing else in the task folder (images, listings, logs, earlier
// runs) counts as carved output.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app_error.hpp"
#include "platform/byte_source.hpp"
#include "platform/win_path.hpp"

namespace kavro::tools {

using foundation::Result;

inline constexpr std::string_view kOrchestratorLog = "kavro_lib::engine::orchestrator";

// ---- Partitions of a disk ----

struct PartitionInfo {
  std::uint32_t number = 0;
  std::optional<char> letter;
  std::optional<std::string> fs_type;
  std::uint64_t size_bytes = 0;

  bool operator==(const PartitionInfo&) const = default;
};

// "PartitionInfo { number: 1, letter: Some('E'), fs_type: None, size_bytes: 0 }".
std::string format_partition_info(const PartitionInfo& partition);
// "[a, b]" of the records' debug texts.
std::string format_partition_list(const std::vector<PartitionInfo>& partitions);

// The disk number of "\\.\PhysicalDrive<n>" in any letter case ("+3" is taken as 3).
std::optional<std::uint32_t> parse_physical_drive_number(std::string_view device);

// The partition query, with the disk number in place.
std::string partition_query(std::uint32_t disk);
// The partitions of the query's JSON answer (one object or an array of objects), read with the
// small field scanners below; objects without a partition number above 0 are skipped.
std::vector<PartitionInfo> parse_partition_answer(std::string_view answer);
std::optional<std::uint64_t> read_json_number_field(std::string_view text, std::string_view key);
// The raw text between the quotes (escapes are not decoded), or "null".
std::optional<std::string_view> read_json_string_field(std::string_view text, std::string_view key);

std::vector<PartitionInfo> make_fallback_partitions(std::uint32_t first, std::uint32_t last);

// The partitions that a disk's own partition table holds (MBR with its logical partitions, or
// GPT), numbered as PhotoRec numbers them; empty when the device has no partition table.
std::vector<PartitionInfo> partition_table_partitions(platform::ByteSource& disk);

// ---- What a carving run wrote ----

namespace fs = std::filesystem;

struct OutputCount {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;

  bool operator==(const OutputCount&) const = default;
};

// A carved file as counted: not PhotoRec's logs ("*.log") nor its "report.xml", in any case.
bool is_counted_output_name(const fs::path& name);

// Counted files below a folder (recursive, links not followed, unreadable entries skipped).
OutputCount count_output_files(const fs::path& folder);
OutputCount count_output_files(const std::vector<fs::path>& folders);

using RescanMap = std::map<fs::path, std::uint64_t>;
// The counted files that are new or larger than `map` records; the map is updated.
std::vector<fs::path> scan_new_or_grown_files(RescanMap& map, const std::vector<fs::path>& folders);

// The numbered folders "<output>.<n>" beside `output_dir`, in ascending number order.
std::vector<fs::path> photorec_output_folders(const fs::path& output_dir);

// One carving run's output: the numbered folders that appeared beside `output_dir` after the
// run was set up.
class CarvingRun {
 public:
  explicit CarvingRun(fs::path output_dir);
  const fs::path& output_dir() const { return output_dir_; }
  std::vector<fs::path> folders() const;
  OutputCount count() const { return count_output_files(folders()); }

 private:
  fs::path output_dir_;
  std::set<fs::path> earlier_;
};

// ---- Carved files ----

inline constexpr std::size_t kCarvedImportCap = 3000;

struct CarvedFile {
  std::string tree_path;  // "/E:/Lost/Images/<relative path>" or "/Lost/Images/<relative path>"
  platform::WinPath file_path;
  std::string category;  // "image", "video", ..., "other"
  std::optional<std::string> mime_type;
  std::uint64_t size = 0;
};

// The files below `root` (depth first, at most 3000), each under the "Lost" folder of its
// category; PhotoRec's own "report.xml" and "*.log" files are left out.
std::vector<CarvedFile> collect_carved_files(const fs::path& root,
                                             std::optional<std::string_view> drive_letter);
// The same walk over only `folders` (folders below `root`, such as the numbered folders of
// carving runs); tree paths stay relative to `root`.
std::vector<CarvedFile> collect_carved_files(const fs::path& root,
                                             const std::vector<fs::path>& folders,
                                             std::optional<std::string_view> drive_letter);

using CarvedKey = std::pair<std::uint64_t, std::uint64_t>;
// (head hash of index::hash_file_head, size); an unreadable file hashes its lower-cased
// extension instead, as the index does for its known-file keys.
CarvedKey carved_file_key(const CarvedFile& file);
// The files not imported before (by path) and, with `known_keys`, not known by content.
std::vector<CarvedFile> dedup_carved_files(const std::vector<CarvedFile>& files,
                                           const std::set<platform::WinPath>& imported_paths,
                                           const std::set<CarvedKey>* known_keys);

}  // namespace kavro::tools
