#pragma once
// Drive letters and disk numbers read out of source texts, the paths of a volume, the system
// disk, and the device that disk-level outside tools run on (the system disk is blocked unless
// the user allowed it).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace kavro::foundation {

struct VolumePaths {
  std::string mount_root;   // "X:\"
  std::string device_path;  // the source text when it starts with "\\.\", else "\\.\X:"
  char letter = 'C';
};

struct DriveTarget {
  // "\\.\PhysicalDrive<n>", "BLOCKED_SYSTEM_DISK_<n>", "\\.\X:" or a source text as given.
  std::string device;
  std::optional<std::uint32_t> partition;

  friend bool operator==(const DriveTarget&, const DriveTarget&) = default;
};

// Where a volume lies: the disk and the byte offset of its first extent.
struct DiskExtent {
  std::uint32_t disk_number = 0;
  std::int64_t starting_offset = 0;

  friend bool operator==(const DiskExtent&, const DiskExtent&) = default;
};

// A decimal u32: an optional "+" and one or more digits, nothing else, no overflow.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

// "E:", " E:\x ", "\\.\e:" -> 'E'; anything else -> none. Upper-cased.
std::optional<char> parse_drive_letter(std::string_view text);
// "e:" -> "E:\"; "C:\Data" -> "C:\Data\"; other texts trimmed and otherwise unchanged.
std::string mount_root_path(std::string_view text);
// The letter of a path, through its canonical form when the text names none (a relative
// path on C: gives C; a network path gives none).
std::optional<char> drive_letter_of_path(std::string_view path);
std::optional<VolumePaths> resolve_volume_paths(std::string_view text);
// "\\.\PhysicalDrive<n>" (any case, trimmed) -> n.
std::optional<std::uint32_t> parse_physical_drive_path(std::string_view text);

// The volume's disk and offset, asked on a worker thread and waited for at most `limit`.
// Errors: the open error's text, "Volume drive letter mapping failed: {}", "Volume has no disk
// extents", "Drive letter {}: identification timed out", "Drive letter {}: identification
// failed".
tl::expected<DiskExtent, std::string> query_letter_disk_extent(char letter);
tl::expected<DiskExtent, std::string> identify_letter_disk(char letter,
                                                           std::chrono::milliseconds limit);

// The target decided from the answer of the per-letter partition query; none when the answer
// is unusable (not one JSON value, DiskNumber or PartitionNumber missing or not a u32).
std::optional<DriveTarget> drive_target_from_partition_answer(char letter,
                                                              std::string_view answer,
                                                              std::optional<std::uint32_t> system_disk,
                                                              bool allow_system);
// The target from the volume's disk extent when the partition query gave nothing.
DriveTarget drive_target_from_extent(char letter,
                                     const tl::expected<DiskExtent, std::string>& extent,
                                     std::optional<std::uint32_t> system_disk, bool allow_system);

// The answer of the partition-letters query: none when it does not parse; else the single
// ASCII letters of its strings, upper-cased, sorted, without repeats.
std::optional<std::vector<char>> parse_partition_letters(std::string_view answer);

}  // namespace kavro::foundation

namespace kavro::foundation {

// The disk that holds drive C:, asked once per process (every caller waits for the first
// answer, found or not).
std::optional<std::uint32_t> query_system_disk_number();
std::optional<std::uint32_t> system_disk_number();

// The device a disk-level tool runs on for a drive letter: its physical disk and partition,
// the blocked system disk unless `allow_system`, or the volume itself when the disk is unknown.
DriveTarget resolve_drive_target(char letter, bool allow_system);
// A drive letter gives its target with the system disk blocked; any other source is kept.
DriveTarget resolve_scan_target(std::string_view source);
std::optional<DriveTarget> resolve_folder_target(std::string_view folder);

// The drive letters of the volumes on physical disk `disk`, sorted, without repeats.
std::vector<char> drive_letters_of_disk(std::uint32_t disk);
std::optional<std::vector<char>> powershell_partition_letters(std::uint32_t disk);

}  // namespace kavro::foundation
