/*
 * Exercises the drive-letter and disk-target helpers: text parsers for letters, mount roots and
 * physical drive paths; the mapping of a partition-query JSON answer or a disk extent to a
 * DriveTarget; and the extent query against volumes attached through a DrivesEnv table. The target
 * cases share one rule. A target on the known system disk becomes a "BLOCKED_SYSTEM_DISK_<n>"
 * marker unless the caller allows it, and an unknown system disk blocks nothing. The last tests
 * call the platform control directly to pin its buffer-size errors, and show that identifying a
 * volume that does not answer returns within its timeout.
 */
#include "foundation/disk_volumes.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "platform/device_io.hpp"
#include "platform/disk_extents.hpp"
#include "support/drives_env.hpp"

namespace kavro::foundation {
namespace {

using namespace std::chrono_literals;

// The cases show that letters are upper-cased, surrounding spaces are trimmed, and anything after
// the colon is ignored. A "\\.\" prefix is accepted while "\\?\" is refused. A bare letter, a
// digit, or a byte that is not an ASCII letter gives no letter.
TEST(DiskVolumes, ParseDriveLetter) {
  struct Case {
    const char* text;
    std::optional<char> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"e:", 'E'}, {" E:\\x ", 'E'}, {"\\\\.\\c:", 'C'}, {"\\\\.\\E:\\x", 'E'},
           {"E", std::nullopt}, {"1:", std::nullopt}, {"\\\\.\\PhysicalDrive0", std::nullopt},
           {"\\\\?\\C:\\x", std::nullopt}, {"", std::nullopt}, {"\xC3\xA9:", std::nullopt}})
    EXPECT_EQ(parse_drive_letter(c.text), c.want) << c.text;
}

// Text that starts with a letter and colon gets a root ending in exactly one backslash, so an
// existing trailing backslash is not doubled. Text without a leading letter and colon comes back
// unchanged, including the empty string.
TEST(DiskVolumes, MountRootPath) {
  struct Case {
    const char* text;
    const char* want;
  };
  for (const Case& c : std::initializer_list<Case>{{"c:", "C:\\"},
                                                   {"C:\\Data", "C:\\Data\\"},
                                                   {"C:\\", "C:\\"},
                                                   {"", ""},
                                                   {"  d:  ", "D:\\"},
                                                   {"x", "x"},
                                                   {"abc", "abc"},
                                                   {"\xC3\xA9:", "\xC3\x89:\\"}})
    EXPECT_EQ(mount_root_path(c.text), c.want) << c.text;
}

// The device path keeps the given text when it already has the "\\.\" prefix, so the lower-case e
// stays. Otherwise it is rebuilt from the upper-cased letter. The mount root and the letter are
// normalised in both cases.
TEST(DiskVolumes, ResolveVolumePaths) {
  auto p = resolve_volume_paths("\\\\.\\e:");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mount_root, "E:\\");
  EXPECT_EQ(p->device_path, "\\\\.\\e:");
  EXPECT_EQ(p->letter, 'E');
  p = resolve_volume_paths(" f: ");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mount_root, "F:\\");
  EXPECT_EQ(p->device_path, "\\\\.\\F:");
  EXPECT_EQ(p->letter, 'F');
  EXPECT_FALSE(resolve_volume_paths("\\\\.\\PhysicalDrive1"));
}

// The number must be decimal digits with an optional leading plus and must fit in 32 bits:
// 4294967295 is accepted and one more is refused. The prefix matches without regard to case and
// outer spaces are trimmed, but an inner space, a minus sign or a trailing letter fails.
TEST(DiskVolumes, ParsePhysicalDrivePath) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {" \\\\.\\physicaldrive3 ", 3u},
           {"\\\\.\\PHYSICALDRIVE+12", 12u},
           {"\\\\.\\PhysicalDrive4294967295", 4294967295u},
           {"\\\\.\\PhysicalDrive", std::nullopt},
           {"\\\\.\\PhysicalDrive-1", std::nullopt},
           {"\\\\.\\PhysicalDrive1a", std::nullopt},
           {"\\\\.\\PhysicalDrive+", std::nullopt},
           {"\\\\.\\PhysicalDrive 1", std::nullopt},
           {"\\\\.\\PhysicalDrive4294967296", std::nullopt},
           {"PhysicalDrive1", std::nullopt}})
    EXPECT_EQ(parse_physical_drive_path(c.text), c.want) << c.text;
}

// drive_letter_of_path resolves a relative path against the current folder only when that path
// exists, so the missing folder gives no letter. The current folder is restored before the UNC
// case, which has no letter at all.
TEST(DiskVolumes, DriveLetterOfRelativePathGoesThroughCanonicalForm) {
  // The current folder lies on C: (the host root), so an existing relative folder is on C:.
  testing::TempFolder dir;
  std::filesystem::create_directory(dir.path() / "sub");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(drive_letter_of_path("sub"), 'C');
  EXPECT_EQ(drive_letter_of_path("missing-folder"), std::nullopt);
  std::filesystem::current_path(old);
  EXPECT_EQ(drive_letter_of_path("\\\\server\\share\\x"), std::nullopt);
}

TEST(DiskVolumes, TargetFromPartitionAnswer) {
  const std::string boot0 =
      R"({"DiskNumber":0,"PartitionNumber":3,"BusType":"SATA","IsBoot":true,"IsSystem":false,"Type":"Basic"})";
  const std::string basic0 =
      R"({"DiskNumber":0,"PartitionNumber":2,"IsBoot":false,"IsSystem":false,"Type":"Basic"})";
  struct Case {
    char letter;
    std::string answer;
    std::optional<std::uint32_t> system_disk;
    bool allow;
    std::optional<DriveTarget> want;
  };
  const DriveTarget blocked0{"BLOCKED_SYSTEM_DISK_0", std::nullopt};
  // Blocking needs a known system disk equal to the answer's DiskNumber plus one reason: a boot
  // partition, a Type of "SYSTEM", or the letter C in either case. IsSystem given as the string
  // "true" does not count. The answer must be one JSON object whose DiskNumber and PartitionNumber
  // are unsigned integers fitting 32 bits. A missing partition, a negative, fractional or
  // oversized number, trailing text, an array or empty text all give no target.
  for (const Case& c : std::vector<Case>{
           {'D', boot0, 0u, false, blocked0},
           {'D', boot0, 0u, true, DriveTarget{"\\\\.\\PhysicalDrive0", 3u}},
           {'D', boot0, 1u, false, DriveTarget{"\\\\.\\PhysicalDrive0", 3u}},
           {'D', boot0, std::nullopt, false, DriveTarget{"\\\\.\\PhysicalDrive0", 3u}},
           {'D', basic0, 0u, false, DriveTarget{"\\\\.\\PhysicalDrive0", 2u}},
           {'C', basic0, 0u, false, blocked0},
           {'c', basic0, 0u, false, blocked0},
           {'E', R"({"DiskNumber":0,"PartitionNumber":1,"Type":"SYSTEM"})", 0u, false, blocked0},
           {'E', R"({"DiskNumber":0,"PartitionNumber":1,"IsSystem":"true"})", 0u, false,
            DriveTarget{"\\\\.\\PhysicalDrive0", 1u}},
           {'E', R"({"DiskNumber":0})", 0u, false, std::nullopt},
           {'E', R"({"DiskNumber":-1,"PartitionNumber":1})", 0u, false, std::nullopt},
           {'E', R"({"DiskNumber":1.0,"PartitionNumber":1})", 0u, false, std::nullopt},
           {'E', R"({"DiskNumber":4294967296,"PartitionNumber":1})", 0u, false, std::nullopt},
           {'E', R"({"DiskNumber":1,"PartitionNumber":1} x)", 0u, false, std::nullopt},
           {'E', "[1,2]", 0u, false, std::nullopt},
           {'E', "", 0u, false, std::nullopt}}) {
    EXPECT_EQ(drive_target_from_partition_answer(c.letter, c.answer, c.system_disk, c.allow),
              c.want)
        << c.letter << " " << c.answer;
  }
}

// A failed extent query falls back to the volume itself with partition 1. A successful extent
// names PhysicalDrive<disk> with partition 1, and is blocked when that disk is the known system
// disk and blocking is not lifted.
TEST(DiskVolumes, TargetFromExtent) {
  using Ext = tl::expected<DiskExtent, std::string>;
  EXPECT_EQ(drive_target_from_extent('e', Ext(tl::unexpect, "timed out"), 0u, false),
            (DriveTarget{"\\\\.\\E:", 1u}));
  EXPECT_EQ(drive_target_from_extent('E', Ext(DiskExtent{0, 1048576}), 0u, false),
            (DriveTarget{"BLOCKED_SYSTEM_DISK_0", std::nullopt}));
  EXPECT_EQ(drive_target_from_extent('E', Ext(DiskExtent{0, 1048576}), 0u, true),
            (DriveTarget{"\\\\.\\PhysicalDrive0", 1u}));
  EXPECT_EQ(drive_target_from_extent('E', Ext(DiskExtent{2, 0}), std::nullopt, false),
            (DriveTarget{"\\\\.\\PhysicalDrive2", 1u}));
}

// The answer may be one JSON string or an array of strings. Each entry is trimmed and upper-cased,
// and is kept only if it is a single ASCII letter; duplicates are dropped in first-seen order. An
// empty or whitespace-only answer means no letters. Non-JSON text, a non-string element, an object
// or a bare number gives no result.
TEST(DiskVolumes, PartitionLettersAnswer) {
  using Letters = std::optional<std::vector<char>>;
  struct Case {
    const char* answer;
    Letters want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"\"C\"", Letters{{'C'}}},
           {R"(["D","e","D",""])", Letters{{'D', 'E'}}},
           {R"([" f ","GH","1"])", Letters{{'F'}}},
           {"", Letters{std::vector<char>{}}},
           {"  \r\n", Letters{std::vector<char>{}}},
           {"not json", std::nullopt},
           {"[\"D\",1]", std::nullopt},
           {"{\"a\":1}", std::nullopt},
           {"5", std::nullopt}})
    EXPECT_EQ(parse_partition_letters(c.answer), c.want) << c.answer;
}

TEST(DiskVolumes, DiskExtentOfAttachedVolumes) {
  testing::DrivesEnv env;
  std::string disk = env.dir().file("disk.img", 4 << 20);
  env.dir().file("vol.img", 1 << 20);
  env.attach(R"({
    "disks": [ { "number": 1, "path": "@DIR@/disk.img", "bus": "USB", "model": "Stick" } ],
    "system_disk": 1,
    "volumes": [
      { "letter": "E", "path": "@DIR@/vol.img" },
      { "letter": "H", "disk": 1, "partition": 2, "offset": 1048576, "size": 2097152 }
    ]
  })");
  // The extent carries the disk number and the partition's byte offset from the table. An
  // image-backed volume lies on no disk, so the control fails with an "Incorrect function."
  // message. A letter not in the table fails as well.
  EXPECT_EQ(query_letter_disk_extent('h'), (DiskExtent{1, 1048576}));
  auto e = query_letter_disk_extent('E');
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().rfind("Volume drive letter mapping failed: Incorrect function.", 0), 0u)
      << e.error();
  EXPECT_FALSE(query_letter_disk_extent('Q'));
  // identify_letter_disk gives the same extent as the direct query when the volume answers within
  // the two seconds.
  EXPECT_EQ(identify_letter_disk('H', 2s), (DiskExtent{1, 1048576}));

  // The control's own buffer rules.
  auto h = platform::open_volume('H');
  ASSERT_TRUE(h);
  std::array<std::uint8_t, 32> buf{};
  // With a 32-byte buffer the control fills all of it. The buffer decodes to one extent holding
  // the partition length from the table.
  ASSERT_EQ(platform::get_volume_disk_extents(*h, buf), 32u);
  auto d = platform::decode_volume_disk_extents(buf);
  EXPECT_EQ(d.count, 1u);
  EXPECT_EQ(d.first.extent_length, 2097152);
  std::array<std::uint8_t, 16> small{};
  // A 16-byte buffer is refused with OS code 234. The whole-disk handle from open_physical_drive
  // refuses the control with code 1.
  auto more = platform::get_volume_disk_extents(*h, small);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().os_code, 234);
  auto whole = platform::open_physical_drive(1);
  ASSERT_TRUE(whole);
  EXPECT_EQ(platform::get_volume_disk_extents(*whole, buf).error().os_code, 1);
}

TEST(DiskVolumes, IdentifyTimesOutOnAVolumeThatDoesNotAnswer) {
  // A FIFO as the volume's device: opening it for reading blocks until a writer comes.
  testing::DrivesEnv env;
  std::string fifo = (env.dir().path() / "stuck").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open while the table is built (it looks at the device's size), closed before the query.
  int holder = ::open(fifo.c_str(), O_RDWR);
  env.attach(R"({ "volumes": [ { "letter": "K", "path": "@DIR@/stuck", "size": 512, "filesystem": "NTFS" } ] })");
  ::close(holder);
  auto start = std::chrono::steady_clock::now();
  // Opening the FIFO blocks the worker because no writer exists, so the call must give up after
  // 100 ms and name the letter in its timeout message. The one-second bound checks that the call
  // did not wait for the worker.
  auto r = identify_letter_disk('K', 100ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Drive letter K: identification timed out");
  EXPECT_LT(took, 1s);
  // Let the stuck worker finish so the test process ends cleanly.
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace kavro::foundation
