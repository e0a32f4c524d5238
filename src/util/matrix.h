// The small f32 array types shared by the storages, the container, the unit
// scaling and the bindings: an owned row-major matrix, and writable views of
// a vector and of a matrix with any strides.
#pragma once

#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

namespace varn {

// An owned rows x cols matrix of f32 in row-major order.
class Matrix {
 public:
  Matrix() = default;
  // Zero-filled.
  Matrix(size_t rows, size_t cols) : rows_(rows), cols_(cols), data_(rows * cols) {}
  // Takes `data`, which must hold rows * cols values.
  Matrix(size_t rows, size_t cols, std::vector<float> data)
      : rows_(rows), cols_(cols), data_(std::move(data)) {
    data_.resize(rows * cols);
  }

  size_t rows() const { return rows_; }
  size_t cols() const { return cols_; }
  float* row(size_t i) { return data_.data() + i * cols_; }
  const float* row(size_t i) const { return data_.data() + i * cols_; }
  float* data() { return data_.data(); }
  const float* data() const { return data_.data(); }

 private:
  size_t rows_ = 0;
  size_t cols_ = 0;
  std::vector<float> data_;  // rows_ * cols_ values
};

// A writable f32 vector with any byte stride (negative strides walk backwards
// from `base`), such as a strided NumPy array.
struct VecView {
  char* base;
  ptrdiff_t byte_stride;
  size_t len;

  static VecView contiguous(float* data, size_t len) {
    return VecView{reinterpret_cast<char*>(data), static_cast<ptrdiff_t>(sizeof(float)), len};
  }
  bool is_contiguous() const { return byte_stride == sizeof(float); }
  float get(size_t i) const {
    float v;
    std::memcpy(&v, base + static_cast<ptrdiff_t>(i) * byte_stride, sizeof v);
    return v;
  }
  void set(size_t i, float v) const {
    std::memcpy(base + static_cast<ptrdiff_t>(i) * byte_stride, &v, sizeof v);
  }
  // Copies `len` values from `src`.
  void assign(const float* src) const {
    if (len == 0) return;  // an empty target may have no memory at all
    if (is_contiguous()) {
      std::memcpy(base, src, len * sizeof(float));
    } else {
      for (size_t i = 0; i < len; ++i) set(i, src[i]);
    }
  }
};

// A writable rows x cols f32 matrix with any byte strides (negative strides
// walk backwards from `base`), such as a NumPy array.
struct MatView {
  char* base;
  ptrdiff_t row_stride;  // bytes from one row to the next
  ptrdiff_t col_stride;  // bytes from one column to the next
  size_t rows;
  size_t cols;

  VecView row(size_t i) const {
    return VecView{base + static_cast<ptrdiff_t>(i) * row_stride, col_stride, cols};
  }
};

}  // namespace varn
