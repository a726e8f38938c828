// The paged scan of the whole MFT: pages of consecutive records, nearest first around the
// scanned folder's record, each read through $MFT's own run list.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ntfs/folder_mft_scan.hpp"
#include "ntfs/ntfs_deleted.hpp"
#include "ntfs/raw_mft_internal.hpp"

namespace kavro::ntfs {

using namespace platform;

// Plans and runs the page-by-page MFT scan. estimated_record_count sizes it from the MFT bitmap,
// assuming one record per bitmap bit or 4,194,304 records below 131072 bytes. page_order lists
// page starts nearest the root folder's record first, and mft_pages finds where $MFT's records
// lie. scan_page reads one page and hands it to parse_mft_page. scan_mft_pages walks the order on
// the caller's handle with progress and hints, while scan_mft_pages_parallel splits it into
// contiguous chunks on separate threads and handles, without hints.
std::uint64_t estimated_record_count(const std::vector<std::uint8_t>* bitmap) {
  if (bitmap && bitmap->size() >= 131072) return detail::sat_mul(bitmap->size(), 8);
  return 4194304;
}

// A stable sort by page distance from the root's page keeps lower pages first on ties; step 4096
// and root_frn 10000 (page 2) give 8192, 4096, 12288, 0, 16384. A zero step gives no pages, and a
// partial last page still counts.
std::vector<std::uint64_t> page_order(std::uint64_t records, std::uint32_t step, std::uint64_t root_frn) {
  std::vector<std::uint64_t> pages;
  if (step == 0) return pages;
  const std::uint64_t count = records / step + (records % step ? 1 : 0);
  pages.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) pages.push_back(i * step);
  const std::uint64_t target = root_frn / step;
  auto distance = [&](std::uint64_t page) {
    const std::uint64_t k = page / step;
    return k > target ? k - target : target - k;
  };
  std::stable_sort(pages.begin(), pages.end(),
                   [&](std::uint64_t a, std::uint64_t b) { return distance(a) < distance(b); });
  return pages;
}

namespace {

// Where the records of $MFT lie: its run list, or its first extent when the run list cannot
// be read (then records past that extent read whatever lies behind it).
struct MftPages {
  VolumeGeometry geometry;
  std::optional<std::vector<DataRun>> runs;
  // UINT64_MAX means the length of $MFT is unknown, so no page is clipped or skipped.
  std::uint64_t records_in_mft = UINT64_MAX;

  std::optional<std::vector<std::uint8_t>> read(ByteSource& file, std::uint64_t first, std::uint32_t count) const {
    // Without a run list, records are read as one contiguous span from the start of $MFT.
    if (!runs) return read_mft_records_raw(geometry, file, first, count);
    MftSource src{&file, geometry.bytes_per_cluster, geometry.mft_start_lcn, geometry.record_size, 0};
    return read_runs_range(src, geometry.bytes_per_cluster, *runs, first * geometry.record_size,
                           static_cast<std::uint64_t>(count) * geometry.record_size);
  }
};

std::optional<MftPages> mft_pages(const NtfsVolumeData& data, ByteSource& file) {
  auto geometry = geometry_from_volume_data(data);
  if (!geometry) return std::nullopt;
  MftPages p{*geometry, std::nullopt};
  MftSource src{&file, geometry->bytes_per_cluster, geometry->mft_start_lcn, geometry->record_size, 0};
  // Record 0 describes $MFT itself; its unnamed data stream gives the run list and length, and the
  // callback reads other records when the stream needs them.
  if (auto mft = read_mft_record_with_base(src, 0)) {
    auto stream = detail::unnamed_data_stream(src, *mft, 0, [&](std::uint64_t n) { return read_mft_record_with_base(src, n); });
    if (stream && !stream->resident && !stream->runs.empty()) {
      p.runs = std::move(stream->runs);
      // For example, a 400 MiB stream with 1024-byte records gives 409,600 records.
      p.records_in_mft = stream->data_size / geometry->record_size;
    }
  }
  // A missing, resident or empty stream still yields a result, which then uses the contiguous
  // read.
  return p;
}

RecordParseContext page_context(const PageScanRequest& r, bool with_hints) {
  RecordParseContext ctx;
  ctx.letter = static_cast<unsigned char>(r.letter);
  ctx.root = r.root;
  ctx.root_frn = r.root_frn;
  ctx.scope_set = r.scope_set;
  ctx.dir_map = r.dir_map;
  // Parallel scans pass false and parse without hints.
  ctx.hints = with_hints ? r.hints : nullptr;
  ctx.fallback_names = r.fallback_names;
  ctx.wide = r.wide;
  return ctx;
}

bool over_budget(const PageScanRequest& r) { return std::chrono::steady_clock::now() - r.start >= r.budget; }

// Empty set used when the request has no seen set.
const FrnSet kNothingSeen;

// Reads and parses one page; false when the read failed. Pages past the end of $MFT hold no
// records and are not read.
bool scan_page(const MftPages& mft, ByteSource& file, std::uint64_t page, std::uint64_t total, std::uint32_t step,
               const RecordParseContext& ctx, const FrnSet& seen, PageParse& out) {
  // For example, records_in_mft 10000, page 8192 and step 4096 read 1808 records; a page starting
  // at 12288 is not read and counts as a success with an empty parse.
  std::uint64_t count = std::min<std::uint64_t>(total - page, step);
  if (page >= mft.records_in_mft) return true;
  count = std::min(count, mft.records_in_mft - page);
  auto bytes = mft.read(file, page, static_cast<std::uint32_t>(count));
  if (!bytes) return false;
  out = parse_mft_page(*bytes, page, mft.geometry.record_size, ctx, seen);
  return true;
}

}  // namespace

std::vector<FoundEntry> scan_mft_pages(const NtfsVolumeData& data, ByteSource& file, const PageScanRequest& request,
                                       PageScanStats& stats, foundation::Sender<DeletedScanMessage>* progress) {
  std::vector<FoundEntry> found;
  auto send = [&](std::string text) {
    if (progress) progress->send(DeletedScanMessage::progress(std::move(text)));
  };
  const std::uint64_t total = estimated_record_count(request.bitmap);
  const auto pages = page_order(total, request.step, request.root_frn);
  stats.threads = 1;
  stats.pages_total = pages.size();
  auto mft = mft_pages(data, file);
  const RecordParseContext ctx = page_context(request, true);
  const FrnSet& seen = request.seen ? *request.seen : kNothingSeen;
  for (std::uint64_t page : pages) {
    // The budget is checked before each page; reaching it returns what was found so far.
    if (over_budget(request)) {
      send("MFT page scan reached time limit");
      return found;
    }
    if (stats.pages_done % 8 == 0) send(fmt::format("MFT pagination (parent FRN) {}/{}", stats.pages_done, stats.pages_total));
    PageParse parsed;
    // Without readable geometry every page counts as failed.
    if (!mft || !scan_page(*mft, file, page, total, request.step, ctx, seen, parsed)) {
      ++stats.pages_done;
      ++stats.pages_failed;
      continue;
    }
    stats.records_examined += parsed.examined;
    stats.entries_found += parsed.entries.size();
    std::move(parsed.entries.begin(), parsed.entries.end(), std::back_inserter(found));
    ++stats.pages_done;
  }
  return found;
}

std::vector<FoundEntry> scan_mft_pages_parallel(const NtfsVolumeData& data, const PageScanRequest& request,
                                                std::uint64_t threads, PageScanStats& stats) {
  const std::uint64_t total = estimated_record_count(request.bitmap);
  const auto pages = page_order(total, request.step, request.root_frn);
  stats.pages_total = pages.size();
  stats.threads = std::max<std::uint64_t>(threads, 1);
  // At most 16 workers run regardless of the requested count, which stats.threads still reports.
  const std::uint64_t workers = std::min<std::uint64_t>(stats.threads, 16);
  // Pages are split into contiguous runs of the nearest-first order; for example, 1025 pages over
  // 16 workers give chunks of 65, with the last holding 50.
  const std::uint64_t chunk = std::max<std::uint64_t>(1, (pages.size() + workers - 1) / workers);
  std::atomic<std::uint64_t> done{0}, failed{0}, examined{0}, entries{0};
  std::mutex lock;
  std::vector<FoundEntry> found;
  const RecordParseContext ctx = page_context(request, false);
  const FrnSet& seen = request.seen ? *request.seen : kNothingSeen;
  {
    std::vector<std::jthread> pool;
    for (std::uint64_t first = 0; first < pages.size(); first += chunk) {
      const std::uint64_t last = std::min<std::uint64_t>(first + chunk, pages.size());
      pool.emplace_back([&, first, last] {
        // Each thread opens its own raw volume handle and rebuilds the $MFT layout; if the open
        // fails, its pages are counted neither done nor failed.
        auto handle = open_raw_volume(request.letter);
        if (!handle) return;
        auto mft = mft_pages(data, *handle);
        for (std::uint64_t i = first; i < last; ++i) {
          if (over_budget(request)) return;
          PageParse parsed;
          if (!mft || !scan_page(*mft, *handle, pages[i], total, request.step, ctx, seen, parsed)) {
            ++done;
            ++failed;
            continue;
          }
          examined += parsed.examined;
          entries += parsed.entries.size();
          {
            // found is shared, so appends are serialized, and the order of entries across threads
            // is not fixed.
            std::lock_guard guard(lock);
            std::move(parsed.entries.begin(), parsed.entries.end(), std::back_inserter(found));
          }
          ++done;
        }
      });
    }
  }
  // These counters are read after the pool's scope has closed, when every jthread has joined.
  stats.pages_done = done;
  stats.pages_failed = failed;
  stats.records_examined = examined;
  stats.entries_found = entries;
  return found;
}

}  // namespace kavro::ntfs
