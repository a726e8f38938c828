#include "platform/mime_detect.hpp"

#include <magic.h>

#include <string_view>

namespace kavro::platform {

namespace {

// A libmagic handle is not safe to share between threads: one per thread, opened on first
// use and closed when the thread ends.
class MagicHandle {
 public:
  MagicHandle() {
    cookie_ = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    if (cookie_ && magic_load(cookie_, nullptr) != 0) {
      magic_close(cookie_);
      cookie_ = nullptr;
    }
  }
  ~MagicHandle() {
    if (cookie_) magic_close(cookie_);
  }
  MagicHandle(const MagicHandle&) = delete;
  MagicHandle& operator=(const MagicHandle&) = delete;
  magic_t get() const { return cookie_; }

 private:
  magic_t cookie_ = nullptr;
};

}  // namespace

std::optional<std::string> detect_mime_type(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  thread_local MagicHandle handle;
  if (!handle.get()) return std::nullopt;
  const char* answer = magic_buffer(handle.get(), bytes.data(), bytes.size());
  if (!answer) return std::nullopt;
  std::string_view type(answer);
  // "application/octet-stream" is the detector's way of saying it does not know the bytes.
  if (type.empty() || type == "application/octet-stream" ||
      type.find('/') == std::string_view::npos)
    return std::nullopt;
  return std::string(type);
}

}  // namespace kavro::platform
