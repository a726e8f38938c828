#pragma once
// Storage facts asked by script. The system asks for the machine's volumes, disks and
// partitions with fixed query scripts whose answer is JSON text. Here a small program of ours,
// kavro-storage-facts, started where those scripts would run, recognises each fixed script and
// prints the JSON it would print, built from the drive table. The scripts are written here
// once, for the callers that run them and for the program that answers them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/drive_table.hpp"

namespace kavro::platform {

// The program that answers the queries and its fixed leading arguments; the script follows
// them as one argument.
inline constexpr std::string_view kStorageFactsProgram = "kavro-storage-facts";
std::vector<std::string> storage_query_leading_args();
// kavro-storage-facts beside the running program, else on PATH; else the bare name (whose
// start then fails).
std::string storage_facts_program_path();

// The fixed scripts.
std::string volume_script();                  // volumes with a letter (PsVolume records)
std::string physical_disk_script();           // physical disks (PsDisk records)
std::string system_disk_partitions_script();  // lettered partitions of the system disk
std::string system_disk_number_script();      // the disk number of C:
// Partition facts of one letter; none unless the letter is one ASCII letter.
std::optional<std::string> letter_partition_script(char letter);
std::string partition_letters_script(std::uint32_t disk);

struct StorageAnswer {
  int exit_code = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// The answer to `script` from `table`; exit code 1 for a script that is not one of ours.
StorageAnswer answer_storage_query(std::string_view script, const DriveTable& table);

}  // namespace kavro::platform
