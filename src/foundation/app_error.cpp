/*
 * Builds and renders the backend's error value. Each named constructor sets the kind and fills one
 * payload (an I/O error, a text or an entry number) and leaves the others at their defaults.
 * to_string turns kind plus payload into the display text. debug_string gives a variant-style form
 * in which texts are quoted and escaped and I/O errors go through debug_io_error. The two sink
 * writers put either form into an ostream and report the stream's state afterwards.
 */
#include "foundation/app_error.hpp"

#include <sstream>

#include <fmt/format.h>

namespace kavro::foundation {

// Only the io_ payload is set; text_ stays empty and number_ stays 0, so the accessors for the
// other payloads return defaults.
AppError AppError::io(platform::IoError error) {
  AppError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}
AppError AppError::image(std::string t) {
  AppError e(Kind::Image);
  e.text_ = std::move(t);
  return e;
}
AppError AppError::task_not_found(std::string t) {
  AppError e(Kind::TaskNotFound);
  e.text_ = std::move(t);
  return e;
}
AppError AppError::file_not_found(std::int64_t id) {
  AppError e(Kind::FileNotFound);
  e.number_ = id;
  return e;
}
AppError AppError::invalid_source(std::string t) {
  AppError e(Kind::InvalidSource);
  e.text_ = std::move(t);
  return e;
}
AppError AppError::tool_not_found(std::string t) {
  AppError e(Kind::ToolNotFound);
  e.text_ = std::move(t);
  return e;
}
// Cancelled has no payload, and both renderings print fixed text for it.
AppError AppError::cancelled() { return AppError(Kind::Cancelled); }
AppError AppError::other(std::string t) {
  AppError e(Kind::Other);
  e.text_ = std::move(t);
  return e;
}

// The switch names every Kind. The trailing return is reached only by a value outside the
// enumerators.
std::string AppError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return "io error: " + io_.text();
    case Kind::Image:
      return "image error: " + text_;
    case Kind::TaskNotFound:
      return "task not found: " + text_;
    case Kind::FileNotFound:
      return fmt::format("file not found: {}", number_);
    case Kind::InvalidSource:
      return "invalid source: " + text_;
    case Kind::ToolNotFound:
      return "tool not found: " + text_;
    case Kind::Cancelled:
      return "scan cancelled";
    case Kind::Other:
      return text_;
  }
  return text_;
}

namespace {

// Wraps the text in double quotes and escapes quote, backslash, newline, carriage return and tab;
// every other byte is copied as is. Example: the text a"b becomes "a\"b" including the outer
// quotes.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Other, and any value not listed, falls through to the name "Other".
const char* kind_name(platform::IoKind k) {
  using platform::IoKind;
  switch (k) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::Other: break;
  }
  return "Other";
}

}  // namespace

// With an OS code the form is Os { code, kind, message }; otherwise it is Custom { kind, error }.
// The doubled braces are fmt escapes for literal braces. Example: kind NotFound, message x, no
// code gives Custom { kind: NotFound, error: "x" }.
std::string debug_io_error(const platform::IoError& e) {
  if (e.os_code)
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *e.os_code, kind_name(e.kind),
                       quoted(e.message));
  return fmt::format("Custom {{ kind: {}, error: {} }}", kind_name(e.kind), quoted(e.message));
}

std::string AppError::debug_string() const {
  switch (kind_) {
    case Kind::Io: return "Io(" + debug_io_error(io_) + ")";
    case Kind::Image: return "Image(" + quoted(text_) + ")";
    case Kind::TaskNotFound: return "TaskNotFound(" + quoted(text_) + ")";
    case Kind::FileNotFound: return fmt::format("FileNotFound({})", number_);
    case Kind::InvalidSource: return "InvalidSource(" + quoted(text_) + ")";
    case Kind::ToolNotFound: return "ToolNotFound(" + quoted(text_) + ")";
    case Kind::Cancelled: return "Cancelled";
    case Kind::Other: return "Other(" + quoted(text_) + ")";
  }
  return "Other";
}

// The result is the stream's state after the write, so a stream that had already failed also gives
// false.
bool format_app_error(const AppError& error, std::ostream& sink) {
  sink << error.to_string();
  return static_cast<bool>(sink);
}

bool debug_app_error(const AppError& error, std::ostream& sink) {
  sink << error.debug_string();
  return static_cast<bool>(sink);
}

}  // namespace kavro::foundation
