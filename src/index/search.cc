#include "index/search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <string>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VARN_HAVE_AVX2_PATH 1
#endif

#include "embeddings/quantized_scan.h"
#include "util/fault.h"
#include "util/normalize.h"
#include "util/parallel.h"

namespace varn {

namespace {

constexpr float kNoScore = -std::numeric_limits<float>::infinity();

// ---- dot products ------------------------------------------------------------------

struct DotSquare {
  float dot;
  float square;  // of the row
};

DotSquare dot_square_plain(const float* row, const float* q, size_t n) {
  // Eight partial sums: vectorised by the compiler with the baseline
  // instructions.
  float dot[8] = {}, sq[8] = {};
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    for (size_t i = 0; i < 8; ++i) {
      dot[i] += row[j + i] * q[j + i];
      sq[i] += row[j + i] * row[j + i];
    }
  }
  float d = 0, s = 0;
  for (size_t i = 0; i < 8; ++i) d += dot[i], s += sq[i];
  for (; j < n; ++j) d += row[j] * q[j], s += row[j] * row[j];
  return {d, s};
}

#ifdef VARN_HAVE_AVX2_PATH

__attribute__((target("avx2,fma"))) DotSquare dot_square_avx2(const float* row, const float* q,
                                                              size_t n) {
  __m256 d0 = _mm256_setzero_ps(), d1 = _mm256_setzero_ps();
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    const __m256 r0 = _mm256_loadu_ps(row + j), r1 = _mm256_loadu_ps(row + j + 8);
    d0 = _mm256_fmadd_ps(r0, _mm256_loadu_ps(q + j), d0);
    d1 = _mm256_fmadd_ps(r1, _mm256_loadu_ps(q + j + 8), d1);
    s0 = _mm256_fmadd_ps(r0, r0, s0);
    s1 = _mm256_fmadd_ps(r1, r1, s1);
  }
  for (; j + 8 <= n; j += 8) {
    const __m256 r0 = _mm256_loadu_ps(row + j);
    d0 = _mm256_fmadd_ps(r0, _mm256_loadu_ps(q + j), d0);
    s0 = _mm256_fmadd_ps(r0, r0, s0);
  }
  alignas(32) float dv[8], sv[8];
  _mm256_store_ps(dv, _mm256_add_ps(d0, d1));
  _mm256_store_ps(sv, _mm256_add_ps(s0, s1));
  float d = 0, s = 0;
  for (size_t i = 0; i < 8; ++i) d += dv[i], s += sv[i];
  for (; j < n; ++j) d += row[j] * q[j], s += row[j] * row[j];
  return {d, s};
}
// Four rows at once: their loads interleaved, so that more of their cache
// misses are in flight together.
__attribute__((target("avx2,fma"))) void dot_square4_avx2(const float* const* rows, const float* q,
                                                          size_t n, DotSquare* out) {
  __m256 d[4], sq[4];
  for (int r = 0; r < 4; ++r) d[r] = sq[r] = _mm256_setzero_ps();
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 qv = _mm256_loadu_ps(q + j);
    for (int r = 0; r < 4; ++r) {
      const __m256 v = _mm256_loadu_ps(rows[r] + j);
      d[r] = _mm256_fmadd_ps(v, qv, d[r]);
      sq[r] = _mm256_fmadd_ps(v, v, sq[r]);
    }
  }
  for (int r = 0; r < 4; ++r) {
    alignas(32) float dv[8], sv[8];
    _mm256_store_ps(dv, d[r]);
    _mm256_store_ps(sv, sq[r]);
    float dot = 0, square = 0;
    for (size_t i = 0; i < 8; ++i) dot += dv[i], square += sv[i];
    for (size_t t = j; t < n; ++t) dot += rows[r][t] * q[t], square += rows[r][t] * rows[r][t];
    out[r] = {dot, square};
  }
}
#endif

void dot_square4_plain(const float* const* rows, const float* q, size_t n, DotSquare* out) {
  for (int r = 0; r < 4; ++r) out[r] = dot_square_plain(rows[r], q, n);
}

using DotSquareFn = DotSquare (*)(const float*, const float*, size_t);
using DotSquare4Fn = void (*)(const float* const*, const float*, size_t, DotSquare*);

bool have_avx2() {
#ifdef VARN_HAVE_AVX2_PATH
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

#ifdef VARN_HAVE_AVX2_PATH
const DotSquareFn dot_square = have_avx2() ? dot_square_avx2 : dot_square_plain;
const DotSquare4Fn dot_square4 = have_avx2() ? dot_square4_avx2 : dot_square4_plain;
#else
const DotSquareFn dot_square = dot_square_plain;
const DotSquare4Fn dot_square4 = dot_square4_plain;
#endif

// The cosine of unit query `q` with `row`, as the exact scan scores it,
// from their dot product and the row's squares `ds`: a zero row scores 0; a
// row whose squares leave the safe float range is scored in double; NaN
// becomes kNoScore (the row is never an answer).
float cosine(const DotSquare& ds, const float* row, const float* q, size_t n) {
  float score;
  if (ds.square >= kSafeMinSquares && ds.square <= std::numeric_limits<float>::max()) {
    score = ds.dot / std::sqrt(ds.square);
  } else {
    double dot = 0, square = 0;
    for (size_t j = 0; j < n; ++j) {
      dot += static_cast<double>(row[j]) * q[j];
      square += static_cast<double>(row[j]) * row[j];
    }
    score = square == 0 ? 0.0f : static_cast<float>(dot / std::sqrt(square));
  }
  return std::isnan(score) ? kNoScore : score;
}

float cosine(const float* row, const float* q, size_t n) {
  return cosine(dot_square(row, q, n), row, q, n);
}

// ---- one search --------------------------------------------------------------------

// The rows visited by one search: a tag per row, the search's number
// marking the rows it visited, so that starting a search costs nothing. One
// table per thread, kept between searches (2 bytes per row), since a fresh
// one per query would cost more than the search on large files.
class VisitedSet {
 public:
  // Starts a search of a graph of `rows` nodes.
  void clear(uint64_t rows) {
    if (tags_.size() != rows || ++current_ == 0) {
      tags_.assign(static_cast<size_t>(rows), 0);
      current_ = 1;
    }
  }
  void prefetch(uint64_t row) const { __builtin_prefetch(tags_.data() + row); }
  // True if `row` was not visited yet (it is now).
  bool insert(uint64_t row) {
    uint16_t& tag = tags_[static_cast<size_t>(row)];
    if (tag == current_) return false;
    tag = current_;
    return true;
  }

 private:
  std::vector<uint16_t> tags_;
  uint16_t current_ = 0;
};

VisitedSet& thread_visited() {
  thread_local VisitedSet visited;
  return visited;
}

struct Scored {
  float score;
  uint64_t row;
};
// For the beam: the best candidate on top.
struct WorseFirst {
  bool operator()(const Scored& a, const Scored& b) const {
    return a.score < b.score || (a.score == b.score && a.row > b.row);
  }
};
// For the results: the worst kept on top.
struct BetterFirst {
  bool operator()(const Scored& a, const Scored& b) const { return WorseFirst()(b, a); }
};

// Scores rows against one query: in place for a dense matrix; from their
// codes for a quantized one (the query's lookup tables, quantized_scan.h),
// or, when its projection is not a rotation, rebuilt into a buffer of its
// own. One per worker.
class RowScorer {
 public:
  explicit RowScorer(const LoadedEmbeddings& e)
      : storage_(e.storage()), dense_(e.storage().dense_rows()), dims_(e.dims()) {
    if (!dense_) buffer_.resize(dims_);
  }
  void prefetch(uint64_t row) const {
    if (dense_) {
      const char* p = reinterpret_cast<const char*>(dense_->row(row));
      const size_t bytes = std::min<size_t>(dims_ * sizeof(float), 10 * 64);
      for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
    } else if (codes_) {
      // The row's codes and its norm, read by the scoring that follows.
      const QuantizedRows& rows = tables_->rows();
      const uint64_t q = tables_->quantizers();
      const char* p = reinterpret_cast<const char*>(rows.codes() + row * q);
      for (uint64_t off = 0; off < q; off += 64) __builtin_prefetch(p + off);
      __builtin_prefetch(p + q - 1);
      if (rows.norms()) __builtin_prefetch(rows.norms() + row);
    }
  }
  // Starts the scoring of query `q` (unit length).
  void begin(const float* q) {
    if (dense_ || !by_codes_) return;
    codes_.reset();  // it refers to the tables
    Matrix query(1, dims_);
    std::copy_n(q, dims_, query.row(0));
    tables_.reset();
    if (auto made = CodeTables::make(storage_, query)) tables_.emplace(std::move(*made));
    if (tables_) {
      codes_.emplace(*tables_);
    } else {
      by_codes_ = false;  // not a quantized matrix of a rotation: rebuilt rows
    }
  }
  float score(uint64_t row, const float* q) {
    if (dense_) return cosine(dense_->row(row), q, dims_);
    if (codes_) {
      float out;
      codes_->load(row, 1);
      codes_->score(0, 1, &out);
      return std::isnan(out) ? kNoScore : out;
    }
    storage_.row_into(row, VecView::contiguous(buffer_.data(), dims_));
    return cosine(buffer_.data(), q, dims_);
  }
  // out[i] = score(rows[i], q), dense rows four at a time (the last one to
  // three with the last of them repeated: their loads still overlap).
  void score_all(std::span<const uint64_t> rows, const float* q, float* out) {
    if (!dense_) {
      for (size_t i = 0; i < rows.size(); ++i) out[i] = score(rows[i], q);
      return;
    }
    for (size_t i = 0; i < rows.size(); i += 4) {
      const size_t n = std::min<size_t>(4, rows.size() - i);
      const float* r[4];
      for (size_t k = 0; k < 4; ++k) r[k] = dense_->row(rows[i + std::min(k, n - 1)]);
      DotSquare ds[4];
      dot_square4(r, q, dims_, ds);
      for (size_t k = 0; k < n; ++k) out[i + k] = cosine(ds[k], r[k], q, dims_);
    }
  }

 private:
  const StorageWrap& storage_;
  std::optional<DenseRows> dense_;
  size_t dims_;
  std::vector<float> buffer_;
  bool by_codes_ = true;
  std::optional<CodeTables> tables_;
  std::optional<CodeScorer> codes_;
};

// What one worker keeps between the queries it answers.
class Searcher {
 public:
  Searcher(const LoadedEmbeddings& e, const GraphView& g)
      : graph_(g), scorer_(e), visited_(thread_visited()) {}

  // The best `k` allowed rows the search of `q` finds (beam `ef` >= k).
  Result<std::vector<Neighbour>> search(const float* q, size_t k, size_t ef, RowRange range,
                                        std::span<const uint64_t> skip) {
    auto allowed = [&](uint64_t row) {
      return row >= range.begin && row < range.end &&
             std::find(skip.begin(), skip.end(), row) == skip.end();
    };
    const uint64_t n = graph_.nodes;
    uint64_t at = graph_.entry_point;
    if (at >= n) return Error::format("The index is damaged: its entry point is not a node");
    scorer_.begin(q);
    float best = scorer_.score(at, q);
    // Greedy descent: move to the best neighbour while it is better. Each
    // move raises the score strictly, so no row is visited twice per layer.
    // A node's neighbours are scored together, their rows asked for first.
    std::vector<uint64_t> fresh;
    fresh.reserve(graph_.layer_starts[1]);
    for (uint32_t layer = graph_.top_layer; layer >= 1; --layer) {
      for (bool moved = true; moved;) {
        moved = false;
        VARN_TRY_ASSIGN(auto list, graph_.slots(at, layer));
        fresh.clear();
        for (int32_t id : list) {
          if (id < 0) break;
          VARN_TRY(check_id(at, id, n));
          fresh.push_back(static_cast<uint64_t>(id));
          scorer_.prefetch(static_cast<uint64_t>(id));
        }
        scores_.resize(fresh.size());
        scorer_.score_all(fresh, q, scores_.data());
        const uint64_t from = at;
        for (size_t f = 0; f < fresh.size(); ++f) {
          if (scores_[f] > best) best = scores_[f], at = fresh[f];
        }
        moved = at != from;
      }
    }
    // The beam over the bottom layer.
    visited_.clear(n);
    // Room for what a beam usually holds, so that a query allocates little.
    std::vector<Scored> room;
    room.reserve(4 * ef + 64);
    std::priority_queue<Scored, std::vector<Scored>, WorseFirst> candidates(WorseFirst(),
                                                                            std::move(room));
    room = std::vector<Scored>();
    room.reserve(ef + 1);
    std::priority_queue<Scored, std::vector<Scored>, BetterFirst> results(BetterFirst(),
                                                                          std::move(room));
    visited_.insert(at);
    candidates.push({best, at});
    if (allowed(at) && best != kNoScore) results.push({best, at});
    while (!candidates.empty()) {
      const Scored c = candidates.top();
      if (results.size() >= ef && c.score < results.top().score) break;
      candidates.pop();
      // The list of the candidate most likely expanded next, asked for while
      // this one's neighbours are scored: on a large file it misses the caches.
      if (!candidates.empty()) prefetch_list(candidates.top().row);
      VARN_TRY_ASSIGN(auto list, graph_.slots(c.row, 0));
      fresh.clear();
      // The neighbours' tags asked for first: on a large file the table of
      // tags misses the caches too.
      for (int32_t id : list) {
        if (id < 0) break;
        VARN_TRY(check_id(c.row, id, n));
        visited_.prefetch(static_cast<uint64_t>(id));
      }
      for (int32_t id : list) {
        if (id < 0) break;
        if (visited_.insert(static_cast<uint64_t>(id))) {
          fresh.push_back(static_cast<uint64_t>(id));
          scorer_.prefetch(static_cast<uint64_t>(id));
        }
      }
      scores_.resize(fresh.size());
      scorer_.score_all(fresh, q, scores_.data());
      for (size_t f = 0; f < fresh.size(); ++f) {
        const uint64_t row = fresh[f];
        const float s = scores_[f];
        if (s == kNoScore) continue;
        if (results.size() < ef || s > results.top().score) {
          __builtin_prefetch(graph_.offsets.data() + row);  // read if it is expanded
          candidates.push({s, row});
          if (allowed(row)) {
            results.push({s, row});
            if (results.size() > ef) results.pop();
          }
        }
      }
    }
    std::vector<Neighbour> out;
    out.reserve(results.size());
    while (!results.empty()) {
      out.push_back({results.top().row, results.top().score});
      results.pop();
    }
    std::reverse(out.begin(), out.end());
    if (out.size() > k) out.resize(k);
    return out;
  }

 private:
  // Prefetches the bottom-layer slots and the level of `node` (< nodes). Only
  // the node's offset is read; a damaged offset is found by slots() later,
  // and a prefetch of any address is harmless.
  void prefetch_list(uint64_t node) const {
    __builtin_prefetch(graph_.levels.data() + node);
    const uint64_t offset = graph_.offsets[node];
    if (offset >= graph_.neighbours.size()) return;
    const int32_t* list = graph_.neighbours.data() + offset;
    __builtin_prefetch(list);
    __builtin_prefetch(reinterpret_cast<const char*>(list) + 64);
  }

  static Status check_id(uint64_t node, int32_t id, uint64_t n) {
    if (static_cast<uint64_t>(id) < n) return Status::success();
    return Error::format("The index is damaged: node " + std::to_string(node) +
                         " lists neighbour " + std::to_string(id) + " of " + std::to_string(n) +
                         " nodes");
  }

  const GraphView& graph_;
  RowScorer scorer_;
  VisitedSet& visited_;
  std::vector<float> scores_;
};

bool is_zero(const float* q, size_t n) {
  return std::all_of(q, q + n, [](float v) { return v == 0.0f; });
}

}  // namespace

Result<std::vector<std::vector<Neighbour>>> approximate_most_similar(
    const LoadedEmbeddings& embeddings, const GraphView& graph, const QueryBatch& queries, size_t k,
    size_t ef, RowRange range) {
  const size_t d = static_cast<size_t>(embeddings.dims());
  fault_unless_equal(queries.vectors.cols(), d, "A query vector must have one value per dimension");
  const size_t count = queries.vectors.rows();
  if (!queries.skip.empty()) {
    fault_unless_equal(queries.skip.size(), count,
                       "A batch has one list of rows to skip per query");
  }
  fault_unless_equal(graph.nodes, word_rows(embeddings),
                     "The index must cover the word rows of its file");
  range = word_range(embeddings, range);
  const uint64_t allowed = range.end - range.begin;
  std::vector<std::vector<Neighbour>> out(count);
  if (k == 0 || count == 0) return out;

  // The queries the exact scan answers: all when the range is small, and
  // zero vectors (every row scores 0: the first rows are the answer).
  std::vector<size_t> exact;
  const bool small = allowed < graph.nodes &&
                     (allowed < kExactBelowRows || allowed < graph.nodes / kExactBelowShare);
  for (size_t i = 0; i < count; ++i) {
    if (small || is_zero(queries.vectors.row(i), d)) exact.push_back(i);
  }
  if (!exact.empty()) {
    QueryBatch scan;
    scan.vectors = Matrix(exact.size(), d);
    for (size_t j = 0; j < exact.size(); ++j) {
      std::copy_n(queries.vectors.row(exact[j]), d, scan.vectors.row(j));
      if (!queries.skip.empty()) scan.skip.push_back(queries.skip[exact[j]]);
    }
    auto answers = most_similar(embeddings, scan, k, range);
    for (size_t j = 0; j < exact.size(); ++j) out[exact[j]] = std::move(answers[j]);
    if (exact.size() == count) return out;
  }

  std::vector<size_t> graph_queries;
  for (size_t i = 0, j = 0; i < count; ++i) {
    if (j < exact.size() && exact[j] == i) {
      ++j;
    } else {
      graph_queries.push_back(i);
    }
  }
  const size_t beam = std::max(ef, k);
  const size_t workers = worker_count(graph_queries.size(), 4);
  std::vector<std::optional<Error>> failures(workers);
  split_across_threads(graph_queries.size(), workers, [&](size_t w, uint64_t begin, uint64_t end) {
    Searcher searcher(embeddings, graph);
    for (uint64_t j = begin; j < end; ++j) {
      const size_t i = graph_queries[j];
      std::span<const uint64_t> skip;
      if (!queries.skip.empty()) skip = queries.skip[i];
      auto found = searcher.search(queries.vectors.row(i), k, beam, range, skip);
      if (!found.ok()) {
        failures[w] = std::move(found).error();
        return;
      }
      out[i] = std::move(found).value();
    }
  });
  for (auto& failure : failures) {
    if (failure) return std::move(*failure);
  }
  return out;
}

}  // namespace varn
