// The tree, page and search queries on an index of one million files: 790,000 under some
// 60,000 folders, a folder of 10,000 files, a subtree of 100,000 files in 100 folders and a
// folder of 100,000 direct children. These run under the store's read lock while a scan waits
// to insert, so each should stay well under 100 ms. The reference, measured in the same run,
// is one pass over all file ids reading each entry's size; the ratio is the query's time
// against it.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "index/task_index.hpp"
#include "index/task_store.hpp"
#include "index_corpus.hpp"

namespace {

using namespace kavro::index;
using kavro::bench::figures;
using kavro::bench::insert_batches;
using kavro::bench::measure;

constexpr const char* kTenK = "/E/Data/shared/Ten";
constexpr const char* kBigTree = "/E/Data/Big";
constexpr const char* kWide = "/E/Lost";

struct Fixture {
  TaskStore store;
  std::uint32_t ten_k = 0, big_tree = 0, wide = 0;

  Fixture() {
    store.write()->indexes.emplace("task", new_task_index());
    auto corpus = kavro::bench::make_corpus(60000, 790000);
    std::vector<std::string> paths = std::move(corpus.files);
    for (int i = 0; i < 10000; ++i)
      paths.push_back(std::string(kTenK) + "/IMG_" + std::to_string(i) + ".jpg");
    for (int i = 0; i < 100000; ++i)
      paths.push_back(std::string(kBigTree) + "/part" + std::to_string(i % 100) + "/doc" +
                      std::to_string(i) + ".pdf");
    for (int i = 0; i < 100000; ++i)
      paths.push_back(std::string(kWide) + "/FILE" + std::to_string(i) + ".CHK");
    // Every fifth file deleted, as a scan mixing live and deleted finds leaves it.
    insert_batches(store, paths.size(), [&](IndexWriter& w, std::size_t i) {
      if (i % 5 == 0)
        return add_found_file(w, paths[i], std::nullopt, std::nullopt, 100, std::to_string(i),
                              std::nullopt)
            .has_value();
      return add_live_file(w, paths[i], "C:\\nowhere", false, std::nullopt, true).has_value();
    });
    auto r = store.read();
    const TaskIndex& ix = r->indexes.at("task");
    auto id = [&](const char* p) { return *ix.path_index.find(*ix.pool.find(p)); };
    ten_k = id(kTenK);
    big_tree = id(kBigTree);
    wide = id(kWide);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

template <class Q>
void query(benchmark::State& state, const char* name, Q&& q) {
  auto r = fixture().store.read();
  const TaskStoreData& data = *r;
  measure(state, name, [&] { benchmark::DoNotOptimize(q(data)); });
}

void BM_Reference_PassOverAllFiles(benchmark::State& state) {
  query(state, "reference: one pass over 1M file ids", [](const TaskStoreData& d) {
    const TaskIndex& ix = d.indexes.at("task");
    std::uint64_t sum = 0;
    for (std::uint32_t id : ix.file_ids) sum += ix.entry(id)->size;
    return sum;
  });
}

void BM_NodeZeroPage(benchmark::State& state) {
  query(state, "node-0 page (100 of 1M)", [](const TaskStoreData& d) {
    return list_folder_files(d, "task", 0, 2, 0, 100, false)->total;
  });
}

void BM_TenThousandFolderPage(benchmark::State& state) {
  query(state, "10,000-file folder page", [](const TaskStoreData& d) {
    return list_folder_files(d, "task", fixture().ten_k, 2, 0, 100, false)->total;
  });
}

void BM_SubtreePage(benchmark::State& state) {
  query(state, "100,000-file subtree page", [](const TaskStoreData& d) {
    return list_folder_files(d, "task", fixture().big_tree, 2, 0, 100, true)->total;
  });
}

void BM_SearchFragment(benchmark::State& state) {
  query(state, "search \"port 12\"", [](const TaskStoreData& d) {
    return search_task_files(d.indexes.at("task"), "task", "port 12", std::nullopt, 2, 500).size();
  });
}

void BM_SearchEmpty(benchmark::State& state) {
  query(state, "search with an empty query", [](const TaskStoreData& d) {
    return search_task_files(d.indexes.at("task"), "task", "", std::nullopt, 2, 500).size();
  });
}

void BM_WideChildList(benchmark::State& state) {
  query(state, "list_child_entries of 100,000 children", [](const TaskStoreData& d) {
    return list_child_entries(d.indexes.at("task"), "task", fixture().wide).size();
  });
}

void BM_FoldersOnlyTree(benchmark::State& state) {
  // The whole-tree build takes the write lock: it may add folders first.
  fixture();
  measure(state, "folders-only tree", [&] {
    auto w = fixture().store.write();
    benchmark::DoNotOptimize(build_file_tree(*w, "task")->size());
  });
}

BENCHMARK(BM_Reference_PassOverAllFiles)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeZeroPage)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenThousandFolderPage)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubtreePage)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchFragment)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchEmpty)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideChildList)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldersOnlyTree)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();  // the million-file index is built before any clock runs
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double ref = figures()["reference: one pass over 1M file ids"].seconds;
  std::printf("\n%-42s %10s %8s\n", "query (last of 3 runs)", "ms", "ratio");
  for (const auto& [name, f] : figures())
    std::printf("%-42s %10.2f %8.1f\n", name.c_str(), f.seconds * 1000,
                ref > 0 ? f.seconds / ref : 0);
  return 0;
}
