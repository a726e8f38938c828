// The partitions of a disk: the partition query's answer, the disk's own partition table, and
// the fixed guesses.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "platform/bytes.hpp"
#include "platform/text.hpp"
#include "tools/orchestrator.hpp"

namespace kavro::tools {

namespace {

// Works out the partition list of one disk in three ways: from the JSON answer of a PowerShell
// partition query, from the disk's own MBR or GPT sectors, or as a plain numbered range when
// neither source can be used. parse_partition_answer splits the answer into objects and reads each
// field with small text scanners instead of a JSON parser, so each field takes the first text that
// matches its key. partition_table_partitions reads sector 0, hands over to the GPT reader when a
// protective entry is present, and otherwise checks the four MBR entries before listing the
// primaries and then walking each extended chain. Each reader yields PartitionInfo values whose
// letter and file system stay empty when the source cannot supply them, and the two formatters
// turn such lists into text.
std::string optional_text(const std::optional<std::string>& value) {
  return value ? *value : std::string("none");
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The text after `"key":` and any white space, or none when the key does not occur.
std::optional<std::string_view> after_key(std::string_view text, std::string_view key) {
  // The quotes and the colon make "Size" match only a key spelled exactly that way, not the tail
  // of a longer key such as "FileSize".
  std::string pattern = fmt::format("\"{}\":", key);
  auto at = text.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + pattern.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                           rest.front() == '\r'))
    rest.remove_prefix(1);
  return rest;
}

// The object texts of the answer: the whole text for one object, each top-level "{…}" of an
// array (an object left open at the end is dropped).
std::vector<std::string_view> split_objects(std::string_view text) {
  std::vector<std::string_view> objects;
  if (text.empty()) return objects;
  // ConvertTo-Json writes a single partition as one bare object rather than as an array holding
  // one object, so that shape is accepted as it stands.
  if (text.front() == '{') {
    objects.push_back(text);
    return objects;
  }
  if (text.front() != '[' || text.size() < 2) return objects;
  // Assumes the trimmed text ends in ']' and cuts one character from each end: "[{a},{b}]" leaves
  // "{a},{b}", and the loop below then yields "{a}" and "{b}".
  std::string_view inner = text.substr(1, text.size() - 2);
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (inner[i] == '}' && depth > 0) {
      if (--depth == 0) objects.push_back(inner.substr(start, i - start + 1));
    }
  }
  return objects;
}

std::uint64_t saturating_u64(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  // This constant is 2^64 as a double; converting a value at or above it to uint64 is undefined,
  // so such values saturate instead, and fractions below it truncate (1.9 gives 1).
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// ---- Partition tables ----

constexpr std::uint64_t kSector = 512;

bool is_extended_type(std::uint8_t type) {
  return type == 0x05 || type == 0x0F || type == 0x85;
}

bool read_sector(platform::ByteSource& disk, std::uint64_t lba, std::uint64_t sector_size,
                 std::vector<std::uint8_t>& out) {
  out.assign(sector_size, 0);
  // The byte offset is the LBA times the sector size, so LBA 1 at 4096-byte sectors is read from
  // byte 4096.
  auto got = disk.read_exact_at(lba * sector_size, out);
  return got.has_value();
}

bool has_boot_signature(const std::vector<std::uint8_t>& s) {
  return s.size() >= 512 && s[510] == 0x55 && s[511] == 0xAA;
}

struct MbrEntry {
  std::uint8_t type = 0;
  std::uint64_t start = 0;
  std::uint64_t sectors = 0;
};

MbrEntry mbr_entry(const std::vector<std::uint8_t>& s, int index) {
  // The MBR table starts at byte 446 with four 16-byte entries: the type is at +4, and the
  // little-endian start LBA and sector count are at +8 and +12.
  std::size_t off = 446 + 16 * static_cast<std::size_t>(index);
  MbrEntry e;
  e.type = s[off + 4];
  e.start = platform::le32(s.data() + off + 8);
  e.sectors = platform::le32(s.data() + off + 12);
  return e;
}

// Logical partitions, numbered from 5, along the chain of extended boot records.
void append_logical(platform::ByteSource& disk, std::uint64_t extended_start,
                    std::vector<PartitionInfo>& out) {
  std::vector<std::uint8_t> s;
  std::uint64_t next = extended_start;
  std::set<std::uint64_t> seen;
  std::uint32_t number = 5;
  // A damaged chain may loop or run on: every record is visited once, and 128 is far above
  // what any real disk holds.
  while (seen.insert(next).second && seen.size() <= 128) {
    if (!read_sector(disk, next, kSector, s) || !has_boot_signature(s)) return;
    MbrEntry logical = mbr_entry(s, 0);
    if (logical.type != 0 && logical.sectors != 0)
      out.push_back({number++, std::nullopt, std::nullopt, logical.sectors * kSector});
    MbrEntry link = mbr_entry(s, 1);
    // The second entry links to the next record, and its start counts from the beginning of the
    // extended partition, not from the current record.
    if (!is_extended_type(link.type) || link.start == 0) return;
    next = extended_start + link.start;
  }
}

std::vector<PartitionInfo> gpt_partitions(platform::ByteSource& disk) {
  std::vector<PartitionInfo> out;
  // The GPT header sits at LBA 1, whose byte offset depends on the sector size, so 512 is tried
  // first and then 4096; the first size that shows "EFI PART" decides.
  for (std::uint64_t sector_size : {std::uint64_t{512}, std::uint64_t{4096}}) {
    std::vector<std::uint8_t> header;
    if (!read_sector(disk, 1, sector_size, header)) continue;
    if (std::string_view(reinterpret_cast<const char*>(header.data()), 8) != "EFI PART") continue;
    std::uint64_t entries_lba = platform::le64(header.data() + 72);
    std::uint32_t count = platform::le32(header.data() + 80);
    std::uint32_t entry_size = platform::le32(header.data() + 84);
    // Bounds the table to at most 1024 entries of 4096 bytes (4 MiB); a header outside them ends
    // the search with an empty list rather than trying the other sector size.
    if (entry_size < 128 || entry_size > 4096 || count > 1024) return out;
    std::vector<std::uint8_t> table(static_cast<std::size_t>(count) * entry_size);
    if (!disk.read_exact_at(entries_lba * sector_size, table)) return out;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* e = table.data() + static_cast<std::size_t>(i) * entry_size;
      bool used = false;
      // An all-zero partition type GUID in the first 16 bytes marks an unused slot.
      for (int b = 0; b < 16; ++b) used = used || e[b] != 0;
      if (!used) continue;
      std::uint64_t first = platform::le64(e + 32);
      std::uint64_t last = platform::le64(e + 40);
      // Both LBAs are inclusive: first 2048 and last 4095 at 512 bytes give 2048 sectors, 1 MiB; a
      // reversed pair gives size 0.
      std::uint64_t size = last >= first ? (last - first + 1) * sector_size : 0;
      // The number is the slot position plus one, so unused slots leave gaps in the numbering.
      out.push_back({i + 1, std::nullopt, std::nullopt, size});
    }
    return out;
  }
  return out;
}

}  // namespace

std::string format_partition_info(const PartitionInfo& p) {
  return fmt::format("PartitionInfo {{ number: {}, letter: {}, fs_type: {}, size_bytes: {} }}",
                     p.number, p.letter ? std::string(1, *p.letter) : std::string("none"),
                     optional_text(p.fs_type), p.size_bytes);
}

std::string format_partition_list(const std::vector<PartitionInfo>& partitions) {
  std::string text = "[";
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    if (i) text += ", ";
    text += format_partition_info(partitions[i]);
  }
  return text + "]";
}

std::optional<std::uint32_t> parse_physical_drive_number(std::string_view device) {
  std::string upper = platform::to_upper_ascii(device);
  constexpr std::string_view kPrefix = "\\\\.\\PHYSICALDRIVE";
  if (upper.size() <= kPrefix.size() || upper.compare(0, kPrefix.size(), kPrefix) != 0)
    return std::nullopt;
  std::string_view rest = std::string_view(upper).substr(kPrefix.size());
  // The length check above guarantees that rest holds at least one character here; a leading '+'
  // is dropped before the digit check.
  if (rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest)
    if (!is_digit(c)) return std::nullopt;
  std::uint32_t n = 0;
  // from_chars reports out of range for digit strings above 4294967295, so those give no number.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

std::string partition_query(std::uint32_t disk) {
  return fmt::format(
      "Get-Partition -DiskNumber {} -ErrorAction SilentlyContinue | Select-Object "
      "PartitionNumber, DriveLetter, @{{N='FileSystem';E={{(Get-Volume -Partition $_ "
      "-ErrorAction SilentlyContinue).FileSystemType}}}}, Size | ConvertTo-Json -Compress -Depth 3",
      disk);
}

std::optional<std::uint64_t> read_json_number_field(std::string_view text, std::string_view key) {
  auto rest = after_key(text, key);
  if (!rest) return std::nullopt;
  std::size_t len = 0;
  // Takes only digits, '-' and '.', so an exponent form like "1e3" stops after "1", and the end
  // check below still accepts that prefix.
  while (len < rest->size() &&
         (is_digit((*rest)[len]) || (*rest)[len] == '-' || (*rest)[len] == '.'))
    ++len;
  std::string number(rest->substr(0, len));
  if (number.empty()) return std::nullopt;
  // strtod accepts more than the prefix holds ("1.5.2" stops at the second point): the whole
  // prefix must be taken for the number to count.
  char* end = nullptr;
  double value = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size()) return std::nullopt;
  // A negative Size or PartitionNumber becomes 0 through saturating_u64.
  return saturating_u64(value);
}

std::optional<std::string_view> read_json_string_field(std::string_view text,
                                                       std::string_view key) {
  auto rest = after_key(text, key);
  if (!rest) return std::nullopt;
  if (!rest->empty() && rest->front() == '"') {
    auto close = rest->find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    // The value runs up to the next quote with no escape handling, so a value holding \" ends
    // early.
    return rest->substr(1, close - 1);
  }
  // A JSON null comes back as the text "null", so callers can tell it from an absent key; both
  // callers below test for it.
  if (rest->substr(0, 4) == "null") return rest->substr(0, 4);
  return std::nullopt;
}

std::vector<PartitionInfo> parse_partition_answer(std::string_view answer) {
  std::vector<PartitionInfo> partitions;
  for (auto object : split_objects(platform::trim(answer))) {
    auto number = read_json_number_field(object, "PartitionNumber");
    if (!number) continue;
    // The 64-bit number is narrowed to 32 bits, and an object whose narrowed number is 0 is
    // skipped.
    auto low = static_cast<std::uint32_t>(*number);
    if (low == 0) continue;
    PartitionInfo p;
    p.number = low;
    if (auto letter = read_json_string_field(object, "DriveLetter")) {
      std::string_view t = platform::trim(*letter);
      if (!t.empty() && t != "null") p.letter = t.front();
    }
    if (auto fs = read_json_string_field(object, "FileSystem")) {
      std::string_view t = platform::trim(*fs);
      if (!t.empty() && t != "null") p.fs_type = std::string(t);
    }
    // A Size that is missing or cannot be read gives 0 rather than dropping the partition.
    p.size_bytes = read_json_number_field(object, "Size").value_or(0);
    partitions.push_back(std::move(p));
  }
  return partitions;
}

std::vector<PartitionInfo> make_fallback_partitions(std::uint32_t first, std::uint32_t last) {
  std::vector<PartitionInfo> partitions;
  // The 64-bit counter lets the loop end when last is the largest uint32; first greater than last
  // gives an empty list.
  for (std::uint64_t n = first; n <= last; ++n)
    partitions.push_back({static_cast<std::uint32_t>(n), std::nullopt, std::nullopt, 0});
  return partitions;
}

std::vector<PartitionInfo> partition_table_partitions(platform::ByteSource& disk) {
  std::vector<PartitionInfo> out;
  std::vector<std::uint8_t> mbr;
  // Without a readable sector 0 ending in 55 AA there is no table, and the empty result leaves any
  // fallback to the caller.
  if (!read_sector(disk, 0, kSector, mbr) || !has_boot_signature(mbr)) return out;
  for (int i = 0; i < 4; ++i) {
    // Type 0xEE is the protective entry of a GPT disk, so the MBR entries themselves are not
    // listed.
    if (mbr_entry(mbr, i).type == 0xEE) return gpt_partitions(disk);
  }
  // A volume boot sector also ends in 55 AA; its bytes at the table's place are code and
  // names, so a table is believed only when every used entry fits the disk.
  auto size = disk.size();
  // When the disk size is unknown, disk_sectors is 0, so any used entry fails the check below and
  // the table is refused.
  std::uint64_t disk_sectors = size ? *size / kSector : 0;
  for (int i = 0; i < 4; ++i) {
    MbrEntry e = mbr_entry(mbr, i);
    std::uint8_t boot = mbr[446 + 16 * static_cast<std::size_t>(i)];
    if (e.type == 0) continue;
    // Start and count come from 32-bit fields held in 64 bits, so the sum cannot overflow; e.g. on
    // a disk of 1,000,000 sectors, start 2048 with 1,000,000 sectors gives 1,002,048 and discards
    // the whole table.
    if ((boot != 0x00 && boot != 0x80) || e.start == 0 || e.sectors == 0 ||
        e.start + e.sectors > disk_sectors)
      return {};
  }
  // Primaries keep their slot number 1 to 4; the extended entries themselves are not listed.
  for (int i = 0; i < 4; ++i) {
    MbrEntry e = mbr_entry(mbr, i);
    if (e.type == 0) continue;
    if (!is_extended_type(e.type))
      out.push_back(
          {static_cast<std::uint32_t>(i + 1), std::nullopt, std::nullopt, e.sectors * kSector});
  }
  // Logical partitions are appended only after all primaries, so their numbers from 5 follow the
  // primary list.
  for (int i = 0; i < 4; ++i) {
    MbrEntry e = mbr_entry(mbr, i);
    if (is_extended_type(e.type)) append_logical(disk, e.start, out);
  }
  return out;
}

}  // namespace kavro::tools
