// Dense matrix served from a read-only mapping of the file.
#pragma once

#include <span>
#include <string_view>

#include "chunks/storage/array/ndarray.h"
#include "chunks/storage/storage.h"
#include "error/error.h"
#include "io/mmap.h"
#include "io/reader.h"
#include "io/writer.h"

namespace varn {

class MmapArray {
 public:
  // Maps the NdArray chunk at the reader's position; afterwards the reader
  // stands on the first byte after the matrix data. A matrix whose size
  // overflows or whose bytes reach past the end of the file is refused.
  static Result<MmapArray> mmap_chunk(BufReader& r);

  static constexpr std::string_view kKindName = "MmapArray";

  // The mapped matrix, read in place.
  DenseRows dense_rows() const {
    return DenseRows(reinterpret_cast<const float*>(mapping_.data()), shape_.rows, shape_.dims);
  }
  Shape shape() const { return shape_; }
  // Borrows the row from the mapping (valid while the storage lives).
  EmbeddingRow embedding(uint64_t idx) const { return dense_rows().embedding(idx); }
  Matrix embeddings(std::span<const uint64_t> rows) const { return dense_rows().embeddings(rows); }
  void add_row_to(uint64_t idx, float* acc) const { dense_rows().add_row_to(idx, acc); }

  // Writes the mapped matrix as an NdArray chunk (see DenseRows).
  static constexpr ChunkIdentifier chunk_identifier() { return ChunkIdentifier::NdArray; }
  Status write_chunk(BufWriter& w) const { return dense_rows().write_chunk(w); }

 private:
  MmapArray(Mapping mapping, Shape shape) : mapping_(std::move(mapping)), shape_(shape) {}

  Mapping mapping_;  // exactly rows * dims * 4 bytes, 4-byte aligned
  Shape shape_;
};

}  // namespace varn
