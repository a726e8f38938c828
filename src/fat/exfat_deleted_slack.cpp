// Content tests that recognise directory data in raw clusters, and the traces that directory
// slack keeps: UTF-16 name fragments and Stream Extension entries at any byte offset.

#include <algorithm>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "fat/exfat_deleted.hpp"
#include "platform/bytes.hpp"
#include "platform/text.hpp"

namespace kavro::fat {

using platform::le16;
using platform::le32;
using platform::le64;

namespace {

// The first entry type of a buffer, in-use bit ignored.
std::uint8_t first_type(Bytes b) { return b.empty() ? 0 : b[0] & 0x7F; }

// True when a buffer opens with a File entry (in-use bit ignored) that declares at least one
// secondary entry.
bool begins_file_set(Bytes b) { return b.size() >= 2 && first_type(b) == kEntryFile && b[1] != 0; }

// Decodes UTF-16 code units, joining a lead surrogate and a following trail into one code point.
// Reports whether any code point is alphanumeric by ICU's u_isalnum. An unpaired surrogate is
// tested as it stands.
bool has_word_character(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    UChar32 cp = units[i];
    if (U16_IS_LEAD(cp) && i + 1 < units.size() && U16_IS_TRAIL(units[i + 1]))
      cp = U16_GET_SUPPLEMENTARY(cp, units[++i]);
    if (u_isalnum(cp)) return true;
  }
  return false;
}

// The three conditions of sparse directory data: directory-like, something in the first
// 4 KiB, and at most one byte in eight non-zero.
bool sparse_directory_data(Bytes b) {
  if (!looks_like_directory(b)) return false;
  const Bytes head = b.first(std::min<std::size_t>(b.size(), 4096));
  // A buffer whose first 4 KiB is all zero is rejected even if later bytes are set.
  if (all_zero_bytes(head)) return false;
  const auto nonzero = static_cast<std::size_t>(std::count_if(b.begin(), b.end(), [](std::uint8_t c) { return c != 0; }));
  // Integer division: a 4096-byte buffer may hold at most 512 non-zero bytes, a 32-byte one at
  // most 4.
  return nonzero <= b.size() / 8;
}

}  // namespace

// Steps through 32-byte slots and accepts the buffer at the first File, Stream or Name slot
// (in-use bit ignored) whose other 31 bytes are not all zero. Only slots that start before the
// last 32 bytes are examined, so buffers of 32 bytes or less skip this loop. If no slot qualifies,
// any kept UTF-16 name fragment makes the buffer count as a directory.
bool looks_like_directory(Bytes b) {
  if (b.empty()) return false;
  for (std::size_t p = 0; b.size() > 32 && p < b.size() - 32; p += 32) {
    const std::uint8_t type = b[p] & 0x7F;
    if (type != kEntryFile && type != kEntryStream && type != kEntryName) continue;
    if (!all_zero_bytes(b.subspan(p + 1, 31))) return true;
  }
  return !collect_utf16_fragments(b).empty();
}

// Reads up to 8 KiB of the cluster. An all-zero head passes only when expected_length is 0 or
// exactly one cluster, which is an empty one-cluster directory. Any other head must open with a
// File entry that has secondaries.
bool cluster_has_entries(const ExfatVolume& volume, ByteSource& source, std::uint32_t cluster,
                         std::uint64_t expected_length) {
  if (!volume.is_valid_cluster(cluster)) return false;
  auto bytes = read_exfat_cluster(volume, source, cluster, 8192);
  if (!bytes) return false;
  if (all_zero_bytes(*bytes)) return expected_length == 0 || expected_length == volume.cluster_size;
  return bytes->size() >= 32 && begins_file_set(*bytes);
}

// Data is headless when it is at least 64 bytes, directory-like, and starts in the middle of a
// set. That means it opens with a Stream or Name entry, or with a zero byte while stream residues
// appear somewhere. Headless data is accepted outright when cluster_has_entries rejects its
// cluster. Otherwise, and for all other data, the sparse test decides.
bool directory_data_rule(const ExfatVolume& volume, ByteSource& source, std::uint32_t cluster,
                         Bytes b) {
  if (b.empty() || all_zero_bytes(b)) return false;
  bool headless = false;
  if (b.size() >= 64 && looks_like_directory(b)) {
    const std::uint8_t type = first_type(b);
    headless = type == kEntryStream || type == kEntryName || (b[0] == 0 && scan_stream_residues(b));
  }
  if (!headless) return sparse_directory_data(b);
  if (!cluster_has_entries(volume, source, cluster, volume.cluster_size)) return true;
  return sparse_directory_data(b);
}

bool is_directory_cluster(const ExfatVolume& volume, ByteSource& source, std::uint32_t cluster,
                          Bytes b) {
  // Buffers that open with a File entry that has secondaries are rejected here before the data
  // rule runs.
  if (b.size() != 1 && begins_file_set(b)) return false;
  return directory_data_rule(volume, source, cluster, b);
}

// Splits the buffer into runs of little-endian UTF-16 units that are not surrogates and whose low
// byte is printable ASCII (0x20..0x7E). A zero unit ends a run and is consumed; any other rejected
// unit ends it without being consumed. A run is kept when its UTF-8 form is over 4 bytes, contains
// a dot, trims to 2..240 bytes and has an alphanumeric character, as "report.pdf" does.
std::vector<std::string> collect_utf16_fragments(Bytes b) {
  std::vector<std::string> out;
  const std::size_t n = b.size();
  std::size_t p = 0;
  // A new run starts only while more than 8 bytes remain.
  while (p + 8 < n) {
    const std::size_t start = p;
    std::u16string units;
    while (p + 1 < n) {
      const std::uint16_t u = le16(b.data() + p);
      if (u == 0) {
        p += 2;
        break;
      }
      const std::uint8_t low = u & 0xFF;
      if ((u >= 0xD800 && u <= 0xDFFF) || low < 0x20 || low > 0x7E) break;
      units.push_back(static_cast<char16_t>(u));
      p += 2;
    }
    if (!units.empty()) {
      std::string t = platform::utf16_to_utf8_lossy(units);
      const std::string_view trimmed = platform::trim(t);
      if (t.size() > 4 && t.find('.') != std::string::npos && trimmed.size() >= 2 &&
          trimmed.size() <= 240 && has_word_character(units))
        out.push_back(std::move(t));
    }
    // When the first unit of a run is rejected, nothing was consumed, so the scan steps one unit
    // ahead to keep moving. Offsets stay even relative to the buffer start.
    if (p == start) p += 2;
  }
  return out;
}

namespace {

// Values read from a Stream Extension entry found at offset: DataLength from bytes 24..31,
// FirstCluster from bytes 20..23, and the NoFatChain flag from bit 1 of byte 1.
struct StreamTrace {
  std::size_t offset;
  std::uint64_t length;
  std::uint32_t cluster;
  bool no_fat_chain;
};

// The caller must leave 32 bytes from i. Both scanners loop only while i < size - 32.
StreamTrace trace_at(Bytes b, std::size_t i) {
  return {i, le64(b.data() + i + 24), le32(b.data() + i + 20), (b[i + 1] & 0x02) != 0};
}

// real_name separates names recovered from slack text from generated STREAM_ names. has_real_name
// and synthetic_name are always set to opposite values.
void append_trace_item(FoundList& found, std::string path, std::string name, const StreamTrace& t,
                       bool real_name, std::uint8_t kind) {
  ExfatFoundItem item;
  item.path = std::move(path);
  item.name = std::move(name);
  item.size = t.length;
  item.first_cluster = t.cluster;
  item.no_fat_chain = t.no_fat_chain;
  item.has_real_name = real_name;
  item.synthetic_name = !real_name;
  item.kind = kind;
  found.push_back(std::move(item));
}

}  // namespace

// Tests every byte offset, not just 32-byte slots, for a Stream type byte, so misaligned remnants
// are found too. Each trace with a first cluster of 2 or more becomes a find named after its
// cluster. For example, cluster 1234 with NoFatChain gives "STREAM_00001234_NC". Finds outside
// scope are dropped.
void scan_stream_entries(Bytes b, std::string_view folder, const std::optional<std::string>& scope,
                         SeenKeys& seen_keys, FoundList& found) {
  if (b.size() < 32) return;
  for (std::size_t i = 0; i < b.size() - 32; ++i) {
    if ((b[i] & 0x7F) != kEntryStream) continue;
    const StreamTrace t = trace_at(b, i);
    if (t.cluster < 2) continue;
    std::string name = fmt::format("STREAM_{:08}{}", t.cluster, t.no_fat_chain ? "_NC" : "");
    std::string path = join_found_path(folder, name);
    if (scope && !is_in_scope(path, *scope)) continue;
    // The key joins path, cluster, length and a "stream" tag. A failed insert means an earlier
    // call already reported this trace.
    if (!seen_keys.insert(fmt::format("{}|{}|{}|stream", path, t.cluster, t.length)).second) continue;
    append_trace_item(found, std::move(path), std::move(name), t, false,
                      t.no_fat_chain ? kKindCoil : kKindBroken);
  }
}

// Pairs each name fragment with the nearest Stream trace within 768 bytes of the fragment's first
// occurrence, and takes cluster, length and flag from that trace. Traces are collected when their
// cluster is above 1 or their length is non-zero. A pairing whose cluster is below 2 is still
// discarded. The kind of the find follows the NoFatChain flag.
void scan_slack_names(Bytes b, std::string_view folder, const std::optional<std::string>& scope,
                      SeenKeys& seen_keys, FoundList& found) {
  const auto names = collect_utf16_fragments(b);
  if (names.empty() || b.size() < 32) return;
  std::vector<StreamTrace> traces;
  for (std::size_t i = 0; i < b.size() - 32; ++i) {
    if ((b[i] & 0x7F) != kEntryStream) continue;
    StreamTrace t = trace_at(b, i);
    if (t.cluster > 1 || t.length != 0) traces.push_back(t);
  }
  for (const std::string& name : names) {
    const std::u16string units = platform::utf8_to_utf16(name);
    // Rebuilds the fragment as little-endian bytes so its position in the raw buffer can be found.
    std::vector<std::uint8_t> pattern;
    for (char16_t u : units) {
      pattern.push_back(static_cast<std::uint8_t>(u & 0xFF));
      pattern.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    const std::size_t g = pattern.size();
    if (g == 0 || g >= b.size()) continue;
    auto hit = std::search(b.begin(), b.end(), pattern.begin(), pattern.end());
    if (hit == b.end()) continue;
    const std::size_t j = static_cast<std::size_t>(hit - b.begin());
    // A match that reaches the final byte of the buffer is skipped.
    if (j >= b.size() - g) continue;
    const StreamTrace* best = nullptr;
    // Starting at 769, one above the limit, lets the first trace in range win. Ties keep the
    // earlier trace, since traces are stored in offset order.
    std::size_t best_distance = 769;
    for (const auto& t : traces) {
      const std::size_t d = t.offset > j ? t.offset - j : j - t.offset;
      if (d <= 768 && d < best_distance) {
        best = &t;
        best_distance = d;
      }
    }
    if (best == nullptr || best->cluster < 2) continue;
    std::string safe = safe_component_name(name);
    std::string path = join_found_path(folder, safe);
    if (scope && !is_in_scope(path, *scope)) continue;
    if (!seen_keys.insert(fmt::format("{}|{}|{}|utf16", path, best->cluster, best->length)).second) continue;
    append_trace_item(found, std::move(path), std::move(safe), *best, true,
                      best->no_fat_chain ? kKindCoil : kKindDel);
  }
}

}  // namespace kavro::fat

namespace kavro::fat {

// Maps progress into the band 0.82..0.8788. The larger of floor and a time share (0.88 times
// elapsed/budget, with the ratio capped at 0.98) is capped at 0.98 and scaled by 0.06. For
// example, floor 0.72 at half the budget gives by_time 0.44 and a result of 0.82 + 0.06 * 0.72 =
// 0.8632. A budget under 1 s counts as 1 s.
double exfat_progress_value(const ProgressContext& context, double floor) {
  const double elapsed = std::chrono::duration<double>(context.now() - context.start).count();
  const double budget = std::max(context.budget_seconds, 1.0);
  const double by_time = 0.88 * std::min(elapsed / budget, 0.98);
  return 0.82 + 0.06 * std::min(0.98, std::max({floor, by_time, 0.0}));
}

// For each (cluster, path) pair it reads one full cluster with sector-aligned I/O and runs both
// scanners on it. It then reruns the name scanner from every byte offset that does not hold a
// Stream type byte. The deadline is checked once per directory and every 64 offsets. Shared
// seen_keys keep repeated hits from the shifted passes out of found.
void scan_directory_slack(const ExfatVolume& volume, ByteSource& source,
                          const std::vector<std::pair<std::uint32_t, std::string>>& directories,
                          const std::optional<std::string>& scope, SeenKeys& seen_keys,
                          FoundList& found, const Deadline& deadline, const ProgressContext& progress) {
  const std::size_t total = std::max<std::size_t>(directories.size(), 1);
  for (std::size_t k = 0; k < directories.size(); ++k) {
    if (deadline.passed()) return;
    // The floor rises with the directory index: directory 5 of 10 gives 0.72 + 0.26 * 0.5 = 0.85.
    const double floor = 0.72 + 0.26 * static_cast<double>(k) / static_cast<double>(total);
    if (progress.sink) progress.sink(exfat_progress_value(progress, floor), "目录 slack UTF-16/stream 扫描…");
    const auto& [cluster, path] = directories[k];
    if (!volume.is_valid_cluster(cluster)) continue;
    auto bytes = read_exfat_aligned(volume.bytes_per_sector, volume.volume_size, source,
                                    volume.cluster_offset(cluster), volume.cluster_size);
    if (!bytes) continue;
    const Bytes data(*bytes);
    scan_stream_entries(data, path, scope, seen_keys, found);
    scan_slack_names(data, path, scope, seen_keys, found);
    // Shifted starts change the UTF-16 alignment and the pairing window; the pass is
    // quadratic in the cluster size, so the deadline is checked as it goes.
    for (std::size_t i = 0; data.size() >= 64 && i < data.size() - 64; ++i) {
      if (i % 64 == 0 && deadline.passed()) return;
      if ((data[i] & 0x7F) == kEntryStream) continue;
      scan_slack_names(data.subspan(i), path, scope, seen_keys, found);
    }
  }
}

}  // namespace kavro::fat
