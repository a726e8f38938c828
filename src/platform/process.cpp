/*
 * Starts and manages child processes through POSIX calls. spawn builds posix_spawn file actions
 * and attributes so that each child gets a new session and process group, /dev/null or a pipe on
 * each standard stream, and default signal handling. Pipe owns one descriptor and can only be
 * moved. ChildProcess owns the pid and three Pipes, and is reaped by wait, try_wait or, on
 * destruction, a detached thread. g_unreaped and g_groups, guarded by one mutex, record which ids
 * are still ours, and kill_process_tree checks them before sending any signal. find_program and
 * program_folder locate executables through PATH and /proc/self/exe.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/text.hpp"

extern char** environ;

namespace kavro::platform {

namespace fs = std::filesystem;

// ---- pipes -------------------------------------------------------------------------------

Pipe& Pipe::operator=(Pipe&& o) noexcept {
  // Without this check a self-move would close the descriptor it then keeps.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Pipe::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoResult<std::size_t> Pipe::read_some(std::span<std::uint8_t> buf) {
  // A closed pipe reads as end of data, not as an error.
  if (fd_ < 0) return std::size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_fail(errno);
  }
}

IoResult<std::size_t> Pipe::write_all(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write can take fewer bytes than offered, so the loop resumes from the count already written.
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// ---- our children ------------------------------------------------------------------------

namespace {

// Children not reaped yet (their ids cannot be reused), and process groups of ours that may
// still have members (an id stays taken while it names a live group).
std::mutex g_children_mutex;
// Keyed by child pid; an entry leaves only when note_reaped runs.
std::set<pid_t> g_unreaped;
// Keyed by process-group id, which equals the child's pid because each child leads a new session.
std::set<pid_t> g_groups;

void note_spawned(pid_t pid) {
  std::lock_guard lock(g_children_mutex);
  g_unreaped.insert(pid);
  g_groups.insert(pid);
}

void note_reaped(pid_t pid) {
  std::lock_guard lock(g_children_mutex);
  g_unreaped.erase(pid);
  // Signal 0 only probes the group. ESRCH means no member is left, so the id is forgotten. Any
  // other result keeps it, since descendants may still hold the group.
  if (::killpg(pid, 0) != 0 && errno == ESRCH) g_groups.erase(pid);
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Example: a child killed by SIGKILL (9) reports 137.
  if (WIFSIGNALED(status)) return kSignalExitBase + WTERMSIG(status);
  // A status that shows neither an exit nor a signal gives -1.
  return -1;
}

// A name containing a slash is made absolute against our current folder, before the child's chdir
// applies. A bare name goes through the PATH search. Both failures report ENOENT.
IoResult<std::string> absolute_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    std::error_code ec;
    fs::path p = fs::absolute(program, ec);
    if (ec) return errno_fail(ENOENT);
    return p.string();
  }
  auto found = find_program(program);
  if (!found) return errno_fail(ENOENT);
  return *found;
}

// Owns the action and attribute objects, so every early return from spawn destroys them.
struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Connects child descriptor `target` to a new pipe (our end in `ours`) or to /dev/null.
int attach(SpawnResources& r, int target, bool piped, bool child_reads, Pipe& ours,
           std::vector<int>& child_ends) {
  // The child opens /dev/null itself, so no descriptor of ours is used.
  if (!piped)
    return posix_spawn_file_actions_addopen(&r.actions, target, "/dev/null",
                                            child_reads ? O_RDONLY : O_WRONLY, 0);
  int fds[2];
  // O_CLOEXEC keeps both ends out of any other program started concurrently. dup2 onto 0-2 gives
  // this child a copy without the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  int child_end = child_reads ? fds[0] : fds[1];
  // For stdin the child gets the read end and we keep the write end; for stdout and stderr it is
  // the other way round.
  ours = Pipe(child_reads ? fds[1] : fds[0]);
  child_ends.push_back(child_end);
  return posix_spawn_file_actions_adddup2(&r.actions, child_end, target);
}

}  // namespace

// Sets up stdin, stdout, stderr, then the working folder, then the attributes; the first nonzero
// error code skips the remaining steps.
IoResult<ChildProcess> ChildProcess::spawn(const ChildCommand& command) {
  auto program = absolute_program(command.program);
  if (!program) return tl::unexpected(program.error());

  SpawnResources r;
  ChildProcess child;
  std::vector<int> child_ends;
  auto close_child_ends = [&] {
    for (int fd : child_ends) ::close(fd);
  };
  int err = attach(r, 0, command.pipe_stdin, true, child.in_, child_ends);
  if (!err) err = attach(r, 1, command.pipe_stdout, false, child.out_, child_ends);
  if (!err) err = attach(r, 2, command.pipe_stderr, false, child.err_, child_ends);
  if (!err && command.working_dir)
    err = posix_spawn_file_actions_addchdir_np(&r.actions, command.working_dir->c_str());
  // A session of its own: no terminal, and its own process group for the tree kill.
  sigset_t none, all;
  // An empty mask unblocks every signal in the child, and resetting all signals to their defaults
  // undoes any dispositions inherited from us.
  sigemptyset(&none);
  sigfillset(&all);
  if (!err) err = posix_spawnattr_setflags(&r.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                        POSIX_SPAWN_SETSIGDEF);
  if (!err) err = posix_spawnattr_setsigmask(&r.attr, &none);
  if (!err) err = posix_spawnattr_setsigdefault(&r.attr, &all);
  if (err) {
    // Our ends in child.in_, out_ and err_ close when child is destroyed, but the child ends must
    // be closed by hand.
    close_child_ends();
    return errno_fail(err);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program->c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // environ hands the child our own environment.
  err = posix_spawn(&pid, program->c_str(), &r.actions, &r.attr, argv.data(), environ);
  // Recorded at once so that kill_process_tree and note_reaped know the id.
  if (!err) note_spawned(pid);
  // The child holds its own copies now. Ours must close, or reading its stdout would never see end
  // of data after it exits.
  close_child_ends();
  if (err) return errno_fail(err);
  child.pid_ = pid;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), reaped_(o.reaped_), in_(std::move(o.in_)), out_(std::move(o.out_)),
      err_(std::move(o.err_)) {
  // A pid of -1 stops the moved-from object's release from reaping the child.
  o.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child held before is released first: its pipes close and it is reaped in the background.
    release();
    pid_ = o.pid_;
    reaped_ = o.reaped_;
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    o.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  in_.close();
  out_.close();
  err_.close();
  // A reaped child or a moved-from object leaves nothing to wait for.
  if (pid_ > 0 && !reaped_) {
    pid_t pid = pid_;
    pid_ = -1;
    try {
      // The thread captures only the pid, so it can outlive this object. It blocks in waitpid
      // until the child ends, then removes the id from the tracking sets.
      std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        note_reaped(pid);
      }).detach();
    } catch (const std::system_error&) {
      // Left as a zombie until the program ends: better than blocking here.
    }
  }
}

IoResult<int> ChildProcess::wait() {
  // Both an empty object and an already reaped child report OS code 6, the invalid-handle error.
  if (pid_ <= 0) return tl::unexpected(IoError::from_os_code(6, "The handle is invalid."));
  if (reaped_) return tl::unexpected(IoError::from_os_code(6, "The handle is invalid."));
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    // Only a return equal to our pid ends the wait; any failure other than EINTR is reported with
    // its errno.
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return errno_fail(errno);
  }
  reaped_ = true;
  note_reaped(pid_);
  return exit_code_of(status);
}

std::optional<int> ChildProcess::try_wait() {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs; that and an error both give nullopt.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r != pid_) return std::nullopt;
  reaped_ = true;
  note_reaped(pid_);
  return exit_code_of(status);
}

IoResult<CapturedOutput> read_both_to_end(Pipe& out, Pipe& err) {
  CapturedOutput result;
  std::uint8_t buf[8192];
  // The pollfd set is rebuilt each round from the pipes still open. Parallel arrays map each slot
  // to its pipe and output string. The loop ends once both pipes are closed.
  while (out.is_open() || err.is_open()) {
    pollfd fds[2];
    nfds_t n = 0;
    Pipe* pipes[2];
    std::string* sinks[2];
    if (out.is_open()) {
      fds[n] = {out.fd(), POLLIN, 0};
      pipes[n] = &out;
      sinks[n++] = &result.out;
    }
    if (err.is_open()) {
      fds[n] = {err.fd(), POLLIN, 0};
      pipes[n] = &err;
      sinks[n++] = &result.err;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno);
    }
    for (nfds_t i = 0; i < n; ++i) {
      // POLLHUP and POLLERR lead to a read too, so a hung-up pipe yields a 0-byte read and is
      // closed; otherwise the loop would never end.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto got = pipes[i]->read_some(buf);
      if (!got) return tl::unexpected(got.error());
      if (*got == 0) pipes[i]->close();
      else sinks[i]->append(reinterpret_cast<const char*>(buf), *got);
    }
  }
  return result;
}

// ---- tree kill ---------------------------------------------------------------------------

namespace {

struct ProcInfo {
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// Only directory entries made entirely of digits are processes. A process that vanished before its
// stat was read gives an empty line, finds no ')' and is skipped.
std::map<pid_t, ProcInfo> list_processes() {
  std::map<pid_t, ProcInfo> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid pgrp ...": the name may hold blanks and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    ProcInfo info;
    // After the ')' come the state, the parent pid and the process group, in that order.
    if (rest >> state >> info.ppid >> info.pgrp) out[std::stoi(name)] = info;
  }
  return out;
}

}  // namespace

// Collects every process under the child by following /proc parent links. It then kills the
// child's group with one killpg and, one by one, the descendants that moved to another group.
void kill_process_tree(std::uint32_t id) {
  pid_t pid = static_cast<pid_t>(id);
  if (pid <= 0) return;
  bool unreaped, group;
  {
    std::lock_guard lock(g_children_mutex);
    unreaped = g_unreaped.count(pid) > 0;
    group = g_groups.count(pid) > 0;
  }
  // Neither an unreaped child nor a group of ours, so the id may now belong to another process.
  if (!unreaped && !group) return;
  // Descendants that moved to a group of their own are found through their parents, while
  // the child itself still stands (after it was reaped its orphans belong to init).
  std::vector<pid_t> descendants;
  if (unreaped) {
    auto procs = list_processes();
    std::set<pid_t> tree{pid};
    bool grew = true;
    // Repeats until a full pass adds nothing, because the map is ordered by pid and can list a
    // grandchild before its parent. Example: child 100 with child 150, which has child 120: the
    // first pass adds 150, the second adds 120.
    while (grew) {
      grew = false;
      for (const auto& [p, info] : procs)
        if (!tree.count(p) && tree.count(info.ppid)) {
          tree.insert(p);
          grew = true;
        }
    }
    // Members still in the child's group are left to killpg; only processes that changed group are
    // signalled by pid.
    for (pid_t p : tree)
      if (p != pid && procs[p].pgrp != pid) descendants.push_back(p);
  }
  // The group id is only forgotten here when the child was already reaped; an unreaped child's id
  // is cleared by note_reaped.
  if (::killpg(pid, SIGKILL) != 0 && errno == ESRCH && !unreaped) {
    std::lock_guard lock(g_children_mutex);
    g_groups.erase(pid);
  }
  for (pid_t p : descendants) ::kill(p, SIGKILL);
}

// ---- program search ----------------------------------------------------------------------

std::optional<std::string> find_program(std::string_view raw) {
  // Example: "Tool.EXE" is searched as "Tool". The name ".exe" alone keeps its suffix, since the
  // check needs more than four characters.
  std::string name(raw);
  if (name.size() > 4 && iequals_ascii(std::string_view(name).substr(name.size() - 4), ".exe"))
    name.resize(name.size() - 4);
  // A name with a slash is not searched on PATH.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  // Without PATH, a fixed list of folders is searched.
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty PATH entry, from "::" or a leading or trailing colon, means the current folder.
    std::string candidate = (fs::path(dir.empty() ? std::string_view(".") : dir) / name).string();
    struct stat st {};
    // The match must be a regular file that we may execute, so folders and non-executable files
    // with the name are passed over.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      std::error_code ec;
      fs::path abs = fs::absolute(candidate, ec);
      // If making the path absolute fails, the candidate is returned as built, which may be
      // relative.
      return ec ? candidate : abs.string();
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> program_folder() {
  std::error_code ec;
  // The link names the running executable itself, whatever folder the program was started from.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path().string();
}

}  // namespace kavro::platform
