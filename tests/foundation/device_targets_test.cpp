// Disk targets and disk letters through the storage-facts program over an attached table.
#include <gtest/gtest.h>

#include "foundation/disk_volumes.hpp"
#include "support/drives_env.hpp"

namespace kavro::foundation {
namespace {

// Two image volumes, a USB disk holding two lettered partitions, and a system disk holding
// one lettered partition besides C:.
constexpr const char* kTable = R"({
  "disks": [
    { "number": 0, "path": "@DIR@/sys.img", "bus": "SATA", "model": "System disk" },
    { "number": 1, "path": "@DIR@/usb.img", "bus": "USB", "model": "Stick" }
  ],
  "system_disk": 0,
  "volumes": [
    { "letter": "E", "path": "@DIR@/e.img", "drive_type": "Fixed" },
    { "letter": "F", "path": "@DIR@/f.img", "drive_type": "Removable" },
    { "letter": "D", "disk": 0, "partition": 2, "offset": 2097152, "size": 1048576 },
    { "letter": "H", "disk": 1, "partition": 1, "offset": 1048576, "size": 1048576, "drive_type": "Removable" },
    { "letter": "I", "disk": 1, "partition": 2, "offset": 2097152, "size": 1048576, "drive_type": "Removable" }
  ]
})";

class DeviceTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"sys.img", "usb.img", "e.img", "f.img"}) env_.dir().file(f, 4 << 20);
    env_.attach(kTable);
  }
  testing::DrivesEnv env_;
};

TEST_F(DeviceTargets, SystemDiskAndTargets) {
  EXPECT_EQ(query_system_disk_number(), 0u);
  struct Case {
    char letter;
    bool allow;
    DriveTarget want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {'H', false, {"\\\\.\\PhysicalDrive1", 1u}},
           {'i', false, {"\\\\.\\PhysicalDrive1", 2u}},
           // D: is a basic data partition of the system disk: not blocked.
           {'D', false, {"\\\\.\\PhysicalDrive0", 2u}},
           // An image volume lies on no disk: the volume itself.
           {'E', false, {"\\\\.\\E:", 1u}},
           {'Q', false, {"\\\\.\\Q:", 1u}}})
    EXPECT_EQ(resolve_drive_target(c.letter, c.allow), c.want) << c.letter;
  EXPECT_EQ(resolve_scan_target("\\\\.\\physicaldrive1"),
            (DriveTarget{"\\\\.\\physicaldrive1", std::nullopt}));
  EXPECT_EQ(resolve_scan_target("H:"), (DriveTarget{"\\\\.\\PhysicalDrive1", 1u}));
  EXPECT_EQ(resolve_scan_target("\\\\?\\Volume{1234}\\"),
            (DriveTarget{"\\\\?\\Volume{1234}\\", std::nullopt}));
  EXPECT_EQ(resolve_folder_target("I:\\photos"), (DriveTarget{"\\\\.\\PhysicalDrive1", 2u}));
  EXPECT_EQ(resolve_folder_target("\\\\server\\share"), std::nullopt);
}

TEST_F(DeviceTargets, SystemLetterIsBlockedUnlessAllowed) {
  // C: stands on the system disk of the table (without a partition table of its own).
  EXPECT_EQ(resolve_drive_target('c', false), (DriveTarget{"BLOCKED_SYSTEM_DISK_0", std::nullopt}));
  EXPECT_EQ(resolve_drive_target('C', true), (DriveTarget{"\\\\.\\PhysicalDrive0", 0u}));
}

TEST_F(DeviceTargets, LettersOfDisk) {
  EXPECT_EQ(drive_letters_of_disk(1), (std::vector<char>{'H', 'I'}));
  EXPECT_EQ(drive_letters_of_disk(0), (std::vector<char>{'C', 'D'}));
  EXPECT_EQ(drive_letters_of_disk(7), std::vector<char>{});
}

}  // namespace
}  // namespace kavro::foundation
