#include "platform/device_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/drive_table.hpp"
#include "platform/host_paths.hpp"

namespace fs = std::filesystem;
using namespace kavro::platform;

namespace {

std::vector<std::uint8_t> read_bytes(std::string_view device, std::uint64_t off, std::size_t n) {
  auto h = open_device_text(device);
  EXPECT_TRUE(h) << device << ": " << (h ? "" : h.error().text());
  if (!h) return {};
  auto v = h->read_vec(off, n);
  EXPECT_TRUE(v);
  return v ? *v : std::vector<std::uint8_t>{};
}

}  // namespace

TEST(DeviceIo, VolumeReadsTheAttachedNtfsImage) {
  // Four spellings of the same volume must all reach the boot sector, whose OEM name at offset 3
  // reads NTFS.
  for (const char* text : {"\\\\.\\E:", "E:", "e:\\", "//./E:"}) {
    auto boot = read_bytes(text, 0, 512);
    ASSERT_EQ(boot.size(), 512u) << text;
    EXPECT_EQ(std::memcmp(boot.data() + 3, "NTFS    ", 8), 0) << text;
  }
  auto h = open_volume('E');
  ASSERT_TRUE(h);
  // Volume handles report no length in their metadata, as on Windows; size() is the real one.
  EXPECT_EQ(h->metadata_len(), 0u);
  auto size = h->size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, fs::file_size(drive_table()->volume('E')->device_path));
  // Nothing opens a source for writing.
  EXPECT_EQ(fcntl(h->fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST(DeviceIo, PartitionLetterIsAWindowIntoThePhysicalDrive) {
  auto table = drive_table();
  for (char letter : {'H', 'I'}) {
    const VolumeEntry* v = table->volume(letter);
    ASSERT_TRUE(v) << letter;
    ASSERT_EQ(v->disk_number, 1u);
    // The partition's bytes, read through the physical drive at its offset, must equal the
    // letter's bytes read from 0.
    auto via_disk = read_bytes("\\\\.\\PhysicalDrive1", v->offset, 64 * 1024);
    auto via_letter = read_bytes(std::string(1, letter) + ":", 0, 64 * 1024);
    ASSERT_EQ(via_disk.size(), 64u * 1024);
    EXPECT_EQ(via_disk, via_letter) << letter;
    // The window ends where the partition ends: a read there is short, not the next bytes.
    auto h = open_volume(letter);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h->size(), v->size);
    std::vector<std::uint8_t> buf(4096);
    // A 4096-byte read 100 bytes before the end returns 100, and a read at the end returns 0
    // without an error.
    auto n = h->read_at(v->size - 100, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 100u);
    n = h->read_at(v->size, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  }
  auto disk = open_physical_drive(1);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->metadata_len(), 0u);
  auto mbr = read_bytes("\\\\.\\PhysicalDrive1", 510, 2);
  // The physical drive starts with an MBR, so bytes 510 and 511 hold the 0x55 0xAA signature.
  EXPECT_EQ(mbr, (std::vector<std::uint8_t>{0x55, 0xAA}));
}

TEST(DeviceIo, RefusesWhatIsNotADevice) {
  for (const char* text : {"Z:", "\\\\.\\Z:", "-x", "--help", "BLOCKED_SYSTEM_DISK_0",
                           "\\\\.\\PhysicalDrive9", "\\\\.\\PhysicalDrive1x", "PhysicalDrive1",
                           "", "   ", "/no/such/image.img"}) {
    auto r = resolve_device_text(text);
    EXPECT_FALSE(r) << text;
  }
  auto missing = open_image("/no/such/image.img");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code, 2);
}

TEST(DeviceIo, ImageFilesOpenByHostPath) {
  std::string path = std::string(KAVRO_FIXTURE_DIR) + "/fat32.img";
  auto r = resolve_device_text(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, DeviceKind::Image);
  auto h = open_image(path);
  ASSERT_TRUE(h);
  // Unlike a volume handle, an image reports its file size as its metadata length.
  EXPECT_EQ(h->metadata_len(), fs::file_size(path));
  std::vector<std::uint8_t> boot(512);
  ASSERT_TRUE(h->read_exact_at(0, boot));
  EXPECT_EQ(std::memcmp(boot.data() + 82, "FAT32   ", 8), 0);
  std::vector<std::uint8_t> past(16);
  // Asking for 16 bytes where only 8 remain fails as UnexpectedEof rather than returning a short
  // read.
  auto eof = h->read_exact_at(fs::file_size(path) - 8, past);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind, IoKind::UnexpectedEof);
}

TEST(HostPaths, RoundTripOnAMountedDrive) {
  const VolumeEntry* f = drive_table()->volume('F');
  ASSERT_TRUE(f && f->mount_root);
  std::vector<WinPath> paths;
  for (const auto& e : fs::recursive_directory_iterator(*f->mount_root))
    paths.push_back(from_host(e.path().string()));
  ASSERT_FALSE(paths.empty());
  for (const auto& p : paths) {
    EXPECT_EQ(p.drive_letter(), 'F') << p.str();
    auto host = to_host(p);
    ASSERT_TRUE(host) << p.str();
    EXPECT_TRUE(fs::exists(*host)) << *host;
    EXPECT_EQ(from_host(*host), p);
  }
  EXPECT_EQ(from_host(*f->mount_root).str(), "F:\\");
  EXPECT_EQ(to_host(WinPath("F:\\")), *f->mount_root);
  // A component in another case is found in its folder.
  WinPath first = paths.front();
  std::string upper = first.str();
  // Upper-casing the whole path must still reach the same host entry.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(to_host(WinPath(upper)), to_host(first));
  // ".." stays on the drive.
  EXPECT_EQ(to_host(WinPath("F:\\..\\..")), *f->mount_root);
}

TEST(HostPaths, SystemDriveIsTheHostRoot) {
  EXPECT_EQ(from_host("/").str(), "C:\\");
  EXPECT_EQ(from_host("/usr/bin/../lib").str(), "C:\\usr\\lib");
  EXPECT_EQ(to_host(WinPath("C:\\usr")), "/usr");
  EXPECT_EQ(to_host(WinPath("\\usr")), "/usr");
  // UNC paths, and letters with no volume behind them, have no host form.
  EXPECT_FALSE(to_host(WinPath("\\\\server\\share\\x")));
  EXPECT_FALSE(to_host(WinPath("Q:\\x")));
  auto canon = canonical_path(WinPath("C:\\usr\\bin\\..\\lib"));
  ASSERT_TRUE(canon);
  EXPECT_EQ(canon->str(), "\\\\?\\C:\\usr\\lib");
  EXPECT_FALSE(canonical_path(WinPath("C:\\no\\such\\folder")));
  // E: has no mount folder: raw reads only.
  EXPECT_FALSE(to_host(WinPath("E:\\x")));
}
