/*
 * Checks how the device list is assembled. Per-letter volume records of the kind win() builds are
 * merged with Ps volume records converted through volume_device_from_ps. The tests also cover
 * physical disks from Ps disk records, collecting system drive letters, and a full enumeration
 * against a drive set that DrivesEnv attaches from a JSON description.
 */
#include "foundation/device_list.hpp"

#include <gtest/gtest.h>

#include "support/drives_env.hpp"

namespace kavro::foundation {
namespace {

// Removable and CDROM types get the word "USB" in the name and is_removable; every other type gets
// "Disk".
DeviceInfo win(char letter, const std::string& fs, const std::string& type) {
  DeviceInfo d;
  d.id = std::string("vol_") + letter;
  bool removable = type == "Removable" || type == "CDROM";
  d.name = std::string(1, letter) + ": " + (removable ? "USB" : "Disk") + " (" + fs + ")";
  d.path = std::string(1, letter) + ":\\";
  d.raw_path = std::string("\\\\.\\") + letter + ":";
  d.kind = "volume";
  d.drive_letter = std::string(1, letter);
  d.filesystem = fs;
  d.drive_type = type;
  d.is_removable = removable;
  return d;
}

// The result is dereferenced, so `letter` must not be blank; a blank letter yields nothing, as
// RecordConversions shows.
DeviceInfo ps(const char* letter, std::uint64_t size, const char* fs, const char* type) {
  PsVolume v;
  v.DriveLetter = letter;
  v.Size = size;
  v.FileSystem = fs;
  v.DriveType = type;
  return *volume_device_from_ps(v);
}

// Only letters in the first list are kept, so E is dropped. A matched Ps record supplies the size
// and the name, while an unmatched D keeps size 0 and its own name.
TEST(DeviceList, MergeTakesSizeAndNameOfMatchedLettersOnly) {
  auto list = merge_volume_lists({win('C', "NTFS", "Fixed"), win('D', "Unknown", "Fixed")},
                                 {ps("C", 500, "NTFS", "Fixed"), ps("E", 7, "FAT32", "Fixed")},
                                 {'C'});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].size_bytes, 500u);
  EXPECT_EQ(list[0].name, "C: Disk (NTFS)");
  EXPECT_TRUE(list[0].is_system);
  EXPECT_EQ(list[1].size_bytes, 0u);
  EXPECT_EQ(list[1].name, "D: Disk (Unknown)");
  EXPECT_FALSE(list[1].is_system);

  // No per-letter records: the query's records, in their order, marked.
  auto only_p = merge_volume_lists({}, {ps("E", 1, "NTFS", "Fixed"), ps("c", 2, "NTFS", "Fixed")},
                                   {'C'});
  ASSERT_EQ(only_p.size(), 2u);
  EXPECT_EQ(only_p[0].drive_letter, "E");
  EXPECT_EQ(only_p[1].drive_letter, "C");
  EXPECT_TRUE(only_p[1].is_system);

  // An optical drive: removable in the first pass, the query's name, still removable.
  auto cd = merge_volume_lists({win('R', "Unknown", "CDROM")}, {ps("R", 9, "CDFS", "CD-ROM")}, {});
  EXPECT_EQ(cd[0].name, "R: Disk (CDFS)");
  EXPECT_TRUE(cd[0].is_removable);
  EXPECT_EQ(cd[0].filesystem, "Unknown");
}

TEST(DeviceList, RecordConversions) {
  struct Case {
    const char* id;
    std::optional<std::string> path;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"\\\\.\\PHYSICALDRIVE2", "\\\\.\\PhysicalDrive2"},
           {"\\\\.\\physicaldrive2", "\\\\.\\PhysicalDrive2"},
           {"PHYSICALDRIVE007", "\\\\.\\PhysicalDrive7"},
           {"\\\\.\\PHYSICALDRIVE", std::nullopt},
           {"\\\\.\\PHYSICALDRIVE-1", std::nullopt},
           {"\\\\.\\PHYSICALDRIVE4294967296", std::nullopt}}) {
    PsDisk d;
    d.DeviceID = c.id;
    auto got = physical_device_from_ps(d);
    EXPECT_EQ(got ? std::optional<std::string>(got->path) : std::nullopt, c.path) << c.id;
  }
  PsDisk bare;
  bare.DeviceID = "\\\\.\\PHYSICALDRIVE3";
  bare.FriendlyName = "";
  auto d = physical_device_from_ps(bare);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "Physical Drive 3 [Unknown]");
  EXPECT_EQ(d->bus_type, "Unknown");
  EXPECT_FALSE(d->is_removable);
  // The bus type is compared case-insensitively.
  bare.BusType = "uSb";
  EXPECT_TRUE(physical_device_from_ps(bare)->is_removable);

  auto part = [](const char* letter, const char* type, bool boot, bool sys) {
    PartInfo p;
    p.DriveLetter = letter;
    p.Type = type;
    p.IsBoot = boot;
    p.IsSystem = sys;
    return p;
  };
  // E, F and G each carry a System type, a boot flag or a system flag, and are trimmed and
  // uppercased. C appears although its partition has no flag, while D with the same fields does
  // not. The blank letter is skipped.
  EXPECT_EQ(collect_system_letters({part("C", "Basic", false, false), part("D", "Basic", false, false),
                                    part("e", "System", false, false), part("F", "Basic", true, false),
                                    part(" g ", "Basic", false, true), part("", "System", true, true)}),
            (std::vector<char>{'C', 'E', 'F', 'G'}));

  // The letter is uppercased and extra colons are dropped. An empty letter still yields a path.
  EXPECT_EQ(volume_device_path("c"), "\\\\.\\C:");
  EXPECT_EQ(volume_device_path("c::"), "\\\\.\\C:");
  EXPECT_EQ(volume_device_path(""), "\\\\.\\:");
  PsVolume blank;
  blank.DriveLetter = "  ";
  EXPECT_FALSE(volume_device_from_ps(blank));
}

// Each image file is 4 << 20 = 4194304 bytes.
TEST(DeviceList, EnumerateAttachedDrives) {
  testing::DrivesEnv env;
  for (const char* f : {"sys.img", "usb.img", "e.img", "f.img"}) env.dir().file(f, 4 << 20);
  env.attach(R"({
    "disks": [
      { "number": 0, "path": "@DIR@/sys.img", "bus": "SATA", "model": "System disk" },
      { "number": 1, "path": "@DIR@/usb.img", "bus": "USB", "model": "Stick" }
    ],
    "system_disk": 0,
    "volumes": [
      { "letter": "E", "path": "@DIR@/e.img", "filesystem": "NTFS", "drive_type": "Fixed" },
      { "letter": "F", "path": "@DIR@/f.img", "filesystem": "FAT32", "drive_type": "Removable" },
      { "letter": "H", "disk": 1, "partition": 1, "offset": 1048576, "size": 1048576, "filesystem": "exFAT", "drive_type": "Removable" },
      { "letter": "I", "disk": 1, "partition": 2, "offset": 2097152, "size": 2097152, "filesystem": "FAT", "drive_type": "Removable" }
    ]
  })");
  // Volumes come before physical disks. vol_C leads although the description lists no C volume.
  auto list = enumerate_devices();
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"vol_C", "vol_E", "vol_F", "vol_H", "vol_I", "pd0", "pd1"}));
  ASSERT_EQ(list.size(), 7u);
  EXPECT_TRUE(list[0].is_system);
  // Disk 0 is the system disk, but pd0 is not marked; only the C volume is.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_FALSE(list[i].is_system) << list[i].id;
  EXPECT_GT(list[0].size_bytes, 0u);
  EXPECT_EQ(list[2].name, "F: USB (FAT32)");
  // F's size is its backing file's size, while H below takes the size given in its record.
  EXPECT_EQ(list[2].size_bytes, 4u << 20);
  EXPECT_EQ(list[3].raw_path, "\\\\.\\H:");
  EXPECT_EQ(list[3].size_bytes, 1048576u);
  EXPECT_TRUE(list[3].is_removable);
  EXPECT_EQ(list[1].name, "E: Disk (NTFS)");
  EXPECT_EQ(list[6].name, "Stick [USB]");
  EXPECT_TRUE(list[6].is_removable);
  EXPECT_EQ(list[5].path, "\\\\.\\PhysicalDrive0");
  EXPECT_EQ(system_disk_letters(), std::vector<char>{'C'});
}

}  // namespace
}  // namespace kavro::foundation
