// Unit scaling of vectors, keeping their norms.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "util/matrix.h"

namespace varn {

// Divides `v` by its L2 norm (summed in f32, in order) unless the norm is
// exactly zero; returns the norm. A NaN norm counts as non-zero.
inline float l2_normalize(float* v, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += v[i] * v[i];
  float norm = std::sqrt(sum);
  if (norm != 0.0f) {
    for (size_t i = 0; i < n; ++i) v[i] /= norm;
  }
  return norm;
}

// The same for a strided view.
inline float l2_normalize(const VecView& v) {
  float sum = 0.0f;
  for (size_t i = 0; i < v.len; ++i) sum += v.get(i) * v.get(i);
  float norm = std::sqrt(sum);
  if (norm != 0.0f) {
    for (size_t i = 0; i < v.len; ++i) v.set(i, v.get(i) / norm);
  }
  return norm;
}

// Scales rows [0, rows) of `m` in place; returns one norm per row.
inline std::vector<float> l2_normalize_array(Matrix& m, size_t rows) {
  std::vector<float> norms(rows);
  for (size_t i = 0; i < rows; ++i) norms[i] = l2_normalize(m.row(i), m.cols());
  return norms;
}

inline std::vector<float> l2_normalize_array(Matrix& m) { return l2_normalize_array(m, m.rows()); }

}  // namespace varn
