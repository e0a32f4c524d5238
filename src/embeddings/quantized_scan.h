// Scoring product-quantized rows against a few queries from their codes
// (asymmetric distance), without rebuilding them.
//
// A row is v = n P r, r the concatenated centroids chosen by its Q codes, P
// the projection (or none) and n its norm. When P is a rotation times a
// scale s (P^T P = s^2 I, which OPQ rotations are),
//   q . v = n (P^T q) . r = n sum_i (P^T q)_i . centroid(i, c_i)
//   |v|   = |n| s sqrt(sum_i |centroid(i, c_i)|^2),
// so each query gets a table of Q x K dot products with the centroids (its
// lookup table), and a row's cosine costs Q reads of that table plus Q reads
// of the centroids' squared norms, shared by all queries. The cosines are
// those of the rebuilt rows, up to rounding: nothing needs re-ranking.
// Storages whose projection is not such a rotation are scored by
// rebuilding their rows (similarity.cc).
//
// The exact scan of a single query (most_similar) goes faster through a
// bound: its table is also rounded to bytes (one scale for all
// subquantizers, a bias each), the codes are kept regrouped in blocks of 64
// rows, subquantizer by subquantizer (QuantizedScanCache, built on the
// first such scan), and the 64 rows' byte sums are taken with byte shuffles
// (AVX-512 VBMI, or AVX2) instead of one table read per code. The byte sum
// and the rounding's largest error bound each row's cosine from above; only
// rows whose bound reaches the worst score the caller still keeps are
// scored exactly, from the float table, as every row would be otherwise. So
// the answers are those of the float table, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "chunks/storage/quantized/quantized_array.h"
#include "chunks/storage/wrappers/storage_wrap.h"
#include "util/matrix.h"

namespace varn {

// The bound of a row from its byte sum u and its inverse norm v (CodeTables:
// scale, bias and error of the byte table; `margin` the error widened by far
// more than the f32 rounding of the bound): scale u v + bias v + margin |v|.
struct BoundTerms {
  float scale, bias, margin, floor;
};

// The lookup tables of a batch of queries over one quantized storage, made
// once per scan and shared by the scan's threads.
class CodeTables {
 public:
  // Up to this many queries are scored from the codes; larger batches are
  // scored faster by rebuilding each block of rows once and multiplying it
  // with all the queries.
  static constexpr size_t kMaxQueries = 8;

  // The tables for `queries` (unit length or zero, dims columns), or
  // nothing when the storage is not quantized, its projection is not a
  // rotation, or there are more than kMaxQueries queries.
  static std::optional<CodeTables> make(const StorageWrap& storage, const Matrix& queries);

  const QuantizedRows& rows() const { return rows_; }
  // Query q's table: Q x K values, the dot product of the query's part i
  // (rotated by P^T, divided by the scale) with centroid c at i * K + c.
  const float* table(size_t q) const { return tables_.data() + q * per_query_; }
  // Q x K squared norms of the centroids.
  const float* squares() const { return squares_; }
  // For a single query, its table and the squared norms side by side:
  // 2 x Q x K values, the pair (table, square) of centroid c of
  // subquantizer i at 2 * (i * K + c), so that a row's dot product and norm
  // come from one read per code. Null for a batch of several queries.
  const float* pairs() const { return pairs_.empty() ? nullptr : pairs_.data(); }

  // For a single query over a storage that keeps a scan cache, on a
  // processor with a block kernel: makes the byte table, and the code blocks
  // of the first `rows` rows (the word rows; made once per storage, by its
  // first bounded scan). Returns whether the bounded scan
  // (CodeScorer::score_above) can be used on rows below `rows`.
  bool prepare_blocks(uint64_t rows);
  // Q x 256 bytes (zeros past K): the table rounded, entry (i, c) standing
  // for byte_bias_i + byte_scale() x entry; null unless prepared.
  const uint8_t* byte_table() const { return bytes_.empty() ? nullptr : bytes_.data(); }
  // The codes in blocks of kBlockRows rows (blocks() + (b x Q + i) x
  // kBlockRows + r: code i of row b x kBlockRows + r) and each row's
  // inverse norm (sign(n) / |n P r|, as CodeScorer scales its cosines; NaN
  // for the rows that fill the last block).
  const uint8_t* blocks() const { return blocks_; }
  const float* inverse_norms() const { return inverse_; }
  // A row's dot product is byte_bias() + byte_scale() x its byte sum, give
  // or take byte_error().
  double byte_scale() const { return byte_scale_; }
  double byte_bias() const { return byte_bias_; }
  double byte_error() const { return byte_error_; }
  // The terms of BlockBounds (floor left at -inf), in f32.
  BoundTerms bound_terms() const;

  uint64_t quantizers() const { return q_; }
  uint64_t centroids() const { return k_; }

 private:
  CodeTables(const QuantizedRows& rows, const float* squares) : rows_(rows), squares_(squares) {}

  QuantizedRows rows_;
  const float* squares_;
  uint64_t q_ = 0, k_ = 0;
  size_t per_query_ = 0;
  std::vector<float> tables_;
  std::vector<float> pairs_;
  std::vector<uint8_t> bytes_;
  const uint8_t* blocks_ = nullptr;
  const float* inverse_ = nullptr;
  double byte_scale_ = 0.0, byte_bias_ = 0.0, byte_error_ = 0.0;
};

// Rows per block of the regrouped codes.
inline constexpr size_t kBlockRows = 64;

// A block kernel: out[r] = sum over i < q of table[i * 256 + block[i *
// kBlockRows + r]] for the kBlockRows rows of a block (q * 255 < 65536).
using BlockSums = void (*)(const uint8_t* block, const uint8_t* table, size_t q, uint16_t* out);
// Bit r set when row r's bound (sums[r], inverse[r]) reaches t.floor, for
// the kBlockRows rows of a block; never for an inverse norm that is NaN.
using BlockBounds = uint64_t (*)(const uint16_t* sums, const float* inverse, const BoundTerms& t);
struct BlockKernel {
  const char* name;
  BlockSums sums;
  BlockBounds bounds;
};
// The block kernels this processor runs, fastest first, the portable one
// last (the scan uses the first, and none when only the portable one runs).
std::vector<BlockKernel> block_kernels();

// Scores blocks of rows from their codes (the scorer interface of
// similarity.cc): load(start, n) takes rows [start, start + n), score(first,
// m, out) writes out[q * n + i], the cosine of query first + q with row
// start + i. A zero row scores 0; a row whose norm is not a number scores
// NaN. A code at or beyond K is an internal fault.
class CodeScorer {
 public:
  explicit CodeScorer(const CodeTables& tables) : t_(tables) {}

  void load(uint64_t start, size_t n);
  void score(size_t first, size_t m, float* out) const;

  // Whether score_above can be used (a single query, prepare_blocks done).
  bool bounded() const { return t_.blocks() != nullptr; }
  // The single query's scores of the block for the rows that can score
  // `floor` or more, NaN for the others (which a caller keeping scores above
  // `floor` would not keep anyway): out[i] is then what score() gives.
  // Returns how many rows were scored; with none, `out` is left as it was.
  size_t score_above(float floor, float* out) const;

 private:
  // A single query's scores: one pass over each row's codes (pairs()).
  void score_single(float* out) const;

  const CodeTables& t_;
  const uint8_t* codes_ = nullptr;  // the block's n x Q codes
  uint64_t start_ = 0;
  size_t n_ = 0;
  std::vector<float> inverse_;          // per row: sign(n) / |P r|, 0 for a zero row
  mutable std::vector<float> squares_;  // per row: |r|^2 (a single query)
};

}  // namespace varn
