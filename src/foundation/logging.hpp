#pragma once
// The log file app.log in the folder "log" beside the program, and the facade every layer
// writes through. Each record carries a target, the module path of its writer (for example
// "kavro_lib::service::tasks"), passed as a string constant.
//
// Until init_logging() has run nothing is written and log_enabled() is false for every level;
// afterwards Error, Warn and Info records are written and Debug and Trace ones dropped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kavro::foundation {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

struct LogRecord {
  LogLevel level = LogLevel::Info;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

// "[2024-05-01 09:03:07][ INFO][kavro_lib::system] message\n": local time, the level name
// right-aligned in five characters, the target, one blank, the message, a line feed.
std::string format_log_line(const LogRecord& record);

// Files larger than this are emptied at start-up; there is no other rotation.
inline constexpr std::uintmax_t kLogSizeBound = 3u * 1024 * 1024;

// Empties the file when it is larger than kLogSizeBound. A missing file is not created, and a
// failure is ignored.
void trim_log_file(const std::filesystem::path& file);

// Sets up logging into `log_folder`/app.log: creates the folder (failure ignored), trims the
// file, opens it for appending, installs the process-wide logger and writes the
// "Logger initialized" record. Answers "failed to open log file" or "failed to initialize
// logger" (a logger is already installed) when it cannot.
std::optional<std::string> init_logging_in(const std::filesystem::path& log_folder);

// init_logging_in(exe_dir() / "log"): the first thing the program does.
std::optional<std::string> init_logging();

bool log_enabled(LogLevel level);
void log_write(LogLevel level, std::string_view target, std::string_view message);

template <class... A>
void log_error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (log_enabled(LogLevel::Error))
    log_write(LogLevel::Error, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void log_warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (log_enabled(LogLevel::Warn))
    log_write(LogLevel::Warn, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void log_info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (log_enabled(LogLevel::Info))
    log_write(LogLevel::Info, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void log_debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (log_enabled(LogLevel::Debug))
    log_write(LogLevel::Debug, target, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace kavro::foundation
