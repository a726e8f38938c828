/*
 * Serves the file system through Windows paths: each path is translated with to_host and then
 * handled with POSIX calls on the host path. Listings and symlink_metadata classify an entry with
 * lstat and compare its device with its folder's, so a symbolic link or a folder on another device
 * becomes a name-surrogate reparse point; metadata follows links instead. Times become FILETIME
 * ticks and errno failures become IoError through errno_fail. OutputFile owns one descriptor that
 * moves between objects and is closed once, by close() or by the destructor.
 */
#include "platform/live_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/host_paths.hpp"

namespace kavro::platform {

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochDelta = 11644473600;

IoError path_not_found() {
  return IoError::from_os_code(3, "The system cannot find the path specified.");
}

IoResult<std::string> host_of(const WinPath& path) {
  auto host = to_host(path);
  // A path with no host form is reported as Windows reports a missing path, with code 3.
  if (!host) return tl::unexpected(path_not_found());
  return *host;
}

// The host's virtual file systems, reported as mount points wherever they are listed from.
bool is_pseudo_mount(std::string_view host) {
  return host == "/proc" || host == "/sys" || host == "/dev" || host == "/run";
}

std::string host_parent(const std::string& host) {
  auto slash = host.rfind('/');
  // Finds the parent of a host path by its text: "/a/b" gives "/a", "/a" gives "/", and "a", which
  // has no slash, gives ".".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : host.substr(0, slash);
}

EntryKind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::File;
  return EntryKind::Special;
}

std::uint64_t last_write_of(const struct stat& st) {
  return filetime_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// The type of an entry that lstat described; parent_dev is the device of its folder.
FileType entry_type(const std::string& host, const struct stat& lst, dev_t parent_dev) {
  FileType t;
  if (S_ISLNK(lst.st_mode)) {
    t.reparse_tag = kReparseTagSymlink;
    struct stat target {};
    // A link's kind comes from its target: Directory when stat follows it to a folder, File
    // otherwise, which includes a link whose target is missing.
    t.kind = ::stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode) ? EntryKind::Directory
                                                                            : EntryKind::File;
    return t;
  }
  t.kind = kind_of(lst.st_mode);
  // A folder whose device differs from its parent folder's device has another file system mounted
  // on it.
  if (t.kind == EntryKind::Directory && (lst.st_dev != parent_dev || is_pseudo_mount(host)))
    t.reparse_tag = kReparseTagMountPoint;
  return t;
}

// A drive root ("E:\", "\\?\E:\", "\") is never a mount point of its own drive.
bool is_drive_root(const WinPath& path) {
  // A path with a root and no Normal component counts as a drive root.
  for (const auto& c : path.components())
    if (c.kind == PathComponent::Normal) return false;
  return path.has_root();
}

}  // namespace

std::uint64_t filetime_from_unix(std::int64_t seconds, std::int64_t nanoseconds) {
  // Example: 0 s and 500 ns since 1970 give 11644473600 × 10,000,000 + 5 ticks; a time before 1601
  // makes s negative and gives 0.
  std::int64_t s = seconds + kEpochDelta;
  if (s < 0) return 0;
  return static_cast<std::uint64_t>(s) * 10'000'000u + static_cast<std::uint64_t>(nanoseconds / 100);
}

IoResult<std::vector<DirEntry>> read_dir(const WinPath& dir) {
  auto host = host_of(dir);
  if (!host) return tl::unexpected(host.error());
  DIR* d = ::opendir(host->c_str());
  if (!d) return errno_fail(errno);
  struct stat self {};
  if (::fstat(::dirfd(d), &self) != 0) {
    int err = errno;
    ::closedir(d);
    return errno_fail(err);
  }
  std::string base = dir.str();
  // A separator is added unless the path already ends in one or is a bare drive such as "C:":
  // "C:\data" gives "C:\data\x", while "C:\" gives "C:\x".
  bool need_sep = !base.empty() && !is_win_separator(base.back()) &&
                  !(base.size() == 2 && base[1] == ':');
  std::vector<DirEntry> out;
  while (true) {
    // readdir returns null both at the end of the listing and on failure; clearing errno first is
    // what tells the two apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      if (err != 0) {
        ::closedir(d);
        return errno_fail(err);
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || name.find('\\') != std::string_view::npos) continue;
    // The host path of the entry, which entry_type needs to stat a link's target and to test for
    // the pseudo mounts.
    std::string child = *host == "/" ? "/" + std::string(name) : *host + "/" + std::string(name);
    struct stat lst {};
    // An entry that vanished between the listing and the look is left out.
    if (::fstatat(::dirfd(d), e->d_name, &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DirEntry entry;
    entry.name = std::string(name);
    // The name is appended as text: joining it as a path would read "C:x" as a drive.
    entry.path = WinPath(need_sep ? base + "\\" + entry.name : base + entry.name);
    entry.type = entry_type(child, lst, self.st_dev);
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

IoResult<Metadata> metadata(const WinPath& path) {
  auto host = host_of(path);
  if (!host) return tl::unexpected(host.error());
  struct stat st {};
  if (::stat(host->c_str(), &st) != 0) return errno_fail(errno);
  Metadata m;
  m.type.kind = kind_of(st.st_mode);
  // Only a regular file reports a length; folders and special entries report 0.
  m.len = m.type.kind == EntryKind::File ? static_cast<std::uint64_t>(st.st_size) : 0;
  m.last_write = last_write_of(st);
  return m;
}

IoResult<Metadata> symlink_metadata(const WinPath& path) {
  auto host = host_of(path);
  if (!host) return tl::unexpected(host.error());
  struct stat lst {};
  if (::lstat(host->c_str(), &lst) != 0) return errno_fail(errno);
  Metadata m;
  if (is_drive_root(path)) {
    m.type.kind = kind_of(lst.st_mode);
  } else {
    struct stat parent {};
    // When the parent cannot be stat'ed, the entry's own device is used, so the entry is not taken
    // for a mount point.
    dev_t parent_dev = ::stat(host_parent(*host).c_str(), &parent) == 0 ? parent.st_dev : lst.st_dev;
    m.type = entry_type(*host, lst, parent_dev);
  }
  m.len = S_ISREG(lst.st_mode) ? static_cast<std::uint64_t>(lst.st_size) : 0;
  m.last_write = last_write_of(lst);
  return m;
}

IoResult<std::vector<std::uint8_t>> read_file(const WinPath& path, std::size_t max_len) {
  auto host = host_of(path);
  if (!host) return tl::unexpected(host.error());
  // O_NONBLOCK so that a pipe in the tree cannot stall the caller; it is refused below.
  int fd = ::open(host->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno_fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return errno_fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return errno_fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  std::vector<std::uint8_t> out;
  // The buffer starts at the reported size capped by max_len and grows in 64 KiB steps while the
  // file yields more: with max_len 100000 and a reported size of 0, it grows to 65536 and then to
  // 100000.
  out.resize(static_cast<std::size_t>(
      std::min<std::uint64_t>(max_len, static_cast<std::uint64_t>(st.st_size))));
  std::size_t done = 0;
  while (done < max_len) {
    if (done == out.size()) out.resize(std::min(max_len, out.size() + 65536));
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errno_fail(err);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Trims the buffer to the bytes actually read, for a file shorter than its reported size.
  out.resize(done);
  return out;
}

IoResult<void> create_dir_all(const WinPath& dir) {
  auto host = host_of(dir);
  if (!host) return tl::unexpected(host.error());
  std::string cur;
  std::size_t i = 0;
  const std::string& h = *host;
  // Creates each prefix that ends before a slash, then the whole path: "/a/b" tries "/a" and then
  // "/a/b". The empty prefix before the leading slash is skipped, and EEXIST from any step is
  // ignored.
  while (i <= h.size()) {
    std::size_t e = h.find('/', i);
    if (e == std::string::npos) e = h.size();
    cur = h.substr(0, e);
    i = e + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return errno_fail(errno);
  }
  struct stat st {};
  if (::stat(h.c_str(), &st) != 0) return errno_fail(errno);
  // A file already standing at the path passes mkdir's EEXIST check, so this final stat is what
  // rejects it.
  if (!S_ISDIR(st.st_mode)) return errno_fail(EEXIST);
  return {};
}

IoResult<OutputFile> OutputFile::create(const WinPath& path) {
  auto host = host_of(path);
  if (!host) return tl::unexpected(host.error());
  int fd;
  do {
    fd = ::open(host->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_fail(errno);
  return OutputFile(fd);
}

// The source is left at -1 so that its destructor does not close the descriptor that moved.
OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<void> OutputFile::write_all(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return tl::unexpected(IoError::from_os_code(6, "The handle is invalid."));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno);
    }
    // A write that accepts no bytes would make no progress and repeat without end, so it ends the
    // call as WriteZero.
    if (n == 0) return io_fail(IoKind::WriteZero, "failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> OutputFile::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // fd_ is cleared before the close so that the destructor does not repeat a close that failed.
  fd_ = -1;
  if (::close(fd) != 0) return errno_fail(errno);
  return {};
}

}  // namespace kavro::platform
