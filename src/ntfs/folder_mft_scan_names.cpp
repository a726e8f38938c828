// Names of MFT records and the paths of found entries.

#include <algorithm>

#include <fmt/format.h>

#include "foundation/volume_path.hpp"
#include "ntfs/folder_mft_scan.hpp"
#include "ntfs/name_filter.hpp"
#include "platform/text.hpp"

namespace kavro::ntfs {

using namespace platform;

namespace {

// Reads the names stored in MFT records and turns a name plus its parent FRN into a path under the
// scan root. file_name_values pulls each resident, non-DOS $FILE_NAME value, which callers then
// filter by scope, noise and hints. resolve_parent_path climbs dir_map from the parent to the
// root. build_found_path falls back to a kLostFolder path and checks that the result stays under
// the base. reresolve_lost_paths later retries those fallback paths against a fuller dir_map.
struct RawFileName {
  std::uint64_t parent = 0;
  std::uint64_t time = 0;
  std::uint64_t size = 0;
  std::string name;
};

// The resident non-DOS $FILE_NAME values of a record; bounds are those of the record buffer.
std::vector<RawFileName> file_name_values(Bytes record) {
  std::vector<RawFileName> out;
  if (record.size() < 48) return out;
  for (const auto& a : ntfs_attributes(record)) {
    if (a.type != kNtfsAttrFileName || a.non_resident) continue;
    // The value starts at the attribute offset plus the 16-bit value offset at 0x14; the 66 bytes
    // checked next cover the fixed part up to the name.
    const std::size_t start = a.offset + le16(record.data() + a.offset + 0x14);
    if (start + 66 > record.size()) continue;
    const std::uint8_t* v = record.data() + start;
    // Byte 64 is the name length in UTF-16 units and byte 65 its namespace; namespace 2 is
    // skipped. A 5-unit name needs start + 76 bytes.
    const std::size_t units = v[64];
    if (start + 66 + 2 * units > record.size() || v[65] == 2) continue;
    RawFileName f;
    f.parent = le64(v) & kFrnMask;
    f.time = le64(v + 16);
    f.size = le64(v + 40);
    // Invalid UTF-16 is converted lossily instead of dropping the value.
    f.name = utf16le_to_utf8_lossy(Bytes(v + 66, 2 * units));
    out.push_back(std::move(f));
  }
  return out;
}

// Matches only a two-character drive such as "C:"; "C:\" does not match.
bool is_bare_drive(std::string_view s) {
  return s.size() == 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

}  // namespace

std::vector<FileNamePair> read_file_name_attributes(Bytes record) {
  std::vector<FileNamePair> out;
  for (auto& f : file_name_values(record)) {
    // Empty names are dropped here, while parse_deleted_record_names keeps them.
    if (!f.name.empty()) out.push_back({f.parent, std::move(f.name)});
  }
  return out;
}

// An empty scope yields nothing; otherwise only values whose parent is in scope are kept, and only
// the first value for each name, so two links named "a.txt" in different scoped folders yield one
// candidate.
std::vector<NameCandidate> parse_deleted_record_names(Bytes record, const FrnSet& scope_set) {
  std::vector<NameCandidate> out;
  if (scope_set.empty()) return out;
  for (auto& f : file_name_values(record)) {
    if (!scope_set.count(f.parent)) continue;
    if (std::any_of(out.begin(), out.end(), [&](const NameCandidate& c) { return c.name == f.name; })) continue;
    out.push_back({std::move(f.name), f.parent, f.size, f.time});
  }
  return out;
}

std::vector<NameCandidate> lookup_dir_names(std::uint64_t frn, std::vector<NameCandidate> candidates,
                                            const NameHints* hints, bool wide) {
  // The noise filter always applies; the hint filter applies only outside wide mode and only to
  // FRNs that have a hint entry, whose names must then match exactly.
  std::erase_if(candidates, [&](const NameCandidate& c) { return !passes_noise_filter(c.name, wide); });
  if (!wide && hints && !hints->empty()) {
    auto it = hints->find(frn);
    if (it != hints->end()) {
      std::erase_if(candidates, [&](const NameCandidate& c) { return !it->second.count(c.name); });
    }
  }
  return candidates;
}

std::string safe_component(std::string_view name) {
  // Dot names get a '_' prefix so they cannot step out of the joined path.
  if (name == "." || name == "..") return "_" + std::string(name);
  std::string out(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Separators, colons and control characters become '_', keeping each name a single path
    // component.
    if (c == '\\' || c == '/' || c == ':' || u < 0x20 || u == 0x7F) c = '_';
  }
  return out;
}

std::string scope_base(std::string_view base) {
  if (is_bare_drive(base)) return std::string(base) + "\\";
  return std::string(base);
}

// A base already ending in a separator is appended to directly; otherwise a backslash is inserted,
// so ("C:", "x") gives "C:\x".
std::string join_under(std::string_view base, std::string_view part) {
  if (base.empty()) return std::string(part);
  if (base.back() == '\\' || base.back() == '/') return std::string(base) + std::string(part);
  if (is_bare_drive(base)) return std::string(base) + "\\" + std::string(part);
  return std::string(base) + "\\" + std::string(part);
}

std::vector<std::string> reverse_path_components(const std::vector<std::string>& components) {
  return std::vector<std::string>(components.rbegin(), components.rend());
}

// Walks dir_map parent by parent from the candidate's parent to root_frn and gives up after 64
// lookups, which also ends cycles. With allow_partial, a missing ancestor ends the walk once at
// least one directory has been found, and the path then starts at that directory under base.
std::optional<std::string> resolve_parent_path(const NameCandidate& candidate, std::string_view base,
                                               std::uint64_t root_frn, const DirMap& dir_map, bool allow_partial) {
  const std::uint64_t p = candidate.parent_frn & kFrnMask;
  const std::uint64_t r = root_frn & kFrnMask;
  const std::string name = safe_component(candidate.name);
  if (p == r) return join_under(base, name);
  std::vector<std::string> parts{name};
  std::uint64_t current = p;
  int lookups = 0;
  while (true) {
    if (lookups == 64) return std::nullopt;
    if (current == r) break;
    auto it = dir_map.find(current);
    if (it == dir_map.end()) {
      if (allow_partial && parts.size() > 1) break;
      return std::nullopt;
    }
    parts.push_back(safe_component(it->second.name));
    current = it->second.parent;
    ++lookups;
  }
  std::string rel;
  // Components were collected leaf first, so ["a.txt", "docs"] becomes "docs\a.txt".
  for (const auto& c : reverse_path_components(parts)) rel = rel.empty() ? c : rel + "\\" + c;
  return join_under(base, rel);
}

std::optional<FoundEntry> build_found_path(const NameCandidate& candidate, std::uint64_t frn, std::string_view base_in,
                                           std::uint64_t root_frn, const DirMap& dir_map, bool allow_lost) {
  const std::string base = scope_base(base_in);
  auto path = resolve_parent_path(candidate, base, root_frn, dir_map, allow_lost);
  if (!path) {
    if (!allow_lost) return std::nullopt;
    // Unresolved entries go under base\kLostFolder\<parent FRN as 16 hex digits>\name; for
    // example, parent 0x2a gives 000000000000002a.
    const std::string r = !base.empty() && base.back() == '\\' ? base : base + "\\";
    path = fmt::format("{}{}\\{:016x}\\{}", r, kLostFolder, candidate.parent_frn & kFrnMask,
                       safe_component(candidate.name));
  }
  // Every path, resolved or lost, must stay within base or the entry is dropped.
  if (!foundation::is_path_within(*path, base)) return std::nullopt;
  FoundEntry e;
  // A zero time leaves FoundEntry's own default in place.
  if (candidate.time != 0) e.time = candidate.time;
  e.path = std::move(*path);
  e.frn = frn;
  e.size = candidate.size;
  e.parent_frn = candidate.parent_frn;
  return e;
}

// Retries paths that went to kLostFolder, rebuilding the candidate from the file name and parent
// FRN; the new path is taken only when it no longer contains kLostFolder.
void reresolve_lost_paths(std::vector<FoundEntry>& entries, std::string_view base_in, std::uint64_t root_frn,
                          const DirMap& dir_map) {
  const std::string base = scope_base(base_in);
  for (auto& e : entries) {
    const std::string text = utf8_lossy(e.path);
    if (text.find(kLostFolder) == std::string::npos) continue;
    auto name = WinPath(e.path).file_name();
    if (!name || name->empty() || !is_valid_utf8(*name)) continue;
    NameCandidate c{*name, e.parent_frn, e.size, 0};
    auto path = resolve_parent_path(c, base, root_frn, dir_map, true);
    if (path && path->find(kLostFolder) == std::string::npos) e.path = std::move(*path);
  }
}

}  // namespace kavro::ntfs
