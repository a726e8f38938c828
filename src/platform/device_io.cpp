/*
 * Maps device texts to ResolvedDevice records and opens them as read-only DeviceHandles. Volume
 * letters and disk numbers come from the drive table, whose volume entries give the host file, the
 * volume's offset in it and, when windowed, its length; resolve_device_text accepts as images only
 * existing regular files. Each handle owns one descriptor, which moves with the handle and is
 * closed once, and every read adds the device offset and stops at the window's end. The open
 * functions resolve, then open.
 */
#include "platform/device_io.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/drive_table.hpp"
#include "platform/host_paths.hpp"
#include "platform/text.hpp"

namespace kavro::platform {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

IoResult<ResolvedDevice> volume_device(char letter) {
  auto table = drive_table();
  const VolumeEntry* v = table->volume(letter);
  if (!v || v->device_path.empty())
    return tl::unexpected(IoError::from_os_code(2, "The system cannot find the file specified."));
  ResolvedDevice d;
  d.host_path = v->device_path;
  d.offset = v->device_offset;
  if (v->windowed) d.length = v->size;
  d.kind = DeviceKind::Volume;
  d.letter = v->letter;
  d.disk_number = v->disk_number;
  return d;
}

IoResult<ResolvedDevice> disk_device(std::uint32_t number) {
  auto table = drive_table();
  const DiskEntry* disk = table->disk(number);
  if (!disk)
    return tl::unexpected(IoError::from_os_code(2, "The system cannot find the file specified."));
  ResolvedDevice d;
  d.host_path = disk->path;
  d.kind = DeviceKind::PhysicalDrive;
  d.disk_number = number;
  return d;
}

IoResult<ResolvedDevice> refuse(std::string_view text) {
  return io_fail(IoKind::InvalidInput, "not a device or image: " + std::string(text));
}

}  // namespace

IoResult<ResolvedDevice> resolve_device_text(std::string_view raw) {
  std::string_view text = trim(raw);
  // Blank text and text starting with '-' are refused before any lookup.
  if (text.empty() || text[0] == '-') return refuse(text);
  // "\\.\X:", "X:", "X:\"
  std::string_view t = text;
  if (t.size() >= 4 && (t.substr(0, 4) == "\\\\.\\" || t.substr(0, 4) == "//./")) t = t.substr(4);
  if ((t.size() == 2 || (t.size() == 3 && is_win_separator(t[2]))) && is_letter(t[0]) && t[1] == ':')
    return volume_device(t[0]);
  constexpr std::string_view kDrive = "physicaldrive";
  if (t.size() > kDrive.size() && iequals_ascii(t.substr(0, kDrive.size()), kDrive) &&
      t.data() != text.data()) {
    std::string_view digits = t.substr(kDrive.size());
    std::uint32_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || p != digits.data() + digits.size()) return refuse(text);
    return disk_device(n);
  }
  // An existing image file, by host path or by a Windows path on a mounted drive.
  std::optional<std::string> host;
  // A host path starts with '/'; an absolute Windows path is mapped to the host, and either must
  // name an existing regular file to count as an image.
  if (text[0] == '/') host = std::string(text);
  else if (WinPath(text).is_absolute()) host = to_host(WinPath(text));
  if (host) {
    struct stat st {};
    if (::stat(host->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ResolvedDevice d;
      d.host_path = *host;
      d.kind = DeviceKind::Image;
      return d;
    }
  }
  return refuse(text);
}

DeviceHandle::DeviceHandle(DeviceHandle&& o) noexcept : fd_(o.fd_), device_(std::move(o.device_)) {
  // The moved-from handle keeps -1 so its destructor closes nothing.
  o.fd_ = -1;
}

DeviceHandle& DeviceHandle::operator=(DeviceHandle&& o) noexcept {
  if (this != &o) {
    // The handle's own descriptor is closed before it takes the other's; a self-move changes
    // nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    device_ = std::move(o.device_);
    o.fd_ = -1;
  }
  return *this;
}

DeviceHandle::~DeviceHandle() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<DeviceHandle> DeviceHandle::open(const ResolvedDevice& device) {
  int fd;
  do {
    fd = ::open(device.host_path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_fail(errno);
  return DeviceHandle(fd, device);
}

IoResult<std::size_t> DeviceHandle::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  if (fd_ < 0) return tl::unexpected(IoError::from_os_code(6, "The handle is invalid."));
  std::size_t want = buf.size();
  // In a window, reads are clipped to its end: length 1000, offset 900 and a 200-byte buffer read
  // at most 100 bytes, and offset 1000 reads 0.
  if (device_.length) {
    if (offset >= *device_.length) return std::size_t{0};
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *device_.length - offset));
  }
  std::size_t done = 0;
  while (done < want) {
    ssize_t n = ::pread(fd_, buf.data() + done, want - done,
                        static_cast<off_t>(device_.offset + offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error after some bytes were read returns the partial count instead of the error.
      if (done > 0) break;
      return errno_fail(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

IoResult<std::uint64_t> DeviceHandle::size() {
  // Without a window, a block device is sized with BLKGETSIZE64 and a file by fstat; the device
  // offset is subtracted, giving 0 when the offset reaches the end.
  if (device_.length) return *device_.length;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errno_fail(errno);
  std::uint64_t total = static_cast<std::uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode) && ::ioctl(fd_, BLKGETSIZE64, &total) != 0) return errno_fail(errno);
  return total > device_.offset ? total - device_.offset : 0;
}

std::uint64_t DeviceHandle::metadata_len() const {
  // Only images report a length; an fstat failure also gives 0, the same as unknown.
  if (device_.kind != DeviceKind::Image) return 0;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<DeviceHandle> open_volume(char letter) {
  auto d = volume_device(letter);
  if (!d) return tl::unexpected(d.error());
  return DeviceHandle::open(*d);
}

IoResult<DeviceHandle> open_physical_drive(std::uint32_t number) {
  auto d = disk_device(number);
  if (!d) return tl::unexpected(d.error());
  return DeviceHandle::open(*d);
}

// Unlike resolve_device_text, the path is opened as given, without checking it is a regular file;
// a Windows path with no host mapping fails with OS code 3.
IoResult<DeviceHandle> open_image(std::string_view path) {
  ResolvedDevice d;
  if (!path.empty() && path[0] == '/') {
    d.host_path = std::string(path);
  } else {
    auto host = to_host(WinPath(path));
    if (!host) return tl::unexpected(IoError::from_os_code(3, "The system cannot find the path specified."));
    d.host_path = *host;
  }
  d.kind = DeviceKind::Image;
  return DeviceHandle::open(d);
}

IoResult<DeviceHandle> open_device_text(std::string_view text) {
  auto d = resolve_device_text(text);
  if (!d) return tl::unexpected(d.error());
  return DeviceHandle::open(*d);
}

}  // namespace kavro::platform
