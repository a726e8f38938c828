// The walk over one directory's bytes, the test whether a deleted "file" entry really
// describes a folder, and the finds made from leftover FAT chains.

#include <algorithm>

#include <fmt/format.h>

#include "fat/exfat_deleted.hpp"
#include "platform/bytes.hpp"

namespace kavro::fat {

using platform::le16;
using platform::le32;
using platform::le64;

namespace {

// Each item built here has no real name, a synthetic one and kind kKindLost; the bitmap sweep and
// push_lost_chain use it for their BITMAP_ and RECOVER_ finds.
ExfatFoundItem lost_item(std::string path, std::string name, std::uint32_t cluster, std::uint64_t size) {
  ExfatFoundItem item;
  item.path = std::move(path);
  item.name = std::move(name);
  item.size = size;
  item.first_cluster = cluster;
  item.has_real_name = false;
  item.synthetic_name = true;
  item.kind = kKindLost;
  return item;
}

}  // namespace

// A set already flagged as a directory counts only when cluster_has_entries confirms its cluster.
// Any other set counts only if it is deleted, has a plausible non-empty name and a first cluster
// of at least 2.
bool file_entry_is_directory(const ExfatVolume& volume, ByteSource& source, const ExfatEntrySet& set) {
  if (set.is_directory) return cluster_has_entries(volume, source, set.first_cluster, set.data_length);
  if (!set.any_deleted() || set.name.empty() || !is_plausible_name(set.name) || set.first_cluster < 2)
    return false;
  auto data = read_exfat_cluster(volume, source, set.first_cluster, 8192);
  if (!data) return false;
  if (is_directory_cluster(volume, source, set.first_cluster, *data)) return false;
  // For a set rebuilt from a stray name entry, the cluster must begin with a File entry type
  // (in-use bit masked off) followed by a non-zero byte.
  if (set.deleted_name && !(data->size() >= 2 && ((*data)[0] & 0x7F) == kEntryFile && (*data)[1] != 0))
    return false;
  // A dot inside the name reads as a file extension: "report.txt" fails here, while ".cache" and
  // "Photos" go on.
  if (set.name.find('.') != std::string::npos && set.name.front() != '.') return false;
  if (set.data_length == 0) return true;
  // Only a length of exactly one cluster is tested further; its bytes must be all zero or look
  // like directory entries.
  if (set.data_length == volume.cluster_size) return all_zero_bytes(*data) || looks_like_directory(*data);
  return false;
}

// Sweeps clusters from 2 up to cluster_count. A cluster that the bitmap calls free but whose FAT
// entry still links to another cluster, and that no known item claims, starts a chain reported as
// BITMAP_xxxxxxxx.dat. Finds made so far are kept when the deadline passes or the list reaches
// 32768.
IoResult<void> scan_bitmap_orphans(const ExfatVolume& volume, ByteSource& source, std::string_view base,
                                   const std::optional<std::string>& scope, Bytes bitmap,
                                   ClusterSet& known_clusters, SeenKeys& seen_keys, FoundList& found,
                                   const Deadline& deadline) {
  for (std::uint64_t n = 2; n < volume.cluster_count; ++n) {
    if (deadline.passed()) return {};
    const auto c = static_cast<std::uint32_t>(n);
    auto used = bitmap_cluster_in_use(bitmap, c);
    // An unreadable bitmap answer and a cluster in use are both skipped.
    if (!used || *used) continue;
    auto entry = read_exfat_fat_entry(volume, source, c);
    // Values below 2 and from 0xFFFFFFF7 up are not links to a next cluster, so a lone free
    // cluster never starts a chain here.
    if (!entry || *entry < 2 || *entry >= 0xFFFFFFF7) continue;
    if (known_clusters.count(c)) continue;
    auto chain = follow_exfat_chain(volume, source, c, 0x10000);
    // A chain that cannot be read ends the whole sweep with that error.
    if (!chain) return tl::unexpected(chain.error());
    if (chain->empty()) continue;
    // Hexadecimal name, e.g. cluster 0x1A2B gives "BITMAP_00001A2B.dat".
    std::string name = fmt::format("BITMAP_{:08X}.dat", c);
    // E.g. a 3-cluster chain with 4096-byte clusters gives 12288 bytes.
    const std::uint64_t size = chain->size() * volume.cluster_size;
    std::string path = join_found_path(base, name);
    if (scope && !is_in_scope(path, *scope)) continue;
    // The "bmp" suffix keeps these keys apart from other finds with the same path, cluster and
    // size; a duplicate is dropped, and the sweep ends if the list is already full.
    if (!seen_keys.insert(fmt::format("{}|{}|{}|bmp", path, c, size)).second) {
      if (found.size() >= 32768) return {};
      continue;
    }
    // Claiming the whole chain makes later clusters inside it fail the known_clusters test.
    known_clusters.insert(chain->begin(), chain->end());
    found.push_back(lost_item(std::move(path), std::move(name), c, size));
    if (found.size() >= 32768) return {};
  }
  return {};
}

// Reports one cluster as RECOVER_xxxxxxxx.dat sized one cluster, claiming only that cluster; the
// "lost" key suffix keeps it apart from bitmap finds.
void push_lost_chain(const ExfatVolume& volume, std::string_view base,
                     const std::optional<std::string>& scope, std::uint32_t cluster,
                     SeenKeys& seen_keys, ClusterSet& known_clusters, FoundList& found) {
  std::string name = fmt::format("RECOVER_{:08X}.dat", cluster);
  std::string path = join_found_path(base, name);
  if (scope && !is_in_scope(path, *scope)) return;
  if (!seen_keys.insert(fmt::format("{}|{}|{}|lost", path, cluster, volume.cluster_size)).second) return;
  known_clusters.insert(cluster);
  found.push_back(lost_item(std::move(path), std::move(name), cluster, volume.cluster_size));
}

namespace {

// At most 32768 directories wait in the queue at once.
constexpr std::size_t kQueueLimit = 0x8000;

// Records a live entry's clusters in used_clusters. With no FAT chain the data is contiguous:
// 10000 bytes in 4096-byte clusters gives 3 clusters t..t+2, capped at 4096 and stopping at the
// first invalid cluster. Otherwise the FAT chain is followed, and a failed read leaves only the
// first cluster marked.
void mark_live_clusters(DirectoryScan& ctx, const ExfatEntrySet& set) {
  const ExfatVolume& v = ctx.volume;
  const std::uint32_t t = set.first_cluster;
  ctx.used_clusters.insert(t);
  if (set.no_fat_chain && set.data_length > 0) {
    const std::uint64_t count =
        std::min<std::uint64_t>((set.data_length + v.cluster_size - 1) / v.cluster_size, 4096);
    for (std::uint64_t k = 0; k < count && v.is_valid_cluster(std::uint64_t{t} + k); ++k)
      ctx.used_clusters.insert(static_cast<std::uint32_t>(t + k));
    return;
  }
  if (auto chain = follow_exfat_chain(v, ctx.source, t, 0x10000))
    ctx.used_clusters.insert(chain->begin(), chain->end());
}

bool may_queue(const DirectoryScan& ctx, std::uint32_t t) {
  // Refuses when the queue is full, or when skip_own_cluster is set and t is own_cluster.
  return ctx.queue.size() < kQueueLimit && !(ctx.skip_own_cluster && t == ctx.own_cluster);
}

}  // namespace

void scan_directory_cluster(Bytes buf, DirectoryScan& ctx) {
  const ExfatVolume& v = ctx.volume;
  const PushOptions push_options{&v, ctx.strict, ctx.skip_own_cluster, ctx.own_cluster};
  // Three passes follow: entry sets, stray deleted name entries next to a stream entry, then the
  // non-strict heuristic scans.
  for (std::size_t i = 0; i + 32 <= buf.size();) {
    auto r = parse_entry_set_at(buf, i);
    if (!r) {
      i += 32;
      continue;
    }
    // Advancing at least one slot keeps a zero consumed count from looping forever.
    i += std::max<std::size_t>(r->consumed, 32);
    ExfatEntrySet& set = r->set;
    const std::uint32_t t = set.first_cluster;
    if (!set.any_deleted()) {
      // A live set with an invalid first cluster, such as an empty file, is neither marked nor
      // queued.
      if (!v.is_valid_cluster(t)) continue;
      mark_live_clusters(ctx, set);
      // Outside strict mode, a live file whose first cluster the bitmap calls free is reported as
      // kKindBroken.
      if (ctx.bitmap && !ctx.strict && !set.is_directory) {
        auto used = bitmap_cluster_in_use(*ctx.bitmap, t);
        if (used && !*used) push_found_item(set, ctx.base, ctx.scope, kKindBroken, ctx.seen_keys, ctx.found);
      }
      if (set.is_directory && may_queue(ctx, t)) {
        std::string path = join_found_path(ctx.base, safe_component_name(set.name));
        ctx.dir_paths[t] = path;
        ctx.queue.emplace_back(t, std::move(path));
      }
      continue;
    }
    // Outside strict mode a deleted file set is re-tested, since it may describe a folder.
    if (!ctx.strict && !set.is_directory) set.is_directory = file_entry_is_directory(v, ctx.source, set);
    push_found_item(set, ctx.base, ctx.scope, kKindDel, ctx.seen_keys, ctx.found, push_options);
    if (set.is_directory && v.is_valid_cluster(t)) {
      std::string path = join_found_path(ctx.base, safe_component_name(set.name));
      ctx.dir_paths[t] = path;
      // Only strict mode queues deleted folders, and only after cluster_has_entries confirms them.
      if (ctx.strict && may_queue(ctx, t) && cluster_has_entries(v, ctx.source, t, set.data_length))
        ctx.queue.emplace_back(t, std::move(path));
    }
  }

  // Name entries whose set has gone, next to a stream entry that still names the data.
  const PushOptions name_options{&v, ctx.strict, false, 0};
  for (std::size_t j = 0; j + 32 <= buf.size(); j += 32) {
    // The in-use bit is masked off so deleted name entries match the type.
    if ((buf[j] & 0x7F) != kEntryName) continue;
    NameEntry name = decode_name_entry(buf.subspan(j, 32));
    if (!name.deleted) continue;
    std::optional<std::size_t> stream;
    // A stream entry just before the name is preferred; the one after is used only when its whole
    // slot fits in the buffer.
    if (j >= 32 && (buf[j - 32] & 0x7F) == kEntryStream)
      stream = j - 32;
    else if (j + 64 <= buf.size() && (buf[j + 32] & 0x7F) == kEntryStream)
      stream = j + 32;
    if (!stream) continue;
    const std::uint8_t* e = buf.data() + *stream;
    // In a stream entry, the first cluster is at byte 20 and the data length at byte 24.
    const std::uint32_t cluster = le32(e + 20);
    const std::uint64_t length = le64(e + 24);
    if (cluster <= 1 && length == 0) continue;
    ExfatEntrySet set;
    // An empty name becomes the cluster in 8 decimal digits, e.g. cluster 77 gives
    // "Deleted_00000077".
    set.name = name.text.empty() ? fmt::format("Deleted_{:08}", cluster) : name.text;
    set.data_length = length;
    set.first_cluster = cluster;
    // Bit 0x02 of byte 1 is the stream's NoFatChain flag.
    set.no_fat_chain = (e[1] & 0x02) != 0;
    set.deleted = name.deleted;
    // deleted_name makes file_entry_is_directory demand a File entry at the start of the cluster.
    set.deleted_name = true;
    set.is_directory = file_entry_is_directory(v, ctx.source, set);
    push_found_item(set, ctx.base, ctx.scope, kKindDel, ctx.seen_keys, ctx.found, name_options);
  }

  // Strict mode stops after the two passes above.
  if (ctx.strict) return;
  if (ctx.slack_names_only) {
    scan_slack_names(buf, ctx.base, ctx.scope, ctx.seen_keys, ctx.found);
    return;
  }
  scan_stream_entries(buf, ctx.base, ctx.scope, ctx.seen_keys, ctx.found);
  scan_slack_names(buf, ctx.base, ctx.scope, ctx.seen_keys, ctx.found);
  // The extra passes run only on buffers no larger than one cluster.
  if (ctx.extra_passes && buf.size() <= v.cluster_size) {
    parse_exfat_directory(buf, ctx.base, ctx.scope, &v, ctx.seen_keys, ctx.found, true, !ctx.single_offset,
                          ctx.single_offset);
    scan_entry_sets(buf, ctx.base, ctx.scope, ctx.seen_keys, ctx.found);
  }
}

}  // namespace kavro::fat
