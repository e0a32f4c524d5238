// Dense matrix served from a read-only mapping of the file.
#pragma once

#include "chunks/storage/storage.h"
#include "error/error.h"
#include "io/mmap.h"
#include "io/reader.h"

namespace varn {

class MmapArray {
 public:
  // Maps the NdArray chunk at the reader's position; afterwards the reader
  // stands on the first byte after the matrix data. A matrix whose size
  // overflows or whose bytes reach past the end of the file is refused.
  static Result<MmapArray> mmap_chunk(BufReader& r);

  Shape shape() const { return shape_; }
  // Borrows the row from the mapping (valid while the storage lives).
  EmbeddingRow embedding(uint64_t idx) const {
    check_row(idx, shape_.rows);
    return EmbeddingRow::borrowed(row(idx), shape_.dims);
  }
  Matrix embeddings(std::span<const uint64_t> rows) const;
  void add_row_to(uint64_t idx, float* acc) const {
    check_row(idx, shape_.rows);
    const float* r = row(idx);
    for (size_t j = 0; j < shape_.dims; ++j) acc[j] += r[j];
  }

 private:
  MmapArray(Mapping mapping, Shape shape) : mapping_(std::move(mapping)), shape_(shape) {}
  const float* row(uint64_t idx) const {
    return reinterpret_cast<const float*>(mapping_.data()) + idx * shape_.dims;
  }

  Mapping mapping_;  // exactly rows * dims * 4 bytes, 4-byte aligned
  Shape shape_;
};

}  // namespace varn
