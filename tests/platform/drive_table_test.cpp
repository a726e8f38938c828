/*
 * Checks parse_drives_file and filesystem_from_boot_sector. The parse test writes a small disk
 * image with an MBR and describes it in JSON as disk 1, with a partition volume F and a path
 * volume E. It expects the table to take sizes and filesystem names from the image itself.
 * Malformed texts must each fail with a non-empty error.
 */
#include "platform/drive_table.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace kavro::platform;

namespace {

// A disk image with an MBR naming one partition at sector 2048 of 100 sectors.
std::string make_disk_image(const fs::path& dir) {
  std::vector<std::uint8_t> img(2048 * 512 + 100 * 512, 0);
  std::uint8_t* e = img.data() + 446;
  // The partition type byte does not decide the name: F is still reported as NTFS, from the label
  // copied to offset 3 of the partition's first sector.
  e[4] = 0x0C;
  e[8] = 0x00; e[9] = 0x08;  // start 2048
  e[12] = 100;               // 100 sectors
  img[510] = 0x55;
  img[511] = 0xAA;
  std::memcpy(img.data() + 2048 * 512 + 3, "NTFS    ", 8);
  auto path = dir / "disk.img";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(img.data()), img.size());
  return path.string();
}

}  // namespace

TEST(DriveTable, ParsesAttachedDisksAndVolumes) {
  fs::path dir = fs::temp_directory_path() / "kavro-drive-table-test";
  fs::create_directories(dir);
  std::string disk = make_disk_image(dir);
  std::string text = R"({
  "include_machine": false,
  "disks": [ { "number": 1, "path": ")" + disk + R"(", "system": false, "bus": "USB", "model": "M" } ],
  "volumes": [
    { "letter": "F", "disk": 1, "partition": 1, "offset": 1048576, "drive_type": "Removable" },
    { "letter": "e:", "path": ")" + disk + R"(", "mount": "/tmp" }
  ]
})";
  std::string error;
  auto t = parse_drives_file(text, error);
  ASSERT_TRUE(t) << error;
  ASSERT_EQ(t->volumes.size(), 3u);
  // Even with include_machine false, the table starts with C mapped to the host root, so F and E
  // make three volumes.
  EXPECT_EQ(t->volumes[0].letter, 'C');
  EXPECT_EQ(t->volumes[0].mount_root, "/");
  const VolumeEntry* f = t->volume('f');
  ASSERT_TRUE(f);
  EXPECT_EQ(f->device_path, disk);
  // 1048576 is 2048 sectors of 512 bytes, the partition's start in the MBR.
  EXPECT_EQ(f->device_offset, 1048576u);
  EXPECT_EQ(f->size, 100u * 512);  // from the partition table
  EXPECT_EQ(f->filesystem, "NTFS");
  EXPECT_EQ(f->disk_number, 1u);
  EXPECT_EQ(f->bus_type, "USB");
  EXPECT_EQ(f->drive_type, "Removable");
  const VolumeEntry* e = t->volume('E');
  ASSERT_TRUE(e);
  EXPECT_EQ(e->mount_root, "/tmp");
  EXPECT_FALSE(e->windowed);
  ASSERT_TRUE(t->disk(1));
  EXPECT_EQ(t->disk(1)->model, "M");
  fs::remove_all(dir);
}

TEST(DriveTable, RefusesMalformedFiles) {
  // Refused, each with an error: a volume claiming C, a volume with neither path nor disk, an
  // unknown disk, a two-character letter, a duplicate letter, a negative disk number and a
  // non-boolean include_machine.
  const char* bad[] = {
      "not json",
      "[]",
      R"({"volumes": [ { "letter": "C", "path": "/x" } ]})",
      R"({"volumes": [ { "letter": "E" } ]})",
      R"({"volumes": [ { "letter": "E", "disk": 7 } ]})",
      R"({"volumes": [ { "letter": "EE", "path": "/x" } ]})",
      R"({"volumes": [ { "letter": "E", "path": "/x" }, { "letter": "E", "path": "/y" } ]})",
      R"({"disks": [ { "number": -1, "path": "/x" } ]})",
      R"({"include_machine": "yes"})",
  };
  for (const char* text : bad) {
    std::string error;
    EXPECT_FALSE(parse_drives_file(text, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(DriveTable, BootSectorNames) {
  std::vector<std::uint8_t> s(512, 0);
  EXPECT_EQ(filesystem_from_boot_sector(s.data(), s.size()), "");
  std::memcpy(s.data() + 3, "EXFAT   ", 8);
  EXPECT_EQ(filesystem_from_boot_sector(s.data(), s.size()), "exFAT");
  std::fill(s.begin(), s.end(), 0);
  std::memcpy(s.data() + 82, "FAT32   ", 8);
  EXPECT_EQ(filesystem_from_boot_sector(s.data(), s.size()), "FAT32");
  std::fill(s.begin(), s.end(), 0);
  std::memcpy(s.data() + 54, "FAT16   ", 8);
  EXPECT_EQ(filesystem_from_boot_sector(s.data(), s.size()), "FAT");
  // A length of 100 names nothing, though the FAT16 label lies within those bytes.
  EXPECT_EQ(filesystem_from_boot_sector(s.data(), 100), "");
}
