#pragma once
// The drive table gives drive letters and physical-drive numbers meaning on this machine: the
// machine's own block devices, or the volumes and disks that a KAVRO_DRIVES file attaches
// (disk images, like attached virtual disks). Drive C: is always the host's root "/".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro::platform {

struct VolumeEntry {
  char letter = 'C';
  std::string device_path;                // host path of the device or image; empty when none
  std::optional<std::string> mount_root;  // host folder holding its live files
  std::optional<std::uint32_t> disk_number;
  std::optional<std::uint32_t> partition_number;
  std::uint64_t offset = 0;         // starting byte of the volume on its disk (its extent)
  std::uint64_t device_offset = 0;  // starting byte of the volume inside device_path
  bool windowed = false;            // device_path is a whole disk image: read through a window
  std::uint64_t size = 0;
  std::string filesystem;  // "NTFS", "FAT32", "FAT", "exFAT", ... or empty
  std::string label;
  std::string drive_type = "Fixed";  // "Fixed" or "Removable"
  std::string bus_type;              // "USB", "SATA", "NVMe", ...
};

struct DiskEntry {
  std::uint32_t number = 0;
  std::string path;  // host path of the disk device or image
  bool system = false;
  std::string bus;
  std::string model;
  std::uint64_t size = 0;
};

struct DriveTable {
  std::vector<VolumeEntry> volumes;  // sorted by letter
  std::vector<DiskEntry> disks;      // sorted by number
  std::optional<std::uint32_t> system_disk;

  const VolumeEntry* volume(char letter) const;
  const DiskEntry* disk(std::uint32_t number) const;
};

// The table in force: built once from KAVRO_DRIVES (or the machine) and shared.
std::shared_ptr<const DriveTable> drive_table();
// Rebuilds the table from the environment (tests that change KAVRO_DRIVES).
void reload_drive_table();

// Builds a table from the text of a drives file; error holds why it is malformed.
std::optional<DriveTable> parse_drives_file(const std::string& text, std::string& error);
// The machine's own volumes and disks.
DriveTable discover_machine();

// One line of /proc/self/mountinfo: where, what type, from which source.
struct MountRecord {
  std::string mount_point;
  std::string fs_type;
  std::string source;
};
std::vector<MountRecord> read_mount_table();

// The file-system name of a volume from its first sector ("NTFS", "FAT32", "FAT", "exFAT"),
// empty when none is recognised.
std::string filesystem_from_boot_sector(const std::uint8_t* sector, std::size_t len);

}  // namespace kavro::platform
