// Times single-word lookups of a file's vocabulary in a loop: every word
// (in a shuffled order) and as many texts that are not words, ROUNDS times,
// after loading the file as varn.load does (with its graph index and, where
// the file has one and the build knows it, its word table). Prints the load
// time and the nanoseconds a lookup, CPU time of the loop; compares builds
// when run by each on the same file.
//
//   bench/profile/build.sh && bench/out/lookup_loop FILE.lw [ROUNDS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "index/indexed_file.h"

using namespace varn;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lookup_loop FILE.lw [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const double load_start = cpu_now();
  auto loaded = load_indexed_file(argv[1], RowCheck::kOnLoad);
  const double load_cpu = cpu_now() - load_start;
  if (!loaded.ok()) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  const LoadedEmbeddings& e = loaded.value().embeddings;
  const VocabWrap& vocab = e.vocab();
  const WordList& list = vocab.words();
  std::vector<std::string> known, absent;
  for (size_t i = 0; i < list.size(); ++i) {
    known.emplace_back(list[i]);
    absent.push_back(known.back() + "#");
  }
  std::mt19937_64 rng(7);
  std::shuffle(known.begin(), known.end(), rng);
  std::shuffle(absent.begin(), absent.end(), rng);
  uint64_t sum = 0, misses = 0;
  double known_cpu = 0, absent_cpu = 0;
  for (int r = 0; r < rounds; ++r) {
    double t = cpu_now();
    for (const std::string& w : known) sum += *vocab.word_row(w);
    known_cpu += cpu_now() - t;
    t = cpu_now();
    for (const std::string& w : absent) misses += !vocab.word_row(w).has_value();
    absent_cpu += cpu_now() - t;
  }
  const double n = static_cast<double>(known.size()) * rounds;
  std::printf(
      "load %.1f ms CPU; known %.1f ns, absent %.1f ns a lookup (%zu words, %d rounds; "
      "%llu %llu)\n",
      load_cpu * 1e3, known_cpu / n * 1e9, absent_cpu / n * 1e9, known.size(), rounds,
      static_cast<unsigned long long>(sum % 1000), static_cast<unsigned long long>(misses));
  return 0;
}
