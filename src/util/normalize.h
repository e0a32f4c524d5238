// Unit scaling of vectors, keeping their norms.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "util/matrix.h"

namespace varn {

// Sums of squares from here up to the largest float are summed exactly
// enough in f32. Below it the squares of the largest values fall towards the
// subnormal range, where they lose their bits (a vector scaled by 1e-30 sums
// to 0); above the largest float the sum overflows (a vector scaled by 1e20
// sums to infinity). 2^-64: a norm of 2^-32, far below any trained vector.
inline constexpr float kSafeMinSquares = 0x1p-64f;

namespace normalize_detail {

// Divides the `n` values that get(i) reads and set(i, v) writes by their L2
// norm unless it is exactly zero; returns the norm.
template <class Get, class Set>
inline float l2_normalize(size_t n, Get&& get, Set&& set) {
  // The ordinary path: squares summed in f32, in order. Every vector of a
  // usable scale takes it, and the fastText conversion writes what it gives.
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += get(i) * get(i);
  if (sum >= kSafeMinSquares && sum <= std::numeric_limits<float>::max()) {
    const float norm = std::sqrt(sum);
    for (size_t i = 0; i < n; ++i) set(i, get(i) / norm);
    return norm;
  }
  // Out of range, or not a number: summed again in double, in which the
  // square of any float is exact and no sum of them overflows, so the
  // direction found does not depend on the vector's scale.
  double wide = 0.0;
  for (size_t i = 0; i < n; ++i) wide += static_cast<double>(get(i)) * get(i);
  const double norm = std::sqrt(wide);
  if (norm == 0.0) return 0.0f;  // the zero vector is left as it is
  // A value that is not finite gives a norm that is not finite either; the
  // division then gives what it gives in f32 (NaN, or 0 beside infinity).
  for (size_t i = 0; i < n; ++i) set(i, static_cast<float>(get(i) / norm));
  return static_cast<float>(norm);  // infinite when the norm exceeds the f32 range
}

}  // namespace normalize_detail

// Divides `v` by its L2 norm unless the norm is exactly zero; returns the
// norm (as f32: infinite beyond the f32 range). The squares are summed in f32
// in order; a sum that overflows or falls below kSafeMinSquares while the
// vector is not zero is summed again in double, so the result does not depend
// on the vector's scale. A NaN norm counts as non-zero.
inline float l2_normalize(float* v, size_t n) {
  return normalize_detail::l2_normalize(
      n, [v](size_t i) { return v[i]; }, [v](size_t i, float x) { v[i] = x; });
}

// The same for a strided view.
inline float l2_normalize(const VecView& v) {
  return normalize_detail::l2_normalize(
      v.len, [&v](size_t i) { return v.get(i); }, [&v](size_t i, float x) { v.set(i, x); });
}

// Scales rows [0, rows) of `m` in place; returns one norm per row.
inline std::vector<float> l2_normalize_array(Matrix& m, size_t rows) {
  std::vector<float> norms(rows);
  for (size_t i = 0; i < rows; ++i) norms[i] = l2_normalize(m.row(i), m.cols());
  return norms;
}

inline std::vector<float> l2_normalize_array(Matrix& m) { return l2_normalize_array(m, m.rows()); }

}  // namespace varn
