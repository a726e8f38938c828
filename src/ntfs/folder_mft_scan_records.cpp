// Which MFT records become found entries, and under which names and paths.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "foundation/volume_path.hpp"
#include "ntfs/folder_mft_scan.hpp"
#include "ntfs/name_filter.hpp"
#include "platform/live_fs.hpp"

namespace kavro::ntfs {

using namespace platform;

namespace {

// Decides which MFT records yield found entries and under which names and paths. parse_mft_page
// walks a page of records, skips seen and unusable ones, and sets per record whether live entries
// whose path is gone count. parse_mft_record gathers name candidates from $FILE_NAME values,
// fallbacks and hints, filters them, and builds paths with build_found_path. read_parse_mft_record
// and read_parse_mft_records parse single records on demand; the latter opens the volume itself
// and deduplicates results. kNoSet and kNoMap are used when a context leaves scope_set or dir_map
// null.
const FrnSet kNoSet;
const DirMap kNoMap;

// Accepts a parent that is in scope_set either masked or as a full reference; a null scope_set
// matches nothing.
bool in_scope(const RecordParseContext& ctx, std::uint64_t parent) {
  const FrnSet& s = ctx.scope_set ? *ctx.scope_set : kNoSet;
  return s.count(parent & kFrnMask) || s.count(parent);
}

// True when the first resident $DATA attribute of an in-use record holds nothing at all.
bool resident_data_empty(Bytes record) {
  // Only the first resident $DATA attribute is checked: the result is true when the eight header
  // bytes at its offset 0x10 are all zero, and false for short records or when there is no such
  // attribute.
  if (record.size() < 48) return false;
  for (const auto& a : ntfs_attributes(record)) {
    if (a.type != kNtfsAttrData || a.non_resident) continue;
    const std::uint8_t* p = record.data() + a.offset + 0x10;
    return std::all_of(p, p + 8, [](std::uint8_t b) { return b == 0; });
  }
  return false;
}

// Takes names from any non-DOS $FILE_NAME that is noise-filtered and in scope. Size and time are
// 0, so live records matched this way pass the size test in parse_mft_record.
std::vector<NameCandidate> fallback_candidates(Bytes record, const RecordParseContext& ctx) {
  std::vector<NameCandidate> out;
  for (auto& pair : read_file_name_attributes(record)) {
    if (!passes_noise_filter(pair.name, ctx.wide)) continue;
    const std::uint64_t parent = pair.parent & kFrnMask;
    if (!in_scope(ctx, parent)) continue;
    out.push_back({std::move(pair.name), parent, 0, 0});
  }
  return out;
}

std::vector<NameCandidate> record_candidates(Bytes record, const RecordParseContext& ctx) {
  auto c = parse_deleted_record_names(record, ctx.scope_set ? *ctx.scope_set : kNoSet);
  // Fallback names are used only when the scoped parse found none and fallback_names is set.
  if (c.empty() && ctx.fallback_names) c = fallback_candidates(record, ctx);
  return c;
}

}  // namespace

// Returns false when no path can be built and true when a path in scope exists but nothing is at
// it on the live volume.
bool record_path_missing(const NameCandidate& candidate, std::uint64_t record_number, std::string_view root,
                         std::uint64_t root_frn, const DirMap& dir_map) {
  auto entry = build_found_path(candidate, record_number, root, root_frn, dir_map, false);
  if (!entry) return false;
  return !metadata(WinPath(entry->path)).has_value();
}

std::vector<FoundEntry> parse_mft_record(Bytes record, std::uint64_t record_number, const RecordParseContext& ctx) {
  std::vector<FoundEntry> out;
  if (record.size() < 24 || std::memcmp(record.data(), "FILE", 4) != 0) return out;
  const std::uint16_t flags = le16(record.data() + 0x16);
  // Directory records never become found entries here.
  if (flags & 0x0002) return out;
  const std::uint64_t frn = record_number & kFrnMask;
  const bool in_use = flags & 0x0001;
  const bool hinted = ctx.hints && ctx.hints->count(frn);
  const DirMap& dir_map = ctx.dir_map ? *ctx.dir_map : kNoMap;
  auto missing = [&](const NameCandidate& c) { return record_path_missing(c, frn, ctx.root, ctx.root_frn, dir_map); };

  // Pre-check for live records without hints: a record is kept only if some candidate's path is
  // missing on disk, no candidate has a size, or the resident $DATA is empty. A live file with
  // size 100 that is still present is dropped.
  if (in_use && !hinted) {
    auto check = record_candidates(record, ctx);
    if (check.empty()) return out;
    const bool some_missing = ctx.include_live_missing && std::any_of(check.begin(), check.end(), missing);
    if (!some_missing) {
      const bool sized = std::any_of(check.begin(), check.end(), [](const NameCandidate& c) { return c.size != 0; });
      if (sized && !resident_data_empty(record)) return out;
    }
  }

  // Candidates are computed again for the entry pass, because the check list above is discarded.
  auto candidates = record_candidates(record, ctx);
  // A caller-supplied name and parent serve when the record gives no candidates, as long as that
  // parent is in scope; parse_mft_page clears these.
  if (candidates.empty() && ctx.name_hint && ctx.parent_hint && in_scope(ctx, *ctx.parent_hint)) {
    candidates.push_back({*ctx.name_hint, *ctx.parent_hint & kFrnMask, 0, 0});
  }
  // Hinted FRNs also take any in-scope, noise-filtered $FILE_NAME whose name is hinted, once per
  // name.
  if (hinted) {
    const auto& names = ctx.hints->at(frn);
    for (auto& pair : read_file_name_attributes(record)) {
      if (!names.count(pair.name) || !in_scope(ctx, pair.parent) || !passes_noise_filter(pair.name, ctx.wide)) continue;
      if (std::any_of(candidates.begin(), candidates.end(), [&](const NameCandidate& c) { return c.name == pair.name; })) {
        continue;
      }
      candidates.push_back({std::move(pair.name), pair.parent & kFrnMask, 0, 0});
    }
  }
  if (candidates.empty()) return out;
  candidates = lookup_dir_names(frn, std::move(candidates), ctx.hints, ctx.wide);

  for (const auto& c : candidates) {
    if (!in_scope(ctx, c.parent_frn)) continue;
    // A live record with a size is reported only when include_live_missing is set and its path is
    // missing.
    if (in_use && c.size != 0 && !(ctx.include_live_missing && missing(c))) continue;
    // fallback_names also allows a kLostFolder path when the parent chain cannot be resolved.
    if (auto e = build_found_path(c, frn, ctx.root, ctx.root_frn, dir_map, ctx.fallback_names)) out.push_back(std::move(*e));
  }
  return out;
}

PageParse parse_mft_page(std::span<std::uint8_t> page, std::uint64_t first_record, std::uint32_t record_size,
                         const RecordParseContext& context, const FrnSet& seen) {
  PageParse result;
  // A zero record size gives an empty result instead of a division by zero; a trailing partial
  // record is ignored.
  if (record_size == 0) return result;
  const std::size_t count = page.size() / record_size;
  RecordParseContext ctx = context;
  // Name and parent hints belong to single-record reads and must not apply to every record of a
  // page.
  ctx.name_hint.reset();
  ctx.parent_hint.reset();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t number = first_record + i;
    if (seen.count(number)) continue;
    // examined counts every record not already seen, even those skipped below.
    ++result.examined;
    std::span<std::uint8_t> rec = page.subspan(i * record_size, record_size);
    if (!ntfs_has_record_signature(rec)) continue;
    if (std::memcmp(rec.data(), "BAAD", 4) == 0) continue;
    const bool in_hints = context.hints && context.hints->count(number & kFrnMask);
    const bool in_use = le16(rec.data() + 0x16) & 0x0001;
    // Live records without hints are parsed only in fallback mode, with the missing-path test on.
    // Hinted live records also get that test, and records not in use never do.
    if (in_use && !in_hints) {
      if (!context.fallback_names) continue;
      ctx.include_live_missing = true;
    } else {
      ctx.include_live_missing = in_use;
    }
    // The fix-up is applied in place on the page buffer before parsing.
    apply_update_sequence(rec);
    auto entries = parse_mft_record(rec, number, ctx);
    std::move(entries.begin(), entries.end(), std::back_inserter(result.entries));
  }
  return result;
}

std::optional<std::vector<FoundEntry>> read_parse_mft_record(const NtfsVolumeData& data, ByteSource& file,
                                                             std::uint64_t index, const RecordParseContext& context) {
  auto geometry = geometry_from_volume_data(data);
  if (!geometry) return std::nullopt;
  auto rec = read_mft_record_raw(*geometry, file, index);
  if (!rec) return std::nullopt;
  auto entries = parse_mft_record(*rec, index, context);
  // An empty parse also returns nullopt, so it cannot be told apart from a failed read.
  if (entries.empty()) return std::nullopt;
  return entries;
}

// Opens the volume by letter and reads its geometry itself; any failure there gives an empty list.
std::vector<FoundEntry> read_parse_mft_records(char letter, std::string_view root, std::uint64_t root_frn,
                                               const FrnSet& scope_set, const DirMap& dir_map,
                                               const std::vector<std::uint64_t>& records, const NameHints* hints) {
  std::vector<FoundEntry> out;
  auto vol = open_raw_volume(letter);
  if (!vol) return out;
  auto data = query_ntfs_volume_data(*vol);
  if (!data) return out;
  auto geometry = geometry_from_volume_data(*data);
  if (!geometry) return out;
  RecordParseContext ctx;
  ctx.letter = static_cast<unsigned char>(letter);
  ctx.root = std::string(root);
  ctx.root_frn = root_frn;
  ctx.scope_set = &scope_set;
  ctx.dir_map = &dir_map;
  ctx.hints = hints;
  const std::string base = scope_base(root);
  std::unordered_set<std::string> kept;
  for (std::uint64_t n : records) {
    auto rec = read_mft_record_raw(*geometry, *vol, n);
    if (!rec) continue;
    for (auto& e : parse_mft_record(*rec, n, ctx)) {
      if (!foundation::is_path_within(e.path, base)) continue;
      // The FRN and path joined by '|' form the key, for example "42|C:\x\a.txt", so a record
      // listed twice, or one name reached twice, is kept once.
      if (!kept.insert(fmt::format("{}|{}", e.frn, e.path)).second) continue;
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace kavro::ntfs
