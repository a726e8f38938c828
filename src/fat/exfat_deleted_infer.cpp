// Classification of cluster contents and the chains of clusters that likely form one file.
// All thresholds are tuned together: the chain builder relies on the confidence levels the
// classifier hands out (text 0.92, compressed or random 0.88, directory data 0.08).

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "fat/exfat_deleted.hpp"
#include "platform/text.hpp"

namespace kavro::fat {

namespace {

// The classifier hands out 0.08, 0.20, 0.55, 0.88 and 0.92. This cut keeps the last three, so
// directory-like data and small mixed clusters can neither start nor extend a chain.
constexpr float kMinConfidence = 0.42f;

// Matches 0x85, 0xC0 and 0xC1, their forms with the high bit cleared (0x05, 0x40, 0x41), and 0x81.
bool is_directory_entry_type(std::uint8_t t) {
  switch (t) {
    case 0x05: case 0x85: case 0x40: case 0xC0: case 0x41: case 0xC1: case 0x81:
      return true;
    default:
      return false;
  }
}

// Space (0x20) does not count here, unlike the text test used on export.
bool counts_printable(std::uint8_t b) {
  return (b >= 0x21 && b <= 0x7E) || b == 0x09 || b == 0x0A || b == 0x0D;
}

// Returns an empty string when the path has no parent.
std::string parent_of(std::string_view path) {
  const auto parent = platform::WinPath(path).parent();
  return parent ? parent->str() : std::string();
}

}  // namespace

// Trailing zero bytes are trimmed, and n becomes the used length. Entropy (0 to 8 bits per byte)
// and the printable share use only the used bytes, while the entry share scans every 32-byte slot
// of the full cluster. Example: a 4096-byte cluster holding 1000 bytes of plain ASCII text gets
// confidence 0.92, zero_share about 0.756 and size_weight 0.9.
ClusterProfile classify_cluster(std::uint32_t cluster, Bytes data, std::uint32_t fat_entry,
                                bool allocated, bool known) {
  ClusterProfile p;
  p.cluster = cluster;
  std::size_t n = data.size();
  while (n > 0 && data[n - 1] == 0) --n;
  // An all-zero cluster returns with only `cluster` and `allocation` set.
  if (n == 0) {
    p.allocation = kClusterEmpty;
    return p;
  }
  const std::size_t length = data.size();

  std::array<std::uint32_t, 256> counts{};
  std::size_t printable = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ++counts[data[i]];
    if (counts_printable(data[i])) ++printable;
  }
  float entropy = 0.0f;
  for (std::uint32_t c : counts) {
    if (c == 0) continue;
    const float q = static_cast<float>(c) / static_cast<float>(n);
    entropy -= q * std::log2(q);
  }

  float entry_share = 0.0f;
  if (length >= 32) {
    const std::size_t slots = length / 32;
    std::size_t hits = 0;
    for (std::size_t s = 0; s < slots; ++s)
      if (is_directory_entry_type(data[s * 32])) ++hits;
    entry_share = std::min(1.0f, static_cast<float>(hits) / static_cast<float>(slots));
  }

  const bool text =
      static_cast<float>(printable) / static_cast<float>(n) > 0.82f && entropy < 6.2f;
  const bool is_text = text && n <= 65536;

  // Order decides ties: text wins over high entropy, and high entropy wins over directory entries.
  float confidence;
  if (is_text)
    confidence = 0.92f;
  else if (entropy > 7.2f)
    confidence = 0.88f;
  else if (entry_share > 0.25f)
    confidence = 0.08f;
  else
    confidence = n >= 65 ? 0.55f : 0.20f;

  const float zero_share = 1.0f - static_cast<float>(n) / static_cast<float>(length);

  // Clusters not marked `known` get high start weights. A known allocated cluster scores high only
  // when it looks like non-directory content. A known free one needs at least 33 used bytes.
  float start_weight;
  if (!known)
    start_weight = allocated ? 0.85f : 0.95f;
  else if (allocated)
    start_weight = entry_share < 0.15f && confidence > 0.5f ? 0.72f : 0.15f;
  else
    start_weight = n >= 33 ? 0.78f : 0.15f;

  float tail_weight;
  if (known && allocated && zero_share > 0.35f)
    tail_weight = 0.75f;
  else
    tail_weight = zero_share > 0.6f ? 0.55f : 0.12f;

  const float size_weight = text && n < 4096 ? 0.9f : (n < length / 4 ? 0.65f : 0.35f);

  p.confidence = confidence;
  p.entry_share = entry_share;
  p.start_weight = start_weight;
  p.tail_weight = tail_weight;
  p.size_weight = size_weight;
  p.entropy = entropy;
  p.used_length = static_cast<std::uint32_t>(n);
  p.fat_entry = fat_entry;
  p.is_text = is_text;
  p.allocation = allocated ? kClusterAllocated : kClusterFree;
  // `head` holds the first used bytes, up to 64. `tail` holds the last 64 used bytes, or a copy of
  // head when 64 or fewer are used.
  std::copy_n(data.begin(), std::min<std::size_t>(64, n), p.head.begin());
  if (n > 64)
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(n - 64), 64, p.tail.begin());
  else
    p.tail = p.head;
  return p;
}

bool counts_as_allocated(const std::optional<ByteVec>& bitmap, std::uint32_t cluster) {
  // Without a bitmap, or when the lookup has no answer, a cluster is treated as allocated.
  if (!bitmap) return true;
  return bitmap_cluster_in_use(*bitmap, cluster).value_or(true);
}

// Distance to the root gives 200, 120, 60 or 0. An anchor adds 150, not being known adds 80, and
// counting as allocated adds 40. Example: a cluster 5 from the root that is unknown and allocated
// scores 120+80+40 = 240.
int ClusterPriority::score(std::uint32_t x) const {
  const std::uint32_t root = volume->root_cluster;
  const std::uint32_t d = x > root ? x - root : root - x;
  int s = d == 0 ? 200 : d < 16 ? 120 : d < 128 ? 60 : 0;
  if (anchors != nullptr && anchors->count(x) != 0) s += 150;
  if (known == nullptr || known->count(x) == 0) s += 80;
  if (bitmap == nullptr || counts_as_allocated(*bitmap, x)) s += 40;
  return s;
}

bool cmp_cluster_priority(const ClusterPriority& context, std::uint32_t a, std::uint32_t b) {
  return context.score(a) > context.score(b);
}

// Clusters within 127 of the root and anchor clusters can score anything; every other cluster
// scores one of 0, 40, 80 or 120. The special ones are few and listed; the others are found by
// one pass over the volume per score value.
ClusterPriorityOrder::ClusterPriorityOrder(const ClusterPriority& context) : ctx_(context) {
  const std::uint32_t count = ctx_.volume->cluster_count;
  const std::uint32_t root = ctx_.volume->root_cluster;
  // The window root-127 to root+127 is clamped to [2, count-1].
  const std::uint64_t lo = std::max<std::uint64_t>(2, root >= 127 ? root - 127 : 0);
  const std::uint64_t hi = std::min<std::uint64_t>(std::uint64_t{root} + 127, count == 0 ? 0 : count - 1);
  for (std::uint64_t x = lo; x <= hi && x < count; ++x) special_.push_back(static_cast<std::uint32_t>(x));
  if (ctx_.anchors != nullptr)
    for (std::uint32_t a : *ctx_.anchors)
      if (a >= 2 && a < count) special_.push_back(a);
  std::sort(special_.begin(), special_.end());
  special_.erase(std::unique(special_.begin(), special_.end()), special_.end());

  // Tiers end up unique and descending. Example: an unknown, allocated root cluster adds a tier of
  // 320.
  tiers_ = {0, 40, 80, 120};
  for (std::uint32_t x : special_) tiers_.push_back(ctx_.score(x));
  std::sort(tiers_.begin(), tiers_.end(), std::greater<>());
  tiers_.erase(std::unique(tiers_.begin(), tiers_.end()), tiers_.end());
}

bool ClusterPriorityOrder::is_special(std::uint32_t x) const {
  return std::binary_search(special_.begin(), special_.end(), x);
}

// Counts the data clusters 2 to count-1.
std::uint64_t ClusterPriorityOrder::total() const {
  const std::uint32_t count = ctx_.volume->cluster_count;
  return count > 2 ? count - 2 : 0;
}

// Yields clusters from the highest score down and, within one score, in ascending cluster order,
// merging the special list with a linear scan. All position state lives in members, so each call
// resumes where the last one stopped. An empty result means either all clusters are done or the
// deadline passed, which is checked every 65536 scan steps.
std::optional<std::uint32_t> ClusterPriorityOrder::next(const Deadline* deadline) {
  const std::uint64_t count = ctx_.volume->cluster_count;
  std::uint64_t steps = 0;
  while (tier_ < tiers_.size()) {
    const int tier = tiers_[tier_];
    if (!tier_started_) {
      special_pos_ = 0;
      // Only the four plain values can be held by clusters outside the special list.
      scan_ = (tier == 0 || tier == 40 || tier == 80 || tier == 120) ? 2 : count;
      tier_started_ = true;
    }
    // Skips special clusters whose score belongs to another tier.
    while (special_pos_ < special_.size() && ctx_.score(special_[special_pos_]) != tier)
      ++special_pos_;
    while (scan_ < count) {
      const auto x = static_cast<std::uint32_t>(scan_);
      if (!is_special(x) && ctx_.score(x) == tier) break;
      ++scan_;
      if ((++steps & 0xFFFF) == 0 && deadline != nullptr && deadline->passed()) return {};
    }
    const bool have_special = special_pos_ < special_.size();
    const bool have_scan = scan_ < count;
    if (!have_special && !have_scan) {
      ++tier_;
      tier_started_ = false;
      continue;
    }
    // Whichever of the special list and the scan has the lower cluster number is returned first.
    if (have_special && (!have_scan || special_[special_pos_] < scan_))
      return special_[special_pos_++];
    return static_cast<std::uint32_t>(scan_++);
  }
  return {};
}

// A start must be non-empty, at least kMinConfidence, mostly not directory entries (share under
// 0.35) and carry a start weight of at least 0.45.
std::vector<std::uint32_t> select_chain_starts(const ClusterProfiles& profiles) {
  std::vector<std::uint32_t> starts;
  for (const auto& [cluster, p] : profiles)
    if (p.allocation != kClusterEmpty && p.confidence >= kMinConfidence && p.entry_share < 0.35f &&
        p.start_weight >= 0.45f)
      starts.push_back(cluster);
  return starts;  // the map is ordered, so already ascending
}

// Each start is grown greedily. The next cluster is the FAT entry when it is a valid cluster other
// than itself, else the following cluster. Growth stops at a cluster already used, one with no
// profile or one with low confidence. A FAT link is taken whatever its fit score; an adjacent
// cluster needs a score of at least 0.52.
std::vector<InferredChain> build_inferred_chains(const ClusterProfiles& profiles,
                                                 const ExfatVolume& volume) {
  std::vector<InferredChain> chains;
  ClusterSet used;
  const auto profile_of = [&](std::uint32_t c) -> const ClusterProfile* {
    const auto it = profiles.find(c);
    return it == profiles.end() ? nullptr : &it->second;
  };
  for (std::uint32_t start : select_chain_starts(profiles)) {
    if (chains.size() >= kMaxInferredChains) break;
    const ClusterProfile* first = profile_of(start);
    if (used.count(start) != 0 || first == nullptr) continue;
    // Up to 64 clusters, or for a text start its used length in clusters rounded up, with at least
    // 1.
    std::size_t max_length = 64;
    if (first->is_text && volume.cluster_size > 0)
      max_length = std::max<std::uint64_t>(
          1, (first->used_length + volume.cluster_size - 1) / volume.cluster_size);

    InferredChain chain;
    chain.clusters.push_back(start);
    used.insert(start);
    std::uint64_t text_bytes = first->used_length;
    bool text_done = first->is_text && text_bytes >= first->used_length;
    while (!text_done && chain.clusters.size() < max_length) {
      const std::uint32_t c = chain.clusters.back();
      const ClusterProfile* pc = profile_of(c);
      if (pc == nullptr) break;
      std::uint32_t x;
      const bool from_fat = volume.is_valid_cluster(pc->fat_entry) && pc->fat_entry != c;
      if (from_fat) {
        x = pc->fat_entry;
      } else {
        if (c == UINT32_MAX || c + 1 >= volume.cluster_count) break;
        x = c + 1;
      }
      const ClusterProfile* px = profile_of(x);
      if (used.count(x) != 0 || px == nullptr || px->confidence < kMinConfidence) break;
      std::size_t same = 0;
      for (std::size_t i = 0; i < 64; ++i)
        if (pc->tail[i] == px->head[i]) ++same;
      const float entropy_fit =
          std::clamp(1.0f - std::fabs(pc->entropy - px->entropy) / 8.0f, 0.0f, 1.0f);
      // Example: 20 matching bytes and an entropy gap of 0.8 give fit 0.9, so 0.225 + 0.171875 +
      // 0.20 = 0.596875, which passes.
      const float score = 0.25f * entropy_fit + 0.55f * static_cast<float>(same) / 64.0f +
                          (pc->is_text == px->is_text ? 0.20f : 0.07f);
      if (score < 0.52f && !from_fat) break;
      chain.clusters.push_back(x);
      used.insert(x);
      text_bytes += px->used_length;
      if (first->is_text && text_bytes >= first->used_length) text_done = true;
    }
    for (std::uint32_t c : chain.clusters) {
      const ClusterProfile* p = profile_of(c);
      chain.total_size += p != nullptr ? p->used_length : volume.cluster_size;
    }
    // Chain size is the sum of used lengths, and chains under 8 bytes are dropped.
    if (chain.total_size >= 8) chains.push_back(std::move(chain));
  }
  return chains;
}

// Directories and lost items are skipped. An item with no usable first cluster (below 2) or of
// broken kind needs a home, as does a coil item. Any other item is kept with needs_home false.
std::vector<ChainAnchor> collect_chain_anchors(const FoundList& found, std::string_view base) {
  std::vector<ChainAnchor> anchors;
  for (const ExfatFoundItem& item : found) {
    if (item.is_directory) continue;
    bool needs_home;
    if (item.first_cluster < 2 || item.kind == kKindBroken)
      needs_home = true;
    else if (item.kind == kKindLost)
      continue;
    else
      needs_home = item.kind == kKindCoil;
    ChainAnchor a;
    a.name = item.name;
    a.parent = parent_of(item.path);
    if (a.parent.empty()) a.parent = std::string(base);
    a.size = item.size;
    a.first_cluster = item.first_cluster;
    a.needs_home = needs_home;
    anchors.push_back(std::move(a));
  }
  return anchors;
}

float score_chain_for_anchor(const ChainAnchor& anchor, std::span<const std::uint32_t> clusters,
                             std::uint64_t size, const ExfatVolume& volume) {
  float score = 0.0f;
  if (anchor.size == 0) {
    score = 0.5f;
  } else {
    const std::uint64_t d = size > anchor.size ? size - anchor.size : anchor.size - size;
    score = d == 0 ? 1.0f : d <= 64 ? 0.95f : d <= volume.cluster_size ? 0.75f : 0.0f;
  }
  if (anchor.first_cluster >= 2 &&
      std::find(clusters.begin(), clusters.end(), anchor.first_cluster) != clusters.end())
    score += 0.35f;
  if (platform::to_lower_ascii(anchor.name).ends_with(".txt") && size / 2 < volume.cluster_size)
    score += 0.15f;
  return score;
}

std::vector<std::uint32_t> select_text_clusters(const ClusterProfiles& profiles,
                                                const ExfatVolume& volume) {
  std::vector<std::uint32_t> out;
  const std::uint32_t root = volume.root_cluster;
  for (const auto& [cluster, p] : profiles) {
    const std::uint32_t d = cluster > root ? cluster - root : root - cluster;
    // Text clusters qualify only within 255 clusters of the root and with 8 to 8192 used bytes.
    if (p.allocation != kClusterEmpty && p.is_text && p.confidence >= kMinConfidence &&
        p.used_length >= 8 && p.used_length <= 8192 && d < 256)
      out.push_back(cluster);
  }
  return out;
}

// Scans runs of letters, digits, '.', '_' and '-'. A run qualifies with 4 to 120 characters and a
// dot. The first ".txt" run wins at once, otherwise the first qualifying run. Example: "x.pdf then
// log.txt" gives "log.txt".
std::optional<std::string> name_in_text(Bytes text) {
  const auto name_char = [](std::uint8_t b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
           b == '.' || b == '_' || b == '-';
  };
  std::optional<std::string> name;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!name_char(text[i])) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < text.size() && name_char(text[i])) ++i;
    std::string run(reinterpret_cast<const char*>(text.data() + begin), i - begin);
    if (run.size() < 4 || run.size() > 120 || run.find('.') == std::string::npos) continue;
    if (platform::to_lower_ascii(run).ends_with(".txt")) return run;
    if (!name) name = std::move(run);
  }
  return name;
}

void name_text_clusters(const ExfatVolume& volume, ByteSource& source,
                        const ClusterProfiles& profiles, std::string_view base,
                        const std::optional<std::string>& scope, SeenKeys& seen_keys,
                        FoundList& found) {
  for (std::uint32_t cluster : select_text_clusters(profiles, volume)) {
    if (!volume.is_valid_cluster(cluster)) continue;
    // Clusters that fail to read are skipped without error.
    auto data = read_exfat_aligned(volume.bytes_per_sector, volume.volume_size, source,
                                   volume.cluster_offset(cluster), volume.cluster_size);
    if (!data) continue;
    std::size_t n = data->size();
    while (n > 0 && (*data)[n - 1] == 0) --n;
    if (n < 4) continue;
    const auto name = name_in_text(Bytes(data->data(), n));
    if (!name) continue;
    // `at` cannot miss here because every cluster came from `profiles`.
    push_exfat_item(*name, base, cluster, profiles.at(cluster).used_length, scope, seen_keys,
                    found);
  }
}

// Example: ("lost_", 0x1A2B, "bin") gives "lost_00001A2B.bin", with the cluster as eight uppercase
// hex digits.
std::string synthetic_cluster_name(std::string_view prefix, std::uint32_t cluster,
                                   std::string_view extension) {
  return fmt::format("{}{:08X}.{}", prefix, cluster, extension);
}

}  // namespace kavro::fat
