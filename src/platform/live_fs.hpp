#pragma once
// The live file system, spoken in Windows paths: folder listings with entry types, metadata,
// whole-file reads, and the few writes the program makes into its own folders. Every path goes
// through to_host; a path with no host form fails as Windows fails for a missing path.
//
// Mount points of other file systems inside a folder (and the host's /proc, /sys, /dev and
// /run) are listed as reparse points with the name-surrogate bit set, as a volume mounted in
// a folder is on Windows, so walks that do not follow links do not cross into them. Symbolic
// links are reparse points with the name-surrogate bit too.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/win_path.hpp"

namespace kavro::platform {

inline constexpr std::uint32_t kReparseTagMountPoint = 0xA0000003;
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;
inline constexpr std::uint32_t kReparseNameSurrogateBit = 0x20000000;

enum class EntryKind {
  File,
  Directory,
  Special,  // a device, pipe or socket: neither a file nor a folder to Windows callers
};

// The type of an entry as Windows reports it: the directory attribute and an optional
// reparse tag. A name surrogate (link or mount point) is neither a file nor a folder to a walk.
struct FileType {
  EntryKind kind = EntryKind::File;
  std::optional<std::uint32_t> reparse_tag;

  bool is_reparse_point() const { return reparse_tag.has_value(); }
  bool is_symlink() const { return reparse_tag && (*reparse_tag & kReparseNameSurrogateBit); }
  bool is_dir() const { return kind == EntryKind::Directory && !is_symlink(); }
  bool is_file() const { return kind == EntryKind::File && !is_symlink(); }
};

struct Metadata {
  FileType type;
  std::uint64_t len = 0;
  // Last write as a FILETIME: 100-ns ticks since 1601-01-01 UTC.
  std::uint64_t last_write = 0;
};

struct DirEntry {
  std::string name;
  WinPath path;  // the listed folder's path joined with the name
  FileType type;
};

// Seconds and nanoseconds since 1970 as 100-ns ticks since 1601 (0 before 1601).
std::uint64_t filetime_from_unix(std::int64_t seconds, std::int64_t nanoseconds);

// The entries of a folder in the order the file system lists them, without "." and "..".
// Host names holding a "\" have no Windows form and are left out.
IoResult<std::vector<DirEntry>> read_dir(const WinPath& dir);

// Metadata with links followed (a mount point gives the mounted root, which is no reparse
// point).
IoResult<Metadata> metadata(const WinPath& path);
// Metadata of the entry itself: a link or a folder with another file system mounted on it is
// a name-surrogate reparse point. The root of a drive never is.
IoResult<Metadata> symlink_metadata(const WinPath& path);

// Up to max_len bytes from the start of a file.
IoResult<std::vector<std::uint8_t>> read_file(const WinPath& path, std::size_t max_len);

// Creates a folder and every missing parent; an existing folder is no error.
IoResult<void> create_dir_all(const WinPath& dir);

// A file created (or emptied) for writing. Used only for the program's own outputs.
class OutputFile {
 public:
  static IoResult<OutputFile> create(const WinPath& path);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all bytes, retrying short writes and EINTR.
  IoResult<void> write_all(std::span<const std::uint8_t> bytes);
  // Closes the file, reporting a failure of the close itself.
  IoResult<void> close();

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kavro::platform
