#pragma once
// Child processes started without a window or terminal: standard input from /dev/null unless
// piped, standard output and error piped to us (or discarded), a working folder, and a process
// group of their own so that a whole tree can be killed (the stand-in for
// "taskkill /F /T /PID n").

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"

namespace kavro::platform {

// One end of a pipe; closed when destroyed.
class Pipe {
 public:
  Pipe() = default;
  explicit Pipe(int fd) : fd_(fd) {}
  Pipe(Pipe&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Pipe& operator=(Pipe&& o) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { close(); }

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  // Reads what is there (blocking until something is), retried on EINTR; 0 at the end.
  IoResult<std::size_t> read_some(std::span<std::uint8_t> buf);
  IoResult<std::size_t> write_all(std::string_view bytes);

 private:
  int fd_ = -1;
};

struct ChildCommand {
  // An absolute or relative path (made absolute before the working folder applies), or a bare
  // name looked up on PATH (see find_program).
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> working_dir;  // host folder; absent: ours
  bool pipe_stdin = false;                 // else /dev/null
  bool pipe_stdout = true;                 // else /dev/null
  bool pipe_stderr = true;                 // else /dev/null
};

// Exit code of a child killed by a signal: 128 + the signal number, as shells report it.
inline constexpr int kSignalExitBase = 128;

class ChildProcess {
 public:
  static IoResult<ChildProcess> spawn(const ChildCommand& command);

  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipes. A child not waited for is reaped by a detached thread, so no zombie
  // stays behind; it is not killed.
  ~ChildProcess();

  std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }
  Pipe& stdin_pipe() { return in_; }
  Pipe& stdout_pipe() { return out_; }
  Pipe& stderr_pipe() { return err_; }

  // Waits for the end without limit; the exit code (kSignalExitBase + n after signal n).
  IoResult<int> wait();
  // The exit code when the child has ended, without blocking.
  std::optional<int> try_wait();
  bool reaped() const { return reaped_; }

 private:
  ChildProcess() = default;
  void release();
  pid_t pid_ = -1;
  bool reaped_ = false;
  Pipe in_, out_, err_;
};

struct CapturedOutput {
  std::string out;
  std::string err;
};

// Reads both pipes to their ends at the same time (so a full error pipe cannot stall a child
// that is still writing its output), then closes them. A closed pipe counts as empty.
IoResult<CapturedOutput> read_both_to_end(Pipe& out, Pipe& err);

// Kills the child's process group and every descendant that left it. Only our own children
// are touched: an id that was never ours, or whose group is gone after it was reaped, is left
// alone, so a process id reused by the system is never hit. Returns when the kill is sent.
void kill_process_tree(std::uint32_t id);

// A bare program name looked up on PATH; a trailing ".exe" (any case) is dropped first, as
// the outside tools carry no suffix here. Absent when no executable file is found.
std::optional<std::string> find_program(std::string_view name);

// The folder of the running program (of /proc/self/exe).
std::optional<std::string> program_folder();

}  // namespace kavro::platform
