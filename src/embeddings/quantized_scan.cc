#include "embeddings/quantized_scan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>

#include "util/fault.h"
#include "util/parallel.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

// A row's dot product with the query and its squared norm: the sums over its
// codes of the (table, square) pairs of a single query's table (CodeTables::
// pairs). Every scan of a single query sums them this way, so that a row
// scores the same whichever way it is reached.
struct PairSums {
  float dot, square;
};

inline PairSums pair_sums(const uint8_t* c, const float* pairs, uint64_t q, uint64_t k) {
  const uint64_t stride = 2 * k;  // from one subquantizer's pairs to the next
  const float* book = pairs;
  // Four sums of (dot, square) pairs, so that the reads do not wait on one
  // another; each pair is read as one 8-byte value.
#if defined(__x86_64__) && defined(__GNUC__)
  auto pair = [](const float* p) {
    return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p)));
  };
  // Eight codes are read at a time, as one 8-byte value, into eight sums.
  __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps(),
         s4 = _mm_setzero_ps(), s5 = _mm_setzero_ps(), s6 = _mm_setzero_ps(), s7 = _mm_setzero_ps();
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
  return {sum[0], sum[1]};
#else
  float dot = 0.0f, square = 0.0f;
  for (uint64_t s = 0; s < q; ++s, book += stride) {
    dot += book[2 * c[s]];
    square += book[2 * c[s] + 1];
  }
  return {dot, square};
#endif
}

// ---- block kernels ----------------------------------------------------------------

// Any processor, one table read per code: the reference of the others.
void block_sums_plain(const uint8_t* block, const uint8_t* table, size_t q, uint16_t* out) {
  for (size_t r = 0; r < kBlockRows; ++r) out[r] = 0;
  for (size_t i = 0; i < q; ++i) {
    const uint8_t* codes = block + i * kBlockRows;
    const uint8_t* t = table + i * 256;
    for (size_t r = 0; r < kBlockRows; ++r) out[r] = static_cast<uint16_t>(out[r] + t[codes[r]]);
  }
}

uint64_t block_bounds_plain(const uint16_t* sums, const float* inverse, const BoundTerms& t) {
  uint64_t mask = 0;
  for (size_t r = 0; r < kBlockRows; ++r) {
    const float v = inverse[r];
    const float bound =
        t.scale * v * static_cast<float>(sums[r]) + (t.bias * v + t.margin * std::fabs(v));
    if (bound >= t.floor) mask |= uint64_t{1} << r;
  }
  return mask;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VARN_BLOCK_KERNELS 1

// AVX-512 VBMI: the 64 codes of a subquantizer at once, looked up in its 256
// bytes (four registers) by two two-register byte permutations, the code's
// top bit choosing between them; the bytes widened into two registers of
// 16-bit sums.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void block_sums_vbmi(const uint8_t* block,
                                                                            const uint8_t* table,
                                                                            size_t q,
                                                                            uint16_t* out) {
  const __m512i zero = _mm512_setzero_si512();
  __m512i low = zero, high = zero;
  for (size_t i = 0; i < q; ++i) {
    const __m512i c = _mm512_loadu_si512(block + i * kBlockRows);
    const uint8_t* t = table + i * 256;
    const __m512i a =
        _mm512_permutex2var_epi8(_mm512_loadu_si512(t), c, _mm512_loadu_si512(t + 64));
    const __m512i b =
        _mm512_permutex2var_epi8(_mm512_loadu_si512(t + 128), c, _mm512_loadu_si512(t + 192));
    const __m512i bytes = _mm512_mask_blend_epi8(_mm512_movepi8_mask(c), a, b);
    low = _mm512_add_epi16(low, _mm512_unpacklo_epi8(bytes, zero));
    high = _mm512_add_epi16(high, _mm512_unpackhi_epi8(bytes, zero));
  }
  // Lane j (16 bytes) of `low` holds rows 16j to 16j + 7, of `high` rows
  // 16j + 8 to 16j + 15: interleaved back into row order.
  const __m512i first = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
  const __m512i second = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
  _mm512_storeu_si512(out, _mm512_permutex2var_epi64(low, first, high));
  _mm512_storeu_si512(out + 32, _mm512_permutex2var_epi64(low, second, high));
}

// AVX2: 32 codes at a time, looked up in the sixteen 16-byte slices of the
// subquantizer's 256 bytes by byte shuffles; the shuffle of slice h reads
// the codes less 16h, saturated so that only codes of that slice keep the
// top bit clear (a shuffle gives 0 where it is set).
__attribute__((target("avx2"))) void block_sums_avx2(const uint8_t* block, const uint8_t* table,
                                                     size_t q, uint16_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i sixteen = _mm256_set1_epi8(16), clear = _mm256_set1_epi8(0x70);
  __m256i sums[4] = {zero, zero, zero, zero};
  for (size_t i = 0; i < q; ++i) {
    const uint8_t* t = table + i * 256;
    __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + i * kBlockRows));
    __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + i * kBlockRows + 32));
    __m256i b0 = zero, b1 = zero;
    for (size_t h = 0; h < 16; ++h) {
      const __m256i slice = _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16 * h)));
      b0 = _mm256_or_si256(b0, _mm256_shuffle_epi8(slice, _mm256_adds_epu8(c0, clear)));
      b1 = _mm256_or_si256(b1, _mm256_shuffle_epi8(slice, _mm256_adds_epu8(c1, clear)));
      c0 = _mm256_sub_epi8(c0, sixteen);
      c1 = _mm256_sub_epi8(c1, sixteen);
    }
    sums[0] = _mm256_add_epi16(sums[0], _mm256_unpacklo_epi8(b0, zero));
    sums[1] = _mm256_add_epi16(sums[1], _mm256_unpackhi_epi8(b0, zero));
    sums[2] = _mm256_add_epi16(sums[2], _mm256_unpacklo_epi8(b1, zero));
    sums[3] = _mm256_add_epi16(sums[3], _mm256_unpackhi_epi8(b1, zero));
  }
  // Of 32 rows, lane j of the low sums holds rows 16j to 16j + 7, of the
  // high sums rows 16j + 8 to 16j + 15.
  for (size_t half = 0; half < 2; ++half) {
    const __m256i low = sums[2 * half], high = sums[2 * half + 1];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * half),
                        _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * half + 16),
                        _mm256_permute2x128_si256(low, high, 0x31));
  }
}
#endif

#ifdef VARN_BLOCK_KERNELS
// The bounds sixteen rows at a time (a NaN inverse norm compares false).
__attribute__((target("avx512f"))) uint64_t block_bounds_avx512(const uint16_t* sums,
                                                                const float* inverse,
                                                                const BoundTerms& t) {
  const __m512 scale = _mm512_set1_ps(t.scale), bias = _mm512_set1_ps(t.bias),
               margin = _mm512_set1_ps(t.margin), floor = _mm512_set1_ps(t.floor);
  uint64_t mask = 0;
  for (size_t g = 0; g < kBlockRows; g += 16) {
    const __m512 u = _mm512_cvtepi32_ps(
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + g))));
    const __m512 v = _mm512_loadu_ps(inverse + g);
    const __m512 offset = _mm512_fmadd_ps(_mm512_abs_ps(v), margin, _mm512_mul_ps(v, bias));
    const __m512 bound = _mm512_fmadd_ps(_mm512_mul_ps(v, scale), u, offset);
    mask |= uint64_t{_mm512_cmp_ps_mask(bound, floor, _CMP_GE_OQ)} << g;
  }
  return mask;
}

// Eight rows at a time.
__attribute__((target("avx2,fma"))) uint64_t block_bounds_avx2(const uint16_t* sums,
                                                               const float* inverse,
                                                               const BoundTerms& t) {
  const __m256 scale = _mm256_set1_ps(t.scale), bias = _mm256_set1_ps(t.bias),
               margin = _mm256_set1_ps(t.margin), floor = _mm256_set1_ps(t.floor);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  uint64_t mask = 0;
  for (size_t g = 0; g < kBlockRows; g += 8) {
    const __m256 u = _mm256_cvtepi32_ps(
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + g))));
    const __m256 v = _mm256_loadu_ps(inverse + g);
    const __m256 offset =
        _mm256_fmadd_ps(_mm256_and_ps(v, magnitude), margin, _mm256_mul_ps(v, bias));
    const __m256 bound = _mm256_fmadd_ps(_mm256_mul_ps(v, scale), u, offset);
    const int bits = _mm256_movemask_ps(_mm256_cmp_ps(bound, floor, _CMP_GE_OQ));
    mask |= uint64_t{static_cast<uint32_t>(bits)} << g;
  }
  return mask;
}
#endif

// The codes of the first `count` rows regrouped in blocks and their inverse
// norms, made once per storage by its first bounded scan, which asks for its
// word rows (the last block's missing rows have code 0).
const QuantizedScanCache& scan_cache(const QuantizedRows& rows, const float* squares,
                                     uint64_t count) {
  QuantizedScanCache& cache = *rows.scan_cache();
  std::call_once(cache.once, [&] {
    const uint64_t n = std::min(count, rows.shape().rows);
    const uint64_t q = rows.quantizer().quantized_len(), k = rows.quantizer().centroids();
    const uint64_t blocks = (n + kBlockRows - 1) / kBlockRows;
    const uint8_t* codes = rows.codes();
    const float* norms = rows.norms();
    TableMemory regrouped(blocks * q * kBlockRows);  // zeroed
    std::vector<float> inverse(blocks * kBlockRows, std::numeric_limits<float>::quiet_NaN());
    // The squares summed as a scan sums them (pair_sums), so that a row's
    // inverse norm is the one its exact score is scaled by.
    std::vector<float> pairs(2 * q * k, 0.0f);
    for (uint64_t c = 0; c < q * k; ++c) pairs[2 * c + 1] = squares[c];
    // Shared by the scan's threads, a few hundred blocks each (some 20 ns
    // a row): the first bounded scan of 200,000 rows pays about 15 ms on
    // one thread.
    constexpr uint64_t kChunkBlocks = 256;
    const uint64_t chunks = (blocks + kChunkBlocks - 1) / kChunkBlocks;
    share_chunks(chunks, worker_count(chunks, 1), [&](size_t, uint64_t chunk) {
      const uint64_t end = std::min(blocks, (chunk + 1) * kChunkBlocks);
      for (uint64_t b = chunk * kChunkBlocks; b < end; ++b) {
        const uint64_t filled = std::min<uint64_t>(kBlockRows, n - b * kBlockRows);
        uint8_t* out = static_cast<uint8_t*>(regrouped.data()) + b * q * kBlockRows;
        for (uint64_t r = 0; r < filled; ++r) {
          const uint64_t row = b * kBlockRows + r;
          const uint8_t* c = codes + row * q;
          for (uint64_t i = 0; i < q; ++i) {
            if (c[i] >= k) bad_code(c[i], i, k);
            out[i * kBlockRows + r] = c[i];
          }
          const float square = pair_sums(c, pairs.data(), q, k).square;
          inverse[row] = inverse_norm(norms ? norms[row] : 1.0f, square);
        }
      }
    });
    cache.blocks = std::move(regrouped);
    cache.inverse = std::move(inverse);
  });
  return cache;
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

std::vector<BlockKernel> block_kernels() {
  std::vector<BlockKernel> kernels;
#ifdef VARN_BLOCK_KERNELS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi")) {
    kernels.push_back({"avx512vbmi", block_sums_vbmi, block_bounds_avx512});
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    kernels.push_back({"avx2", block_sums_avx2, block_bounds_avx2});
  }
#endif
  kernels.push_back({"plain", block_sums_plain, block_bounds_plain});
  return kernels;
}

bool CodeTables::prepare_blocks(uint64_t rows) {
  static const bool have_kernel = block_kernels().size() > 1;
  const uint64_t q = q_, k = k_;
  if (!have_kernel || pairs_.empty() || !rows_.scan_cache() || q * 255 > 0xffff) return false;
  // One scale for every subquantizer, so that the bytes of a row add up;
  // each subquantizer's least value as its bias.
  const float* table = tables_.data();
  double widest = 0.0, bias = 0.0, largest = 0.0;
  std::vector<double> least(q);
  for (uint64_t i = 0; i < q; ++i) {
    double lo = table[i * k], hi = table[i * k], magnitude = 0.0;
    for (uint64_t c = 0; c < k; ++c) {
      const double v = table[i * k + c];
      if (!std::isfinite(v)) return false;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      magnitude = std::max(magnitude, std::fabs(v));
    }
    least[i] = lo;
    bias += lo;
    widest = std::max(widest, hi - lo);
    largest += magnitude;
  }
  const double scale = widest > 0.0 ? widest / 255.0 : 1.0;
  bytes_.assign(q * 256, 0);
  double error = 0.0;
  for (uint64_t i = 0; i < q; ++i) {
    double worst = 0.0;
    for (uint64_t c = 0; c < k; ++c) {
      const double v = table[i * k + c];
      const double byte = std::clamp(std::round((v - least[i]) / scale), 0.0, 255.0);
      bytes_[i * 256 + c] = static_cast<uint8_t>(byte);
      worst = std::max(worst, std::fabs(v - (least[i] + scale * byte)));
    }
    error += worst;
  }
  // The exact dot product is a float sum of q table values: its rounding is
  // within q x 2^-24 of the sum of their magnitudes (counted twice over).
  error += static_cast<double>(q) * 0x1p-23 * largest;
  const QuantizedScanCache& cache = scan_cache(rows_, squares_, rows);
  if (cache.inverse.size() < rows) return false;
  blocks_ = static_cast<const uint8_t*>(cache.blocks.data());
  inverse_ = cache.inverse.data();
  byte_scale_ = scale;
  byte_bias_ = bias;
  byte_error_ = error;
  return true;
}

BoundTerms CodeTables::bound_terms() const {
  // The f32 bound rounds a few times: each rounding is within 2^-24 of the
  // magnitudes summed, which the widening of 2^-18 of them covers many times.
  const double magnitude =
      std::fabs(byte_bias_) + byte_scale_ * 255.0 * static_cast<double>(q_) + byte_error_;
  return BoundTerms{static_cast<float>(byte_scale_), static_cast<float>(byte_bias_),
                    static_cast<float>(byte_error_ + magnitude * 0x1p-18),
                    -std::numeric_limits<float>::infinity()};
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
  squares_.resize(n_);
  for (size_t i = 0; i < n_; ++i) {
    const PairSums sums = pair_sums(codes_ + i * q, pairs, q, k);
    out[i] = sums.dot;
    squares_[i] = sums.square;
  }
  // The norms apart, once the sums are in: the pass over the codes above
  // never waits on a square root.
  for (size_t i = 0; i < n_; ++i) {
    const float inverse = inverse_norm(norms ? norms[start_ + i] : 1.0f, squares_[i]);
    out[i] = inverse == 0.0f ? 0.0f : out[i] * inverse;
  }
}

size_t CodeScorer::score_above(float floor, float* out) const {
  if (n_ == 0) return 0;
  if (!(floor > -std::numeric_limits<float>::infinity())) {
    score_single(out);  // every row is kept: nothing to skip
    return n_;
  }
  static const BlockKernel kernel = block_kernels().front();
  const uint64_t q = t_.quantizers(), k = t_.centroids();
  const float* pairs = t_.pairs();
  const float* inverse = t_.inverse_norms();
  const uint8_t* table = t_.byte_table();
  BoundTerms terms = t_.bound_terms();
  terms.floor = floor;
  alignas(64) uint16_t sums[kBlockRows];
  const uint64_t end = start_ + n_;
  size_t scored = 0;
  for (uint64_t b = start_ / kBlockRows; b * kBlockRows < end; ++b) {
    const uint64_t base = b * kBlockRows;
    kernel.sums(t_.blocks() + base * q, table, q, sums);
    uint64_t candidates = kernel.bounds(sums, inverse + base, terms);
    // Only the block's rows in [start_, end).
    const uint64_t from = std::max(start_, base) - base,
                   to = std::min(end, base + kBlockRows) - base;
    if (to < kBlockRows) candidates &= (uint64_t{1} << to) - 1;
    candidates &= ~((uint64_t{1} << from) - 1);
    if (candidates == 0) continue;
    if (scored == 0) std::fill(out, out + n_, std::numeric_limits<float>::quiet_NaN());
    for (; candidates != 0; candidates &= candidates - 1) {
      const uint64_t row = base + static_cast<uint64_t>(__builtin_ctzll(candidates));
      const float inv = inverse[row];
      const float dot = pair_sums(codes_ + (row - start_) * q, pairs, q, k).dot;
      out[row - start_] = inv == 0.0f ? 0.0f : dot * inv;
      ++scored;
    }
  }
  return scored;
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
