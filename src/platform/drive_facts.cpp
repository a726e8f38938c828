/*
 * Derives per-letter drive facts from the shared drive table, plus the root file-system type from
 * the mount table.
 */
#include "platform/drive_facts.hpp"


#include "platform/drive_table.hpp"
#include "platform/text.hpp"

namespace kavro::platform {

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string root_filesystem_type() {
  for (const auto& m : read_mount_table())
    if (m.mount_point == "/") return m.fs_type;
  return "";
}

std::uint32_t logical_drive_mask() {
  // Example: a table with C: and E: sets bits 2 and 4, giving 0x14; entries outside A–Z add
  // nothing.
  std::uint32_t mask = 0;
  for (const auto& v : drive_table()->volumes)
    if (v.letter >= 'A' && v.letter <= 'Z') mask |= 1u << (v.letter - 'A');
  return mask;
}

unsigned drive_type_of_root(char letter) {
  const VolumeEntry* v = drive_table()->volume(upper(letter));
  if (!v) return kDriveNoRootDir;
  // The comparisons ignore case; any other text, "Fixed" included, maps to kDriveFixed.
  if (iequals_ascii(v->drive_type, "Removable")) return kDriveRemovable;
  if (iequals_ascii(v->drive_type, "Remote")) return kDriveRemote;
  if (iequals_ascii(v->drive_type, "CDROM")) return kDriveCdrom;
  if (iequals_ascii(v->drive_type, "RamDisk")) return kDriveRamdisk;
  return kDriveFixed;
}

std::optional<std::string> volume_filesystem_name(char letter) {
  auto table = drive_table();
  const VolumeEntry* v = table->volume(upper(letter));
  if (!v) return std::nullopt;
  std::string name = v->filesystem;
  // A C: entry with no recorded file system borrows the type of whatever is mounted at "/", such
  // as "ext4".
  if (name.empty() && v->letter == 'C' && v->mount_root) name = root_filesystem_type();
  if (name.empty()) return std::nullopt;
  // The call's buffer holds 32 UTF-16 units.
  std::u16string units = utf8_to_utf16(name);
  // The cut may split a surrogate pair, so the lossy conversion turns the result back into UTF-8.
  if (units.size() > 32) units.resize(32);
  return utf16_to_utf8_lossy(units);
}

}  // namespace kavro::platform
