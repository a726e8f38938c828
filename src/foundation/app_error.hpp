#pragma once
// The backend's error value. Wherever it leaves the backend (a command's failure answer, the
// message of a failed scan or recovery) it is shown by its display text, never by a code.

#include <cstdint>
#include <ostream>
#include <string>

#include <tl/expected.hpp>

#include "platform/io_error.hpp"

namespace kavro::foundation {

class AppError {
 public:
  enum class Kind { Io, Image, TaskNotFound, FileNotFound, InvalidSource, ToolNotFound, Cancelled, Other };

  static AppError io(platform::IoError error);
  static AppError image(std::string decoder_text);
  static AppError task_not_found(std::string task_id);
  static AppError file_not_found(std::int64_t entry_id);
  static AppError invalid_source(std::string text);
  static AppError tool_not_found(std::string tool);
  static AppError cancelled();
  static AppError other(std::string text);

  Kind kind() const { return kind_; }
  const platform::IoError& io_error() const { return io_; }  // meaningful for Io
  const std::string& text() const { return text_; }          // the text payload
  std::int64_t entry_id() const { return number_; }          // FileNotFound

  // The display text ("io error: ...", "task not found: ...", ...; Other: the text itself).
  std::string to_string() const;
  // The debug form: the variant name and the payload's debug form in parentheses.
  std::string debug_string() const;

 private:
  AppError(Kind kind) : kind_(kind) {}
  Kind kind_;
  platform::IoError io_;
  std::string text_;
  std::int64_t number_ = 0;
};

// Writes the display text into a sink; false when the sink fails.
bool format_app_error(const AppError& error, std::ostream& sink);
// Writes the debug form into a sink; false when the sink fails.
bool debug_app_error(const AppError& error, std::ostream& sink);

template <class T>
using Result = tl::expected<T, AppError>;

inline tl::unexpected<AppError> fail(AppError e) { return tl::unexpected(std::move(e)); }

// The debug form of an I/O error, shared by every debug output that carries one.
std::string debug_io_error(const platform::IoError& e);

}  // namespace kavro::foundation
