#include "foundation/logging.hpp"

#include <time.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "foundation/app_folders.hpp"

namespace kavro::foundation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLoggingTarget = "kavro_lib::logging";

std::string_view level_field(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return " WARN";
    case LogLevel::Info:
      return " INFO";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Trace:
      return "TRACE";
  }
  return " INFO";
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return spdlog::level::err;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

LogLevel from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return LogLevel::Error;
    case spdlog::level::warn:
      return LogLevel::Warn;
    case spdlog::level::debug:
      return LogLevel::Debug;
    case spdlog::level::trace:
      return LogLevel::Trace;
    default:
      return LogLevel::Info;
  }
}

// Formats every record as format_log_line does; the target travels as the logger's name.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    LogRecord r;
    r.level = from_spdlog(msg.level);
    r.target = std::string_view(msg.logger_name.data(), msg.logger_name.size());
    r.message = std::string_view(msg.payload.data(), msg.payload.size());
    r.time = msg.time;
    const std::string line = format_log_line(r);
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

// The process-wide logger: one file sink, one spdlog logger per target sharing it.
struct LogState {
  std::atomic<bool> installed{false};  // read on every record without taking the mutex
  std::mutex mutex;
  spdlog::sink_ptr sink;  // null until installed
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

LogState& state() {
  static LogState* s = new LogState();  // never destroyed: threads may log during exit
  return *s;
}

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.sink) return nullptr;
  auto it = s.loggers.find(target);
  if (it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sink);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::trace);  // every line reaches the file, even before a crash
  s.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace

std::string format_log_line(const LogRecord& record) {
  const std::time_t t = std::chrono::system_clock::to_time_t(record.time);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("[{}][{}][{}] {}\n", stamp, level_field(record.level), record.target,
                     record.message);
}

void trim_log_file(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size <= kLogSizeBound) return;
  fs::resize_file(file, 0, ec);
}

std::optional<std::string> init_logging_in(const fs::path& log_folder) {
  std::error_code ec;
  fs::create_directories(log_folder, ec);
  const fs::path file = log_folder / "app.log";
  trim_log_file(file);
  spdlog::sink_ptr sink;
  try {
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
  } catch (const std::exception&) {
    return std::string("failed to open log file");
  }
  sink->set_formatter(std::make_unique<LineFormatter>());
  sink->set_level(spdlog::level::info);
  {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.sink) return std::string("failed to initialize logger");
    s.sink = sink;
    s.installed.store(true, std::memory_order_release);
  }
  log_info(kLoggingTarget, "Logger initialized, log file: {}", fs::absolute(file, ec).string());
  return std::nullopt;
}

std::optional<std::string> init_logging() {
  return init_logging_in(exe_dir() / "log");
}

bool log_enabled(LogLevel level) {
  if (level == LogLevel::Debug || level == LogLevel::Trace) return false;
  return state().installed.load(std::memory_order_acquire);
}

void log_write(LogLevel level, std::string_view target, std::string_view message) {
  auto logger = logger_for(target);
  if (!logger) return;
  logger->log(to_spdlog(level), "{}", message);
}

}  // namespace kavro::foundation
