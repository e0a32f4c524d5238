// Reading many rows of a dense matrix at random with their cache misses
// overlapped.
//
// A row of a few hundred dimensions spans some twenty cache lines, and rows
// picked at random from a matrix of gigabytes come from memory, not from the
// caches. Asking for the rows some rows ahead of the one being read keeps
// many misses in flight at once instead of one row's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "chunks/storage/array/ndarray.h"

namespace varn {

// Rows asked for ahead of the one being read.
inline constexpr size_t kRowsAhead = 12;
// Cache lines asked for at the start of each row. The processor's own
// prefetcher follows a row it sees being read from its start and brings the
// rest: asking for every line of a long row fills the queue of outstanding
// misses with lines that would come anyway, and stalls. (Measured on rows of
// 300 dimensions, 19 lines: the first 8 to 12 lines, 10 to 12 rows ahead,
// read rows 2 to 3 times faster than no prefetching; all 19 lines only
// 1.5 times.)
inline constexpr size_t kLinesPerRow = 10;

// Asks for the first lines of row `idx` (which must exist).
inline void prefetch_row(const DenseRows& matrix, uint64_t idx) {
  const char* p = reinterpret_cast<const char*>(matrix.row(idx));
  const size_t bytes = static_cast<size_t>(matrix.shape().dims) * sizeof(float);
  const size_t end = std::min(bytes, kLinesPerRow * 64);
  for (size_t off = 0; off < end; off += 64) __builtin_prefetch(p + off);
}

// Walks a list of rows in order, keeping the rows up to kRowsAhead past the
// current one asked for.
class RowPrefetcher {
 public:
  RowPrefetcher(const DenseRows& matrix, std::span<const uint64_t> rows)
      : matrix_(matrix), rows_(rows) {}

  // Call before reading rows[p].
  void before(size_t p) {
    const size_t limit = std::min(rows_.size(), p + kRowsAhead + 1);
    while (next_ < limit) prefetch_row(matrix_, rows_[next_++]);
  }

 private:
  const DenseRows& matrix_;
  std::span<const uint64_t> rows_;
  size_t next_ = 0;  // first row not asked for yet
};

// acc[j] += row[j] for j < n: the additions of DenseRows::add_row_to, with
// the widest vectors the processor has (chosen when the library is loaded).
// Each element is added on its own, so the sums are the same bit for bit
// whatever the width.
void add_row(float* acc, const float* row, size_t n);

// acc += row idx of the matrix (which must exist).
inline void add_row(const DenseRows& matrix, uint64_t idx, float* acc) {
  add_row(acc, matrix.row(idx), static_cast<size_t>(matrix.shape().dims));
}

// acc += each of `rows` in list order (the same additions, in the same order,
// as calling matrix.add_row_to for each), with the rows ahead prefetched.
inline void add_rows(const DenseRows& matrix, std::span<const uint64_t> rows, float* acc) {
  RowPrefetcher ahead(matrix, rows);
  for (size_t p = 0; p < rows.size(); ++p) {
    ahead.before(p);
    add_row(matrix, rows[p], acc);
  }
}

// The dense matrix of a storage, when it has one.
template <class S>
std::optional<DenseRows> dense_rows_of(const S& storage) {
  if constexpr (requires { storage.dense_rows(); }) {
    return std::optional<DenseRows>(storage.dense_rows());
  } else {
    return std::nullopt;
  }
}

}  // namespace varn
