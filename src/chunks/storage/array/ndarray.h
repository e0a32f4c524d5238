// Dense f32 matrix held in memory, and its chunk.
//
// Chunk (identifier 2):
//   u64 chunk length = 16 + pad + rows * dims * 4
//   u64 rows | u32 dims | u32 type id 10 (f32)
//   pad zero bytes (1 to 4) so the data starts at a multiple of 4
//   rows * dims f32, row-major
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "chunks/chunk.h"
#include "chunks/storage/storage.h"
#include "error/error.h"
#include "io/reader.h"
#include "io/writer.h"

namespace varn {

// The storage operations over a dense matrix held anywhere: `rows` rows of
// `dims` f32 values, row-major and contiguous, at `data`. Borrows the values.
// Both dense kinds (NdArray in memory, MmapArray over the file) hand out
// their matrix as one, so that callers may read rows in place.
class DenseRows {
 public:
  DenseRows(const float* data, uint64_t rows, uint64_t dims)
      : data_(data), rows_(rows), dims_(dims) {}

  Shape shape() const { return {rows_, dims_}; }
  // The first value of row `idx`; the row's dims values follow it, and the
  // next rows after them. Faults unless idx < rows.
  const float* row(uint64_t idx) const {
    check_row(idx, rows_);
    return data_ + idx * dims_;
  }
  // Borrows the row (no copy).
  EmbeddingRow embedding(uint64_t idx) const {
    return EmbeddingRow::borrowed(row(idx), static_cast<size_t>(dims_));
  }
  // Copies of the selected rows.
  Matrix embeddings(std::span<const uint64_t> rows) const;
  void add_row_to(uint64_t idx, float* acc) const {
    const float* r = row(idx);
    for (uint64_t j = 0; j < dims_; ++j) acc[j] += r[j];
  }

  // Writes the rows as an NdArray chunk, straight from where they lie: a
  // large matrix goes out in pieces of at most kPollBytes, the writer's
  // observer asked after each (io/writer.h), and is never copied whole.
  static constexpr ChunkIdentifier chunk_identifier() { return ChunkIdentifier::NdArray; }
  Status write_chunk(BufWriter& w) const;

 private:
  const float* data_;
  uint64_t rows_;
  uint64_t dims_;
};

// The storage operations of a kind that owns a dense matrix (in memory or
// mapped) and lends it as DenseRows: the owner supplies dense_rows(), this
// base answers the rest through that view.
template <class Owner>
class DenseStorage {
 public:
  Shape shape() const { return rows().shape(); }
  // Borrows the row (valid while the storage lives).
  EmbeddingRow embedding(uint64_t idx) const { return rows().embedding(idx); }
  Matrix embeddings(std::span<const uint64_t> idx) const { return rows().embeddings(idx); }
  void add_row_to(uint64_t idx, float* acc) const { rows().add_row_to(idx, acc); }

  // Writes the matrix as an NdArray chunk (see DenseRows).
  static constexpr ChunkIdentifier chunk_identifier() { return ChunkIdentifier::NdArray; }
  Status write_chunk(BufWriter& w) const { return rows().write_chunk(w); }

 private:
  DenseRows rows() const { return static_cast<const Owner&>(*this).dense_rows(); }
};

// The NdArray chunk's layout, written and read here only. Its fields up to
// the data: identifier, length, rows, dims, type id and the padding that
// aligns the data that follows.
struct NdArrayHead {
  uint64_t rows;
  uint32_t dims;
  // rows * dims * 4, checked not to overflow.
  uint64_t data_bytes;
};

// Reads the fields up to the data; the reader then stands on the first
// value. A shape whose size overflows 64 bits is refused, with `context`
// as the step's message.
Result<NdArrayHead> read_ndarray_chunk_head(BufReader& r, std::string_view context);

// Writes the NdArray chunk for a rows x dims row-major matrix at `data`.
Status write_ndarray_chunk(BufWriter& w, const float* data, uint64_t rows, uint64_t dims);

// The fields of an NdArray chunk up to its data: identifier, length,
// rows, dims, type id and the padding that aligns the data that follows.
// For writers that produce the rows themselves (rows * dims * 4 bytes of
// them must follow, with "Cannot write embedding matrix component" as the
// step's message).
Status write_ndarray_chunk_head(BufWriter& w, uint64_t rows, uint64_t dims);

// A dense matrix held in memory.
class NdArray : public DenseStorage<NdArray> {
 public:
  explicit NdArray(Matrix matrix) : matrix_(std::move(matrix)) {}

  static constexpr std::string_view kKindName = "NdArray";

  DenseRows dense_rows() const { return DenseRows(matrix_.data(), matrix_.rows(), matrix_.cols()); }

  // The whole matrix, read-only and writable.
  const Matrix& view() const { return matrix_; }
  Matrix& view_mut() { return matrix_; }

 private:
  Matrix matrix_;
};

}  // namespace varn
