/*
 * Turns rows of byte codes back into vectors: each code picks one centroid from its subquantizer's
 * codebook, the centroids are laid side by side, and an optional square projection is applied to
 * the result. Reconstruction runs check_codes, then gather, then project; the adding methods stop
 * before the projection and accumulate scaled centroids into the caller's buffer. Adding many rows
 * at once has its own kernels, chosen by subvector length and, for length 4, by what the processor
 * supports. scan_tables() derives centroid norms and a test of the projection on first use and
 * keeps them.
 */
#include "chunks/storage/quantized/product_quantizer.h"

#include <cmath>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#include <string>

#include "util/fault.h"

#ifdef VARN_HAVE_EIGEN
#include <Eigen/Core>
#endif

namespace varn {

// The zero test has to precede the remainder, which would otherwise divide by zero. A length of 0
// is a fault, while an uneven split is returned as an error: 300 values over 75 codes give 4 each,
// but 300 over 7 leave 6.
Status check_quantizer_invariants(uint64_t quantized_len, uint64_t reconstructed_len) {
  if (quantized_len == 0) {
    fault("Attempted to construct a product quantizer with a quantized embedding length of 0.");
  }
  if (reconstructed_len % quantized_len != 0) {
    return Error::format("Reconstructed embedding length (" + std::to_string(reconstructed_len) +
                         ") not a multiple of the quantized embedding length: (" +
                         std::to_string(quantized_len) + ")");
  }
  return Status::success();
}

// A once_flag can be neither copied nor moved. Keeping it with its tables behind a shared pointer
// lets the quantizer itself be moved.
struct ProductQuantizer::LazyTables {
  std::once_flag once;
  ScanTables tables;
};

// Takes over the codebooks and projection and checks their sizes once, so that the loops below can
// index them without bounds checks.
ProductQuantizer::ProductQuantizer(uint64_t quantizers, uint64_t centroids, uint64_t sub_len,
                                   std::vector<float> codebooks,
                                   std::optional<std::vector<float>> projection)
    : quantizers_(quantizers),
      centroids_(centroids),
      sub_len_(sub_len),
      codebooks_(std::move(codebooks)),
      projection_(std::move(projection)),
      tables_(std::make_shared<LazyTables>()) {
  if (quantizers_ == 0 || centroids_ == 0 || sub_len_ == 0) {
    fault("Attempted to construct a product quantizer without quantizers.");
  }
  uint64_t values;
  // Both products are checked before the comparison, since a wrapped one could match a codebook
  // that is too small. 75 subquantizers of 256 centroids with 4 values each need 76800 floats.
  if (__builtin_mul_overflow(quantizers_, centroids_, &values) ||
      __builtin_mul_overflow(values, sub_len_, &values)) {
    fault("Codebook size of a product quantizer does not fit in 64 bits");
  }
  fault_unless_equal(codebooks_.size(), values,
                     "Codebooks must hold quantizers x centroids x subvector length values");
  if (projection_) {
    // R <= Q x K x d, which fits; R x R may not.
    uint64_t r = reconstructed_len();
    uint64_t square;
    if (__builtin_mul_overflow(r, r, &square)) {
      fault("Projection size of a product quantizer does not fit in 64 bits");
    }
    fault_unless_equal(projection_->size(), square,
                       "Projection must be a square matrix of the reconstructed length");
  }
}

namespace {

// out[i * D + k] (+)= scale * centroid k of subquantizer i chosen by codes[i],
// for subvectors of D values known at compile time (the inner loop unrolls
// and vectorizes) or, with D = 0, of `d` values.
template <size_t D, bool kAdd>
void gather_centroids(const float* codebooks, uint64_t q, uint64_t k, uint64_t d,
                      const uint8_t* codes, float scale, float* out) {
  const uint64_t len = D == 0 ? d : D;
  for (uint64_t i = 0; i < q; ++i) {
    // Codebooks lie one after another, k centroids each. With k = 256 and len = 4, code 5 of
    // subquantizer 2 starts at (2 * 256 + 5) * 4 = 2068.
    const float* centroid = codebooks + (i * k + codes[i]) * len;
    float* part = out + i * len;
    for (uint64_t j = 0; j < len; ++j) {
      // Without kAdd the old contents of out are overwritten and scale is ignored.
      if constexpr (kAdd) {
        part[j] += scale * centroid[j];
      } else {
        part[j] = centroid[j];
      }
    }
  }
}

// Picks the loop compiled for this subvector length. Lengths without a case of their own, such as
// 7 or 12, take the D = 0 version, which computes the same values with a length known only at run
// time.
template <bool kAdd>
void gather(const float* codebooks, uint64_t q, uint64_t k, uint64_t d, const uint8_t* codes,
            float scale, float* out) {
  switch (d) {
    case 1: return gather_centroids<1, kAdd>(codebooks, q, k, d, codes, scale, out);
    case 2: return gather_centroids<2, kAdd>(codebooks, q, k, d, codes, scale, out);
    case 3: return gather_centroids<3, kAdd>(codebooks, q, k, d, codes, scale, out);
    case 4: return gather_centroids<4, kAdd>(codebooks, q, k, d, codes, scale, out);
    case 5: return gather_centroids<5, kAdd>(codebooks, q, k, d, codes, scale, out);
    case 6: return gather_centroids<6, kAdd>(codebooks, q, k, d, codes, scale, out);
    case 8: return gather_centroids<8, kAdd>(codebooks, q, k, d, codes, scale, out);
    case 10: return gather_centroids<10, kAdd>(codebooks, q, k, d, codes, scale, out);
    default: return gather_centroids<0, kAdd>(codebooks, q, k, d, codes, scale, out);
  }
}

// out[i * D + k] += scales[r] * centroid k of subquantizer i chosen by
// codes[r][i], for each row r in order, a subquantizer at a time: its D sums
// stay in registers over the rows (each value gets the additions of
// gather_centroids<D, true> row after row, in the same order). D = 0: `d`
// values, summed in place.
template <size_t D>
void add_rows_centroids(const float* codebooks, uint64_t q, uint64_t k, uint64_t d,
                        const uint8_t* const* codes, const float* scales, size_t n, float* out) {
  const uint64_t len = D == 0 ? d : D;
  for (uint64_t i = 0; i < q; ++i) {
    const float* book = codebooks + i * k * len;
    float* part = out + i * len;
    if constexpr (D == 0) {
      for (size_t r = 0; r < n; ++r) {
        const float* centroid = book + codes[r][i] * len;
        for (uint64_t j = 0; j < len; ++j) part[j] += scales[r] * centroid[j];
      }
    } else {
      float sum[D];
      // The sums start from what out already holds, so the rows are added to it, and with n = 0 it
      // is written back unchanged.
      for (size_t j = 0; j < D; ++j) sum[j] = part[j];
      for (size_t r = 0; r < n; ++r) {
        const float* centroid = book + codes[r][i] * D;
        const float scale = scales[r];
        for (size_t j = 0; j < D; ++j) sum[j] += scale * centroid[j];
      }
      for (size_t j = 0; j < D; ++j) part[j] = sum[j];
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// add_rows_centroids<4> with AVX2 (the same multiplications and additions,
// eight values at a time): four subquantizers a step, their sixteen sums in
// two registers over the rows, so that two chains of additions run at once
// while each row's centroids come from the codebooks (in the second-level
// cache: 256 KiB for 75 x 256 centroids of 4 values).
__attribute__((target("avx2"))) void add_rows_centroids4_avx2(const float* codebooks, uint64_t q,
                                                              uint64_t k,
                                                              const uint8_t* const* codes,
                                                              const float* scales, size_t n,
                                                              float* out) {
  const uint64_t book = k * 4;
  uint64_t i = 0;
  // Steps only while four whole subquantizers remain, because each step loads and stores 16 floats
  // of out. With q = 75 this covers 72, and the loop after it takes the last 3.
  for (; i + 4 <= q; i += 4) {
    const float* b0 = codebooks + i * book;
    const float* b1 = b0 + book;
    const float* b2 = b1 + book;
    const float* b3 = b2 + book;
    __m256 low = _mm256_loadu_ps(out + i * 4), high = _mm256_loadu_ps(out + i * 4 + 8);
    for (size_t r = 0; r < n; ++r) {
      const uint8_t* c = codes[r] + i;
      const __m256 scale = _mm256_broadcast_ss(scales + r);
      // Register a holds the centroids of subquantizers i and i + 1, and b those of i + 2 and i +
      // 3, matching the order of the sums in low and high.
      const __m256 a = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(b0 + c[0] * 4)),
                                            _mm_loadu_ps(b1 + c[1] * 4), 1);
      const __m256 b = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(b2 + c[2] * 4)),
                                            _mm_loadu_ps(b3 + c[3] * 4), 1);
      low = _mm256_add_ps(low, _mm256_mul_ps(scale, a));
      high = _mm256_add_ps(high, _mm256_mul_ps(scale, b));
    }
    _mm256_storeu_ps(out + i * 4, low);
    _mm256_storeu_ps(out + i * 4 + 8, high);
  }
  // The up to three subquantizers left over, in 128-bit registers that cover exactly one centroid
  // of 4 values.
  for (; i < q; ++i) {
    const float* b0 = codebooks + i * book;
    __m128 sum = _mm_loadu_ps(out + i * 4);
    for (size_t r = 0; r < n; ++r) {
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(scales[r]), _mm_loadu_ps(b0 + codes[r][i] * 4)));
    }
    _mm_storeu_ps(out + i * 4, sum);
  }
}

// The same with AVX-512: sixteen subquantizers a step (then eight, then one
// at a time), their sums in four registers (two, one), each row's centroids
// loaded into them four at a time: half the additions and multiplications of
// the AVX2 loop, and four chains of additions at once instead of two.
// kBook: the values of one subquantizer's codebook when known at compile
// time (256 centroids: each centroid's address is then the code's offset
// from a constant one, one addition fewer per code), else 0.
template <size_t kRegisters, uint64_t kBook>
__attribute__((target("avx512f"))) inline void add_rows_centroids4_avx512_step(
    const float* book0, uint64_t runtime_book, const uint8_t* const* codes, uint64_t i,
    const float* scales, size_t n, float* out) {
  const uint64_t book = kBook != 0 ? kBook : runtime_book;
  // Rounded explicitly, so that the compiler cannot fuse them into one
  // multiply-add (which the other loops, and add_centroids, never do).
  constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  __m512 sums[kRegisters];
  // Each register holds the sums of four neighbouring subquantizers, 16 floats, so kRegisters = 4
  // covers 16 subquantizers and 64 values of out.
  for (size_t g = 0; g < kRegisters; ++g) sums[g] = _mm512_loadu_ps(out + i * 4 + 16 * g);
  for (size_t r = 0; r < n; ++r) {
    const uint8_t* c = codes[r] + i;
    const __m512 scale = _mm512_set1_ps(scales[r]);
    for (size_t g = 0; g < kRegisters; ++g) {
      const float* b = book0 + 4 * g * book;
      // Centroid of subquantizer i + 4 * g + j. book0 and c have already been advanced to
      // subquantizer i, so only the offset within the step is added here.
      auto centroid = [&](size_t j) {
        return _mm_loadu_ps(b + j * book + size_t{c[4 * g + j]} * 4);
      };
      // Two centroids into each half (a 256-bit insert each), then the
      // halves together: one 512-bit shuffle instead of three.
      const __m256 lo = _mm256_insertf128_ps(_mm256_castps128_ps256(centroid(0)), centroid(1), 1);
      const __m256 hi = _mm256_insertf128_ps(_mm256_castps128_ps256(centroid(2)), centroid(3), 1);
      // The insert is done on doubles because the form for eight floats needs AVX-512DQ, while
      // this function asks for AVX-512F only. The casts change the type and not the bits.
      __m512 v = _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(lo)),
                                                     _mm256_castps_pd(hi), 1));
      sums[g] = _mm512_add_round_ps(sums[g], _mm512_mul_round_ps(scale, v, kNearest), kNearest);
    }
  }
  for (size_t g = 0; g < kRegisters; ++g) _mm512_storeu_ps(out + i * 4 + 16 * g, sums[g]);
}

// Returns the first subquantizer it has not handled; at most 7 remain for the caller. With q = 75,
// four steps of 16 reach 64, one step of 8 reaches 72, and 3 are left.
template <uint64_t kBook>
__attribute__((target("avx512f"))) uint64_t add_rows_centroids4_avx512_groups(
    const float* codebooks, uint64_t q, uint64_t book, const uint8_t* const* codes,
    const float* scales, size_t n, float* out) {
  uint64_t i = 0;
  for (; i + 16 <= q; i += 16) {
    add_rows_centroids4_avx512_step<4, kBook>(codebooks + i * book, book, codes, i, scales, n, out);
  }
  for (; i + 8 <= q; i += 8) {
    add_rows_centroids4_avx512_step<2, kBook>(codebooks + i * book, book, codes, i, scales, n, out);
  }
  return i;
}

__attribute__((target("avx512f"))) void add_rows_centroids4_avx512(const float* codebooks,
                                                                   uint64_t q, uint64_t k,
                                                                   const uint8_t* const* codes,
                                                                   const float* scales, size_t n,
                                                                   float* out) {
  constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const uint64_t book = k * 4;
  // 1024 is 256 centroids of 4 values, the book size passed as a compile-time constant. It must
  // equal book whenever it is used, since the step then ignores the runtime value.
  uint64_t i =
      k == 256 ? add_rows_centroids4_avx512_groups<1024>(codebooks, q, book, codes, scales, n, out)
               : add_rows_centroids4_avx512_groups<0>(codebooks, q, book, codes, scales, n, out);
  // The last subquantizers one at a time, in the low lanes (the others zero).
  for (; i < q; ++i) {
    const float* b0 = codebooks + i * book;
    // Full-width registers are used for four values because the packed operations with explicit
    // rounding exist only at 512 bits.
    __m512 sum = _mm512_zextps128_ps512(_mm_loadu_ps(out + i * 4));
    for (size_t r = 0; r < n; ++r) {
      const __m512 a = _mm512_zextps128_ps512(_mm_loadu_ps(b0 + size_t{codes[r][i]} * 4));
      sum = _mm512_add_round_ps(sum, _mm512_mul_round_ps(_mm512_set1_ps(scales[r]), a, kNearest),
                                kNearest);
    }
    // Only the low four lanes are stored, so the values of out after this subquantizer stay
    // untouched.
    _mm_storeu_ps(out + i * 4, _mm512_castps512_ps128(sum));
  }
}

// Asks the processor once and keeps the answer. The AVX-512 kernels are compiled for that
// instruction set whatever the build's target, so they may run only after this has returned true.
bool have_avx512() {
  static const bool avx512 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return avx512;
}

// The same one-time test for the AVX2 kernel.
bool have_avx2() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}
#endif

}  // namespace

// Adds scales[r] times the concatenated centroids of row r to acc, for n rows. acc must hold
// quantizers x subvector length values. The projection is not applied, so a caller who needs
// projected values has to call project() on the sum.
void ProductQuantizer::add_centroids_of_rows(const uint8_t* const* codes, const float* scales,
                                             size_t n, float* acc) const {
  // All rows are checked before the first addition, because the kernels use the codes as offsets
  // without a test of their own.
  for (size_t r = 0; r < n; ++r) check_codes(codes[r]);
  const float* b = codebooks_.data();
  const uint64_t q = quantizers_, k = centroids_, d = sub_len_;
  switch (d) {
    case 1: return add_rows_centroids<1>(b, q, k, d, codes, scales, n, acc);
    case 2: return add_rows_centroids<2>(b, q, k, d, codes, scales, n, acc);
    case 3: return add_rows_centroids<3>(b, q, k, d, codes, scales, n, acc);
    case 4:
#if defined(__x86_64__) && defined(__GNUC__)
      // The widest kernel the processor supports is tried first. The plain loop after these tests
      // serves processors with neither and builds for other platforms.
      if (have_avx512()) return add_rows_centroids4_avx512(b, q, k, codes, scales, n, acc);
      if (have_avx2()) return add_rows_centroids4_avx2(b, q, k, codes, scales, n, acc);
#endif
      return add_rows_centroids<4>(b, q, k, d, codes, scales, n, acc);
    case 5: return add_rows_centroids<5>(b, q, k, d, codes, scales, n, acc);
    case 6: return add_rows_centroids<6>(b, q, k, d, codes, scales, n, acc);
    case 8: return add_rows_centroids<8>(b, q, k, d, codes, scales, n, acc);
    case 10: return add_rows_centroids<10>(b, q, k, d, codes, scales, n, acc);
    default: return add_rows_centroids<0>(b, q, k, d, codes, scales, n, acc);
  }
}

// Guards the codebook lookups: a code at or above the number of centroids would read from the next
// subquantizer's codebook or, for the last one, past the end. With 16 centroids, code 16 is the
// first one refused.
void ProductQuantizer::check_codes(const uint8_t* codes) const {
  // Codes are bytes: with 256 centroids or more every code is one.
  if (centroids_ >= 256) return;
  for (uint64_t i = 0; i < quantizers_; ++i) {
    uint64_t c = codes[i];
    if (c >= centroids_) {
      fault("Code " + std::to_string(c) + " of subquantizer " + std::to_string(i) +
            " is out of range for a codebook of " + std::to_string(centroids_) + " centroids");
    }
  }
}

// Overwrites out with the chosen centroids side by side, before any projection. The scale of 1 is
// only a filler here, as the overwriting loop does not use it.
void ProductQuantizer::concat_centroids(const uint8_t* codes, float* out) const {
  check_codes(codes);
  gather<false>(codebooks_.data(), quantizers_, centroids_, sub_len_, codes, 1.0f, out);
}

void ProductQuantizer::add_centroids(const uint8_t* codes, float scale, float* acc) const {
  check_codes(codes);
  gather<true>(codebooks_.data(), quantizers_, centroids_, sub_len_, codes, scale, acc);
}

// Computes out = P * r with P stored row by row. r and out must not overlap: results are written
// while r is still being read.
void ProductQuantizer::project(const float* r, float* out) const {
  if (!projection_) fault("A product quantizer without a projection has nothing to project with");
  const size_t r_len = reconstructed_len();
  const float* p = projection_->data();
#ifdef VARN_HAVE_EIGEN
  using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Eigen::Map<const RowMajor> pm(p, r_len, r_len);
  Eigen::Map<const Eigen::VectorXf> rv(r, r_len);
  Eigen::Map<Eigen::VectorXf> vv(out, r_len);
  // noalias() lets Eigen write straight into out without a temporary, which is correct only
  // because the buffers are separate.
  vv.noalias() = pm * rv;
#else
  for (size_t j = 0; j < r_len; ++j) {
    float sum = 0.0f;
    for (size_t i = 0; i < r_len; ++i) sum += p[j * r_len + i] * r[i];
    out[j] = sum;
  }
#endif
}

// Builds the tables on the first call. call_once makes concurrent callers wait until they are
// complete, and later calls return the same object.
const ProductQuantizer::ScanTables& ProductQuantizer::scan_tables() const {
  std::call_once(tables_->once, [&] {
    ScanTables& t = tables_->tables;
    t.centroid_squares.resize(quantizers_ * centroids_);
    // c runs over the centroids of all subquantizers in codebook order, so the square for code v
    // of subquantizer i is at i * centroids_ + v.
    for (uint64_t c = 0; c < quantizers_ * centroids_; ++c) {
      const float* centroid = codebooks_.data() + c * sub_len_;
      double square = 0.0;
      // Summed in double and rounded to float once at the end, which keeps rounding errors from
      // building up.
      for (uint64_t k = 0; k < sub_len_; ++k) square += double{centroid[k]} * centroid[k];
      t.centroid_squares[c] = static_cast<float>(square);
    }
    if (!projection_) {
      // No projection acts as the identity, which is a rotation. The return leaves only the
      // lambda, and scale keeps its initial value.
      t.rotation = true;
      return;
    }
    // P^T P = s^2 I, to float precision: the Gram matrix of P's columns.
    const size_t r_len = reconstructed_len();
    const float* p = projection_->data();
    // Built from one row of P at a time, so P is read in storage order. The work grows with the
    // cube of r_len, 27 million multiply-adds for 300, which is a reason to do it only once.
    std::vector<double> gram(r_len * r_len, 0.0);
    for (size_t row = 0; row < r_len; ++row) {
      const float* pr = p + row * r_len;
      for (size_t i = 0; i < r_len; ++i) {
        const double pi = pr[i];
        double* g = gram.data() + i * r_len;
        for (size_t j = 0; j < r_len; ++j) g[j] += pi * pr[j];
      }
    }
    double trace = 0.0;
    for (size_t i = 0; i < r_len; ++i) trace += gram[i * r_len + i];
    const double square = trace / static_cast<double>(r_len);
    // A zero, infinite or NaN mean rules out a rotation at once, and the loop below is then
    // skipped.
    bool rotation = std::isfinite(square) && square > 0.0;
    for (size_t i = 0; rotation && i < r_len; ++i) {
      for (size_t j = 0; j < r_len; ++j) {
        const double want = i == j ? square : 0.0;
        // The tolerance is relative to s^2, so the size of P does not matter: with a mean of 4
        // each entry may be off by 4e-4. Written as a negated <= so that a NaN entry fails the
        // test, which a plain > would let through.
        if (!(std::abs(gram[i * r_len + j] - want) <= 1e-4 * square)) {
          rotation = false;
          break;
        }
      }
    }
    t.rotation = rotation;
    // s itself, the factor by which P stretches every vector; 2 in the example above.
    t.scale = rotation ? static_cast<float>(std::sqrt(square)) : 1.0f;
  });
  return tables_->tables;
}

// Writes the reconstructed row to out, which must have room for reconstructed_len() values.
void ProductQuantizer::reconstruct(std::span<const uint8_t> codes, float* out) const {
  fault_unless_equal(codes.size(), quantizers_, "A row must have one code per subquantizer");
  const size_t r_len = reconstructed_len();
  if (!projection_) {
    concat_centroids(codes.data(), out);
    return;
  }
  // The centroids go to a buffer of their own because project() cannot work in place.
  std::vector<float> concat(r_len);
  concat_centroids(codes.data(), concat.data());
  project(concat.data(), out);
}

std::vector<float> ProductQuantizer::reconstruct(std::span<const uint8_t> codes) const {
  std::vector<float> out(reconstructed_len());
  reconstruct(codes, out.data());
  return out;
}

// Reconstructs the rows of a code matrix, one result row each. All centroids are gathered first,
// so that the projection can run as a single matrix product.
Matrix ProductQuantizer::reconstruct_batch(std::span<const uint8_t> codes) const {
  fault_unless_equal(codes.size() % quantizers_, 0,
                     "A code matrix must have one code per subquantizer in every row");
  const size_t m = codes.size() / quantizers_;
  const size_t r_len = reconstructed_len();
  Matrix concat(m, r_len);
  for (size_t row = 0; row < m; ++row) {
    concat_centroids(codes.data() + row * quantizers_, concat.row(row));
  }
  // Without a projection the gathered centroids are already the result. An empty code matrix also
  // returns here, with no rows.
  if (!projection_ || m == 0) return concat;
  Matrix out(m, r_len);
  const float* p = projection_->data();
#ifdef VARN_HAVE_EIGEN
  using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Eigen::Map<const RowMajor> pm(p, r_len, r_len);
  Eigen::Map<const RowMajor> xm(concat.data(), m, r_len);
  Eigen::Map<RowMajor> ym(out.data(), m, r_len);
  // The vectors are rows here, so P * x for each of them becomes X * P^T for the whole matrix.
  ym.noalias() = xm * pm.transpose();
#else
  for (size_t row = 0; row < m; ++row) {
    const float* x = concat.row(row);
    float* y = out.row(row);
    for (size_t j = 0; j < r_len; ++j) {
      float sum = 0.0f;
      // The same product as in project(), for row `row` of the batch: y[j] is row j of P times x.
      for (size_t i = 0; i < r_len; ++i) sum += p[j * r_len + i] * x[i];
      y[j] = sum;
    }
  }
#endif
  return out;
}

}  // namespace varn
