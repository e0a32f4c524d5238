// Dense f32 matrix held in memory, and its chunk.
//
// Chunk (identifier 2):
//   u64 chunk length = 16 + pad + rows * dims * 4
//   u64 rows | u32 dims | u32 type id 10 (f32)
//   pad zero bytes (1 to 4) so the data starts at a multiple of 4
//   rows * dims f32, row-major
#pragma once

#include "chunks/storage/storage.h"
#include "error/error.h"
#include "io/writer.h"

namespace varn {

// Writes the NdArray chunk for a rows x dims row-major matrix at `data`.
Status write_ndarray_chunk(BufWriter& w, const float* data, uint64_t rows, uint64_t dims);

class NdArray {
 public:
  explicit NdArray(Matrix matrix) : matrix_(std::move(matrix)) {}

  Shape shape() const { return {matrix_.rows(), matrix_.cols()}; }
  // Borrows the row (no copy).
  EmbeddingRow embedding(uint64_t idx) const {
    check_row(idx, matrix_.rows());
    return EmbeddingRow::borrowed(matrix_.row(idx), matrix_.cols());
  }
  Matrix embeddings(std::span<const uint64_t> rows) const;
  void add_row_to(uint64_t idx, float* acc) const {
    check_row(idx, matrix_.rows());
    const float* row = matrix_.row(idx);
    for (size_t j = 0; j < matrix_.cols(); ++j) acc[j] += row[j];
  }

  // The whole matrix, read-only and writable.
  const Matrix& view() const { return matrix_; }
  Matrix& view_mut() { return matrix_; }

  Status write_chunk(BufWriter& w) const {
    return write_ndarray_chunk(w, matrix_.data(), matrix_.rows(), matrix_.cols());
  }

 private:
  Matrix matrix_;
};

}  // namespace varn
