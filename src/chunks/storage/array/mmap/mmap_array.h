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

// A dense matrix served from a read-only mapping of the file.
class MmapArray : public DenseStorage<MmapArray> {
 public:
  // Maps the NdArray chunk at the reader's position; afterwards the reader
  // stands on the first byte after the matrix data. A matrix whose size
  // overflows or whose bytes reach past the end of the file is refused.
  static Result<MmapArray> mmap_chunk(BufReader& r);

  static constexpr std::string_view kKindName = "MmapArray";

  // The mapped matrix, read in place; its rows are valid while the storage
  // lives.
  DenseRows dense_rows() const {
    return DenseRows(reinterpret_cast<const float*>(mapping_.data()), shape_.rows, shape_.dims);
  }
  // Where the bytes at `p` (within the rows) are in the file: lets a reader
  // of a few scattered rows take them with one read each instead of
  // faulting their pages into the mapping.
  uint64_t file_offset(const void* p) const { return mapping_.file_offset(p); }

 private:
  MmapArray(Mapping mapping, Shape shape) : mapping_(std::move(mapping)), shape_(shape) {}

  Mapping mapping_;  // exactly rows * dims * 4 bytes, 4-byte aligned
  Shape shape_;
};

}  // namespace varn
