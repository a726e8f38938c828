// The directory scope of a folder or a whole volume: which directories a scan is about, their
// names and parents, and which of them are deleted.

#include <algorithm>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "ntfs/folder_mft_scan.hpp"
#include "ntfs/name_filter.hpp"
#include "platform/live_fs.hpp"

namespace kavro::ntfs {

using namespace platform;

// Gathers the directories a scan covers, with a name and parent for each, and marks the deleted
// ones. build_directory_scope walks one folder breadth-first through the live file system and each
// directory's MFT index root, then makes one more index pass over everything admitted.
// build_volume_dir_index reads raw MFT pages and takes every directory record, optionally handing
// deleted subtrees to complete_deleted_folder_names. Names from later passes merge through
// record_dir_name, which adds an unknown FRN outright and otherwise keeps the stored name unless
// the new one is longer or drops a '~'.
void record_dir_name(DirMap& dir_map, std::uint64_t frn, std::uint64_t parent, std::string_view name) {
  const std::uint64_t p = parent & kFrnMask;
  auto it = dir_map.find(frn);
  if (it == dir_map.end()) {
    dir_map[frn] = {std::string(name), p};
    return;
  }
  DirInfo& d = it->second;
  const bool stored_short = d.name.find('~') != std::string::npos;
  const bool new_short = name.find('~') != std::string_view::npos;
  // Example: stored "PROGRA~1" and new "Program Files" replaces the name on both counts, while
  // stored "docs" and new "doc" keeps "docs". A longer name wins even if it holds '~'.
  if (name.size() > d.name.size() || (stored_short && !new_short)) d.name = std::string(name);
  // A stored parent equal to the FRN itself is treated as unknown and is the only parent ever
  // overwritten; any other parent recorded first stays.
  if (d.parent == frn && p != frn) d.parent = p;
}

namespace {

// Directory and in-use bits of one record header; both are false when the buffer is shorter than
// 24 bytes or lacks the "FILE" signature.
struct DirRecord {
  bool directory = false;
  bool in_use = false;
};

DirRecord dir_record(Bytes rec) {
  if (rec.size() < 24 || std::memcmp(rec.data(), "FILE", 4) != 0) return {};
  // The flags word sits at 0x16: bit 0x0002 marks a directory and bit 0x0001 a record in use.
  const std::uint16_t flags = le16(rec.data() + 0x16);
  return {(flags & 0x0002) != 0, (flags & 0x0001) != 0};
}

bool dot_name(const std::string& n) { return n == "." || n == ".."; }

// One queue item of build_directory_scope: the path used for the live listing, the directory's FRN
// and its depth below the folder.
struct Item {
  std::string path;
  std::uint64_t frn;
  int depth;
};

}  // namespace

// Fails only when the folder's file ID cannot be read; unreadable directories or records below it
// are skipped.
IoResult<DirectoryScope> build_directory_scope(std::string_view folder, const NtfsVolumeData& data,
                                               ByteSource& volume, std::uint32_t record_size) {
  auto id = get_folder_file_id(folder);
  if (!id) return tl::unexpected(id.error());
  DirectoryScope s;
  s.root = std::string(folder);
  s.folder_frn = id->frn;
  s.folder_reference = id->reference;
  // Both the FRN and the masked reference go in, so checks against either form hit the root.
  s.dir_set = {id->frn, id->reference & kFrnMask};
  s.dir_map[id->frn] = {"", 5};
  // Growth stops once dir_set holds kFolderScopeDirs entries; this is checked before each queue
  // item and before each child.
  auto full = [&] { return s.dir_set.size() > kFolderScopeDirs - 1; };
  auto read_record = [&](std::uint64_t frn) { return read_mft_record_checked(data, volume, frn, record_size); };
  // Admits an index child that is a directory record not yet in scope; its record's state.
  auto admit = [&](const IndexRootChild& child) -> std::optional<DirRecord> {
    if (!child.name || dot_name(*child.name) || s.dir_set.count(child.frn)) return std::nullopt;
    auto crec = read_record(child.frn);
    if (!crec) return std::nullopt;
    const DirRecord d = dir_record(*crec);
    if (!d.directory) return std::nullopt;
    if (!d.in_use) s.deleted_set.insert(child.frn);
    s.dir_set.insert(child.frn);
    return d;
  };

  // scope_base turns a bare drive such as "C:" into "C:\", so the first listing is of the drive's
  // root directory.
  std::deque<Item> queue{{scope_base(folder), id->frn, 0}};
  while (!queue.empty() && !full()) {
    Item item = std::move(queue.front());
    queue.pop_front();
    // The live listing stops at depth 64, but the item's MFT record below is still read.
    if (item.depth < 64) {
      if (auto entries = read_dir(WinPath(item.path))) {
        for (const auto& e : *entries) {
          if (full()) break;
          if (!e.type.is_dir() || dot_name(e.name)) continue;
          auto child = get_folder_file_id(e.path.str());
          // An FRN already in scope is skipped, so the first name found for a directory stays in
          // dir_map.
          if (!child || s.dir_set.count(child->frn)) continue;
          s.dir_set.insert(child->frn);
          s.dir_map[child->frn] = {e.name, item.frn};
          queue.push_back({e.path.str(), child->frn, item.depth + 1});
        }
      }
    }
    // The record's index root can name directories the live listing missed, including ones whose
    // records are no longer in use; admit adds only directory records not yet in scope.
    auto rec = read_record(item.frn);
    if (!rec) continue;
    for (const auto& child : list_index_root_children(*rec, s.dir_set, item.frn, false)) {
      if (full()) break;
      auto d = admit(child);
      if (!d) continue;
      s.dir_map[child.frn] = {*child.name, item.frn};
      // Directories whose records are not in use are named but not descended into here; join_under
      // builds the child path for the next live listing.
      if (d->in_use && item.depth + 1 < 64) queue.push_back({join_under(item.path, *child.name), child.frn, item.depth + 1});
    }
  }

  // Second pass over a snapshot of dir_set: deleted directories are listed with the deleted flag
  // set, and newly admitted children are named through record_dir_name but not queued, so this
  // reaches at most one level further.
  for (std::uint64_t k : collect_frn_list(s.dir_set)) {
    if (full()) break;
    auto rec = read_record(k);
    if (!rec) continue;
    for (const auto& child : list_index_root_children(*rec, s.dir_set, k, s.deleted_set.count(k) > 0)) {
      if (full()) break;
      if (admit(child)) record_dir_name(s.dir_map, child.frn, k, *child.name);
    }
  }
  s.scope_set = frn_reference_set(s.dir_set, s.folder_frn, s.folder_reference);
  s.is_folder_scope = true;
  s.wide = false;
  return s;
}

// Unlike build_directory_scope this never fails: when the root's file ID cannot be read, the scope
// is rooted at FRN 5.
DirectoryScope build_volume_dir_index(std::string_view root, const NtfsVolumeData& data, ByteSource& volume,
                                      std::chrono::steady_clock::duration budget, bool include_deleted, bool wide,
                                      bool unlimited, const ProgressFn& progress) {
  DirectoryScope s;
  s.root = std::string(root);
  s.folder_frn = 5;
  s.folder_reference = 5;
  if (auto id = get_folder_file_id(root)) {
    s.folder_frn = id->frn;
    s.folder_reference = id->reference;
  }
  s.dir_set = {s.folder_frn, s.folder_reference & kFrnMask};
  s.dir_map[s.folder_frn] = {"", 5};
  const auto start = std::chrono::steady_clock::now();
  // At most kPages pages of kStep records are read, the first 1024 × 4096 = 4,194,304 records;
  // without geometry no page is read.
  auto geometry = geometry_from_volume_data(data);
  constexpr std::uint64_t kPages = 1024;
  constexpr std::uint64_t kStep = 4096;
  for (std::uint64_t page = 0; geometry && page < kPages; ++page) {
    if (s.dir_set.size() > kVolumeScopeDirs - 1) break;
    // The time budget applies only when neither deleted directories nor an unlimited index are
    // wanted.
    if (!include_deleted && !unlimited && std::chrono::steady_clock::now() - start >= budget) break;
    if (page % 16 == 0 && progress) {
      progress(0, 1, fmt::format("Building volume directory FRN index {}/{} ({} directories)", page, kPages,
                                 s.dir_set.size()));
    }
    const std::uint64_t first = page * kStep;
    auto bytes = read_mft_records_raw(*geometry, volume, first, static_cast<std::uint32_t>(kStep));
    // A page that cannot be read is skipped and later pages are still tried.
    if (!bytes) continue;
    const std::uint32_t rs = geometry->record_size;
    for (std::size_t i = 0; i + rs <= bytes->size(); i += rs) {
      if (s.dir_set.size() >= kVolumeScopeDirs) break;
      std::span<std::uint8_t> rec(bytes->data() + i, rs);
      if (std::memcmp(rec.data(), "FILE", 4) != 0) continue;
      const std::uint16_t flags = le16(rec.data() + 0x16);
      if (!(flags & 0x0002)) continue;
      // Each page starts at record page * kStep, so the byte offset maps back to first + i / rs;
      // for example, the third record of page 2 is FRN 8194.
      const std::uint64_t frn = first + i / rs;
      if (!(flags & 0x0001)) {
        if (!include_deleted) continue;
        s.deleted_set.insert(frn);
      }
      s.dir_set.insert(frn);
      // Fix-up runs only on records that are kept, before their $FILE_NAME values are read; the
      // signature and flags checked above are read without it.
      apply_update_sequence(rec);
      for (const auto& pair : read_file_name_attributes(rec)) {
        if (!dot_name(pair.name)) record_dir_name(s.dir_map, frn, pair.parent, pair.name);
      }
    }
  }
  if (include_deleted) complete_deleted_folder_names(data, volume, s.dir_set, s.dir_map, s.deleted_set, s.folder_frn, progress);
  s.scope_set = frn_reference_set(s.dir_set, s.folder_frn, s.folder_reference);
  s.is_folder_scope = false;
  s.wide = wide;
  return s;
}

// Breadth-first walk of index roots from root_frn and from every known deleted directory, adding
// deleted child directories the page scan did not reach. Visits stop at min(dir_set size on entry,
// 8192) records; for example, a dir_set of 300 allows 300 visits. Each visited directory record
// that is not in use joins both sets.
void complete_deleted_folder_names(const NtfsVolumeData& data, ByteSource& volume, FrnSet& dir_set, DirMap& dir_map,
                                   FrnSet& deleted_set, std::uint64_t root_frn, const ProgressFn& progress) {
  std::deque<std::uint64_t> queue{root_frn};
  for (std::uint64_t d : deleted_set) {
    if (d != root_frn) queue.push_back(d);
  }
  const std::size_t limit = std::min<std::size_t>(dir_set.size(), 8192);
  if (progress) progress(0, 1, "Completing deleted folder names from directory index (whole-folder deletion)...");
  const std::uint32_t rs = record_size_of(data);
  FrnSet visited;
  while (!queue.empty()) {
    const std::uint64_t frn = queue.front();
    queue.pop_front();
    // A child can be queued from more than one parent, so FRNs already visited are skipped.
    if (visited.size() >= limit || visited.count(frn)) continue;
    visited.insert(frn);
    auto rec = read_mft_record_checked(data, volume, frn, rs);
    if (!rec) continue;
    const DirRecord d = dir_record(*rec);
    if (!d.directory) continue;
    if (!d.in_use) {
      deleted_set.insert(frn);
      dir_set.insert(frn);
    }
    // Names of every non-dot index child are merged into dir_map before the child's record is
    // read; only children whose records are directories join dir_set and the queue.
    for (const auto& child : list_index_root_children(*rec, dir_set, frn, true)) {
      if (!child.name || dot_name(*child.name)) continue;
      record_dir_name(dir_map, child.frn, frn, *child.name);
      auto crec = read_mft_record_checked(data, volume, child.frn, rs);
      if (!crec) continue;
      const DirRecord c = dir_record(*crec);
      if (!c.directory) continue;
      dir_set.insert(child.frn);
      if (!c.in_use) deleted_set.insert(child.frn);
      if (visited.size() < limit) queue.push_back(child.frn);
    }
  }
}

}  // namespace kavro::ntfs
