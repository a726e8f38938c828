/*
 * Answers a fixed set of PowerShell storage query scripts from a DriveTable, producing the JSON
 * text the scripts print. The script texts are built here, and answer_storage_query compares an
 * incoming script against them. Volume, disk and partition facts become ordered_json objects whose
 * key order follows each script's PSCustomObject fields, and pipeline_json gives them the shape
 * ConvertTo-Json prints for zero, one or many items. Two queries carry a parameter, a drive letter
 * or a disk number; they are recognised by a fixed head and tail, and the text between them is
 * validated. A script matching nothing gets exit code 1 with "unknown query" as error text.
 */
#include "platform/storage_query.hpp"

#include <sys/statvfs.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/drive_facts.hpp"
#include "platform/process.hpp"

namespace kavro::platform {

using ordered_json = nlohmann::ordered_json;

std::vector<std::string> storage_query_leading_args() {
  return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"};
}

// Prefers a file beside our own executable, then a PATH match. It falls back to the bare name, so
// the caller always gets a name to run.
std::string storage_facts_program_path() {
  std::string name(kStorageFactsProgram);
  if (auto dir = program_folder()) {
    std::string beside = *dir + "/" + name;
    // Opening the file for reading is the existence test, so a file we cannot read counts as
    // absent.
    std::ifstream probe(beside);
    if (probe) return beside;
  }
  if (auto found = find_program(name)) return *found;
  return name;
}

// answer_storage_query compares scripts byte for byte against these texts, so any change to a text
// here changes which query is recognised.
std::string volume_script() {
  return "\n"
         "Get-Volume | Where-Object { $_.DriveLetter } | ForEach-Object {\n"
         "  [PSCustomObject]@{\n"
         "    DriveLetter = $_.DriveLetter.ToString()\n"
         "    FileSystemLabel = $_.FileSystemLabel\n"
         "    FileSystem = $_.FileSystem\n"
         "    Size = $_.Size\n"
         "    DriveType = $_.DriveType.ToString()\n"
         "  }\n"
         "} | ConvertTo-Json -Compress\n";
}

std::string physical_disk_script() {
  return "\n"
         "Get-CimInstance Win32_DiskDrive | ForEach-Object {\n"
         "  [PSCustomObject]@{\n"
         "    DeviceID = $_.DeviceID\n"
         "    FriendlyName = $_.Model\n"
         "    Size = [uint64]$_.Size\n"
         "    BusType = $_.InterfaceType\n"
         "  }\n"
         "} | ConvertTo-Json -Compress\n";
}

std::string system_disk_partitions_script() {
  return "\n"
         "$sysDisk = (Get-CimInstance Win32_OperatingSystem).SystemDrive\n"
         "$sysDiskNum = (Get-Partition -DriveLetter $sysDisk[0] -ErrorAction "
         "SilentlyContinue).DiskNumber\n"
         "Get-Partition | Where-Object { $_.DriveLetter -and $_.DiskNumber -eq $sysDiskNum } | "
         "ForEach-Object {\n"
         "    [PSCustomObject]@{\n"
         "        DriveLetter = $_.DriveLetter.ToString()\n"
         "        IsBoot      = $_.IsBoot\n"
         "        IsSystem    = $_.IsSystem\n"
         "        DiskNumber  = $_.DiskNumber\n"
         "        Type        = $_.Type.ToString()\n"
         "    }\n"
         "} | ConvertTo-Json -Compress\n";
}

// Asks only for drive C; it is answered from the table's C: volume.
std::string system_disk_number_script() {
  return "\n(Get-Partition -DriveLetter 'C' -ErrorAction SilentlyContinue).DiskNumber\n";
}

namespace {

// Head and tail of the per-letter script. between recovers the letter from a script built by
// letter_partition_script.
constexpr std::string_view kLetterHead = "\n$p = Get-Partition -DriveLetter '";
constexpr std::string_view kLetterTail =
    "' -ErrorAction SilentlyContinue\n"
    "if (-not $p) { exit 1 }\n"
    "$d = Get-Disk -Number $p.DiskNumber -ErrorAction SilentlyContinue\n"
    "[PSCustomObject]@{\n"
    "    DiskNumber      = $p.DiskNumber\n"
    "    PartitionNumber = $p.PartitionNumber\n"
    "    BusType         = if ($d) { $d.BusType } else { 'Unknown' }\n"
    "    IsBoot          = $p.IsBoot\n"
    "    IsSystem        = $p.IsSystem\n"
    "    Type            = $p.Type\n"
    "} | ConvertTo-Json -Compress\n";

// Head and tail of the per-disk script; the disk number goes between them.
constexpr std::string_view kLettersHead = "Get-Partition -DiskNumber ";
constexpr std::string_view kLettersTail =
    " -ErrorAction SilentlyContinue |\n"
    "  Where-Object { $_.DriveLetter } |\n"
    "  ForEach-Object { $_.DriveLetter.ToString() } |\n"
    "  ConvertTo-Json -Compress";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The text between `head` and `tail` when `script` is exactly head + middle + tail.
std::optional<std::string_view> between(std::string_view script, std::string_view head,
                                        std::string_view tail) {
  // Checking the sizes first keeps the tail's start from underflowing. An empty middle comes back
  // as an empty view.
  if (script.size() < head.size() + tail.size()) return std::nullopt;
  if (script.substr(0, head.size()) != head) return std::nullopt;
  if (script.substr(script.size() - tail.size()) != tail) return std::nullopt;
  return script.substr(head.size(), script.size() - head.size() - tail.size());
}

std::optional<std::uint32_t> parse_number(std::string_view digits) {
  // At most 10 digits keeps v below 10^10, so it cannot overflow 64 bits, and the range check then
  // rejects values above 4294967295. Leading zeros pass: "007" is 7. "4294967296" has ten digits
  // but fails the range check.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The disk a volume lies on: its own, or for C: the disk that the table names as the system
// disk.
std::optional<std::uint32_t> disk_of(const VolumeEntry& v, const DriveTable& t) {
  if (v.disk_number) return v.disk_number;
  // A C: volume without a disk number of its own is counted on the system disk, which may itself
  // be absent.
  if (v.letter == 'C') return t.system_disk;
  return std::nullopt;
}

// Output as the JSON converter prints a pipeline: nothing for no item, the item alone for
// one, an array for more.
std::string pipeline_json(const std::vector<ordered_json>& items) {
  // Example: one volume prints the object alone, two print a JSON array of both, and none prints
  // an empty string without a newline.
  if (items.empty()) return "";
  if (items.size() == 1) return items[0].dump() + "\n";
  ordered_json all = ordered_json::array();
  for (const auto& i : items) all.push_back(i);
  return all.dump() + "\n";
}

ordered_json volume_record(const VolumeEntry& v) {
  std::uint64_t size = v.size;
  std::string fs = v.filesystem;
  // The host root stands as C: even when it is no block device of its own.
  if (v.letter == 'C' && v.mount_root) {
    if (fs.empty()) fs = root_filesystem_type();
    struct statvfs st {};
    if (size == 0 && ::statvfs(v.mount_root->c_str(), &st) == 0)
      size = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  }
  ordered_json j;
  j["DriveLetter"] = std::string(1, v.letter);
  j["FileSystemLabel"] = v.label;
  j["FileSystem"] = fs;
  j["Size"] = size;
  j["DriveType"] = v.drive_type;
  return j;
}

ordered_json disk_record(const DiskEntry& d) {
  ordered_json j;
  // Produces \\.\PHYSICALDRIVE followed by the disk number; each backslash is doubled as a C++
  // escape.
  j["DeviceID"] = fmt::format("\\\\.\\PHYSICALDRIVE{}", d.number);
  j["FriendlyName"] = d.model;
  j["Size"] = d.size;
  j["BusType"] = d.bus;
  return j;
}

// Exit code 0 with the text as standard output.
StorageAnswer out(std::string text) { return StorageAnswer{0, std::move(text), {}}; }
// Exit code 1 with the reason and a newline as error text.
StorageAnswer refuse(std::string why) { return StorageAnswer{1, {}, std::move(why) + "\n"}; }

}  // namespace

std::optional<std::string> letter_partition_script(char letter) {
  // Rejects anything but an ASCII letter, so the one character placed between the quotes is always
  // a letter.
  if (!is_ascii_letter(letter)) return std::nullopt;
  return std::string(kLetterHead) + letter + std::string(kLetterTail);
}

std::string partition_letters_script(std::uint32_t disk) {
  return fmt::format("{}{}{}", kLettersHead, disk, kLettersTail);
}

StorageAnswer answer_storage_query(std::string_view script, const DriveTable& t) {
  // Each fixed script is rebuilt and compared exactly. The parametrised scripts are tried only
  // after every fixed one has failed to match.
  if (script == volume_script()) {
    std::vector<ordered_json> items;
    for (const auto& v : t.volumes) items.push_back(volume_record(v));
    return out(pipeline_json(items));
  }
  if (script == physical_disk_script()) {
    std::vector<ordered_json> items;
    for (const auto& d : t.disks) items.push_back(disk_record(d));
    return out(pipeline_json(items));
  }
  if (script == system_disk_partitions_script()) {
    std::vector<ordered_json> items;
    if (t.system_disk) {
      for (const auto& v : t.volumes) {
        // disk_of returns an optional, so a volume with no known disk never equals the engaged
        // system disk.
        if (disk_of(v, t) != t.system_disk) continue;
        ordered_json j;
        j["DriveLetter"] = std::string(1, v.letter);
        // Only C: is marked as boot, and no partition is marked as system.
        j["IsBoot"] = v.letter == 'C';
        j["IsSystem"] = false;
        j["DiskNumber"] = *t.system_disk;
        j["Type"] = "Basic";
        items.push_back(std::move(j));
      }
    }
    return out(pipeline_json(items));
  }
  if (script == system_disk_number_script()) {
    const VolumeEntry* c = t.volume('C');
    auto disk = c ? disk_of(*c, t) : std::nullopt;
    // A missing C: volume, or one with no disk, yields empty output with exit code 0.
    return out(disk ? fmt::format("{}\n", *disk) : "");
  }
  if (auto letter = between(script, kLetterHead, kLetterTail)) {
    // A middle that is not exactly one ASCII letter, such as "CD", means the script was not built
    // by letter_partition_script.
    if (letter->size() != 1 || !is_ascii_letter((*letter)[0])) return refuse("unknown query");
    const VolumeEntry* v = t.volume((*letter)[0]);
    auto disk = v ? disk_of(*v, t) : std::nullopt;
    // An unknown letter or disk gives exit code 1 with empty output and no error text, like the
    // script's own exit 1 when no partition is found.
    if (!v || !disk) return StorageAnswer{1, {}, {}};
    const DiskEntry* d = t.disk(*disk);
    ordered_json j;
    j["DiskNumber"] = *disk;
    // 0 for a volume that fills its disk without a partition table (and for C: standing on
    // the system disk of an attached table).
    j["PartitionNumber"] = v->partition_number.value_or(0);
    // The disk's bus name, or "Unknown" when the disk is not in the table or has no bus.
    j["BusType"] = d && !d->bus.empty() ? d->bus : "Unknown";
    j["IsBoot"] = v->letter == 'C';
    j["IsSystem"] = false;
    j["Type"] = "Basic";
    // Always one object, so it does not go through pipeline_json.
    return out(j.dump() + "\n");
  }
  if (auto digits = between(script, kLettersHead, kLettersTail)) {
    // Example: a script with "1" between head and tail selects disk 1. Digits that do not parse
    // cause the query to be refused.
    auto disk = parse_number(*digits);
    if (!disk) return refuse("unknown query");
    std::vector<ordered_json> items;
    for (const auto& v : t.volumes)
      if (disk_of(v, t) == disk) items.emplace_back(std::string(1, v.letter));
    return out(pipeline_json(items));
  }
  return refuse("unknown query");
}

}  // namespace kavro::platform
