/*
 * Builds the list of scan sources. enumerate_devices first makes one record per set bit of the
 * logical drive mask from the per-letter drive facts. It then runs the physical-disk query on a
 * worker thread while the volume query runs on the calling thread. merge_volume_lists marks system
 * volumes by the letters from the system-disk partition query and fills in the per-letter records
 * from the volume query's records, and the disks are appended after the volumes. A query that
 * gives no text contributes an empty list, so the result may hold only the per-letter records.
 */
#include "foundation/device_list.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "foundation/disk_volumes.hpp"
#include "platform/drive_facts.hpp"
#include "platform/storage_query.hpp"
#include "platform/text.hpp"

namespace kavro::foundation {

namespace {

// The limit in seconds handed to each storage query of this file; a query with no answer within it
// gives an empty list.
constexpr std::uint64_t kListQuerySeconds = 8;

char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string drive_type_name(char letter) {
  switch (platform::drive_type_of_root(upper_ascii(letter))) {
    case platform::kDriveRemovable: return "Removable";
    case platform::kDriveFixed: return "Fixed";
    case platform::kDriveRemote: return "Remote";
    case platform::kDriveCdrom: return "CDROM";
    case platform::kDriveRamdisk: return "RamDisk";
    default: return "Unknown";
  }
}

std::optional<std::string> volume_fs_name(char letter) {
  return platform::volume_filesystem_name(upper_ascii(letter));
}

std::string volume_device_path(std::string_view letter) {
  while (!letter.empty() && letter.back() == ':') letter.remove_suffix(1);
  // Trailing colons are stripped first, so "e", "e:" and "e::" all give "\\.\E:".
  return fmt::format("\\\\.\\{}:", platform::to_upper_unicode(letter));
}

DeviceInfo volume_device_from_letter(char x) {
  std::string fs = volume_fs_name(x).value_or("Unknown");
  std::string type = drive_type_name(x);
  // CD-ROM drives count as removable and so get the "USB" label, e.g. "E: USB (Unknown)" when no
  // file system name is known. The size stays 0 because the drive facts carry none;
  // merge_volume_lists takes it from the volume query.
  bool removable = type == "Removable" || type == "CDROM";
  DeviceInfo d;
  d.id = fmt::format("vol_{}", x);
  d.name = fmt::format("{}: {} ({})", x, removable ? "USB" : "Disk", fs);
  d.path = fmt::format("{}:\\", x);
  d.raw_path = fmt::format("\\\\.\\{}:", x);
  d.size_bytes = 0;
  d.kind = "volume";
  d.drive_letter = std::string(1, x);
  d.filesystem = fs;
  d.drive_type = type;
  d.is_removable = removable;
  d.is_system = false;
  return d;
}

std::optional<DeviceInfo> volume_device_from_ps(const PsVolume& v) {
  if (!v.DriveLetter) return std::nullopt;
  // The letter text is trimmed and upper-cased but not cut to one character; merge_volume_lists
  // compares it with the per-letter record's text as it stands.
  std::string l = platform::to_upper_unicode(platform::trim(*v.DriveLetter));
  if (l.empty()) return std::nullopt;
  std::string fs = v.FileSystem.value_or("Unknown");
  bool removable = v.DriveType && platform::iequals_ascii(*v.DriveType, "removable");
  DeviceInfo d;
  d.id = fmt::format("vol_{}", l);
  d.name = fmt::format("{}: {} ({})", l, removable ? "USB" : "Disk", fs);
  d.path = fmt::format("{}:\\", l);
  d.raw_path = fmt::format("\\\\.\\{}:", l);
  d.size_bytes = v.Size.value_or(0);
  d.kind = "volume";
  d.drive_letter = l;
  d.filesystem = fs;
  d.drive_type = v.DriveType;
  d.is_removable = removable;
  d.is_system = false;
  return d;
}

std::optional<DeviceInfo> physical_device_from_ps(const PsDisk& p) {
  if (!p.DeviceID) return std::nullopt;
  std::string id = platform::to_upper_unicode(*p.DeviceID);
  std::string_view rest = id;
  // The id is upper-cased, then every leading "\\.\PHYSICALDRIVE", then "\\.\", then one
  // "PHYSICALDRIVE" is removed, so "\\.\PhysicalDrive3", "PHYSICALDRIVE3" and "3" all give 3. A
  // rest that is not a decimal u32 drops the record.
  auto strip_all = [&](std::string_view prefix) {
    while (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
  };
  strip_all("\\\\.\\PHYSICALDRIVE");
  strip_all("\\\\.\\");
  if (rest.substr(0, 13) == "PHYSICALDRIVE") rest.remove_prefix(13);
  auto n = parse_u32_decimal(rest);
  if (!n) return std::nullopt;
  std::string bus = p.BusType.value_or("Unknown");
  std::string model = p.FriendlyName && !p.FriendlyName->empty()
                          ? *p.FriendlyName
                          : fmt::format("Physical Drive {}", *n);
  DeviceInfo d;
  d.id = fmt::format("pd{}", *n);
  d.name = fmt::format("{} [{}]", model, bus);
  d.path = fmt::format("\\\\.\\PhysicalDrive{}", *n);
  d.size_bytes = p.Size.value_or(0);
  d.kind = "physical";
  // Only a bus type of "usb", in any ASCII case, makes the disk removable.
  d.is_removable = platform::iequals_ascii(bus, "usb");
  d.bus_type = bus;
  d.is_system = false;
  return d;
}

std::optional<char> system_letter_of_partition(const PartInfo& p) {
  if (!p.DriveLetter) return std::nullopt;
  std::string_view t = platform::trim(*p.DriveLetter);
  if (t.empty()) return std::nullopt;
  char letter = upper_ascii(t[0]);
  std::string type = p.Type ? platform::to_lower_unicode(*p.Type) : std::string();
  bool flag = p.IsBoot.value_or(false) || p.IsSystem.value_or(false);
  // A letter counts as a system letter when its partition is boot- or system-flagged, has type
  // "system", or is a "basic" partition on C:. For example, type "Basic" on D: without flags gives
  // none.
  if (flag || type == "system" || (type == "basic" && letter == 'C')) return letter;
  return std::nullopt;
}

std::vector<DeviceInfo> collect_volume_devices(const std::vector<PsVolume>& records) {
  std::vector<DeviceInfo> out;
  for (const auto& r : records)
    if (auto d = volume_device_from_ps(r)) out.push_back(std::move(*d));
  return out;
}

std::vector<DeviceInfo> collect_physical_devices(const std::vector<PsDisk>& records) {
  std::vector<DeviceInfo> out;
  for (const auto& r : records)
    if (auto d = physical_device_from_ps(r)) out.push_back(std::move(*d));
  return out;
}

std::vector<char> collect_system_letters(const std::vector<PartInfo>& records) {
  std::vector<char> out;
  for (const auto& r : records)
    if (auto l = system_letter_of_partition(r)) out.push_back(*l);
  return out;
}

std::vector<DeviceInfo> list_physical_disks() {
  auto text = run_powershell_query(platform::physical_disk_script(), kListQuerySeconds);
  if (!text) return {};
  return collect_physical_devices(parse_ps_records<PsDisk>(*text));
}

std::vector<char> system_disk_letters() {
  auto text = run_powershell_query(platform::system_disk_partitions_script(), kListQuerySeconds);
  if (!text) return {};
  return collect_system_letters(parse_ps_records<PartInfo>(*text));
}

std::vector<DeviceInfo> merge_volume_lists(std::vector<DeviceInfo> w, std::vector<DeviceInfo> p,
                                           const std::vector<char>& system_letters) {
  // Both lists are marked before merging, so whichever list is returned carries the mark. Only the
  // first character of the letter text is compared.
  auto mark = [&](std::vector<DeviceInfo>& list) {
    for (auto& d : list) {
      if (!d.drive_letter || d.drive_letter->empty()) continue;
      char first = upper_ascii((*d.drive_letter)[0]);
      d.is_system = std::find(system_letters.begin(), system_letters.end(), first) !=
                    system_letters.end();
    }
  };
  mark(w);
  mark(p);
  // When one list is empty the other is returned whole.
  if (w.empty()) return p;
  if (p.empty()) return w;
  for (auto& d : w) {
    if (!d.drive_letter) continue;
    auto match = std::find_if(p.begin(), p.end(),
                              [&](const DeviceInfo& q) { return q.drive_letter == d.drive_letter; });
    if (match == p.end()) continue;
    if (d.size_bytes == 0) d.size_bytes = match->size_bytes;
    // A name that still begins with "<letter>:", as every name from volume_device_from_letter
    // does, is replaced by the query's name. The removable flag is only raised here, never
    // cleared. Query records with no per-letter match are not added.
    if (d.name.rfind(*d.drive_letter + ":", 0) == 0) d.name = match->name;
    if (match->is_removable) d.is_removable = true;
  }
  return w;
}

std::vector<DeviceInfo> enumerate_devices() {
  std::vector<DeviceInfo> w;
  // Bit i stands for letter 'A' + i; e.g. a mask of 0x14 gives C and E.
  std::uint32_t mask = platform::logical_drive_mask();
  for (int i = 0; i < 26; ++i)
    if (mask & (1u << i)) w.push_back(volume_device_from_letter(static_cast<char>('A' + i)));

  std::vector<DeviceInfo> disks;
  std::vector<DeviceInfo> p;
  {
    std::jthread worker;
    try {
      // The disk query runs beside the volume query; when no thread can be started it runs inline
      // first. The lambda writes disks by reference, and the join at the end of the block comes
      // before disks is read.
      worker = std::jthread([&disks] { disks = list_physical_disks(); });
    } catch (const std::system_error&) {
      disks = list_physical_disks();
    }
    if (auto text = run_powershell_query(platform::volume_script(), kListQuerySeconds))
      p = collect_volume_devices(parse_ps_records<PsVolume>(*text));
  }  // the disk query is joined here
  // Physical disks follow all volumes and are never marked as system.
  std::vector<DeviceInfo> list = merge_volume_lists(std::move(w), std::move(p), system_disk_letters());
  list.insert(list.end(), std::make_move_iterator(disks.begin()),
              std::make_move_iterator(disks.end()));
  return list;
}

}  // namespace kavro::foundation
