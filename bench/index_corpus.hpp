#pragma once
// A synthetic scan result for the index benchmarks: folders 3 to 9 levels deep under one
// drive, files 4 to 10 levels deep with the names of a user's documents and photos.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "index/task_index.hpp"
#include "index/task_store.hpp"

namespace kavro::bench {

struct Corpus {
  std::vector<std::string> folders;  // tree paths
  std::vector<std::string> files;    // tree paths
};

inline Corpus make_corpus(std::size_t folder_count, std::size_t file_count, unsigned seed = 7) {
  static const char* kFolderWords[] = {"Documents", "Pictures", "Projects", "Archive", "2019",
                                       "2020",      "2021",     "2022",     "Backup",  "Invoices",
                                       "Holiday",   "src",      "build",    "Camera",  "Music"};
  static const char* kStems[] = {"IMG_", "DSC",   "report ", "invoice-", "notes_",
                                 "scan", "track", "draft",   "budget_",  "photo "};
  static const char* kExts[] = {".jpg", ".png",  ".docx", ".pdf", ".txt",
                                ".mp3", ".xlsx", ".zip",  ".mov", ".cpp"};
  std::mt19937 rng(seed);
  Corpus c;
  struct Folder {
    std::string path;
    int depth;
  };
  std::vector<Folder> folders;
  folders.push_back({"/E/Users", 2});
  folders.push_back({"/E/Users/alice", 3});
  folders.push_back({"/E/Data", 2});
  folders.push_back({"/E/Data/shared", 3});
  while (folders.size() < folder_count) {
    const Folder& parent = folders[rng() % folders.size()];
    if (parent.depth >= 9) continue;
    std::string name = std::string(kFolderWords[rng() % 15]) + " " + std::to_string(folders.size());
    folders.push_back({parent.path + "/" + name, parent.depth + 1});
  }
  std::vector<std::size_t> deep;  // folders where files may go (file depth 4 to 10)
  for (std::size_t i = 0; i < folders.size(); ++i) {
    c.folders.push_back(folders[i].path);
    if (folders[i].depth >= 3) deep.push_back(i);
  }
  c.files.reserve(file_count);
  for (std::size_t i = 0; i < file_count; ++i) {
    const Folder& f = folders[deep[rng() % deep.size()]];
    c.files.push_back(f.path + "/" + kStems[rng() % 10] + std::to_string(i) + kExts[rng() % 10]);
  }
  return c;
}

// One measured figure: wall time and how far the peak resident size rose above the size at
// the start of the run.
struct Figure {
  double seconds = 0;
  double peak_mib = 0;
};

inline std::map<std::string, Figure>& figures() {
  static std::map<std::string, Figure> all;
  return all;
}

inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

// Runs `body` once per benchmark iteration and keeps the figure of the last run under `name`.
template <class F>
void measure(benchmark::State& state, const std::string& name, F&& body) {
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    long base = status_kib("VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    body();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    figures()[name] = {s, (status_kib("VmHWM:") - base) / 1024.0};
    state.counters["peak_MiB"] = figures()[name].peak_mib;
  }
}

// Inserts `count` items in batches of 500, each batch under one write lock with its own
// writer, as the scan pipelines insert.
template <class Insert>
void insert_batches(index::TaskStore& store, std::size_t count, Insert&& insert) {
  for (std::size_t start = 0; start < count; start += 500) {
    auto access = store.write();
    index::IndexWriter writer = index::new_index_writer(*access, "task");
    for (std::size_t i = start; i < std::min(count, start + 500); ++i)
      if (!insert(writer, i)) std::abort();
  }
}

}  // namespace kavro::bench
