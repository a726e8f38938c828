#pragma once
// Runs of The Sleuth Kit's fls, and the small text rules that go with them: the device and
// inode arguments, the path comparison key and the display text of an exFAT listing command.
// Device texts and inodes reach a command line only through the checks here: a device text is
// resolved by the platform layer (never passed through as typed), an inode must be an inode
// address, so nothing read from a disk or a tool can turn into an option.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app_error.hpp"

namespace kavro::tools {

using foundation::Result;

// "\\.\e:", " \\.\e " and "\\.\\\.\e::" become "\\.\E:"; every other text is only trimmed.
std::string normalize_tsk_device(std::string_view device);
// An inode address of The Sleuth Kit: digits and "-", beginning with a digit ("128", "5-1-2").
bool is_tsk_inode(std::string_view text);
// The form of an inode address used inside a file name (digits and "_"); none for any text
// that is not an inode address.
std::optional<std::string> tsk_inode_file_token(std::string_view inode);
// "\" to "/", leading "/" removed, ASCII letters lower-cased.
std::string path_compare_key(std::string_view path);
// "fls -f exfat [-d] -p DEVICE [INODE]" with the normalised device.
std::string format_fls_command(std::string_view device, std::optional<std::string_view> inode,
                               bool deleted_only);
// The pieces between "\" and "/" that are not empty, "." or "..".
std::vector<std::string> collect_path_segments(std::string_view path);

// The arguments that stand for a device on a Sleuth Kit command line: the host file of the
// device, preceded by "-o" and the start in 512-byte sectors when the file system does not
// start at the file's first byte (a partition inside a disk image) or when `extra_sectors`
// (a volume's start on its disk) is not 0.
Result<std::vector<std::string>> tsk_device_arguments(std::string_view device,
                                                      std::uint64_t extra_sectors = 0);
// The directory inode argument: none for an absent, empty or "0" inode (the root); an error for
// a text that is not an inode address.
Result<std::optional<std::string>> tsk_dir_inode_argument(std::optional<std::string_view> inode);
// A file inode argument: the trimmed inode address, or an error for any other text.
Result<std::string> tsk_file_inode_argument(std::string_view inode);

}  // namespace kavro::tools
