// The one-pass dot products and norms of a single query's scan, and the
// chunks it shares across threads.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "embeddings/row_dots.h"
#include "util/parallel.h"

namespace varn {
namespace {

std::vector<float> normal(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Every length of row a vector step splits differently (shorter than one
// step, whole steps, a half step, a tail), against sums in double; the last
// row ends where readable memory does, so a read past it faults.
TEST(RowDots, EqualsSumsInDoubleForEveryTailAndReadsNothingPastTheRows) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t d : {1u, 3u, 7u, 8u, 12u, 16u, 17u, 24u, 31u, 100u, 300u}) {
    const size_t n = 5;
    const size_t bytes = n * d * sizeof(float);
    const size_t span = (bytes + page - 1) / page * page;
    void* base =
        mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(base, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char*>(base) + span, page, PROT_NONE), 0);
    float* rows = reinterpret_cast<float*>(static_cast<char*>(base) + span - bytes);
    const std::vector<float> values = normal(n * d, static_cast<unsigned>(d));
    std::copy(values.begin(), values.end(), rows);
    const std::vector<float> query = normal(d, 99);

    std::vector<float> dots(n), squares(n);
    row_dots(query.data(), rows, n, d, dots.data(), squares.data());
    for (size_t i = 0; i < n; ++i) {
      double dot = 0, square = 0;
      for (size_t j = 0; j < d; ++j) {
        dot += double(rows[i * d + j]) * query[j];
        square += double(rows[i * d + j]) * rows[i * d + j];
      }
      EXPECT_NEAR(dots[i], dot, 1e-4 * (1 + square)) << d << " " << i;
      EXPECT_NEAR(squares[i], square, 1e-5 * square) << d << " " << i;
    }
    munmap(base, span + page);
  }
}

// Every chunk taken once, by a slot below the workers asked for, each slot's
// chunks in increasing order; callers on several threads at once share the
// pool; the failure of the lowest failing chunk comes back.
TEST(ShareChunks, TakesEveryChunkOnceInOrderPerSlotAndRethrowsTheLowestFailure) {
  const uint64_t chunks = 300;
  auto one_call = [&](size_t workers) {
    std::vector<std::atomic<int>> taken(chunks);
    std::vector<std::vector<uint64_t>> by_slot(workers);
    share_chunks(chunks, workers, [&](size_t slot, uint64_t c) {
      ASSERT_LT(slot, workers);
      taken[c].fetch_add(1);
      by_slot[slot].push_back(c);
    });
    for (uint64_t c = 0; c < chunks; ++c) EXPECT_EQ(taken[c].load(), 1) << c;
    for (const auto& list : by_slot) EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  };
  one_call(1);
  std::vector<std::thread> callers;
  for (size_t workers : {2u, 4u, 16u}) callers.emplace_back(one_call, workers);
  for (auto& t : callers) t.join();

  try {
    share_chunks(chunks, 4, [](size_t, uint64_t c) {
      if (c == 7 || c == 250) throw std::runtime_error("chunk " + std::to_string(c));
    });
    ADD_FAILURE() << "no failure came back";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "chunk 7");
  }
  share_chunks(0, 4, [](size_t, uint64_t) { ADD_FAILURE() << "no chunk to take"; });
}

}  // namespace
}  // namespace varn
