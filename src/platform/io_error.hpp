#pragma once
// The I/O error every platform call reports: a kind, the operating system's own message and,
// where one exists, the system error code in its Windows numbering (5 for a denied access,
// 87 for an invalid parameter, ...), which is what the layers above test for.

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kavro::platform {

enum class IoKind {
  Other,
  NotFound,
  PermissionDenied,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  AlreadyExists,
  Interrupted,
  TimedOut,
  Unsupported,
  WriteZero,
};

struct IoError {
  IoKind kind = IoKind::Other;
  std::string message;
  std::optional<int> os_code;  // Windows numbering
  std::optional<int> host_errno;

  // An error from errno: the system's message, the kind and the Windows code derived from it.
  static IoError from_errno(int err);
  // An error the program raises itself, with a fixed text and no system code.
  static IoError custom(IoKind kind, std::string message);
  // An error with a given Windows code and text (emulated control requests).
  static IoError from_os_code(int code, std::string message);

  // The display text: "<message> (os error <code>)" for system errors, the message otherwise.
  std::string text() const;
};

// Windows code for an errno value (ERROR_ACCESS_DENIED for EACCES, ...).
int windows_code_for_errno(int err);

template <class T>
using IoResult = tl::expected<T, IoError>;

inline tl::unexpected<IoError> io_fail(IoKind kind, std::string message) {
  return tl::unexpected(IoError::custom(kind, std::move(message)));
}
inline tl::unexpected<IoError> errno_fail(int err) {
  return tl::unexpected(IoError::from_errno(err));
}

}  // namespace kavro::platform
