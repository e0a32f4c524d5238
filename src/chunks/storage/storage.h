// What every storage offers the container, and the small array types the
// storages trade in.
//
// Every storage kind provides:
//   Shape shape() const;                              // (rows, dims)
//   EmbeddingRow embedding(uint64_t idx) const;       // row idx
//   Matrix embeddings(std::span<const uint64_t>) const; // selected rows
//   void add_row_to(uint64_t idx, float* acc) const;  // acc += row idx
// A row index at or beyond `rows` is an internal fault: nothing outside the
// storage is ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace varn {

struct Shape {
  uint64_t rows;
  uint64_t dims;
};

// An owned rows x cols matrix of f32 in row-major order.
class Matrix {
 public:
  Matrix() = default;
  // Zero-filled.
  Matrix(size_t rows, size_t cols) : rows_(rows), cols_(cols), data_(rows * cols) {}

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

// One row of a storage: borrows the storage's memory (valid while the storage
// lives) or owns a reconstruction. Only ever read.
class EmbeddingRow {
 public:
  static EmbeddingRow borrowed(const float* data, size_t len) { return EmbeddingRow(data, len); }
  static EmbeddingRow owned(std::vector<float> values) {
    EmbeddingRow r(nullptr, values.size());
    r.owned_ = std::move(values);
    r.data_ = r.owned_.data();
    return r;
  }
  EmbeddingRow(EmbeddingRow&& other) noexcept
      : data_(other.data_), len_(other.len_), owned_(std::move(other.owned_)) {
    if (!owned_.empty()) data_ = owned_.data();
  }
  EmbeddingRow(const EmbeddingRow&) = delete;

  const float* data() const { return data_; }
  size_t size() const { return len_; }
  float operator[](size_t i) const { return data_[i]; }
  std::span<const float> span() const { return {data_, len_}; }

 private:
  EmbeddingRow(const float* data, size_t len) : data_(data), len_(len) {}
  const float* data_;
  size_t len_;
  std::vector<float> owned_;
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

// Faults unless idx < rows.
void check_row(uint64_t idx, uint64_t rows);

}  // namespace varn
