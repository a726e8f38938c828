#pragma once
// Read-only handles on volumes, physical drives and image files. A volume that is a partition
// of a disk image is a window (offset, length) into that image. Nothing here ever opens a
// source for writing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/byte_source.hpp"

namespace kavro::platform {

enum class DeviceKind { Volume, PhysicalDrive, Image };

// A device text resolved to the host: the file to open and where the device starts in it.
struct ResolvedDevice {
  std::string host_path;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;  // window length; absent: to the end of the file
  DeviceKind kind = DeviceKind::Image;
  std::optional<char> letter;               // for a volume
  std::optional<std::uint32_t> disk_number; // for a physical drive, or a volume's disk
};

// The one place where device texts become host paths: "\\.\X:", "X:", "X:\" and
// "\\.\PhysicalDrive<n>" known to the drive table, and existing image files. Anything else
// (a text starting with "-", an unknown letter, "BLOCKED_SYSTEM_DISK_<n>") is refused.
IoResult<ResolvedDevice> resolve_device_text(std::string_view text);

class DeviceHandle : public ByteSource {
 public:
  DeviceHandle(DeviceHandle&& other) noexcept;
  DeviceHandle& operator=(DeviceHandle&& other) noexcept;
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;
  ~DeviceHandle() override;

  static IoResult<DeviceHandle> open(const ResolvedDevice& device);

  // pread at offset (inside the window), retried on EINTR; short only at the end.
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;
  // The real length: the window's, a block device's or the file's.
  IoResult<std::uint64_t> size() override;
  // The length the handle's metadata reports: 0 for volume and physical-drive handles, as
  // Windows reports for them; the file length for an image.
  std::uint64_t metadata_len() const override;

  const ResolvedDevice& device() const { return device_; }
  int fd() const { return fd_; }

 private:
  DeviceHandle(int fd, ResolvedDevice device) : fd_(fd), device_(std::move(device)) {}
  int fd_ = -1;
  ResolvedDevice device_;
};

// "\\.\X:" of a drive-table letter.
IoResult<DeviceHandle> open_volume(char letter);
// "\\.\PhysicalDrive<n>".
IoResult<DeviceHandle> open_physical_drive(std::uint32_t number);
// An image file by host path or Windows path.
IoResult<DeviceHandle> open_image(std::string_view path);
// Any device text accepted by resolve_device_text.
IoResult<DeviceHandle> open_device_text(std::string_view text);

}  // namespace kavro::platform
