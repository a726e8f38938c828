#pragma once
// Per-letter volume facts as the system's drive calls give them: the mask of drive letters in
// use, the drive type number of a letter's root and its file-system name, from the drive table.

#include <cstdint>
#include <optional>
#include <string>

namespace kavro::platform {

// Bit i set for drive letter 'A' + i (the logical-drives mask).
std::uint32_t logical_drive_mask();

// Win32 drive type numbers.
inline constexpr unsigned kDriveNoRootDir = 1;
inline constexpr unsigned kDriveRemovable = 2;
inline constexpr unsigned kDriveFixed = 3;
inline constexpr unsigned kDriveRemote = 4;
inline constexpr unsigned kDriveCdrom = 5;
inline constexpr unsigned kDriveRamdisk = 6;

// The drive type of the root "X:\"; kDriveNoRootDir for a letter the table does not know.
unsigned drive_type_of_root(char letter);

// The type of the file system mounted at "/" (C: when the host root is no block device).
std::string root_filesystem_type();

// The file-system name of the volume of a letter, at most 31 characters as the volume
// information call returns it; absent for an unknown letter or an empty name.
std::optional<std::string> volume_filesystem_name(char letter);

}  // namespace kavro::platform
