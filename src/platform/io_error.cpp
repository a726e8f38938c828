/*
 * Builds IoError values from three sources: an errno value, a Windows code with its own text, or a
 * kind and text the program raises itself. It also formats them for display. An errno value is
 * translated twice, to an IoKind and to a Windows code, so callers above can test either one.
 */
#include "platform/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kavro::platform {

// Both EPERM and EACCES become 5; any errno not listed, EINTR and ETIMEDOUT included, falls to 31.
int windows_code_for_errno(int err) {
  switch (err) {
    case EPERM:
    case EACCES:
      return 5;  // ERROR_ACCESS_DENIED
    case ENOENT:
      return 2;  // ERROR_FILE_NOT_FOUND
    case ENOTDIR:
      return 3;  // ERROR_PATH_NOT_FOUND
    case EBADF:
      return 6;  // ERROR_INVALID_HANDLE
    case ENOMEM:
      return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case EROFS:
      return 19;  // ERROR_WRITE_PROTECT
    case EBUSY:
      return 32;  // ERROR_SHARING_VIOLATION
    case EEXIST:
      return 80;  // ERROR_FILE_EXISTS
    case EINVAL:
      return 87;  // ERROR_INVALID_PARAMETER
    case ENOSPC:
      return 112;  // ERROR_DISK_FULL
    case ENAMETOOLONG:
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    case EISDIR:
      return 267;  // ERROR_DIRECTORY
    case EIO:
      return 1117;  // ERROR_IO_DEVICE
    default:
      return 31;  // ERROR_GEN_FAILURE
  }
}

static IoKind kind_for_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return IoKind::NotFound;
    case EPERM:
    case EACCES:
      return IoKind::PermissionDenied;
    case EINVAL:
      return IoKind::InvalidInput;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EINTR:
      return IoKind::Interrupted;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    case ENOSYS:
    case ENOTSUP:
      return IoKind::Unsupported;
    default:
      return IoKind::Other;
  }
}

// Always sets os_code, so text() of an errno error always ends in "(os error N)"; ENOENT, for
// example, gives kind NotFound and code 2.
IoError IoError::from_errno(int err) {
  IoError e;
  e.kind = kind_for_errno(err);
  e.message = std::strerror(err);
  e.os_code = windows_code_for_errno(err);
  e.host_errno = err;
  return e;
}

IoError IoError::custom(IoKind kind, std::string message) {
  IoError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

IoError IoError::from_os_code(int code, std::string message) {
  IoError e;
  // Only codes 5 and 87 get a specific kind; every other code is Other.
  e.kind = code == 5 ? IoKind::PermissionDenied : (code == 87 ? IoKind::InvalidInput : IoKind::Other);
  e.message = std::move(message);
  e.os_code = code;
  return e;
}

std::string IoError::text() const {
  if (os_code) return fmt::format("{} (os error {})", message, *os_code);
  return message;
}

}  // namespace kavro::platform
