// The FAT deleted scan: a breadth-first walk of the directory tree that reports deleted entries
// (descending into deleted folders too), then an optional sweep of the allocation table for
// cluster chains no entry claims.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "fat/fat32_deleted.hpp"
#include "platform/text.hpp"

namespace kavro::fat {

using platform::IoKind;
using Clock = std::chrono::steady_clock;

namespace {

// The walk stops once the directory counter passes 32767.
constexpr std::uint32_t kMaxDirectories = 0x7FFF;
constexpr std::size_t kMaxQueue = 0x8000;
// The longest chain follow_fat_chain returns: 65536 clusters.
constexpr std::size_t kMaxChain = 0x10000;
// The orphan sweep stops adding once the found list reaches 16384 items.
constexpr std::size_t kMaxFound = 16384;
// Computed progress is sent only when it moves at least half a percent.
constexpr double kStep = 0.005;

// Reading past the end of a volume: Windows answers ERROR_INVALID_PARAMETER (87); a handle
// here whose length is unknown answers with an early end of data.
bool is_volume_boundary(const platform::IoError& e) {
  return e.os_code == 87 || e.kind == IoKind::UnexpectedEof;
}

// E.g. "C:\A\B.TXT|1234|5000", so an entry reached twice is reported once.
std::string seen_key(const WinPath& path, std::uint32_t cluster, std::uint64_t size) {
  return fmt::format("{}|{}|{}", path.str(), cluster, size);
}

// Sends progress the way the scan rules want it: fixed points always, computed ones only
// when they move the bar by at least half a percent (or reach the end).
class Reporter {
 public:
  // last_ refers to the scan state's own value, so successive Reporter objects continue from the
  // same point.
  Reporter(const FatProgress& sink, double& last) : sink_(sink), last_(last) {}

  // Always sends and resets last_, even when p is below it.
  void fixed(double p, std::string_view text) {
    last_ = p;
    send(p, text);
  }
  void computed(double p, std::string_view text) {
    // With last at 0.30, p = 0.303 is dropped while 0.305 is sent.
    if (p >= 0.98 || p >= last_ + kStep) fixed(p, text);
  }
  // A one-off step that is shown only while the bar has not passed it yet.
  void if_ahead(double p, std::string_view text) {
    // With last at 0.90, p = 0.95 is sent; with last at 0.96 it is dropped.
    if (last_ + kStep <= p) fixed(p, text);
  }

 private:
  void send(double p, std::string_view text) {
    // E.g. lo 0.82, hi 0.88 and p 0.5 give 0.85.
    if (sink_.emit) sink_.emit(sink_.lo + (sink_.hi - sink_.lo) * p, text);
  }
  const FatProgress& sink_;
  double& last_;
};

// Bytes from 0x80 become code points U+0080..U+00FF, so 0xE9 is written as the two UTF-8 bytes of
// "é".
void append_name_byte(std::string& out, std::uint8_t b) {
  if (b < 0x80)
    out += static_cast<char>(b);
  else
    platform::append_utf8(out, static_cast<char32_t>(b));
}

// The long name carried by the pending long-name entries, last collected first.
std::string assemble_long_name(const std::vector<Bytes>& pending) {
  // Byte offsets of the 13 UTF-16 units in a long-name entry: five from 1, six from 14 and two
  // from 28.
  static constexpr int kUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  std::u16string units;
  // Long-name entries come in reverse sequence order before their short entry, so the last
  // collected holds the start of the name.
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    for (int off : kUnits) {
      char16_t u = static_cast<char16_t>(platform::le16(it->data() + off));
      // 0x0000 and 0xFFFF units are dropped wherever they appear, not only at the end.
      if (u != 0x0000 && u != 0xFFFF) units += u;
    }
  }
  return std::string(platform::trim(platform::utf16_to_utf8_lossy(units)));
}

bool all_zero(Bytes slot) {
  return std::all_of(slot.begin(), slot.end(), [](std::uint8_t b) { return b == 0; });
}

bool is_deleted_short_entry(Bytes e) {
  // 0xE5 and 0x05 first bytes count as deleted.
  if (e[0] == 0xE5 || e[0] == 0x05) return true;
  if (e[0] != 0x00) return false;
  // A zeroed first byte counts as deleted only if a name byte from 1 to 254 remains, so a blank
  // slot is not taken for one.
  return std::any_of(e.begin() + 1, e.begin() + 11, [](std::uint8_t b) { return b >= 1 && b <= 254; });
}

std::string_view trim_trailing_backslashes(std::string_view s) {
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return s;
}

}  // namespace

// Reads bytes 0-7 as the base and 8-10 as the extension, each stopping at NUL or space: "README
// TXT" gives "README.TXT".
std::string decode_short_name(Bytes entry) {
  std::string out;
  auto part = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < entry.size(); ++i) {
      if (entry[i] == 0x00 || entry[i] == 0x20) break;
      append_name_byte(out, entry[i]);
    }
  };
  part(0, 8);
  // A blank extension adds no dot: "MAKEFILE   " gives "MAKEFILE".
  if (entry.size() > 8 && entry[8] != 0x00 && entry[8] != 0x20) {
    out += '.';
    part(8, 11);
  }
  return std::string(platform::trim(out));
}

// E.g. "a:b/c" gives "a_b_c"; DEL and C1 controls are replaced as well.
std::string sanitize_fat_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // C1 controls (U+0080..U+009F) are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size()) {
      unsigned char d = static_cast<unsigned char>(name[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        out += '_';
        ++i;
        continue;
      }
    }
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':')
      out += '_';
    else
      out += static_cast<char>(c);
  }
  return out;
}

// "C:\Data\" and "c:\data" match; "C:\Database" is not below "C:\Data", since the next character
// must be a backslash.
bool is_fat_path_in_scope(std::string_view path, std::string_view scope) {
  path = trim_trailing_backslashes(path);
  scope = trim_trailing_backslashes(scope);
  if (platform::iequals_ascii(path, scope)) return true;
  return path.size() > scope.size() && path[scope.size()] == '\\' &&
         platform::iequals_ascii(path.substr(0, scope.size()), scope);
}

// Stops before a cluster outside the data area and after a next value that is an end mark, below
// 2, 0x0FFFFFF7 or already in the chain: 5→6→7→end gives [5,6,7], 5→6→5 gives [5,6]. A start past
// the data area gives an empty chain.
IoResult<std::vector<std::uint32_t>> follow_fat_chain(const FatVolume& volume, ByteSource& source,
                                                      std::uint32_t start) {
  std::vector<std::uint32_t> chain;
  if (start < 2) return chain;
  std::unordered_set<std::uint32_t> in_chain;
  std::uint32_t current = start;
  while (current < volume.cluster_end() && chain.size() < kMaxChain) {
    chain.push_back(current);
    in_chain.insert(current);
    auto next = read_fat_entry(volume, source, current);
    if (!next) return tl::unexpected(next.error());
    if (*next >= volume.end_mark() || *next < 2 || *next == 0x0FFFFFF7u || in_chain.count(*next))
      break;
    current = *next;
  }
  return chain;
}

void parse_fat_directory(Bytes dir, const WinPath& parent, const std::optional<std::string>& scope,
                         const FatVolume& volume, ByteSource& source, FatScanState& state) {
  // Long-name entries collect here until the short entry they belong to; all-zero slots between
  // them do not reset the list.
  std::vector<Bytes> pending;
  for (std::size_t off = 0; off + 32 <= dir.size(); off += 32) {
    Bytes e = dir.subspan(off, 32);
    if (all_zero(e)) continue;
    const std::uint8_t attr = e[11];
    if (attr == 0x0F) {
      pending.push_back(e);
      continue;
    }
    const bool is_deleted = is_deleted_short_entry(e);
    std::string name;
    if (!pending.empty()) name = assemble_long_name(pending);
    // The short name is used when no long name came before it, or when a deleted entry's long name
    // decodes empty.
    if (pending.empty() || (is_deleted && name.empty())) {
      if (is_deleted && (e[0] == 0xE5 || e[0] == 0x05)) {
        std::array<std::uint8_t, 32> copy;
        std::copy(e.begin(), e.end(), copy.begin());
        // The deleted mark is replaced by '#' so the name keeps a first character: E5 "EADME
        // TXT" gives "#EADME.TXT".
        copy[0] = '#';
        name = decode_short_name(copy);
      } else {
        name = decode_short_name(e);
      }
    }
    // Each run of long-name entries serves only the next short entry.
    pending.clear();
    name = sanitize_fat_name(name);

    // Entries with any of the read-only, hidden, system or volume-label bits are skipped, besides
    // "." and "..".
    if (name.empty() || name == "." || name == ".." || (attr & 0x0F) != 0) continue;
    // High word at byte 20, low at 26: 0x0001 and 0x0002 give cluster 65538.
    const std::uint32_t first =
        (std::uint32_t{platform::le16(e.data() + 20)} << 16) | platform::le16(e.data() + 26);
    const std::uint64_t size = platform::le32(e.data() + 28);
    const bool is_dir = (attr & 0x10) != 0;
    // Claiming the first cluster keeps the orphan sweep from reporting it again.
    if (first >= 2) state.visited.insert(first);
    const WinPath child = parent.join(WinPath(name));

    // A chain that cannot be read is ignored here and claims nothing beyond the first cluster.
    auto claim_chain = [&] {
      if (auto chain = follow_fat_chain(volume, source, first))
        state.visited.insert(chain->begin(), chain->end());
    };
    if (is_deleted) {
      if (scope && !is_fat_path_in_scope(child.str(), *scope)) continue;
      if (first >= 2) claim_chain();
      std::string key = seen_key(child, first, size);
      if (state.seen.insert(key).second)
        state.found.push_back(FatFoundItem{child, size, first, false, is_dir});
    } else if (state.claim_live_chains && !is_dir && first >= 2) {
      claim_chain();
    }
    // Folders are queued, live or deleted and in scope or not, when the first cluster is in the
    // data area and the queue has room.
    if (is_dir && volume.is_data_cluster(first) && state.queue.size() < kMaxQueue)
      state.queue.emplace_back(first, child);
  }
}

void step_orphan_progress(double& last, const FatProgress& progress) {
  // Shown only when the bar is still below 0.95.
  Reporter(progress, last).if_ahead(0.95, "Orphan cluster chain scan partially skipped (volume boundary limit)");
}

namespace {

// The sweep of the allocation table for chains no entry claims. Returns an error only for a
// chain that cannot be followed for another reason than the end of the volume.
IoResult<void> scan_orphan_chains(const FatVolume& volume, ByteSource& source, const WinPath& root,
                                  const std::optional<std::string>& scope, Clock::time_point deadline,
                                  const FatProgress& progress, FatScanState& state) {
  Reporter report(progress, state.last);
  report.if_ahead(0.84, "FAT orphan cluster chain scanning...");
  // Clusters from 65535 up are never swept: a 100000-cluster volume is swept from 2 to 65534.
  const std::uint64_t n = std::min<std::uint64_t>(volume.cluster_end(), 0xFFFF);
  std::size_t chains = 0;
  for (std::uint64_t c64 = 2; c64 < n; ++c64) {
    const auto c = static_cast<std::uint32_t>(c64);
    if (Clock::now() >= deadline) {
      report.if_ahead(0.96, "Orphan cluster chain scan timeout");
      break;
    }
    // Every 512 clusters progress moves inside 0.84..0.96: c = 1024 of n = 65535 gives about
    // 0.8419.
    if (c >= 3 && c % 512 == 0) {
      double frac = std::min(static_cast<double>(c - 2) / static_cast<double>(n - 2), 0.98);
      double p = std::min(std::max(frac * 0.12 + 0.84, 0.0), 0.98);
      report.computed(p, fmt::format("Scanning FAT table... found {} orphan chains", chains));
    }
    if (state.visited.count(c)) continue;
    auto entry = read_fat_entry(volume, source, c);
    // Only a cluster whose entry links onward starts a chain; unreadable entries, free clusters
    // and single-cluster chains are skipped.
    if (!entry || *entry < 2 || *entry >= volume.end_mark()) continue;
    auto chain = follow_fat_chain(volume, source, c);
    if (!chain) {
      // Reaching the end of the readable volume ends the sweep quietly with progress 0.95; other
      // errors end the whole scan.
      if (is_volume_boundary(chain.error())) {
        step_orphan_progress(state.last, progress);
        break;
      }
      return tl::unexpected(chain.error());
    }
    // A chain that touches any claimed cluster is dropped whole.
    if (std::any_of(chain->begin(), chain->end(), [&](std::uint32_t k) { return state.visited.count(k) > 0; }))
      continue;
    // Decimal name, e.g. cluster 1234 gives "RECOVER_00001234.dat".
    WinPath path = root.join(WinPath(fmt::format("RECOVER_{:08}.dat", c)));
    if (scope && !is_fat_path_in_scope(path.str(), *scope)) continue;
    // E.g. 4 clusters of 32768 bytes give 131072.
    const std::uint64_t size = chain->size() * volume.cluster_size;
    if (!state.seen.insert(seen_key(path, c, size)).second) {
      // A duplicate is dropped, and the sweep ends if the list is already full.
      if (state.found.size() > kMaxFound - 1) break;
      continue;
    }
    // Claiming the chain keeps its later clusters from starting chains of their own.
    state.visited.insert(chain->begin(), chain->end());
    state.found.push_back(FatFoundItem{path, size, c, true, false});
    ++chains;
    if (state.found.size() >= kMaxFound) break;
  }
  return {};
}

}  // namespace

// Steps in order: read the geometry, read the fixed FAT16 root or queue the FAT32 root, walk the
// queue breadth-first, then run the optional orphan sweep.
IoResult<std::vector<FatFoundItem>> scan_fat_source(ByteSource& source, char letter,
                                                    const std::optional<std::string>& scope,
                                                    bool orphans, ScanBudget budget,
                                                    const FatProgress& progress) {
  auto parsed = parse_fat_bpb(source);
  if (!parsed) return tl::unexpected(parsed.error());
  const FatVolume& volume = *parsed;
  const WinPath root(fmt::format("{}:\\", letter));

  FatScanState state;
  // Live file chains are claimed only when an orphan sweep will follow.
  state.claim_live_chains = orphans;
  if (volume.is_fat32) {
    if (!volume.is_data_cluster(volume.root_cluster))
      return platform::io_fail(IoKind::InvalidData,
                               fmt::format("invalid FAT32 root cluster {}", volume.root_cluster));
    // The FAT32 root is an ordinary cluster chain and goes through the queue; the FAT16 root is a
    // fixed area read below.
    state.queue.emplace_back(volume.root_cluster, root);
  }

  const Clock::time_point start = Clock::now();
  // A negative budget is clamped to zero, so the deadline is the start time: the FAT16 root is
  // still read, but the walk stops at the first queued folder.
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::max(budget, ScanBudget(0)));
  Reporter report(progress, state.last);
  report.fixed(0.02, "FAT directory entry scanning...");

  if (!volume.is_fat32 && volume.root_entries > 0) {
    // The FAT16 root counts as the first directory, so queued folders count from 2.
    state.directories = 1;
    report.fixed(0.05, "Scanning FAT16 root directory...");
    auto bytes = read_volume_aligned(volume, source, volume.fat_area_end, volume.root_dir_bytes());
    if (!bytes) return tl::unexpected(bytes.error());
    parse_fat_directory(Bytes(*bytes), root, scope, volume, source, state);
  }

  // The progress time base is at least 30 s: with a 10 s budget, 15 s elapsed reports 0.5 + 0.08 =
  // 0.58.
  const double t = std::max(budget.count(), 30.0);
  bool cut = false;
  while (!state.queue.empty()) {
    auto [cluster, path] = std::move(state.queue.front());
    state.queue.pop_front();
    // The popped folder is dropped unread when a limit is hit.
    if (state.directories > kMaxDirectories || Clock::now() >= deadline) {
      cut = true;
      break;
    }
    ++state.directories;
    if (state.directories == 1 || state.directories % 8 == 0) {
      double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      report.computed(std::min(elapsed / t, 0.72) + 0.08,
                      fmt::format("Expanding deleted directories {}... (found {} items)",
                                  state.directories, state.found.size()));
    }
    // The folder's first cluster is claimed even if its chain cannot be read.
    state.visited.insert(cluster);
    auto chain = follow_fat_chain(volume, source, cluster);
    if (!chain) {
      // A folder past the end of the readable volume is skipped and the walk goes on.
      if (is_volume_boundary(chain.error())) {
        report.computed(std::min(state.directories / 32768.0, 0.72) + 0.08,
                        fmt::format("Skipping invalid cluster {} (parameter error)", cluster));
        continue;
      }
      return tl::unexpected(chain.error());
    }
    state.visited.insert(chain->begin(), chain->end());
    for (std::uint32_t c : *chain) {
      auto bytes = read_fat_cluster(volume, source, c);
      // A cluster that cannot be read ends the whole scan, unlike a chain stopped at the volume's
      // end.
      if (!bytes) return tl::unexpected(bytes.error());
      parse_fat_directory(Bytes(*bytes), path, scope, volume, source, state);
    }
  }

  if (cut) {
    report.if_ahead(0.82, fmt::format("FAT directory scan reached limit ({} directories, found {} items)",
                                      state.directories, state.found.size()));
    // Queued folders left by a cut are dropped unread.
    state.queue.clear();
  }

  // The sweep runs only when asked for and before the deadline.
  if (orphans && Clock::now() < deadline) {
    auto r = scan_orphan_chains(volume, source, root, scope, deadline, progress, state);
    if (!r) return tl::unexpected(r.error());
  }

  report.fixed(0.98, fmt::format("FAT scan completed, found {} items", state.found.size()));
  return std::move(state.found);
}

IoResult<std::vector<FatFoundItem>> scan_fat_deleted(char letter, bool orphans, ScanBudget budget,
                                                     const FatProgress& progress) {
  auto source = open_volume(letter);
  if (!source) return tl::unexpected(source.error());
  return scan_fat_source(*source, letter, std::nullopt, orphans, budget, progress);
}

IoResult<std::vector<FatFoundItem>> scan_fat_deleted(std::string_view image_path, char letter,
                                                     bool orphans, ScanBudget budget,
                                                     const FatProgress& progress) {
  auto source = platform::open_image(image_path);
  if (!source) return tl::unexpected(source.error());
  return scan_fat_source(*source, letter, std::nullopt, orphans, budget, progress);
}

IoResult<std::vector<FatFoundItem>> scan_fat_deleted(char letter, std::string_view folder,
                                                     bool orphans, ScanBudget budget,
                                                     const foundation::ScanProgressFn& progress) {
  auto source = open_volume(letter);
  if (!source) return tl::unexpected(source.error());
  // The folder form's progress maps into 0.82..0.88.
  return scan_fat_source(*source, letter, std::string(folder), orphans, budget,
                         FatProgress{progress, 0.82, 0.88});
}

}  // namespace kavro::fat
