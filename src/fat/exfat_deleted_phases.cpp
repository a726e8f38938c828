// The content phases of the exFAT deleted-file scan: inference of file chains from cluster
// contents, and the sweep of the allocation table for chains no directory claims.

#include <algorithm>
#include <fmt/format.h>

#include "fat/exfat_deleted.hpp"

namespace kavro::fat {

namespace {

// Absolute difference, computed without unsigned wrap-around.
std::uint32_t distance(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

// Appends a "lost" find for a chain starting at `first` unless its key is known; true when
// the find was recorded.
bool record_lost_chain(ExfatPhaseContext& ctx, std::uint32_t first,
                       std::span<const std::uint32_t> chain) {
  // The name is built from the first cluster, and the find sits directly under the root path.
  const std::string name = synthetic_cluster_name("RECOVER_", first, "dat");
  const std::string path = join_found_path(ctx.root_path, name);
  if (ctx.scope && !is_in_scope(path, *ctx.scope)) return false;
  // The size counts whole clusters, so a 3-cluster chain with 4096-byte clusters reports 12,288
  // bytes.
  const std::uint64_t size = static_cast<std::uint64_t>(chain.size()) * ctx.volume.cluster_size;
  if (!ctx.seen_keys.insert(fmt::format("{}|{}|{}|lost", path, first, size)).second) return false;
  // The chain's clusters go into dir_clusters so that lost_chain_rebuild skips them later, both as
  // starting clusters and as links of other chains.
  ctx.dir_clusters.insert(chain.begin(), chain.end());
  ExfatFoundItem item;
  item.path = path;
  item.name = name;
  item.size = size;
  item.first_cluster = first;
  item.offset = 0;
  item.no_fat_chain = false;
  item.has_real_name = false;
  item.synthetic_name = true;
  item.is_directory = false;
  item.kind = kKindLost;
  ctx.found.push_back(std::move(item));
  return true;
}

}  // namespace

// Profiles sampled clusters in priority order, lets name_text_clusters add finds from them, then
// builds chains from the profiles. Each anchor that needs a home gets the best chain scoring at
// least 0.65. Unclaimed chains whose first cluster has confidence of at least 0.42 become "COIL_"
// finds. Nothing runs once the early deadline has passed.
void cluster_inference(ExfatPhaseContext& ctx) {
  if (ctx.early_deadline.passed()) return;
  const ExfatVolume& volume = ctx.volume;
  ctx.emit("Inferring cluster allocation semantics...", 0.72);

  const std::vector<ChainAnchor> anchors = collect_chain_anchors(ctx.found, ctx.root_path);
  ClusterSet anchor_clusters;
  // Clusters 0 and 1 are not data clusters, so anchors pointing there add no priority.
  for (const ChainAnchor& a : anchors)
    if (a.first_cluster >= 2) anchor_clusters.insert(a.first_cluster);

  const ClusterPriority priority{&volume, &ctx.dir_clusters, &ctx.bitmap, &anchor_clusters};
  ClusterPriorityOrder order(priority);
  // The total is floored at 1 so the progress ratio never divides by zero.
  const std::uint64_t total = std::max<std::uint64_t>(order.total(), 1);
  // Outside deep mode only clusters divisible by 8 are sampled; with mask 0 every cluster is.
  const std::uint32_t mask = ctx.deep ? 0 : 7;

  ClusterProfiles profiles;
  std::uint64_t analysed = 0;
  for (;;) {
    const auto next = order.next(&ctx.overall_deadline);
    // The timeout message is emitted only when the deadline caused the end; an exhausted order
    // ends quietly.
    if (!next) {
      if (ctx.overall_deadline.passed())
        ctx.emit("Cluster semantic inference timeout", 0.82);
      break;
    }
    // The order may still hand out a cluster after the deadline, so the deadline is checked again
    // here.
    if (ctx.overall_deadline.passed()) {
      ctx.emit("Cluster semantic inference timeout", 0.82);
      break;
    }
    const std::uint32_t x = *next;
    // For example, cluster 24 is analysed, while cluster 25 is skipped unless it is an anchor or
    // lies within 32 clusters of the root.
    if ((x & mask) != 0 && anchor_clusters.count(x) == 0 && distance(x, volume.root_cluster) > 32)
      continue;
    ++analysed;
    // Progress is reported on the first and every 64th analysed cluster. The ratio is capped at
    // 0.45, so the reported value stays between 0.72 and 0.765.
    if (analysed == 1 || analysed % 64 == 0)
      ctx.emit(fmt::format("Analyzing cluster semantics {}/{}... found {} items", analysed, total,
                           ctx.found.size()),
               0.72 + 0.1 * std::min(static_cast<double>(analysed) / static_cast<double>(total), 0.45));
    auto data = read_exfat_aligned(volume.bytes_per_sector, volume.volume_size, ctx.source,
                                   volume.cluster_offset(x), volume.cluster_size);
    // An unreadable cluster is skipped rather than ending the phase. A failed FAT read is treated
    // as entry 0.
    if (!data) continue;
    const std::uint32_t entry = read_exfat_fat_entry(volume, ctx.source, x).value_or(0);
    ClusterProfile profile = classify_cluster(x, *data, entry, counts_as_allocated(ctx.bitmap, x),
                                              ctx.dir_clusters.count(x) != 0);
    // Only clusters classified as non-empty are kept, so chains and names are built from these
    // alone.
    if (profile.allocation != kClusterEmpty) profiles.emplace(x, profile);
  }

  ctx.emit(fmt::format("Analyzed {} clusters, rebuilding file chains...", profiles.size()), 0.775);
  name_text_clusters(volume, ctx.source, profiles, ctx.root_path, ctx.scope, ctx.seen_keys,
                     ctx.found);
  const std::vector<InferredChain> chains = build_inferred_chains(profiles, volume);

  ClusterSet claimed;
  std::unordered_set<std::string> matched;
  const platform::WinPath root(ctx.root_path);
  for (const ChainAnchor& anchor : anchors) {
    if (!anchor.needs_home) continue;
    const InferredChain* best = nullptr;
    float best_score = 0.0f;
    for (const InferredChain& chain : chains) {
      const float s = score_chain_for_anchor(anchor, chain.clusters, chain.total_size, volume);
      // The strict comparison keeps the earlier chain when two chains tie.
      if (s >= 0.65f && (best == nullptr || s > best_score)) {
        best = &chain;
        best_score = s;
      }
    }
    if (best == nullptr) continue;
    // With an empty chain the anchor's own cluster is used, raised to at least 2.
    const std::uint32_t first = !best->clusters.empty() ? best->clusters.front()
                                                        : std::max<std::uint32_t>(anchor.first_cluster, 2);
    // The anchor's folder is kept only when it lies under the root path; otherwise the find goes
    // to the root.
    const std::string parent =
        platform::WinPath(anchor.parent).starts_with(root) ? anchor.parent : ctx.root_path;
    // The anchor's recorded size wins; a size of 0 falls back to the chain total.
    const std::uint64_t size = anchor.size != 0 ? anchor.size : best->total_size;
    push_exfat_item(anchor.name, parent, first, size, ctx.scope, ctx.seen_keys, ctx.found);
    matched.insert(anchor.name);
    // Both the anchor's first cluster and all chain clusters are claimed. The loop below checks
    // only a chain's first cluster against this set.
    claimed.insert(first);
    claimed.insert(best->clusters.begin(), best->clusters.end());
  }

  const std::string inferred_dir = join_found_path(ctx.lost_dir, "Inferred Recovery");
  for (const InferredChain& chain : chains) {
    // Inferred chains stop being added once the list passes 32,767 finds.
    if (ctx.found.size() > 32'767) break;
    if (chain.clusters.empty()) continue;
    const std::uint32_t first = chain.clusters.front();
    if (claimed.count(first) != 0) continue;
    const auto it = profiles.find(first);
    if (it == profiles.end() || it->second.confidence < 0.42f) continue;
    const ClusterProfile& p = it->second;
    // Text gets "txt", entropy above 7.0 gets "dat", and anything else gets "bin".
    const char* extension = p.is_text ? "txt" : p.entropy > 7.0f ? "dat" : "bin";
    // Short text (512 used bytes or fewer) goes to the root; everything else goes to "Inferred
    // Recovery" under lost_dir.
    const std::string parent = p.is_text && p.used_length <= 512 ? ctx.root_path : inferred_dir;
    std::uint64_t size = chain.total_size;
    // For text, the size is the larger of the chain size and the summed used lengths of its
    // profiled clusters.
    if (p.is_text) {
      std::uint64_t content = 0;
      for (std::uint32_t c : chain.clusters) {
        const auto pc = profiles.find(c);
        if (pc != profiles.end()) content += pc->second.used_length;
      }
      size = std::max(size, content);
    }
    push_exfat_item(synthetic_cluster_name("COIL_", first, extension), parent, first, size,
                    ctx.scope, ctx.seen_keys, ctx.found);
  }

  ctx.emit(fmt::format("Cluster semantic inference completed: analyzed {} clusters, rebuilt {} "
                       "chains, matched {} names",
                       profiles.size(), chains.size(), matched.size()),
           0.82);
}

// Walks every cluster from 2 that no directory claims, reading its FAT entry. End-of-chain, free
// and value-1 entries are treated as possible lone clusters holding data, and link values start a
// chain walk. A failed read of data or of a chain ends the whole phase, as do the deadline and the
// kMaxLostItems cap.
void lost_chain_rebuild(ExfatPhaseContext& ctx) {
  if (ctx.early_deadline.passed()) return;
  const ExfatVolume& volume = ctx.volume;
  ctx.emit("Rebuilding lost file chains...", 0.74);

  // Counted once and then kept up to date: single clusters count against the cap as much as
  // chains do, or a volume of files without FAT chains would turn every live data cluster
  // into its own find.
  std::size_t lost = static_cast<std::size_t>(std::count_if(
      ctx.found.begin(), ctx.found.end(), [](const ExfatFoundItem& i) { return i.kind == kKindLost; }));
  // A list already past the cap gets no more lost finds.
  if (lost > kMaxLostItems) return;

  for (std::uint64_t x = 2; x < volume.cluster_count; ++x) {
    if (ctx.overall_deadline.passed()) {
      ctx.emit("Lost file chain search timeout", 0.82);
      return;
    }
    // Progress is reported every 256 clusters, with the ratio capped at 0.98.
    if (x >= 3 && x % 256 == 0)
      ctx.emit(fmt::format("Analyzing file chains... found {} items", ctx.found.size()),
               0.74 + 0.08 * std::min(static_cast<double>(x - 2) /
                                          static_cast<double>(volume.cluster_count - 2),
                                      0.98));
    const auto cluster = static_cast<std::uint32_t>(x);
    if (ctx.dir_clusters.count(cluster) != 0) continue;
    const auto entry = read_exfat_fat_entry(volume, ctx.source, cluster);
    if (!entry) continue;
    const std::uint32_t e = *entry;
    // 0, 1 and 0xFFFFFFFF carry no next link, so the cluster is judged alone by whether it holds
    // data.
    if (e == 0 || e == 1 || e == 0xFFFFFFFF) {
      const auto has_data = cluster_has_data(volume, ctx.source, cluster);
      // A failed data read ends the phase, not just this cluster.
      if (!has_data) return;
      if (!*has_data) continue;
      const std::size_t before = ctx.found.size();
      push_lost_chain(volume, ctx.root_path, ctx.scope, cluster, ctx.seen_keys, ctx.dir_clusters,
                      ctx.found);
      // The cap counts only when push_lost_chain actually added a find.
      if (ctx.found.size() != before && ++lost > kMaxLostItems) return;
    } else if (e <= 0xFFFFFFF6) {
      // The walk stops after 65,536 clusters.
      const auto chain = follow_exfat_chain(volume, ctx.source, cluster, 65'536);
      if (!chain) return;
      // A chain that touches any known directory cluster or already recorded chain is skipped
      // whole.
      if (std::any_of(chain->begin(), chain->end(),
                      [&](std::uint32_t c) { return ctx.dir_clusters.count(c) != 0; }))
        continue;
      if (record_lost_chain(ctx, cluster, *chain) && ++lost > kMaxLostItems) return;
    }
    // 0xFFFFFFF7 (bad cluster) up to 0xFFFFFFFE: reserved values, nothing to recover.
  }
}

// Only the overall deadline gates this phase; the early deadline does not. A null dir_paths scans
// an empty list.
void directory_slack_scan(ExfatPhaseContext& ctx) {
  if (ctx.overall_deadline.passed()) return;
  ctx.emit("Directory cluster slack scanning (UTF-16 / stream residues)...", 0.72);
  std::vector<std::pair<std::uint32_t, std::string>> directories;
  if (ctx.dir_paths != nullptr) directories.assign(ctx.dir_paths->begin(), ctx.dir_paths->end());
  scan_directory_slack(ctx.volume, ctx.source, directories, ctx.scope, ctx.seen_keys, ctx.found,
                       ctx.overall_deadline, ctx.progress);
}

// Walks breadth-first from the located scope directory, listing deleted or directory entry sets
// found in each cluster. The walk stops at the deadline, at 5000 finds, or after 48 dequeued
// directories. visited guards against cycles, and queued keeps a cluster from being enqueued
// twice.
void scope_subtree_expansion(ExfatPhaseContext& ctx) {
  if (ctx.overall_deadline.passed()) return;
  const ExfatVolume& volume = ctx.volume;
  ctx.emit("Expanding scope directory subtrees (src / build etc.)...", 0.88);
  const auto located = expand_scope_subtree(volume, ctx.source, ctx.root_path, ctx.scope, ctx.found);
  if (!located) {
    ctx.emit("Scope directory cluster not located", 0.98);
    return;
  }
  ctx.emit(fmt::format("Scope directory cluster {} → {}", located->cluster, located->path), 0.89);

  DirectoryQueue queue{{located->cluster, located->path}};
  ClusterSet visited;
  ClusterSet queued{located->cluster};
  std::size_t popped = 0;
  while (!queue.empty()) {
    if (ctx.overall_deadline.passed() || ctx.found.size() > 4999 || popped > 47) break;
    auto [d, q] = std::move(queue.front());
    queue.pop_front();
    ++popped;
    if (!visited.insert(d).second) continue;
    // Paths deeper than 48 components are not read.
    if (path_component_texts(q).size() > 48) continue;
    if (!volume.is_valid_cluster(d)) continue;
    const ByteVec buffer = read_exfat_cluster_full(volume, ctx.source, d);
    if (buffer.empty()) continue;

    std::vector<ExfatEntrySet> sets;
    // Entry sets are tried at every 32-byte slot. A parsed set advances at least 32 bytes, so a
    // zero consumed count cannot stall the loop.
    for (std::size_t offset = 0; offset + 32 <= buffer.size();) {
      if (auto span = parse_entry_set_at(buffer, offset)) {
        sets.push_back(std::move(span->set));
        offset += std::max<std::size_t>(span->consumed, 32);
      } else {
        offset += 32;
      }
    }
    for (ExfatEntrySet& set : sets) {
      if (set.name.empty() || !is_plausible_name(set.name)) continue;
      if (!set.deleted && !set.deleted_name && !set.is_directory) continue;  // a live file
      // A file entry whose clusters pass verify_item_clusters is promoted to a directory, and then
      // its listing is expanded below.
      if (!set.is_directory && verify_item_clusters(volume, ctx.source, set)) set.is_directory = true;
      if (!volume.is_valid_cluster(set.first_cluster)) continue;
      if (set.is_directory) {
        // A directory must show entries within its stated length. A file uses the same limits as
        // strict push_found_item: 1 byte to 256 MiB and at most 4096 clusters.
        if (!cluster_has_entries(volume, ctx.source, set.first_cluster, set.data_length)) continue;
      } else {
        if (set.data_length < 1 || set.data_length > 268'435'456) continue;
        if (volume.cluster_size <= UINT64_MAX / 4096 && set.data_length > volume.cluster_size * 4096)
          continue;
      }
      const std::string child = join_found_path(q, safe_component_name(set.name));
      // The child path is built here only for the scope test; push_found_item rebuilds the same
      // path from q.
      if (ctx.scope && !is_in_scope(child, *ctx.scope)) continue;
      push_found_item(set, q, ctx.scope, kKindDel, ctx.seen_keys, ctx.found);
      // A directory pointing back at the cluster being read is not enqueued.
      if (set.is_directory && set.first_cluster != d && queued.insert(set.first_cluster).second)
        queue.emplace_back(set.first_cluster, child);
    }
  }
  ctx.emit(fmt::format("Scope listing expanded to {} items", ctx.found.size()), 0.98);
}

}  // namespace kavro::fat
