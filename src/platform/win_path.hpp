#pragma once
// Windows paths as values. Every source, found and destination path inside the system is a
// Windows path ("E:\dir\file.txt", "\\?\E:\x", "\\.\PhysicalDrive1", "\\server\share\x"):
// on Linux std::filesystem treats a backslash as an ordinary character, so it serves only for
// the program's own files. Parsing, joining, parents and ordering follow the Windows rules:
// both separators outside verbatim paths, "." dropped except at the start of a relative path,
// comparison component by component with the drive letter compared without regard to case.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::platform {

enum class PrefixKind {
  Verbatim,     // \\?\name
  VerbatimUNC,  // \\?\UNC\server\share
  VerbatimDisk, // \\?\C:
  DeviceNS,     // \\.\name
  UNC,          // \\server\share
  Disk,         // C:
};

struct PathPrefix {
  PrefixKind kind = PrefixKind::Disk;
  std::string_view text;   // the prefix as written
  std::string_view first;  // drive letter, verbatim or device name, or server
  std::string_view second; // share (UNC forms)
  bool is_verbatim() const {
    return kind == PrefixKind::Verbatim || kind == PrefixKind::VerbatimUNC ||
           kind == PrefixKind::VerbatimDisk;
  }
  bool is_drive() const { return kind == PrefixKind::Disk; }
  bool has_implicit_root() const { return kind != PrefixKind::Disk; }
  std::optional<char> drive_letter() const;  // upper-cased, for Disk and VerbatimDisk
};

struct PathComponent {
  enum Kind { Prefix, RootDir, CurDir, ParentDir, Normal } kind;
  std::string_view text;  // the component as written ("\" for the root)
  std::size_t start = 0;  // offset of the component in the path text
};

class WinPath {
 public:
  WinPath() = default;
  WinPath(std::string text) : s_(std::move(text)) {}          // NOLINT: implicit on purpose
  WinPath(std::string_view text) : s_(text) {}                // NOLINT
  WinPath(const char* text) : s_(text) {}                     // NOLINT

  const std::string& str() const { return s_; }
  bool empty() const { return s_.empty(); }

  std::optional<PathPrefix> prefix() const;
  std::optional<char> drive_letter() const;
  bool has_root() const;
  bool is_absolute() const;  // a prefix and a root
  std::vector<PathComponent> components() const;

  // Windows push rules: an absolute path or one with a prefix replaces this one; a path with a
  // root but no prefix keeps only this path's prefix; otherwise appended after one separator
  // ("C:" gets none). Onto a verbatim path components are appended one by one, ".." removing
  // the last name, because a verbatim path is never normalised later.
  WinPath join(const WinPath& rest) const;
  WinPath operator/(const WinPath& rest) const { return join(rest); }

  std::optional<WinPath> parent() const;
  std::optional<std::string> file_name() const;
  std::optional<std::string> extension() const;
  std::optional<std::string> file_stem() const;

  bool starts_with(const WinPath& base) const;  // component-wise

  friend bool operator==(const WinPath& a, const WinPath& b);
  friend std::strong_ordering operator<=>(const WinPath& a, const WinPath& b);

 private:
  std::string s_;
};

inline bool is_win_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace kavro::platform
