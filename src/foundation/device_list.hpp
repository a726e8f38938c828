#pragma once
// The list of scan sources: the machine's volumes by drive letter, then its physical disks,
// built from the per-letter drive facts and three storage queries (volumes, disks, and the
// partitions of the system disk, which mark the system volumes). Nothing here fails: a source
// of facts that does not answer contributes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/powershell.hpp"
#include "records/request_records.hpp"

namespace kavro::foundation {

using records::DeviceInfo;

std::vector<DeviceInfo> enumerate_devices();
std::vector<DeviceInfo> list_physical_disks();
std::vector<char> system_disk_letters();

// "Removable", "Fixed", "Remote", "CDROM", "RamDisk" or "Unknown" for the letter's root.
std::string drive_type_name(char letter);
std::optional<std::string> volume_fs_name(char letter);
// "\\.\X:" from a letter text (trailing colons removed, upper-cased).
std::string volume_device_path(std::string_view letter);

// Conversions of query records; none drops the record.
std::optional<DeviceInfo> volume_device_from_ps(const PsVolume& v);
std::optional<DeviceInfo> physical_device_from_ps(const PsDisk& d);
std::optional<char> system_letter_of_partition(const PartInfo& p);
std::vector<DeviceInfo> collect_volume_devices(const std::vector<PsVolume>& records);
std::vector<DeviceInfo> collect_physical_devices(const std::vector<PsDisk>& records);
std::vector<char> collect_system_letters(const std::vector<PartInfo>& records);

// The volume record of a letter from the drive facts alone (first pass of the list).
DeviceInfo volume_device_from_letter(char letter);
// Marks the system volumes and merges the per-letter records `w` with the query's `p`
// (volumes only; the disks follow them in the list).
std::vector<DeviceInfo> merge_volume_lists(std::vector<DeviceInfo> w, std::vector<DeviceInfo> p,
                                           const std::vector<char>& system_letters);

}  // namespace kavro::foundation
