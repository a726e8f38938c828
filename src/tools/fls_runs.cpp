/*
 * Checks and shapes the texts that go onto a Sleuth Kit command line. Device texts are trimmed
 * and, in the drive-letter form, normalised. The real device arguments come from the platform
 * layer's resolution of a device into a host file and byte offset; that offset becomes the sector
 * count of "-o". Inode texts pass only when is_tsk_inode accepts them. names_root decides when a
 * directory inode is left off, so that fls lists the root.
 */
#include "tools/fls_runs.hpp"

#include <fmt/format.h>

#include "platform/device_io.hpp"
#include "platform/text.hpp"

namespace kavro::tools {

using foundation::AppError;
using foundation::fail;

namespace {

// The four characters that open a Windows device path; normalize_tsk_device strips any repeats of
// it and puts back exactly one.
constexpr std::string_view kDevicePrefix = "\\\\.\\";
// Offsets from the platform layer are divided by this to give fls's -o sector count; a start that
// is not a multiple of it is refused.
constexpr std::uint64_t kSectorSize = 512;

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// An absent, blank or "0" inode stands for the root; both format_fls_command and
// tsk_dir_inode_argument express that by leaving the inode off.
bool names_root(std::optional<std::string_view> inode) {
  if (!inode) return true;
  std::string_view t = platform::trim(*inode);
  return t.empty() || t == "0";
}

}  // namespace

std::string normalize_tsk_device(std::string_view device) {
  std::string_view t = platform::trim(device);
  // size > 3 requires something after one prefix. The loops drop repeated prefixes and trailing
  // colons, so "\\.\\\.\e::" shrinks to "e" and becomes "\\.\E:". Anything that does not shrink to
  // one ASCII letter falls through and is returned only trimmed.
  if (t.size() > 3 && t.substr(0, kDevicePrefix.size()) == kDevicePrefix) {
    std::string_view rest = t;
    while (rest.substr(0, kDevicePrefix.size()) == kDevicePrefix)
      rest.remove_prefix(kDevicePrefix.size());
    while (!rest.empty() && rest.back() == ':') rest.remove_suffix(1);
    if (rest.size() == 1 && is_ascii_letter(rest[0]))
      return fmt::format("{}{}:", kDevicePrefix, platform::to_upper_ascii(rest));
  }
  return std::string(t);
}

bool is_tsk_inode(std::string_view text) {
  std::string_view t = platform::trim(text);
  // A leading digit keeps texts such as "-1" or "--5" from ever reaching a tool as options.
  if (t.empty() || t[0] < '0' || t[0] > '9') return false;
  // Only digits and '-' may follow, so "5-1-2" passes while "12(realloc)" from an fls line is
  // rejected.
  for (char c : t)
    if ((c < '0' || c > '9') && c != '-') return false;
  return true;
}

std::optional<std::string> tsk_inode_file_token(std::string_view inode) {
  if (!is_tsk_inode(inode)) return std::nullopt;
  std::string token(platform::trim(inode));
  // Since only digits and '-' got past the check, this leaves digits and underscores: "5-1-2"
  // becomes "5_1_2".
  for (auto& c : token)
    if (c == '-') c = '_';
  return token;
}

std::string path_compare_key(std::string_view path) {
  std::string key(path);
  for (auto& c : key)
    if (c == '\\') c = '/';
  // All leading slashes go, not just one. For example, "\\Dir\\A.TXT" becomes "dir/a.txt". A path
  // made only of slashes becomes empty.
  std::size_t lead = key.find_first_not_of('/');
  key.erase(0, lead == std::string::npos ? key.size() : lead);
  return platform::to_lower_ascii(key);
}

std::string format_fls_command(std::string_view device, std::optional<std::string_view> inode,
                               bool deleted_only) {
  std::string text = deleted_only ? "fls -f exfat -d -p " : "fls -f exfat -p ";
  text += normalize_tsk_device(device);
  if (!names_root(inode)) {
    text += ' ';
    text += *inode;
  }
  return text;
}

std::vector<std::string> collect_path_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // i runs one past the end so that the last piece is flushed. For example, "a//./b\\..\\c" yields
  // a, b, c; ".." is dropped, not resolved against the piece before it.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string_view piece = path.substr(start, i - start);
    if (!piece.empty() && piece != "." && piece != "..") segments.emplace_back(piece);
    start = i + 1;
  }
  return segments;
}

Result<std::vector<std::string>> tsk_device_arguments(std::string_view device,
                                                      std::uint64_t extra_sectors) {
  auto resolved = platform::resolve_device_text(device);
  if (!resolved) return fail(AppError::io(resolved.error()));
  // fls takes -o in sectors, so a byte offset that is not a whole number of 512-byte sectors
  // cannot be expressed and is an error.
  if (resolved->offset % kSectorSize != 0)
    return fail(AppError::other(
        fmt::format("device {} does not start on a sector boundary", platform::trim(device))));
  // For example, offset 1048576 gives 2048 sectors; with extra_sectors 63 the arguments are "-o",
  // "2111", host path. A total of zero leaves -o out.
  std::uint64_t sectors = resolved->offset / kSectorSize + extra_sectors;
  std::vector<std::string> args;
  if (sectors != 0) {
    args.emplace_back("-o");
    args.push_back(std::to_string(sectors));
  }
  args.push_back(resolved->host_path);
  return args;
}

// A root inode yields an empty optional, meaning no argument. Any other text goes through the same
// check as a file inode.
Result<std::optional<std::string>> tsk_dir_inode_argument(std::optional<std::string_view> inode) {
  if (names_root(inode)) return std::optional<std::string>();
  auto arg = tsk_file_inode_argument(*inode);
  if (!arg) return fail(arg.error());
  return std::optional<std::string>(std::move(*arg));
}

Result<std::string> tsk_file_inode_argument(std::string_view inode) {
  if (!is_tsk_inode(inode))
    return fail(AppError::other(fmt::format("not an inode address: {}", platform::trim(inode))));
  // The trimmed text is returned, so " 128 " becomes "128".
  return std::string(platform::trim(inode));
}

}  // namespace kavro::tools
