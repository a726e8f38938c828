/*
 * Turns source texts into drive letters, volume paths and disk numbers, and decides which device a
 * disk-level tool runs on. resolve_drive_target first asks the per-letter partition query. When
 * that gives nothing usable, it falls back to the volume's disk extent, read on a detached worker
 * thread and received through a channel with a time limit. The system disk number is asked once
 * and shared by every later call. drive_letters_of_disk goes the other way, from a disk to its
 * letters: it tries the partition-letters query, then a per-volume extent check, all under one
 * three-second deadline.
 */
#include "foundation/disk_volumes.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/channel.hpp"
#include "foundation/powershell.hpp"
#include "foundation/volume_path.hpp"
#include "platform/device_io.hpp"
#include "platform/disk_extents.hpp"
#include "platform/drive_table.hpp"
#include "platform/host_paths.hpp"
#include "platform/storage_query.hpp"
#include "platform/text.hpp"

namespace kavro::foundation {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Byte offset of each UTF-8 character of `s` (continuation bytes join the one before).
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 || i == 0) starts.push_back(i);
  return starts;
}

}  // namespace

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the u64 from overflowing: "4294967295" passes, while
    // "4294967296" is refused on its last digit. Leading zeros are allowed.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<char> parse_drive_letter(std::string_view raw) {
  std::string_view t = platform::trim(raw);
  // The device form needs at least "\\.\X:". The plain form needs only a letter followed by a
  // colon, so "E:\x" gives E while "EE:" gives none.
  if (t.size() >= 6 && t.substr(0, 4) == "\\\\.\\" && is_ascii_letter(t[4]) && t[5] == ':')
    return upper(t[4]);
  if (t.size() >= 2 && t[1] == ':' && is_ascii_letter(t[0])) return upper(t[0]);
  return std::nullopt;
}

std::string mount_root_path(std::string_view raw) {
  std::string_view t = platform::trim(raw);
  auto starts = char_starts(t);
  // Characters are counted, not bytes, so the colon test also holds after a non-ASCII first
  // character. "e:" becomes "E:\", "C:\Data" gets a final backslash, and "C:\" stays as it is.
  bool colon_second = starts.size() >= 2 && t[starts[1]] == ':';
  if (colon_second && starts.size() == 2) return platform::to_upper_unicode(t) + "\\";
  if (colon_second && starts.size() > 2 && t.back() != '\\') return std::string(t) + "\\";
  return std::string(t);
}

std::optional<char> drive_letter_of_path(std::string_view path) {
  if (auto l = parse_drive_letter(path)) return l;
  // Only a text with no letter of its own is canonicalized. A canonical form that is not valid
  // UTF-8 gives none.
  auto canonical = platform::canonical_path(platform::WinPath(path));
  if (!canonical || !platform::is_valid_utf8(canonical->str())) return std::nullopt;
  return parse_drive_letter(strip_verbatim_prefix(canonical->str()));
}

std::optional<VolumePaths> resolve_volume_paths(std::string_view text) {
  auto letter = parse_drive_letter(text);
  if (!letter) return std::nullopt;
  std::string_view t = platform::trim(text);
  VolumePaths p;
  p.letter = *letter;
  p.mount_root = fmt::format("{}:\\", *letter);
  // A trimmed text that is already a device path is kept as is, so "\\.\e:" keeps its lower-case
  // letter while the letter field is 'E'.
  p.device_path = t.substr(0, 4) == "\\\\.\\" ? std::string(t) : fmt::format("\\\\.\\{}:", *letter);
  return p;
}

std::optional<std::uint32_t> parse_physical_drive_path(std::string_view text) {
  std::string t = platform::to_upper_ascii(platform::trim(text));
  constexpr std::string_view kPrefix = "\\\\.\\PHYSICALDRIVE";
  // The prefix is compared after ASCII upper-casing, and the rest must be a whole decimal u32:
  // "\\.\physicaldrive12" gives 12, while "\\.\PhysicalDrive" gives none.
  if (t.rfind(kPrefix, 0) != 0) return std::nullopt;
  return parse_u32_decimal(std::string_view(t).substr(kPrefix.size()));
}

tl::expected<DiskExtent, std::string> query_letter_disk_extent(char letter) {
  auto volume = platform::open_volume(upper(letter));
  if (!volume) return tl::unexpected(volume.error().text());
  std::array<std::uint8_t, platform::kVolumeDiskExtentsSize> buffer{};
  if (auto r = platform::get_volume_disk_extents(*volume, buffer); !r)
    return tl::unexpected("Volume drive letter mapping failed: " + r.error().text());
  // Only the first extent is used, so a volume spanning several disks is reported by the disk of
  // its first extent.
  auto decoded = platform::decode_volume_disk_extents(buffer);
  if (decoded.count == 0) return tl::unexpected(std::string("Volume has no disk extents"));
  return DiskExtent{decoded.first.disk_number, decoded.first.starting_offset};
}

tl::expected<DiskExtent, std::string> identify_letter_disk(char letter,
                                                           std::chrono::milliseconds limit) {
  using Answer = tl::expected<DiskExtent, std::string>;
  auto [tx, rx] = make_channel<Answer>();
  try {
    // Not joined: a volume that does not answer keeps its worker, whose late answer is dropped.
    std::thread([letter, tx = std::move(tx)]() mutable { tx.send(query_letter_disk_extent(letter)); })
        .detach();
  } catch (const std::system_error&) {
    return tl::unexpected(fmt::format("Drive letter {}: identification failed", letter));
  }
  // After a timeout the worker keeps running; its later send finds the receiver gone and is
  // dropped. Disconnected means the sender was destroyed without sending.
  auto got = rx.recv_for(limit);
  if (got.status == RecvStatus::Value) return std::move(*got.value);
  if (got.status == RecvStatus::TimedOut)
    return tl::unexpected(fmt::format("Drive letter {}: identification timed out", letter));
  return tl::unexpected(fmt::format("Drive letter {}: identification failed", letter));
}

namespace {

std::optional<std::uint32_t> json_u32(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // Signed and unsigned JSON integers are both accepted within 0..4294967295. Floats, strings and
  // negatives give none, and for json_true only a JSON true counts.
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v);
    return std::nullopt;
  }
  auto v = it->get<std::int64_t>();
  if (v < 0 || v > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

bool json_true(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

DriveTarget blocked(std::uint32_t disk) {
  return DriveTarget{fmt::format("BLOCKED_SYSTEM_DISK_{}", disk), std::nullopt};
}

DriveTarget physical(std::uint32_t disk, std::uint32_t partition) {
  return DriveTarget{fmt::format("\\\\.\\PhysicalDrive{}", disk), partition};
}

}  // namespace

std::optional<DriveTarget> drive_target_from_partition_answer(char letter,
                                                              std::string_view answer,
                                                              std::optional<std::uint32_t> system_disk,
                                                              bool allow_system) {
  letter = upper(letter);
  auto j = nlohmann::json::parse(platform::trim(answer), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto disk = json_u32(j, "DiskNumber");
  auto partition = json_u32(j, "PartitionNumber");
  if (!disk || !partition) return std::nullopt;
  bool type_flag = false;
  if (auto it = j.find("Type"); it != j.end() && it->is_string()) {
    std::string type = platform::to_lower_unicode(it->get<std::string>());
    type_flag = type == "system" || (type == "basic" && letter == 'C');
  }
  bool flagged = json_true(j, "IsBoot") || json_true(j, "IsSystem") || type_flag;
  // Blocking needs both conditions: the disk is the known system disk and this partition is
  // flagged. With system disk 0, {"DiskNumber":0,"PartitionNumber":3,"Type":"Basic"} for D: gives
  // \\.\PhysicalDrive0 partition 3, while for C: it gives BLOCKED_SYSTEM_DISK_0 unless
  // allow_system. An unknown system disk blocks nothing.
  bool system_partition = system_disk && *system_disk == *disk && flagged;
  if (system_partition && !allow_system) return blocked(*disk);
  return physical(*disk, *partition);
}

DriveTarget drive_target_from_extent(char letter,
                                     const tl::expected<DiskExtent, std::string>& extent,
                                     std::optional<std::uint32_t> system_disk, bool allow_system) {
  // With no extent, the volume device itself is used with partition 1; with one, partition 1 of
  // its disk is assumed.
  if (!extent) return DriveTarget{fmt::format("\\\\.\\{}:", upper(letter)), 1};
  // Here the disk alone decides: the partition flags are not known.
  if (!allow_system && system_disk && *system_disk == extent->disk_number)
    return blocked(extent->disk_number);
  return physical(extent->disk_number, 1);
}

std::optional<std::vector<char>> parse_partition_letters(std::string_view raw) {
  std::string_view answer = platform::trim(raw);
  std::vector<char> letters;
  // An empty answer gives an empty list, not none.
  if (answer.empty()) return letters;
  auto j = nlohmann::json::parse(answer, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  std::vector<std::string> strings;
  // The first character picks the form. In an array, any non-string element refuses the whole
  // answer. Strings that are not one ASCII letter after trimming are skipped, so ["e"," C
  // ","E","D:"] gives C, E.
  if (answer[0] == '[') {
    if (!j.is_array()) return std::nullopt;
    for (const auto& e : j) {
      if (!e.is_string()) return std::nullopt;
      strings.push_back(e.get<std::string>());
    }
  } else {
    if (!j.is_string()) return std::nullopt;
    strings.push_back(j.get<std::string>());
  }
  for (const auto& s : strings) {
    std::string_view t = platform::trim(s);
    if (t.size() == 1 && is_ascii_letter(t[0])) letters.push_back(upper(t[0]));
  }
  std::sort(letters.begin(), letters.end());
  letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
  return letters;
}

namespace {

// Every query of this file waits at most this long for its answer.
constexpr std::uint64_t kQuerySeconds = 8;
// This limit is shorter than drive_letters_of_disk's three-second deadline, which leaves time for
// its fallback.
constexpr std::uint64_t kPartitionLettersSeconds = 2;

}  // namespace

std::optional<std::uint32_t> query_system_disk_number() {
  // The exit code is not looked at: the number is all that counts.
  auto capture = run_powershell_capture(platform::system_disk_number_script(), kQuerySeconds);
  if (!capture) return std::nullopt;
  return parse_u32_decimal(capture->text);
}

std::optional<std::uint32_t> system_disk_number() {
  // A function-local static is initialized once even with concurrent callers, so the query runs
  // once per process, and a none answer is kept as well.
  static const std::optional<std::uint32_t> number = query_system_disk_number();
  return number;
}

DriveTarget resolve_drive_target(char letter, bool allow_system) {
  letter = upper(letter);
  // The script may be absent for a letter. In that case, as when the query fails or its answer is
  // unusable, the disk extent decides, with a three-second limit.
  if (auto script = platform::letter_partition_script(letter)) {
    if (auto answer = run_powershell_query(*script, kQuerySeconds))
      if (auto target =
              drive_target_from_partition_answer(letter, *answer, system_disk_number(), allow_system))
        return *target;
  }
  return drive_target_from_extent(letter, identify_letter_disk(letter, std::chrono::seconds(3)),
                                  system_disk_number(), allow_system);
}

DriveTarget resolve_scan_target(std::string_view source) {
  // Any other text, e.g. "\\.\PhysicalDrive2", is kept as the device with no partition.
  if (auto letter = parse_drive_letter(source)) return resolve_drive_target(*letter, false);
  return DriveTarget{std::string(source), std::nullopt};
}

std::optional<DriveTarget> resolve_folder_target(std::string_view folder) {
  auto letter = drive_letter_of_path(folder);
  if (!letter) return std::nullopt;
  return resolve_drive_target(*letter, false);
}

std::optional<std::vector<char>> powershell_partition_letters(std::uint32_t disk) {
  auto answer = run_powershell_query(platform::partition_letters_script(disk),
                                     kPartitionLettersSeconds);
  if (!answer) return std::nullopt;
  return parse_partition_letters(*answer);
}

namespace {

// The caller and the worker share this through a shared_ptr. done is set even when the query gave
// no letters, so polling can stop early.
struct LetterSlot {
  std::mutex mutex;
  std::optional<std::vector<char>> letters;
  bool done = false;
};

void run_disk_letters_worker(std::uint32_t disk, const std::shared_ptr<LetterSlot>& slot) {
  auto letters = powershell_partition_letters(disk);
  std::lock_guard lock(slot->mutex);
  if (letters) slot->letters = std::move(letters);
  slot->done = true;
}

}  // namespace

std::vector<char> drive_letters_of_disk(std::uint32_t disk) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(3);
  auto slot = std::make_shared<LetterSlot>();
  {
    // If no thread can be started, the query runs inline and the poll loop is skipped. The jthread
    // joins at the end of the block, so the caller waits for the query even past the deadline.
    std::jthread worker;
    try {
      worker = std::jthread([disk, slot] { run_disk_letters_worker(disk, slot); });
    } catch (const std::system_error&) {
      run_disk_letters_worker(disk, slot);
    }
    auto finished = [&] {
      std::lock_guard lock(slot->mutex);
      return slot->done;
    };
    // The worker ends by itself within its query's limit; poll for its answer until then.
    while (worker.joinable() && !finished() && clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }  // joined here
  {
    std::lock_guard lock(slot->mutex);
    if (slot->letters) return *slot->letters;
  }
  // Once the deadline has passed, no fallback is tried.
  if (clock::now() >= deadline) return {};
  // No answer: look at every volume, each identified under a short limit.
  std::vector<char> candidates;
  // Fallback: each volume of the drive table is identified with a 100 ms limit, and the deadline
  // is checked before each one. Volumes not reached in time are left out.
  for (const auto& v : platform::drive_table()->volumes) {
    if (clock::now() >= deadline) break;
    candidates.push_back(v.letter);
  }
  std::vector<char> kept;
  for (char letter : candidates) {
    if (clock::now() >= deadline) break;
    auto extent = identify_letter_disk(letter, std::chrono::milliseconds(100));
    if (extent && extent->disk_number == disk) kept.push_back(letter);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

}  // namespace kavro::foundation
