#include "embeddings/quantized_scan.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "util/fault.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace varn {

namespace {

// The codes and norms of a quantized storage, nothing for a dense one.
std::optional<QuantizedRows> quantized_rows(const StorageWrap& storage) {
  return storage.visit([](const auto& s) -> std::optional<QuantizedRows> {
    if constexpr (requires { s.rows(); }) {
      if constexpr (std::is_same_v<decltype(s.rows()), QuantizedRows>) return s.rows();
    }
    return std::nullopt;
  });
}

[[noreturn]] void bad_code(uint64_t code, uint64_t quantizer, uint64_t centroids) {
  fault("Code " + std::to_string(code) + " of subquantizer " + std::to_string(quantizer) +
        " is out of range for a codebook of " + std::to_string(centroids) + " centroids");
}

// 1 / |n P r| with the sign of n, as a row's cosine is scaled: 0 for a zero
// row, NaN for a norm that is not a number.
float inverse_norm(float norm, float square) {
  if (std::isnan(norm)) return std::numeric_limits<float>::quiet_NaN();
  if (norm == 0.0f || !(square > 0.0f)) return 0.0f;  // a zero row
  return std::copysign(1.0f, norm) / std::sqrt(square);
}

// table[i * K + c] = the dot product of part i of u (d values) with
// centroid c of subquantizer i, summed in order; D = d when known at compile
// time (the common subvectors of 1 to 4 values: a query's table is then made
// in a few microseconds; the loop of unknown length took three times as
// long for subvectors of 2 values, a third of a graph query's time), else 0.
template <size_t D>
void fill_table(const float* u, const float* codebooks, size_t q, size_t k, size_t d,
                float* table) {
  const size_t len = D == 0 ? d : D;
  for (size_t i = 0; i < q; ++i) {
    const float* part = u + i * len;
    for (size_t c = 0; c < k; ++c) {
      const float* centroid = codebooks + (i * k + c) * len;
      float dot = 0.0f;
      for (size_t j = 0; j < len; ++j) dot += part[j] * centroid[j];
      table[i * k + c] = dot;
    }
  }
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
        const float qj = query[j] / scan.scale;
        for (size_t i = 0; i < r_len; ++i) u[i] += pj[i] * qj;
      }
    }
    float* table = t.tables_.data() + qi * t.per_query_;
    switch (d) {
      case 1: fill_table<1>(u.data(), codebooks.data(), q, k, d, table); break;
      case 2: fill_table<2>(u.data(), codebooks.data(), q, k, d, table); break;
      case 3: fill_table<3>(u.data(), codebooks.data(), q, k, d, table); break;
      case 4: fill_table<4>(u.data(), codebooks.data(), q, k, d, table); break;
      default: fill_table<0>(u.data(), codebooks.data(), q, k, d, table);
    }
  }
  if (queries.rows() == 1) {
    t.pairs_.resize(2 * t.per_query_);
    for (size_t c = 0; c < t.per_query_; ++c) {
      t.pairs_[2 * c] = t.tables_[c];
      t.pairs_[2 * c + 1] = t.squares_[c];
    }
  }
  return t;
}

void CodeScorer::load(uint64_t start, size_t n) {
  const QuantizedRows& rows = t_.rows();
  const uint64_t q = t_.quantizers(), k = t_.centroids();
  n_ = n;
  if (n == 0) return;
  check_row(start + n - 1, rows.shape().rows);
  codes_ = rows.codes() + start * q;
  start_ = start;
  // Every code is checked here, once per block: the tables hold K entries
  // per subquantizer. Codes are bytes, so K >= 256 leaves nothing to check.
  if (k < 256) {
    for (size_t b = 0; b < n * q; ++b) {
      if (codes_[b] >= k) bad_code(codes_[b], b % q, k);
    }
  }
  if (t_.pairs()) return;  // a single query's norms are taken with its scores
  inverse_.resize(n);
  const float* squares = t_.squares();
  const float* norms = rows.norms();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* c = codes_ + i * q;
    float square = 0.0f;
    for (uint64_t s = 0; s < q; ++s) square += squares[s * k + c[s]];
    inverse_[i] = inverse_norm(norms ? norms[start + i] : 1.0f, square);
  }
}

void CodeScorer::score_single(float* out) const {
  const uint64_t q = t_.quantizers(), k = t_.centroids();
  const float* pairs = t_.pairs();
  const float* norms = t_.rows().norms();
  const uint64_t stride = 2 * k;  // from one subquantizer's pairs to the next
  squares_.resize(n_);
  for (size_t i = 0; i < n_; ++i) {
    const uint8_t* c = codes_ + i * q;
    const float* book = pairs;
    // Four sums of (dot, square) pairs, so that the reads do not wait on one
    // another; each pair is read as one 8-byte value.
#if defined(__x86_64__) && defined(__GNUC__)
    auto pair = [](const float* p) {
      return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p)));
    };
    // Eight codes are read at a time, as one 8-byte value, into eight sums.
    __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(),
           s3 = _mm_setzero_ps(), s4 = _mm_setzero_ps(), s5 = _mm_setzero_ps(),
           s6 = _mm_setzero_ps(), s7 = _mm_setzero_ps();
    uint64_t s = 0;
    for (; s + 8 <= q; s += 8, book += 8 * stride) {
      uint64_t eight;
      std::memcpy(&eight, c + s, sizeof eight);
      s0 = _mm_add_ps(s0, pair(book + 2 * (eight & 0xff)));
      s1 = _mm_add_ps(s1, pair(book + stride + 2 * ((eight >> 8) & 0xff)));
      s2 = _mm_add_ps(s2, pair(book + 2 * stride + 2 * ((eight >> 16) & 0xff)));
      s3 = _mm_add_ps(s3, pair(book + 3 * stride + 2 * ((eight >> 24) & 0xff)));
      s4 = _mm_add_ps(s4, pair(book + 4 * stride + 2 * ((eight >> 32) & 0xff)));
      s5 = _mm_add_ps(s5, pair(book + 5 * stride + 2 * ((eight >> 40) & 0xff)));
      s6 = _mm_add_ps(s6, pair(book + 6 * stride + 2 * ((eight >> 48) & 0xff)));
      s7 = _mm_add_ps(s7, pair(book + 7 * stride + 2 * (eight >> 56)));
    }
    s0 = _mm_add_ps(s0, s4);
    s1 = _mm_add_ps(s1, s5);
    s2 = _mm_add_ps(s2, s6);
    s3 = _mm_add_ps(s3, s7);
    for (; s < q; ++s, book += stride) s0 = _mm_add_ps(s0, pair(book + 2 * c[s]));
    alignas(16) float sum[4];
    _mm_store_ps(sum, _mm_add_ps(_mm_add_ps(s0, s1), _mm_add_ps(s2, s3)));
    const float dot = sum[0], square = sum[1];
#else
    float dot = 0.0f, square = 0.0f;
    for (uint64_t s = 0; s < q; ++s, book += stride) {
      dot += book[2 * c[s]];
      square += book[2 * c[s] + 1];
    }
#endif
    out[i] = dot;
    squares_[i] = square;
  }
  // The norms apart, once the sums are in: the pass over the codes above
  // never waits on a square root.
  for (size_t i = 0; i < n_; ++i) {
    const float inverse = inverse_norm(norms ? norms[start_ + i] : 1.0f, squares_[i]);
    out[i] = inverse == 0.0f ? 0.0f : out[i] * inverse;
  }
}

void CodeScorer::score(size_t first, size_t m, float* out) const {
  if (t_.pairs()) {
    score_single(out);
    return;
  }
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
      for (; s < q; ++s) s0 += table[s * k + c[s]];
      const float inverse = inverse_[i];
      scores[i] = inverse == 0.0f ? 0.0f : ((s0 + s1) + (s2 + s3)) * inverse;
    }
  }
}

}  // namespace varn
