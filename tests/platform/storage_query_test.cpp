/*
 * Tests answer_storage_query, which recognises only the exact text of a few storage-query scripts
 * and answers each one from a DriveTable as JSON text with an exit code. sample_table builds a
 * small table of volumes and disks. The tests check those answers, the refusal of any other text,
 * and the table that discover_machine builds for the running machine.
 */
#include "platform/storage_query.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavro::platform {
namespace {

using nlohmann::json;

// E has a device path but no disk number, while H copies E and adds disk 1, partition 2, so
// partition queries can answer only for H.
DriveTable sample_table() {
  DriveTable t;
  VolumeEntry c;
  c.letter = 'C';
  c.mount_root = "/";
  c.filesystem = "NTFS";
  c.size = 100;
  VolumeEntry e;
  e.letter = 'E';
  e.device_path = "/x/e.img";
  e.filesystem = "FAT32";
  e.label = "CARD";
  e.size = 50;
  e.drive_type = "Removable";
  VolumeEntry h = e;
  h.letter = 'H';
  h.disk_number = 1;
  h.partition_number = 2;
  t.volumes = {c, e, h};
  // DiskEntry fields are positional; the answers below show that the fifth is the friendly name
  // and the sixth the size.
  DiskEntry d0{0, "/x/sys.img", true, "SATA", "Sys", 1000};
  DiskEntry d1{1, "/x/usb.img", false, "USB", "Stick", 500};
  t.disks = {d0, d1};
  t.system_disk = 0;
  return t;
}

TEST(StorageQuery, ScriptsHaveTheirFixedLengths) {
  // Scripts are matched by exact text, so these lengths catch any edit to a script, and such an
  // edit would also change what the answerer recognises.
  EXPECT_EQ(volume_script().size(), 294u);
  EXPECT_EQ(system_disk_partitions_script().size(), 511u);
  EXPECT_EQ(physical_disk_script().size(), 219u);
  // Only letters are accepted; a digit and a non-ASCII byte give no script.
  EXPECT_FALSE(letter_partition_script('1'));
  EXPECT_FALSE(letter_partition_script('\xC3'));
}

TEST(StorageQuery, AnswersFromTheTable) {
  DriveTable t = sample_table();
  auto vols = answer_storage_query(volume_script(), t);
  EXPECT_EQ(vols.exit_code, 0);
  json v = json::parse(vols.out);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[1], json::parse(R"({"DriveLetter":"E","FileSystemLabel":"CARD","FileSystem":"FAT32","Size":50,"DriveType":"Removable"})"));

  json disks = json::parse(answer_storage_query(physical_disk_script(), t).out);
  EXPECT_EQ(disks[1], json::parse(R"({"DeviceID":"\\\\.\\PHYSICALDRIVE1","FriendlyName":"Stick","Size":500,"BusType":"USB"})"));

  // One item prints alone, not as a list.
  json sys = json::parse(answer_storage_query(system_disk_partitions_script(), t).out);
  EXPECT_EQ(sys, json::parse(R"({"DriveLetter":"C","IsBoot":true,"IsSystem":false,"DiskNumber":0,"Type":"Basic"})"));
  EXPECT_EQ(answer_storage_query(system_disk_number_script(), t).out, "0\n");

  // The lowercase letter is accepted and finds H, whose BusType comes from disk 1; E has no disk
  // number, so its query exits with 1.
  auto h = answer_storage_query(*letter_partition_script('h'), t);
  EXPECT_EQ(json::parse(h.out)["PartitionNumber"], 2);
  EXPECT_EQ(json::parse(h.out)["BusType"], "USB");
  EXPECT_EQ(answer_storage_query(*letter_partition_script('E'), t).exit_code, 1);
  // A single letter prints as a bare JSON string, and a disk with no lettered partitions prints
  // nothing.
  EXPECT_EQ(answer_storage_query(partition_letters_script(1), t).out, "\"H\"\n");
  EXPECT_EQ(answer_storage_query(partition_letters_script(5), t).out, "");

  // With no system disk, both system-disk queries print nothing.
  t.system_disk.reset();
  EXPECT_EQ(answer_storage_query(system_disk_number_script(), t).out, "");
  EXPECT_EQ(answer_storage_query(system_disk_partitions_script(), t).out, "");
}

TEST(StorageQuery, RefusesOtherScripts) {
  DriveTable t = sample_table();
  // A bare cmdlet, a trailing space, an appended command, the empty script and a disk number that
  // is not a number are all refused with exit code 1.
  for (const std::string& s : std::vector<std::string>{"Get-Volume", volume_script() + " ", "",
                        partition_letters_script(1) + "; Remove-Partition",
                        "Get-Partition -DiskNumber 1x -ErrorAction SilentlyContinue |\n"
                        "  Where-Object { $_.DriveLetter } |\n"
                        "  ForEach-Object { $_.DriveLetter.ToString() } |\n"
                        "  ConvertTo-Json -Compress"})
    EXPECT_EQ(answer_storage_query(s, t).exit_code, 1) << s;
}

TEST(StorageQuery, MachineTableHasTheRootAsC) {
  DriveTable t = discover_machine();
  json v = json::parse(answer_storage_query(volume_script(), t).out);
  // The answer is a lone object when the machine has one volume, so both forms are handled.
  json first = v.is_array() ? v[0] : v;
  EXPECT_EQ(first["DriveLetter"], "C");
  EXPECT_GT(first["Size"].get<std::uint64_t>(), 0u);
  EXPECT_FALSE(first["FileSystem"].get<std::string>().empty());
}

}  // namespace
}  // namespace kavro::platform
