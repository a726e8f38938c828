// Inserts into the found-file index: a million live files in batches of 500 under some 60,000
// folders, the same as deleted finds with per-drive rerooting, and 10,000 against 100,000
// files in one folder. Each figure is printed with its ratio to a reference from this run:
// the million inserts against one plain hash-map insert per tree path, and the large folder
// against ten times the small one (1.0 is linear growth, 10 would be quadratic).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <unordered_map>

#include "index/task_index.hpp"
#include "index/task_store.hpp"
#include "index_corpus.hpp"
#include "platform/host_paths.hpp"

namespace {

using namespace kavro::index;
using kavro::bench::figures;
using kavro::bench::insert_batches;
using kavro::bench::measure;

const kavro::bench::Corpus& corpus() {
  static const kavro::bench::Corpus c = kavro::bench::make_corpus(60000, 1000000);
  return c;
}

// A real file for the live inserts: each one reads the file's metadata, as bulk indexing does.
const WinPath& live_file() {
  static const WinPath path = [] {
    std::string host = "/tmp/kavro-index-bench-" + std::to_string(::getpid()) + ".jpg";
    std::ofstream(host) << "x";
    return kavro::platform::from_host(host);
  }();
  return path;
}

void BM_Reference_HashMapOf1MPaths(benchmark::State& state) {
  const auto& files = corpus().files;
  measure(state, "reference: 1M paths into a hash map", [&] {
    std::unordered_map<std::string, std::uint32_t> map;
    for (std::size_t i = 0; i < files.size(); ++i) map.emplace(files[i], i);
    benchmark::DoNotOptimize(map.size());
  });
}

void BM_LiveInserts1M(benchmark::State& state) {
  const auto& files = corpus().files;
  measure(state, "1M live files, batches of 500", [&] {
    TaskStore store;
    store.write()->indexes.emplace("task", new_task_index());
    insert_batches(store, files.size(), [&](IndexWriter& w, std::size_t i) {
      return add_live_file(w, files[i], live_file(), false, std::nullopt, true).has_value();
    });
    benchmark::DoNotOptimize(store.read()->indexes.at("task").entries.size());
  });
}

void BM_FoundInserts1M(benchmark::State& state) {
  const auto& files = corpus().files;
  std::vector<std::string> deleted;
  deleted.reserve(files.size());
  for (const auto& f : files) deleted.push_back("/Deleted" + f);  // rerooted to /E:/Deleted/...
  measure(state, "1M deleted finds, batches of 500", [&] {
    TaskStore store;
    store.write()->indexes.emplace("task", new_task_index());
    insert_batches(store, deleted.size(), [&](IndexWriter& w, std::size_t i) {
      return add_found_file(w, deleted[i], std::nullopt, std::nullopt, 4096,
                            std::to_string(i + 100), 1700000000)
          .has_value();
    });
    benchmark::DoNotOptimize(store.read()->indexes.at("task").entries.size());
  });
}

void one_folder(benchmark::State& state, std::size_t count) {
  measure(state, std::to_string(count / 1000) + "k files in one folder", [&] {
    TaskStore store;
    store.write()->indexes.emplace("task", new_task_index());
    insert_batches(store, count, [&](IndexWriter& w, std::size_t i) {
      return add_found_file(w, "/Lost Files/E/Lost/FILE" + std::to_string(i) + ".CHK", std::nullopt,
                            std::nullopt, 512, std::nullopt, std::nullopt)
          .has_value();
    });
  });
}
void BM_OneFolder10k(benchmark::State& state) {
  one_folder(state, 10000);
}
void BM_OneFolder100k(benchmark::State& state) {
  one_folder(state, 100000);
}

BENCHMARK(BM_Reference_HashMapOf1MPaths)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveInserts1M)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoundInserts1M)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneFolder10k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneFolder100k)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  corpus();  // built before the clock runs
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-40s %10s %12s %8s\n", "figure", "seconds", "peak MiB", "ratio");
  const double ref = figures().count("reference: 1M paths into a hash map")
                         ? figures()["reference: 1M paths into a hash map"].seconds
                         : 0;
  const double small =
      figures().count("10k files in one folder") ? figures()["10k files in one folder"].seconds : 0;
  for (const auto& [name, f] : figures()) {
    double ratio = 0;
    if (name.rfind("1M", 0) == 0 && ref > 0) ratio = f.seconds / ref;
    if (name == "100k files in one folder" && small > 0) ratio = f.seconds / (10 * small);
    std::printf("%-40s %10.3f %12.1f %8.2f\n", name.c_str(), f.seconds, f.peak_mib, ratio);
  }
  std::printf("ratios: 1M rows against the reference; 100k against 10 x the 10k folder\n");
  std::remove(kavro::platform::to_host(live_file()).value_or("").c_str());
  return 0;
}
