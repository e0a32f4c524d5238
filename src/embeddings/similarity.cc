#include "embeddings/similarity.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#ifdef VARN_HAVE_EIGEN
#include <Eigen/Core>
#endif

#include "embeddings/quantized_scan.h"
#include "embeddings/row_dots.h"
#include "util/fault.h"
#include "util/normalize.h"
#include "util/parallel.h"

namespace varn {

namespace {

// Rows scored per block: about 300 KiB of 300-dimensional vectors, small
// enough to stay in cache while every query is scored against the block (a
// whole number of the code blocks of quantized_scan.h).
constexpr size_t kScanRows = 256;
static_assert(kScanRows % kBlockRows == 0);

// Queries scored against a block at a time: a tile of 64 x 256 scores
// (64 KiB) besides the block.
constexpr size_t kQueryTile = 64;

// Values scored per worker thread at least (rows x dims x queries): a scan
// of one query stays on the calling thread below about 14,000 rows of 300
// dimensions (some 300 µs of one core's work); from there on a second thread
// pays for waking it (measured with bench/profile/scan_phases).
constexpr uint64_t kValuesPerWorker = uint64_t{2} << 20;

// Values scored per chunk of a scan that threads share: about 4 MiB of f32
// rows for one query, some hundred microseconds of work.
constexpr uint64_t kValuesPerChunk = uint64_t{1} << 20;

// The best-k heaps of all workers together hold at most about this much: a
// large batch with a large k (200,000 queries keeping 500 each) is answered
// a group of queries at a time, each group in one pass over the rows, so
// that the heaps never hold a second copy of the whole answer.
constexpr size_t kHeapBytes = size_t{64} << 20;

// ---- scoring one block of rows ---------------------------------------------------

// The cosines of tiles of unit queries with one block of rows, which is read
// where it lies.
class BlockCosines {
 public:
  explicit BlockCosines(size_t dims) : d_(dims) {}

#ifdef VARN_HAVE_EIGEN
  // The block as an Eigen matrix (n x dims, row-major).
  auto block() const {
    using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    return Eigen::Map<const RowMajor>(rows_, static_cast<Eigen::Index>(n_),
                                      static_cast<Eigen::Index>(d_));
  }
#endif

  // The `n` row-major rows at `rows` become the block. Their norms come from
  // f32 sums of squares; a row whose sum is out of the safe range (a zero row,
  // a row of tiny or huge values, a row holding NaN) is scored in double.
  void set_block(const float* rows, size_t n) {
    rows_ = rows;
    n_ = n;
    norms_.resize(n);
    wide_.clear();
#ifdef VARN_HAVE_EIGEN
    Eigen::Map<Eigen::VectorXf>(norms_.data(), static_cast<Eigen::Index>(n)) =
        block().rowwise().squaredNorm();
#else
    for (size_t i = 0; i < n; ++i) {
      const float* row = rows + i * d_;
      float square = 0.0f;
      for (size_t j = 0; j < d_; ++j) square += row[j] * row[j];
      norms_[i] = square;
    }
#endif
    for (size_t i = 0; i < n; ++i) {
      const float square = norms_[i];
      if (square >= kSafeMinSquares && square <= std::numeric_limits<float>::max()) {
        norms_[i] = std::sqrt(square);
        continue;
      }
      double wide = 0.0;
      const float* row = rows + i * d_;
      for (size_t j = 0; j < d_; ++j) wide += static_cast<double>(row[j]) * row[j];
      wide_.push_back({i, std::sqrt(wide)});
      norms_[i] = 1.0f;  // its scores are written anew in score()
    }
  }

  // out[q * n + i] = cosine of query q of the m x dims row-major tile at
  // `queries` (unit length or zero) with row i of the block. A zero row
  // scores 0.
  void score(const float* queries, size_t m, float* out) const {
#ifdef VARN_HAVE_EIGEN
    using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    Eigen::Map<const RowMajor> q(queries, static_cast<Eigen::Index>(m),
                                 static_cast<Eigen::Index>(d_));
    Eigen::Map<RowMajor>(out, static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(n_))
        .noalias() = q * block().transpose();
#else
    for (size_t qi = 0; qi < m; ++qi) {
      for (size_t i = 0; i < n_; ++i) {
        const float* row = rows_ + i * d_;
        const float* query = queries + qi * d_;
        float dot = 0.0f;
        for (size_t j = 0; j < d_; ++j) dot += row[j] * query[j];
        out[qi * n_ + i] = dot;
      }
    }
#endif
    for (size_t qi = 0; qi < m; ++qi) {
      float* scores = out + qi * n_;
      for (size_t i = 0; i < n_; ++i) scores[i] /= norms_[i];
    }
    for (const auto& [i, norm] : wide_) {
      const float* row = rows_ + i * d_;
      for (size_t qi = 0; qi < m; ++qi) {
        const float* query = queries + qi * d_;
        double dot = 0.0;
        for (size_t j = 0; j < d_; ++j) dot += static_cast<double>(row[j]) * query[j];
        out[qi * n_ + i] = norm == 0.0 ? 0.0f : static_cast<float>(dot / norm);
      }
    }
  }

 private:
  struct WideRow {
    size_t index;  // in the block
    double norm;
  };

  size_t d_;
  const float* rows_ = nullptr;
  size_t n_ = 0;
  std::vector<float> norms_;   // n_ values: the row norms (1 for the wide rows)
  std::vector<WideRow> wide_;  // the rows scored in double
};

// A scorer rates the word rows one block at a time against the queries of a
// batch. One is made per worker thread (it owns its buffers):
//
//   void load(uint64_t start, size_t n);   // rows [start, start + n) become the block
//   void score(size_t first, size_t m, float* out);
//       // out[q * n + i]: cosine of query first + q with row start + i
//
// A storage kind gets the scorer that suits it in with_scorer() below.

// Dense rows: each block is read in place from the matrix. Several queries
// are scored against a block by a matrix product while it is in cache; a
// single query (most calls) reads each row once, its dot product and its norm
// taken in the same pass (row_dots.h), as the scan is bound by the speed at
// which rows come from memory.
class DenseScorer {
 public:
  DenseScorer(DenseRows rows, const Matrix& queries)
      : rows_(rows), queries_(queries), cosines_(queries.cols()), single_(queries.rows() == 1) {}

  void load(uint64_t start, size_t n) {
    if (!single_) {
      cosines_.set_block(rows_.row(start), n);
      return;
    }
    block_ = rows_.row(start);
    n_ = n;
  }
  void score(size_t first, size_t m, float* out) const {
    if (!single_) {
      cosines_.score(queries_.row(first), m, out);
      return;
    }
    const size_t d = queries_.cols();
    squares_.resize(n_);
    row_dots(queries_.row(0), block_, n_, d, out, squares_.data());
    for (size_t i = 0; i < n_; ++i) {
      const float square = squares_[i];
      if (square >= kSafeMinSquares && square <= std::numeric_limits<float>::max()) {
        out[i] /= std::sqrt(square);
        continue;
      }
      // Out of the safe range of f32 sums (a zero row, tiny or huge values,
      // NaN): scored in double, as BlockCosines scores such rows.
      const float* row = block_ + i * d;
      const float* query = queries_.row(0);
      double wide = 0.0, dot = 0.0;
      for (size_t j = 0; j < d; ++j) {
        wide += static_cast<double>(row[j]) * row[j];
        dot += static_cast<double>(row[j]) * query[j];
      }
      const double norm = std::sqrt(wide);
      out[i] = norm == 0.0 ? 0.0f : static_cast<float>(dot / norm);
    }
  }

 private:
  DenseRows rows_;
  const Matrix& queries_;
  BlockCosines cosines_;
  bool single_;
  const float* block_ = nullptr;
  size_t n_ = 0;
  mutable std::vector<float> squares_;
};

// Any other kind: each block of rows is rebuilt into a buffer, then scored as
// dense rows are.
class RebuiltScorer {
 public:
  RebuiltScorer(const StorageWrap& storage, const Matrix& queries)
      : storage_(storage), queries_(queries), cosines_(queries.cols()) {}

  void load(uint64_t start, size_t n) {
    indices_.resize(n);
    for (size_t i = 0; i < n; ++i) indices_[i] = start + i;
    block_ = storage_.embeddings(indices_);
    cosines_.set_block(block_.data(), n);
  }
  void score(size_t first, size_t m, float* out) const {
    cosines_.score(queries_.row(first), m, out);
  }

 private:
  const StorageWrap& storage_;
  const Matrix& queries_;
  BlockCosines cosines_;
  std::vector<uint64_t> indices_;
  Matrix block_;
};

// Calls f(make, cost), `make` being a function that makes a scorer for the
// storage's kind and the queries, `cost` the values a row's score costs
// about as much as (its dimensions when it is read or rebuilt): dense rows
// are read in place; quantized rows are scored from their codes for a few
// queries (quantized_scan.h), else rebuilt a block at a time. A single query
// whose caller keeps only the best rows (`bounded`) goes through the byte
// bound of the code blocks where the storage and the processor allow it:
// then a row costs about as much as its Q codes in dense values.
// `words`: the word rows (the code blocks are made for all of them at once,
// whatever range the first bounded scan asks for).
template <class F>
void with_scorer(const StorageWrap& storage, const Matrix& queries, uint64_t words, bool bounded,
                 F&& f) {
  const size_t dims = queries.cols();
  if (auto dense = storage.dense_rows()) {
    f([&, rows = *dense] { return DenseScorer(rows, queries); }, dims);
    return;
  }
  if (auto tables = CodeTables::make(storage, queries)) {
    const bool blocks = bounded && tables->prepare_blocks(words);
    f([&, t = &*tables] { return CodeScorer(*t); },
      blocks ? static_cast<size_t>(tables->quantizers()) : dims);
    return;
  }
  f([&] { return RebuiltScorer(storage, queries); }, dims);
}

// The number of workers for scoring `rows` rows against `queries` queries.
size_t scan_workers(uint64_t rows, size_t dims, size_t queries) {
  const uint64_t values = rows * std::max<uint64_t>(dims, 1);
  const uint64_t m = std::max<uint64_t>(queries, 1);
  const uint64_t work = values > std::numeric_limits<uint64_t>::max() / m
                            ? std::numeric_limits<uint64_t>::max()
                            : values * m;
  return worker_count(work, kValuesPerWorker);
}

// Rows per chunk of a scan shared across threads, as a number of blocks: about
// kValuesPerChunk values (rows x dims x queries), a whole number of blocks.
uint64_t chunk_blocks(size_t dims, size_t queries) {
  const uint64_t per_block =
      uint64_t{kScanRows} * std::max<size_t>(dims, 1) * std::max<size_t>(queries, 1);
  return std::max<uint64_t>(1, kValuesPerChunk / per_block);
}

// Scores the rows of `range` (word rows) against every query of `queries`
// on up to workers(cost) threads (cost: what with_scorer says a row costs),
// which share the range in chunks of whole blocks (share_chunks: each takes
// its chunks in row order), and hands every tile of scores to sink(slot,
// start, n, first, m, scores): scores of queries [first, first + m) with
// rows [start, start + n), scores[q * n + i]; slot (below the number of
// workers) tells which thread's. `floor`, when given, is floor(slot): the
// score below which that slot keeps no row of a single query, whose rows
// below it may then score NaN (a bounded scan, quantized_scan.h).
template <class Workers, class Sink, class Floor = std::nullptr_t>
void scan(const LoadedEmbeddings& embeddings, const Matrix& queries, RowRange range,
          Workers&& workers_for, Sink&& sink, Floor&& floor = nullptr) {
  constexpr bool kBounded = !std::is_same_v<std::decay_t<Floor>, std::nullptr_t>;
  // The worst score a worker still keeps; only asked for when there is a floor
  // (the call is kept out of the unbounded instantiation).
  auto floor_of = [&](size_t w) -> float {
    if constexpr (kBounded) {
      return floor(w);
    } else {
      (void)w;
      return 0.0f;
    }
  };
  with_scorer(
      embeddings.storage(), queries, word_rows(embeddings), kBounded, [&](auto make, size_t cost) {
        using Scorer = decltype(make());
        struct Slot {
          std::optional<Scorer> scorer;
          std::vector<float> scores;
        };
        const size_t workers = workers_for(cost);
        std::vector<Slot> slots(workers);
        const uint64_t chunk_rows = chunk_blocks(cost, queries.rows()) * kScanRows;
        const uint64_t rows = range.end - range.begin;
        const uint64_t chunks = (rows + chunk_rows - 1) / chunk_rows;
        share_chunks(chunks, workers, [&](size_t w, uint64_t chunk) {
          Slot& slot = slots[w];
          if (!slot.scorer) {
            slot.scorer.emplace(make());
            slot.scores.resize(kQueryTile * kScanRows);
          }
          const uint64_t begin = range.begin + chunk * chunk_rows;
          const uint64_t end = std::min(range.end, begin + chunk_rows);
          for (uint64_t start = begin; start < end; start += kScanRows) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kScanRows, end - start));
            slot.scorer->load(start, n);
            if constexpr (kBounded && requires { slot.scorer->score_above(0.0f, nullptr); }) {
              if (slot.scorer->bounded()) {
                // A block of which no row can be kept goes no further.
                if (slot.scorer->score_above(floor_of(w), slot.scores.data()) > 0) {
                  sink(w, start, n, 0, 1, slot.scores.data());
                }
                continue;
              }
            }
            for (size_t first = 0; first < queries.rows(); first += kQueryTile) {
              const size_t m = std::min(kQueryTile, queries.rows() - first);
              slot.scorer->score(first, m, slot.scores.data());
              sink(w, start, n, first, m, slot.scores.data());
            }
          }
        });
      });
}

// ---- the best k ------------------------------------------------------------------

// a ranks before b: higher score, then lower row.
bool better(const Neighbour& a, const Neighbour& b) {
  return a.score > b.score || (a.score == b.score && a.row < b.row);
}

// The best k of the rows offered, kept as a heap whose front is the worst.
class TopK {
 public:
  explicit TopK(size_t k) : k_(k) { heap_.reserve(k); }

  // Whether a row scoring `score`, offered after every row kept so far (in
  // row order), would be kept: never a score that is not a number.
  bool wants(float score) const {
    return heap_.size() < k_ ? !std::isnan(score) : score > heap_.front().score;
  }

  // The score a row must pass to be kept once the heap is full (a row
  // offered later that only equals it loses the tie); -inf before.
  float floor() const {
    return heap_.size() < k_ ? -std::numeric_limits<float>::infinity() : heap_.front().score;
  }

  void offer(Neighbour n) {
    if (heap_.size() < k_) {
      heap_.push_back(n);
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (better(n, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = n;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }

  std::vector<Neighbour> take() && {
    std::sort_heap(heap_.begin(), heap_.end(), better);
    return std::move(heap_);
  }

 private:
  size_t k_;
  std::vector<Neighbour> heap_;
};

}  // namespace

uint64_t word_rows(const LoadedEmbeddings& embeddings) {
  // A damaged file may list more words than it has rows.
  return std::min(embeddings.vocab().words_len(), embeddings.storage().shape().rows);
}

RowRange word_range(const LoadedEmbeddings& embeddings, RowRange range) {
  const uint64_t rows = word_rows(embeddings);
  const uint64_t end = std::min(range.end, rows);
  return RowRange{std::min(range.begin, end), end};
}

std::variant<SimilarityQuery, size_t> words_query(const LoadedEmbeddings& embeddings,
                                                  std::span<const std::string_view> positive,
                                                  std::span<const std::string_view> negative) {
  const size_t d = static_cast<size_t>(embeddings.dims());
  SimilarityQuery query;
  query.vector.assign(d, 0.0f);
  std::vector<float> unit(d);
  auto add = [&](std::string_view word, float sign) {
    auto vector = embeddings.embedding(word);
    if (!vector) return false;
    std::copy(vector->data(), vector->data() + d, unit.begin());
    l2_normalize(unit.data(), d);
    for (size_t j = 0; j < d; ++j) query.vector[j] += sign * unit[j];
    if (auto row = embeddings.vocab().word_row(word)) query.skip.push_back(*row);
    return true;
  };
  for (size_t i = 0; i < positive.size(); ++i) {
    if (!add(positive[i], 1.0f)) return i;
  }
  for (size_t i = 0; i < negative.size(); ++i) {
    if (!add(negative[i], -1.0f)) return positive.size() + i;
  }
  l2_normalize(query.vector.data(), d);
  return query;
}

SimilarityQuery vector_query(const LoadedEmbeddings& embeddings, std::span<const float> vector) {
  fault_unless_equal(vector.size(), embeddings.dims(),
                     "A query vector must have one value per dimension");
  SimilarityQuery query;
  query.vector.assign(vector.begin(), vector.end());
  l2_normalize(query.vector.data(), query.vector.size());
  return query;
}

QueryBatch vector_queries(const LoadedEmbeddings& embeddings, const float* values, size_t count) {
  const size_t d = static_cast<size_t>(embeddings.dims());
  QueryBatch batch{Matrix(count, d), {}};
  if (count > 0 && d > 0) std::copy(values, values + count * d, batch.vectors.data());
  for (size_t q = 0; q < count; ++q) l2_normalize(batch.vectors.row(q), d);
  return batch;
}

namespace {

// Finds the best k rows of `range` (word rows, not empty) for every query of
// the batch and hands each answer, best first, to emit(q, answer) in query
// order. The queries are taken a group at a time (see kHeapBytes): a group
// is a whole number of tiles, so that every score is computed as in one
// pass over all the queries.
template <class Emit>
void best_rows(const LoadedEmbeddings& embeddings, const QueryBatch& queries, size_t k,
               RowRange range, Emit&& emit) {
  const size_t d = static_cast<size_t>(embeddings.dims());
  const size_t m = queries.vectors.rows();
  const uint64_t rows = range.end - range.begin;
  const size_t heap_bytes = std::max<size_t>(1, scan_workers(rows, d, m) * k * sizeof(Neighbour));
  size_t group = std::max<size_t>(1, kHeapBytes / heap_bytes);
  if (group >= kQueryTile) group -= group % kQueryTile;
  group = std::min(group, m);

  Matrix copied;
  std::vector<std::vector<uint64_t>> skip;
  for (size_t first = 0; first < m; first += group) {
    const size_t count = std::min(group, m - first);
    // The group's queries (the batch itself when it is one group) and
    // sorted copies of their skip lists, searched only for rows good enough
    // to be kept.
    const Matrix* vectors = &queries.vectors;
    if (count < m) {
      copied = Matrix(count, d);
      std::copy(queries.vectors.row(first), queries.vectors.row(first) + count * d, copied.data());
      vectors = &copied;
    }
    skip.clear();
    if (!queries.skip.empty()) {
      skip.assign(queries.skip.begin() + static_cast<ptrdiff_t>(first),
                  queries.skip.begin() + static_cast<ptrdiff_t>(first + count));
      for (auto& rows_left_out : skip) std::sort(rows_left_out.begin(), rows_left_out.end());
    }

    // Each worker keeps its own best k per query; they are merged at the end.
    size_t workers = 0;
    std::vector<std::vector<TopK>> partial;
    auto workers_for = [&](size_t cost) {
      workers = scan_workers(rows, cost, count);
      partial.assign(workers, std::vector<TopK>(count, TopK(k)));
      return workers;
    };
    scan(
        embeddings, *vectors, range, workers_for,
        [&](size_t w, uint64_t start, size_t n, size_t tile, size_t tile_count,
            const float* scores) {
          for (size_t q = 0; q < tile_count; ++q) {
            TopK& best = partial[w][tile + q];
            const std::vector<uint64_t>* left_out = skip.empty() ? nullptr : &skip[tile + q];
            const float* row_scores = scores + q * n;
            for (size_t i = 0; i < n; ++i) {
              if (!best.wants(row_scores[i])) continue;
              const uint64_t row = start + i;
              if (left_out && std::binary_search(left_out->begin(), left_out->end(), row)) {
                continue;
              }
              best.offer(Neighbour{row, row_scores[i]});
            }
          }
        },
        [&](size_t w) { return partial[w][0].floor(); });

    for (size_t q = 0; q < count; ++q) {
      if (workers == 1) {
        emit(first + q, std::move(partial[0][q]).take());
        continue;
      }
      TopK best(k);
      for (auto& part : partial) {
        for (const Neighbour& n : std::move(part[q]).take()) best.offer(n);
      }
      emit(first + q, std::move(best).take());
    }
  }
}

// Faults unless the batch fits the embeddings.
void check_batch(const LoadedEmbeddings& embeddings, const QueryBatch& queries) {
  const size_t d = static_cast<size_t>(embeddings.dims());
  fault_unless_equal(queries.vectors.cols(), d, "A query vector must have one value per dimension");
  if (!queries.skip.empty()) {
    fault_unless_equal(queries.skip.size(), queries.vectors.rows(),
                       "A batch has one list of rows to skip per query");
  }
}

}  // namespace

std::vector<std::vector<Neighbour>> most_similar(const LoadedEmbeddings& embeddings,
                                                 const QueryBatch& queries, size_t k,
                                                 RowRange range) {
  check_batch(embeddings, queries);
  range = word_range(embeddings, range);
  const uint64_t rows = range.end - range.begin;
  std::vector<std::vector<Neighbour>> answers(queries.vectors.rows());
  if (k == 0 || rows == 0 || answers.empty()) return answers;
  k = static_cast<size_t>(std::min<uint64_t>(k, rows));
  best_rows(embeddings, queries, k, range,
            [&](size_t q, std::vector<Neighbour>&& answer) { answers[q] = std::move(answer); });
  return answers;
}

size_t most_similar_into(const LoadedEmbeddings& embeddings, const QueryBatch& queries, size_t k,
                         RowRange range, int64_t* rows_out, float* scores_out) {
  check_batch(embeddings, queries);
  range = word_range(embeddings, range);
  const uint64_t rows = range.end - range.begin;
  const size_t width = static_cast<size_t>(std::min<uint64_t>(k, rows));
  if (width == 0 || queries.vectors.rows() == 0) return width;
  best_rows(embeddings, queries, width, range, [&](size_t q, std::vector<Neighbour>&& answer) {
    for (size_t i = 0; i < width; ++i) {
      const bool found = i < answer.size();
      rows_out[q * width + i] = found ? static_cast<int64_t>(answer[i].row) : -1;
      scores_out[q * width + i] = found ? answer[i].score : std::numeric_limits<float>::quiet_NaN();
    }
  });
  return width;
}

std::vector<Neighbour> most_similar(const LoadedEmbeddings& embeddings,
                                    const SimilarityQuery& query, size_t k, RowRange range) {
  const size_t d = static_cast<size_t>(embeddings.dims());
  fault_unless_equal(query.vector.size(), d, "A query vector must have one value per dimension");
  QueryBatch batch{Matrix(1, d), {query.skip}};
  std::copy(query.vector.begin(), query.vector.end(), batch.vectors.data());
  return std::move(most_similar(embeddings, batch, k, range).front());
}

void cosine_scores(const LoadedEmbeddings& embeddings, const Matrix& queries, RowRange range,
                   float* out) {
  const size_t d = static_cast<size_t>(embeddings.dims());
  fault_unless_equal(queries.cols(), d, "A query vector must have one value per dimension");
  range = word_range(embeddings, range);
  const uint64_t rows = range.end - range.begin;
  if (rows == 0 || queries.rows() == 0) return;
  scan(
      embeddings, queries, range,
      [&](size_t cost) { return scan_workers(rows, cost, queries.rows()); },
      [&](size_t, uint64_t start, size_t n, size_t first, size_t count, const float* scores) {
        for (size_t q = 0; q < count; ++q) {
          std::copy(scores + q * n, scores + (q + 1) * n,
                    out + (first + q) * rows + (start - range.begin));
        }
      });
}

}  // namespace varn
