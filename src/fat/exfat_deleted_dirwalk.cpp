// The first phases of the exFAT scan: the allocation bitmap, the root directory, the scope
// folder, and the breadth-first rebuild of the directory tree until its deadline.

#include <algorithm>

#include <fmt/format.h>

#include "fat/exfat_deleted.hpp"

namespace kavro::fat {

// Drives the first part of a deleted-file scan over an exFAT volume. make_scan_deadlines splits a
// time budget into rebuild, early and overall deadlines. run_directory_walk loads the allocation
// bitmap, scans the root directory and adds the scope folder, then drains a FIFO queue of
// (cluster, path) pairs breadth-first until the queue is empty or the rebuild deadline passes.
// Each directory is scanned through a DirectoryScan that refers to the queue, path map, seen keys,
// directory-cluster set and found list held in ExfatScanState, so that state must outlive every
// scan.
std::size_t named_deleted_count(const FoundList& found) {
  return static_cast<std::size_t>(std::count_if(found.begin(), found.end(), [](const ExfatFoundItem& i) {
    return i.kind == kKindDel && i.has_real_name && !i.synthetic_name;
  }));
}

ScanDeadlines make_scan_deadlines(Deadline::Clock::time_point start, std::chrono::nanoseconds budget) {
  using std::chrono::nanoseconds;
  ScanDeadlines d;
  // Budgets of one second or less become one second, so every deadline lies after start.
  const nanoseconds overall = budget <= std::chrono::seconds(1) ? nanoseconds(std::chrono::seconds(1)) : budget;
  d.overall = start + overall;
  // Only budgets over 120 s reserve their last third. A 300 s budget gives overall at start+300 s,
  // early at start+200 s and rebuild at start+120 s, while a 60 s budget gives early equal to
  // overall and rebuild at start+36 s.
  d.early = budget > std::chrono::seconds(120) ? d.overall - budget / 3 : d.overall;
  d.rebuild = start + (d.early - start) * 3 / 5;
  return d;
}

namespace {

void send(const ProgressContext& progress, double floor, const std::string& text) {
  if (progress.sink) progress.sink(exfat_progress_value(progress, floor), text);
}

DirectoryScan walk_context(const ExfatVolume& volume, ByteSource& source, ExfatScanState& state,
                           std::string path, const std::optional<std::string>& scope, bool deep,
                           bool is_root, std::uint32_t self) {
  // The bitmap pointer is null when no bitmap was loaded, and otherwise points into state.
  return DirectoryScan{std::move(path), scope, volume, source, state.bitmap ? &*state.bitmap : nullptr,
                       state.dir_queue, state.dir_paths, state.seen_keys, state.dir_clusters, state.found,
                       deep, is_root, false, false, true, self};
}

}  // namespace

void run_directory_walk(const ExfatVolume& volume, ByteSource& source, std::string_view root_path,
                        const std::optional<std::string>& scope, bool deep, ExfatScanState& state,
                        const Deadline& rebuild_deadline, const ProgressContext& progress) {
  if (auto bitmap = load_allocation_bitmap(volume, source)) {
    state.bitmap = std::move(*bitmap);
    send(progress, 0.04, "Analyzing disk space usage...");
  }

  const std::uint32_t root = volume.root_cluster;
  if (volume.is_valid_cluster(root)) {
    state.dir_paths[root] = std::string(root_path);
    // The root is queued so the scope check below does not queue it again; the loop then skips it
    // because it is scanned right here.
    state.dir_queue.emplace_back(root, std::string(root_path));
    send(progress, 0.06, "Scanning root directory for deleted entries...");
    if (auto bytes = read_directory_clusters(volume, source, root)) {
      auto scan = walk_context(volume, source, state, std::string(root_path), scope, deep, true, root);
      scan_directory_cluster(*bytes, scan);
    }
  }

  if (auto folder = expand_scope_subtree(volume, source, root_path, scope, state.found)) {
    state.dir_paths[folder->cluster] = folder->path;
    const bool queued = std::any_of(state.dir_queue.begin(), state.dir_queue.end(),
                                    [&](const auto& e) { return e.first == folder->cluster; });
    if (!queued) state.dir_queue.emplace_back(folder->cluster, folder->path);
  }

  // Seeding with the root keeps it from being rescanned, and the insert result drops any cluster
  // that was queued twice.
  ClusterSet visited{root};
  std::uint64_t folders = 0;
  while (!state.dir_queue.empty()) {
    auto [cluster, path] = state.dir_queue.front();
    state.dir_queue.pop_front();
    // The deadline is tested after the pop, so the popped entry is dropped and the rest stays in
    // state.dir_queue.
    if (rebuild_deadline.passed()) {
      send(progress, 0.48,
           fmt::format("Directory rebuild timeout (scanned {} folders, found {} items)", folders, state.found.size()));
      break;
    }
    if (cluster == root || !visited.insert(cluster).second) continue;
    ++folders;
    if (folders == 1 || folders % 16 == 0) {
      const double e = std::chrono::duration<double>(progress.now() - progress.start).count();
      const double b = std::max(progress.budget_seconds, 1.0);
      const double n = static_cast<double>(folders);
      // Example: 10 s spent of a 100 s budget with 16 folders gives 0.26 + 0.1 + 16/272 ≈ 0.419;
      // the caps of 0.22 and 0.08 keep the floor at or below 0.56.
      const double floor = 0.26 + std::min(e / b, 0.22) + std::min(n / (n + 256), 0.08);
      send(progress, floor,
           fmt::format("Rebuilding directory structure... Scanned {} folders, {} deleted items found", folders,
                       named_deleted_count(state.found)));
    }
    // The cluster is recorded as a directory before the read, so it stays recorded even when its
    // clusters cannot be read.
    state.dir_clusters.insert(cluster);
    state.dir_paths[cluster] = path;
    auto bytes = read_directory_clusters(volume, source, cluster);
    if (!bytes) continue;
    if (auto chain = follow_exfat_chain(volume, source, cluster, 0x10000))
      state.dir_clusters.insert(chain->begin(), chain->end());
    auto scan = walk_context(volume, source, state, path, scope, deep, false, cluster);
    scan_directory_cluster(*bytes, scan);
  }
  cap_found_items(state.found);
}

}  // namespace kavro::fat
