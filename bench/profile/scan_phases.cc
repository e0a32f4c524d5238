// Times one exact similarity query (most_similar of one vector, k = 10) over
// the first N word rows of a lexiweave file, for several N, without the
// interpreter; and, for a dense file, the pass over those rows alone
// (row_dots: dot products and norms) shared by 1, 2, 4, ... threads
// (share_chunks), to tell from which size on a scan gains from more threads
// than one.
//
//   bench/profile/build.sh && bench/out/scan_phases FILE.lw [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <variant>
#include <vector>

#include "cpu_time.h"
#include "embeddings/mmap/mmap_embeddings.h"
#include "embeddings/row_dots.h"
#include "embeddings/similarity.h"
#include "io/file.h"
#include "io/reader.h"
#include "util/parallel.h"

using namespace varn;

namespace {

double wall_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

LoadedEmbeddings load(const char* path) {
  auto opened = File::open_read(path);
  if (!opened.ok()) std::exit(1);
  File file = std::move(opened).value();
  BufReader r(file.fd());
  auto loaded = mmap_embeddings(r, RowCheck::kOnLoad);
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s\n", loaded.error().display().c_str());
    std::exit(1);
  }
  return std::move(loaded).value();
}

// The median wall-clock seconds of `runs` calls of fn, and the median CPU
// seconds.
template <class F>
std::pair<double, double> median_of(int runs, F&& fn) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const double w = wall_now(), c = cpu_now();
    fn();
    wall.push_back(wall_now() - w);
    cpu.push_back(cpu_now() - c);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.lw [RUNS]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 51;
  LoadedEmbeddings e = load(argv[1]);
  const uint64_t rows = word_rows(e);
  const size_t d = static_cast<size_t>(e.dims());
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<float> values(d);
  for (float& v : values) v = normal(rng);
  const SimilarityQuery query = vector_query(e, values);
  most_similar(e, query, 10);  // the file's pages in memory

  std::printf("%s: %llu word rows, %zu dims, %u cores\n", argv[1],
              static_cast<unsigned long long>(rows), d, std::thread::hardware_concurrency());
  std::printf("\nmost_similar of one vector, k = 10 (median of %d):\n\n", runs);
  std::printf("| rows | wall | CPU |\n|---|---|---|\n");
  std::vector<uint64_t> sizes;
  for (uint64_t n : {1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000, 500000, 1000000}) {
    if (n < rows) sizes.push_back(n);
  }
  sizes.push_back(rows);
  for (uint64_t n : sizes) {
    auto [wall, cpu] = median_of(runs, [&] { most_similar(e, query, 10, RowRange{0, n}); });
    std::printf("| %llu | %.1f µs | %.1f µs |\n", static_cast<unsigned long long>(n), wall * 1e6,
                cpu * 1e6);
  }

  auto dense = e.storage().dense_rows();
  if (!dense) return 0;
  std::printf("\nrow_dots over the rows, by threads (median wall of %d):\n\n| rows |", runs);
  std::vector<size_t> threads;
  for (size_t t = 1; t <= std::thread::hardware_concurrency(); t *= 2) threads.push_back(t);
  if (threads.back() != std::thread::hardware_concurrency()) {
    threads.push_back(std::thread::hardware_concurrency());
  }
  for (size_t t : threads) std::printf(" %zu |", t);
  std::printf("\n|---|");
  for (size_t i = 0; i < threads.size(); ++i) std::printf("---|");
  std::printf("\n");
  std::vector<float> dots(rows), squares(rows);
  for (uint64_t n : sizes) {
    std::printf("| %llu |", static_cast<unsigned long long>(n));
    for (size_t t : threads) {
      auto [wall, cpu] = median_of(runs, [&] {
        // Chunks of 1 Mi values, as the scan takes them.
        const uint64_t chunk = std::max<uint64_t>(256, (uint64_t{1} << 20) / d / 256 * 256);
        share_chunks((n + chunk - 1) / chunk, t, [&](size_t, uint64_t c) {
          const uint64_t begin = c * chunk, end = std::min(n, begin + chunk);
          row_dots(query.vector.data(), dense->row(begin), end - begin, d, dots.data() + begin,
                   squares.data() + begin);
        });
      });
      std::printf(" %.1f µs |", wall * 1e6);
    }
    std::printf("\n");
  }
  return 0;
}
