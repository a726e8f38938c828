// Raw page reads and fix-up of a whole MFT, in records per second, beside the time The Sleuth
// Kit's icat takes to read the same $MFT (icat <image> 0 > /dev/null), measured in the same run.
//
//   bench_mft_read [image]
//
// Without an image one is generated once (needs root, FUSE and ntfs-3g): a 512 MiB NTFS volume
// holding 40,000 small files in 200 folders, at /tmp/kavro-bench/mft.img.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ntfs/raw_mft.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kavro::ntfs;

namespace {

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

bool generate(const std::string& image) {
  const fs::path dir = fs::path(image).parent_path();
  const fs::path mnt = dir / "mnt";
  fs::create_directories(mnt);
  std::printf("generating %s (40,000 files)...\n", image.c_str());
  if (!run("truncate -s 512M " + image + " && mkntfs -F -Q -q " + image + " >/dev/null 2>&1")) return false;
  if (!run("ntfs-3g " + image + " " + mnt.string())) return false;
  for (int d = 0; d < 200; ++d) {
    const fs::path folder = mnt / ("folder-" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 200; ++f) {
      std::ofstream(folder / ("file-" + std::to_string(f) + ".txt")) << "content of file " << d << "/" << f << "\n";
    }
  }
  return run("umount " + mnt.string());
}

struct Pass {
  std::uint64_t records = 0;
  double seconds = 0;
};

// Every record of $MFT, read in pages of 4096 records through its run list, each fixed up.
Pass read_whole_mft(const std::string& image) {
  auto handle = kavro::platform::open_image(image);
  if (!handle) return {};
  auto data = query_ntfs_volume_data(*handle);
  if (!data) return {};
  auto geometry = geometry_from_volume_data(*data);
  if (!geometry) return {};
  const auto start = Clock::now();
  MftSource src{&*handle, geometry->bytes_per_cluster, geometry->mft_start_lcn, geometry->record_size, 0};
  auto mft = read_mft_record_with_base(src, 0);
  if (!mft) return {};
  auto list = decode_data_runs(*mft);
  if (!list) return {};
  const std::uint64_t rs = geometry->record_size;
  const std::uint64_t total = list->data_size / rs;
  Pass pass;
  constexpr std::uint64_t kPage = 4096;
  for (std::uint64_t first = 0; first < total; first += kPage) {
    const std::uint64_t count = std::min(kPage, total - first);
    auto page = read_runs_range(src, geometry->bytes_per_cluster, list->runs, first * rs, count * rs);
    if (!page) break;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::span<std::uint8_t> rec(page->data() + i * rs, rs);
      if (kavro::platform::ntfs_has_record_signature(rec)) {
        apply_update_sequence(rec);
        ++pass.records;
      }
    }
  }
  pass.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return pass;
}

double time_icat(const std::string& image) {
  const auto start = Clock::now();
  if (!run("icat " + image + " 0 > /dev/null")) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string image = argc > 1 ? argv[1] : "/tmp/kavro-bench/mft.img";
  if (argc <= 1 && !fs::exists(image)) {
    fs::create_directories(fs::path(image).parent_path());
    if (::geteuid() != 0 || !generate(image)) {
      std::fprintf(stderr, "cannot generate %s: needs root, FUSE and ntfs-3g (or pass an image)\n", image.c_str());
      return 1;
    }
  }
  run("cat " + image + " > /dev/null");  // both readers start from a warm page cache
  Pass best;
  double icat_best = 1e9;
  for (int i = 0; i < 5; ++i) {
    Pass p = read_whole_mft(image);
    if (p.records == 0) {
      std::fprintf(stderr, "%s: no MFT records read\n", image.c_str());
      return 1;
    }
    if (best.records == 0 || p.seconds < best.seconds) best = p;
    const double t = time_icat(image);
    if (t < 0) {
      std::fprintf(stderr, "icat failed on %s\n", image.c_str());
      return 1;
    }
    icat_best = std::min(icat_best, t);
  }
  std::printf("MFT records read and fixed up: %llu\n", static_cast<unsigned long long>(best.records));
  std::printf("kavro: %.4f s, %.0f records/s\n", best.seconds, best.records / best.seconds);
  std::printf("icat <image> 0 > /dev/null: %.4f s\n", icat_best);
  std::printf("ratio (icat time / kavro time): %.2f\n", icat_best / best.seconds);
  return 0;
}
