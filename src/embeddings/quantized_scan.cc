/*
 * Turns cosine scoring of quantized rows into table reads. CodeTables::make does the work that
 * depends on the queries, once per scan; CodeScorer::load then does what depends on a block of
 * rows, and score combines the two. score reads the codes, row count and inverse lengths left by
 * the last load and checks no code itself, so load has to come first.
 */
#include "embeddings/quantized_scan.h"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "util/fault.h"

namespace varn {

namespace {

// The codes and norms of a quantized storage, nothing for a dense one.
std::optional<QuantizedRows> quantized_rows(const StorageWrap& storage) {
  return storage.visit([](const auto& s) -> std::optional<QuantizedRows> {
    if constexpr (requires { s.rows(); }) {
      // Having a rows() is not enough: one that returns another type falls through to nullopt.
      if constexpr (std::is_same_v<decltype(s.rows()), QuantizedRows>) return s.rows();
    }
    return std::nullopt;
  });
}

[[noreturn]] void bad_code(uint64_t code, uint64_t quantizer, uint64_t centroids) {
  fault("Code " + std::to_string(code) + " of subquantizer " + std::to_string(quantizer) +
        " is out of range for a codebook of " + std::to_string(centroids) + " centroids");
}

}  // namespace

std::optional<CodeTables> CodeTables::make(const StorageWrap& storage, const Matrix& queries) {
  if (queries.rows() > kMaxQueries) return std::nullopt;
  auto rows = quantized_rows(storage);
  if (!rows) return std::nullopt;
  const ProductQuantizer& pq = rows->quantizer();
  const ProductQuantizer::ScanTables& scan = pq.scan_tables();
  if (!scan.rotation) return std::nullopt;
  const size_t r_len = pq.reconstructed_len(), q = pq.quantized_len(), k = pq.centroids();
  const size_t d = r_len / q;
  fault_unless_equal(queries.cols(), r_len, "A query vector must have one value per dimension");

  // Only a pointer to the centroid squares is kept, so the quantizer's tables must outlive the
  // result.
  CodeTables t(*rows, scan.centroid_squares.data());
  t.q_ = q;
  t.k_ = k;
  t.per_query_ = q * k;
  t.tables_.assign(queries.rows() * t.per_query_, 0.0f);
  const std::span<const float> projection = pq.projection();
  const std::span<const float> codebooks = pq.codebooks();
  std::vector<float> u(r_len);
  for (size_t qi = 0; qi < queries.rows(); ++qi) {
    const float* query = queries.row(qi);
    // u = P^T q / s: the query in the space of the concatenated centroids.
    if (projection.empty()) {
      std::copy(query, query + r_len, u.begin());
    } else {
      std::fill(u.begin(), u.end(), 0.0f);
      for (size_t j = 0; j < r_len; ++j) {
        const float* pj = projection.data() + j * r_len;
        // The scale is divided out here, which is why load() can leave it out of the row lengths.
        const float qj = query[j] / scan.scale;
        // Adding up whole rows of P gives P^T q while reading the projection in memory order.
        for (size_t i = 0; i < r_len; ++i) u[i] += pj[i] * qj;
      }
    }
    float* table = t.tables_.data() + qi * t.per_query_;
    for (size_t i = 0; i < q; ++i) {
      const float* part = u.data() + i * d;
      for (size_t c = 0; c < k; ++c) {
        const float* centroid = codebooks.data() + (i * k + c) * d;
        float dot = 0.0f;
        for (size_t j = 0; j < d; ++j) dot += part[j] * centroid[j];
        table[i * k + c] = dot;
      }
    }
  }
  return t;
}

void CodeScorer::load(uint64_t start, size_t n) {
  const QuantizedRows& rows = t_.rows();
  const uint64_t q = t_.quantizers(), k = t_.centroids();
  n_ = n;
  if (n == 0) return;
  // Checking the last row covers the block; with n == 0 the subtraction would name a row before
  // it, hence the return above.
  check_row(start + n - 1, rows.shape().rows);
  codes_ = rows.codes() + start * q;
  inverse_.resize(n);
  // Every code is checked here, once per block: the tables hold K entries
  // per subquantizer. Codes are bytes, so K >= 256 leaves nothing to check.
  if (k < 256) {
    for (size_t b = 0; b < n * q; ++b) {
      // Codes lie row after row, so with q = 4, b = 6 is subquantizer 2 of the second row.
      if (codes_[b] >= k) bad_code(codes_[b], b % q, k);
    }
  }
  const float* squares = t_.squares();
  const float* norms = rows.norms();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* c = codes_ + i * q;
    float square = 0.0f;
    for (uint64_t s = 0; s < q; ++s) square += squares[s * k + c[s]];
    const float norm = norms ? norms[start + i] : 1.0f;
    // Tested first because copysign would turn a NaN norm into plain 1 or -1 and hide it.
    if (std::isnan(norm)) {
      inverse_[i] = std::numeric_limits<float>::quiet_NaN();
    } else if (norm == 0.0f || !(square > 0.0f)) {
      inverse_[i] = 0.0f;  // a zero row
    } else {
      // The norm's size cancels in a cosine and only its sign stays: norm -2.5 with square 4 gives
      // -0.5.
      inverse_[i] = std::copysign(1.0f, norm) / std::sqrt(square);
    }
  }
}

void CodeScorer::score(size_t first, size_t m, float* out) const {
  const uint64_t q = t_.quantizers(), k = t_.centroids();
  for (size_t qi = 0; qi < m; ++qi) {
    const float* table = t_.table(first + qi);
    float* scores = out + qi * n_;
    for (size_t i = 0; i < n_; ++i) {
      const uint8_t* c = codes_ + i * q;
      // Four sums, so that the table reads do not wait on one another.
      float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
      uint64_t s = 0;
      for (; s + 4 <= q; s += 4) {
        s0 += table[s * k + c[s]];
        s1 += table[(s + 1) * k + c[s + 1]];
        s2 += table[(s + 2) * k + c[s + 2]];
        s3 += table[(s + 3) * k + c[s + 3]];
      }
      // Takes the subquantizers left over by the groups of four: with q = 10, numbers 8 and 9.
      for (; s < q; ++s) s0 += table[s * k + c[s]];
      const float inverse = inverse_[i];
      // A zero row is chosen explicitly, since an infinite or NaN sum times 0 would be NaN.
      scores[i] = inverse == 0.0f ? 0.0f : ((s0 + s1) + (s2 + s3)) * inverse;
    }
  }
}

}  // namespace varn
