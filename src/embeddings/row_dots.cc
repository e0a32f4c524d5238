/*
 * Computes, for each row of a dense matrix, its dot product with one query and its own sum of
 * squares. row_dots hands its arguments unchanged to one of two kernels with the same signature, a
 * portable loop or an AVX2 one, which pick_kernel selects from what the processor reports. Both
 * kernels restart their partial sums at zero for each row, so a row's results depend on that row
 * and the query alone. With d of 0 both write zeros, and with n of 0 they write nothing.
 */
#include "embeddings/row_dots.h"

#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VARN_ROW_DOTS_AVX2 1
#endif

namespace varn {

namespace {

// Any processor: eight partial sums of each kind, which the compiler keeps in
// vector registers.
void row_dots_plain(const float* query, const float* rows, size_t n, size_t d, float* dots,
                    float* squares) {
  constexpr size_t kLanes = 8;
  const size_t full = d - d % kLanes;
  for (size_t i = 0; i < n; ++i) {
    const float* row = rows + i * d;
    float dot[kLanes] = {}, square[kLanes] = {};
    for (size_t j = 0; j < full; j += kLanes) {
      for (size_t l = 0; l < kLanes; ++l) {
        dot[l] += query[j + l] * row[j + l];
        square[l] += row[j + l] * row[j + l];
      }
    }
    // The fewer than eight values left go into the first sums: with d = 19, full is 16 and values
    // 16 to 18 join sums 0 to 2.
    for (size_t j = full; j < d; ++j) {
      dot[j - full] += query[j] * row[j];
      square[j - full] += row[j] * row[j];
    }
    float dot_sum = 0.0f, square_sum = 0.0f;
    for (size_t l = 0; l < kLanes; ++l) {
      dot_sum += dot[l];
      square_sum += square[l];
    }
    dots[i] = dot_sum;
    squares[i] = square_sum;
  }
}

#ifdef VARN_ROW_DOTS_AVX2

// Halves the vector three times: the upper four lanes are added to the lower four, then lanes 2
// and 3 to lanes 0 and 1, then lane 1 to lane 0.
__attribute__((target("avx2,fma"))) inline float sum_lanes(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Sixteen values a step, in two independent pairs of sums; the last d % 8
// values through a masked load, which reads nothing past the row (a row may
// end where the mapping does).
__attribute__((target("avx2,fma"))) void row_dots_avx2(const float* query, const float* rows,
                                                       size_t n, size_t d, float* dots,
                                                       float* squares) {
  const size_t sixteens = d - d % 16, eights = d - d % 8;
  alignas(32) static constexpr int32_t kMask[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                    0,  0,  0,  0,  0,  0,  0,  0};
  // The window of eight starts d % 8 entries before the zeros: with d = 27 it starts at entry 5
  // and selects three lanes.
  const __m256i tail =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMask + 8 - (d - eights)));
  const __m256 query_tail =
      eights < d ? _mm256_maskload_ps(query + eights, tail) : _mm256_setzero_ps();
  for (size_t i = 0; i < n; ++i) {
    const float* row = rows + i * d;
    __m256 dot0 = _mm256_setzero_ps(), dot1 = _mm256_setzero_ps();
    __m256 square0 = _mm256_setzero_ps(), square1 = _mm256_setzero_ps();
    size_t j = 0;
    for (; j < sixteens; j += 16) {
      const __m256 a = _mm256_loadu_ps(row + j), b = _mm256_loadu_ps(row + j + 8);
      dot0 = _mm256_fmadd_ps(a, _mm256_loadu_ps(query + j), dot0);
      dot1 = _mm256_fmadd_ps(b, _mm256_loadu_ps(query + j + 8), dot1);
      square0 = _mm256_fmadd_ps(a, a, square0);
      square1 = _mm256_fmadd_ps(b, b, square1);
    }
    // At most one full group of eight is left here: with d = 27 the loop stops at 16, this step
    // takes 16 to 23 and the masked one 24 to 26.
    if (j < eights) {
      const __m256 a = _mm256_loadu_ps(row + j);
      dot0 = _mm256_fmadd_ps(a, _mm256_loadu_ps(query + j), dot0);
      square0 = _mm256_fmadd_ps(a, a, square0);
    }
    // Lanes outside the mask load as zero and so add nothing to the sums.
    if (eights < d) {
      const __m256 a = _mm256_maskload_ps(row + eights, tail);
      dot1 = _mm256_fmadd_ps(a, query_tail, dot1);
      square1 = _mm256_fmadd_ps(a, a, square1);
    }
    dots[i] = sum_lanes(_mm256_add_ps(dot0, dot1));
    squares[i] = sum_lanes(_mm256_add_ps(square0, square1));
  }
}

#endif

using Kernel = void (*)(const float*, const float*, size_t, size_t, float*, float*);

Kernel pick_kernel() {
#ifdef VARN_ROW_DOTS_AVX2
  // Fills in the data the checks below read, which may not be set yet when the first call comes
  // from a static initializer.
  __builtin_cpu_init();
  // Both features are required, as the kernel is compiled with both and would stop on an illegal
  // instruction without them.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return row_dots_avx2;
#endif
  return row_dots_plain;
}

}  // namespace

void row_dots(const float* query, const float* rows, size_t n, size_t d, float* dots,
              float* squares) {
  // Initialization of a local static is thread-safe, so concurrent first calls wait for one
  // choice.
  static const Kernel kernel = pick_kernel();
  kernel(query, rows, n, d, dots, squares);
}

}  // namespace varn
