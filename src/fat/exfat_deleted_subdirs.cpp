// Deleted folders whose entries survive in clusters nothing points to: the old root of a
// zeroed root directory, and the sweeps over the deleted folders found so far.

#include <algorithm>

#include "fat/exfat_deleted.hpp"
#include "platform/text.hpp"
#include "platform/win_path.hpp"

namespace kavro::fat {

using platform::WinPath;

namespace {

// Paths with more components than this are not descended into.
constexpr std::size_t kMaxPathComponents = 48;

bool too_deep(const std::string& path) { return WinPath(path).components().size() > kMaxPathComponents; }

// Reads up to 8 KiB of a cluster and drops the error detail.
std::optional<ByteVec> read_head(const ExfatVolume& volume, ByteSource& source, std::uint32_t cluster) {
  auto bytes = read_exfat_cluster(volume, source, cluster, 8192);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// For a directory set it checks its first cluster with the set's own data length, so a zeroed
// one-cluster directory still passes. Other sets are handed to file_entry_is_directory.
bool verify_item_clusters(const ExfatVolume& volume, ByteSource& source, const ExfatEntrySet& set) {
  if (set.is_directory) return cluster_has_entries(volume, source, set.first_cluster, set.data_length);
  return file_entry_is_directory(volume, source, set);
}

// Runs only above 5000 finds. It first calls retain_deleted_entries, then keeps the first 5000 if
// the list is still longer.
void cap_found_items(FoundList& found) {
  if (found.size() <= 5000) return;
  retain_deleted_entries(found);
  if (found.size() > 5000) found.resize(5000);
}

// Only for a zeroed root, it examines clusters from two below to 16 above the root, skipping the
// root itself. A candidate must pass directory_data_rule, hold at least two entry sets, and have
// one set that is a directory or passes verify_item_clusters. The candidate with the most sets
// wins, and ties keep the lower cluster number. Returns nullopt when no cluster qualifies.
std::optional<std::uint32_t> find_alternate_root_cluster(const ExfatVolume& volume, ByteSource& source,
                                                         bool root_zeroed) {
  // A cluster_count of 0 would make cluster_count - 1 wrap below.
  if (!root_zeroed || volume.cluster_count < 1) return std::nullopt;
  const std::uint32_t root = volume.root_cluster;
  const std::uint32_t from = root >= 2 ? root - 2 : 0;
  const std::uint64_t to = std::min<std::uint64_t>(volume.cluster_count - 1, std::uint64_t{root} + 16);
  std::optional<std::uint32_t> best;
  std::size_t best_sets = 0;
  for (std::uint64_t d = from; d <= to; ++d) {
    const auto c = static_cast<std::uint32_t>(d);
    if (c == root) continue;
    auto bytes = read_head(volume, source, c);
    if (!bytes || !directory_data_rule(volume, source, c, *bytes)) continue;
    const auto sets = collect_entry_sets(*bytes);
    if (sets.size() < 2) continue;
    const bool qualifies = std::any_of(sets.begin(), sets.end(), [&](const ExfatEntrySet& s) {
      return s.is_directory || verify_item_clusters(volume, source, s);
    });
    if (qualifies && sets.size() > best_sets) {
      best = c;
      best_sets = sets.size();
    }
  }
  return best;
}

// Collects the upper-cased names of the plausible entry sets found in the old root's first 8 KiB.
// The set is empty when there is no old root or that cluster reads as zeros.
NameSet list_directory_cluster_entries(const ExfatVolume& volume, ByteSource& source, bool root_zeroed) {
  NameSet listing;
  auto old_root = find_alternate_root_cluster(volume, source, root_zeroed);
  if (!old_root) return listing;
  ByteVec bytes = read_head(volume, source, *old_root).value_or(ByteVec{});
  if (all_zero_bytes(bytes)) return listing;
  for (const auto& set : collect_entry_sets(bytes))
    if (!set.name.empty() && is_plausible_name(set.name)) listing.insert(platform::to_upper_ascii(set.name));
  return listing;
}

// True for the root itself, or for a direct child of the root whose name is valid UTF-8 and
// appears, upper-cased, in the old-root listing. With an empty listing only the root qualifies.
bool is_root_or_listed_child(std::string_view path, std::string_view root_path, const NameSet& listing) {
  const WinPath p{std::string(path)};
  const WinPath root{std::string(root_path)};
  if (p == root) return true;
  if (listing.empty()) return false;
  auto parent = p.parent();
  if (!parent || !(*parent == root)) return false;
  auto name = p.file_name();
  if (!name || !platform::is_valid_utf8(*name)) return false;
  return listing.count(platform::to_upper_ascii(*name)) > 0;
}

// Scans clusters from two below to 16 above the given cluster for directory data. Clusters that
// some find already uses as a directory's first cluster are skipped. Whatever
// scan_directory_cluster recovers is filed under path. The old root is skipped unless path is the
// root. Each hit is recorded in dir_clusters and gets a fresh queue, while all hits share one
// DirectoryMap.
void scan_nearby_directory_clusters(const ExfatVolume& volume, ByteSource& source, std::uint32_t cluster,
                                    std::string_view path, std::string_view root_path, bool root_zeroed,
                                    const std::optional<std::string>& scope, const ByteVec* bitmap,
                                    SeenKeys& seen_keys, ClusterSet& dir_clusters, FoundList& found,
                                    bool deep, const Deadline& deadline) {
  const auto old_root = find_alternate_root_cluster(volume, source, root_zeroed);
  ClusterSet known;
  for (const auto& i : found)
    if (i.is_directory && i.first_cluster > 1) known.insert(i.first_cluster);
  const bool at_root = WinPath(std::string(path)) == WinPath(std::string(root_path));
  DirectoryMap shared_map;
  const std::uint32_t from = cluster >= 2 ? cluster - 2 : 0;
  const std::uint64_t to = std::min<std::uint64_t>(volume.cluster_count - 1, std::uint64_t{cluster} + 16);
  for (std::uint64_t d64 = from; d64 <= to && volume.cluster_count > 0; ++d64) {
    const auto d = static_cast<std::uint32_t>(d64);
    // The deadline test uses continue, so once the deadline passes the remaining clusters are
    // skipped without reads.
    if (deadline.passed() || d == cluster || (!at_root && old_root && d == *old_root) || known.count(d))
      continue;
    auto bytes = read_head(volume, source, d);
    if (!bytes || !is_directory_cluster(volume, source, d, *bytes)) continue;
    dir_clusters.insert(d);
    DirectoryQueue queue;
    DirectoryScan scan{std::string(path), scope, volume, source, bitmap, queue, shared_map, seen_keys,
                       dir_clusters, found, deep, false, true, false, true, d};
    scan_directory_cluster(*bytes, scan);
  }
}

// Runs up to four sweeps. Each sweep gathers deleted or broken directory finds whose first cluster
// is not yet visited, scans each directory chain, and drains the subdirectories that scan queues.
// Folders added in one sweep are therefore scanned in the next. It returns once a sweep finds no
// new work. A deadline at the start of a sweep caps the finds before returning.
void scan_deleted_subdirectories(const ExfatVolume& volume, ByteSource& source, std::string_view root_path,
                                 bool root_zeroed, const std::optional<std::string>& scope,
                                 const ByteVec* bitmap, SeenKeys& seen_keys, ClusterSet& dir_clusters,
                                 FoundList& found, const Deadline& deadline, bool deep) {
  const NameSet listing = list_directory_cluster_entries(volume, source, root_zeroed);
  ClusterSet visited, visited_queued;
  for (int sweep = 0; sweep < 4; ++sweep) {
    if (deadline.passed()) {
      cap_found_items(found);
      return;
    }
    std::vector<DirectoryRef> work;
    for (const auto& i : found)
      if (i.is_directory && (i.kind == kKindDel || i.kind == kKindBroken) && i.first_cluster > 1 &&
          !visited.count(i.first_cluster))
        work.push_back({i.path, i.first_cluster, i.size});
    if (work.empty()) return;
    for (const auto& [p, c, s] : work) {
      // The cluster is marked visited before the deadline and validity checks, so later sweeps
      // never retry it even when it was skipped here.
      visited.insert(c);
      if (deadline.passed()) break;
      if (too_deep(p) || !volume.is_valid_cluster(c)) continue;
      auto head = read_head(volume, source, c);
      if (!head) continue;
      // This is the same test as cluster_has_entries, but it uses the find's own size. An all-zero
      // head passes only for size 0 or one cluster; otherwise a File entry with secondaries must
      // lead.
      const bool head_ok = all_zero_bytes(*head)
                               ? (s == 0 || s == volume.cluster_size)
                               : head->size() >= 32 && ((*head)[0] & 0x7F) == kEntryFile && (*head)[1] != 0;
      if (!head_ok) continue;
      ByteVec data = read_directory_clusters(volume, source, c).value_or(ByteVec{});
      if (data.empty() || all_zero_bytes(data)) continue;
      DirectoryQueue queue;
      DirectoryMap map;
      DirectoryScan scan{p, scope, volume, source, bitmap, queue, map, seen_keys, dir_clusters, found,
                         deep, false, false, false, true, c};
      scan_directory_cluster(data, scan);
      // Neighbouring clusters are searched only when the directory held entry sets and its path is
      // the root or a root child named in the old-root listing.
      if (!collect_entry_sets(data).empty() && is_root_or_listed_child(p, root_path, listing))
        scan_nearby_directory_clusters(volume, source, c, p, root_path, root_zeroed, scope, bitmap, seen_keys,
                                       dir_clusters, found, deep, deadline);
      while (!queue.empty()) {
        if (deadline.passed()) break;
        auto [c2, p2] = queue.front();
        queue.pop_front();
        // The starting cluster is skipped, and so is any cluster already taken from a queue.
        // visited_queued lasts across all sweeps.
        if (c2 == c || !visited_queued.insert(c2).second) continue;
        if (too_deep(p2) || !cluster_has_entries(volume, source, c2, volume.cluster_size)) continue;
        ByteVec data2 = read_directory_clusters(volume, source, c2).value_or(ByteVec{});
        if (data2.empty()) continue;
        DirectoryScan inner{p2, scope, volume, source, bitmap, queue, map, seen_keys, dir_clusters, found,
                            deep, false, false, false, true, c2};
        scan_directory_cluster(data2, inner);
      }
    }
  }
}

}  // namespace kavro::fat
