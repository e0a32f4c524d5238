/*
 * Copies selected rows out of a dense matrix, and reads and writes the NdArray chunk. The head
 * functions handle the fields before the values on their own, so that a caller can map the data or
 * produce the rows itself. Both check the matrix size for 64-bit overflow, and later size
 * arithmetic relies on that.
 */
#include "chunks/storage/array/ndarray.h"

#include <cstring>
#include <limits>

#include "chunks/chunk.h"
#include "io/coding.h"

namespace varn {

// Row k of the result is a copy of row rows[k], so order and duplicates are kept; row() faults on
// an index out of range.
Matrix DenseRows::embeddings(std::span<const uint64_t> rows) const {
  Matrix out(rows.size(), static_cast<size_t>(dims_));
  for (size_t k = 0; k < rows.size(); ++k) {
    std::memcpy(out.row(k), row(rows[k]), out.cols() * sizeof(float));
  }
  return out;
}

Status DenseRows::write_chunk(BufWriter& w) const {
  return write_ndarray_chunk(w, data_, rows_, dims_);
}

Result<NdArrayHead> read_ndarray_chunk_head(BufReader& r, std::string_view context) {
  VARN_TRY(ensure_chunk_type(r, ChunkIdentifier::NdArray));
  VARN_TRY(read_le<uint64_t>(r, "Cannot read embedding matrix chunk length"));
  VARN_TRY_ASSIGN(uint64_t rows,
                  read_le<uint64_t>(r, "Cannot read number of rows of the embedding matrix"));
  VARN_TRY_ASSIGN(uint32_t dims,
                  read_le<uint32_t>(r, "Cannot read number of columns of the embedding matrix"));
  VARN_TRY(ensure_data_type<float>(r));
  VARN_TRY(skip_padding(r, sizeof(float)));
  uint64_t size;
  // Both products need the check: 2^40 rows of 2^22 values make 2^62 values, which fit, but 2^64
  // bytes, which do not.
  if (!checked_mul(rows, dims, size) || !checked_mul(size, sizeof(float), size)) {
    return Error::read_error(
        std::string(context),
        IoError::custom(IoError::Kind::InvalidData, "matrix of " + std::to_string(rows) + " x " +
                                                        std::to_string(dims) +
                                                        " values does not fit in 64 bits"));
  }
  return NdArrayHead{rows, dims, size};
}

Status write_ndarray_chunk_head(BufWriter& w, uint64_t rows, uint64_t dims) {
  VARN_TRY(write_le<uint32_t>(w, static_cast<uint32_t>(ChunkIdentifier::NdArray),
                              "Cannot write embedding matrix chunk identifier"));
  // The length, rows, dims and type id still to come take 24 bytes, a multiple of 4, so the
  // padding computed here also suits the place where it is written.
  VARN_TRY_ASSIGN(uint64_t pos,
                  writer_position(w, "Cannot get file position for computing padding"));
  uint64_t pad = padding(pos, sizeof(float));
  uint64_t data_len;
  // The last condition keeps the sum 16 + pad + data_len from wrapping. 16 counts rows (8), dims
  // (4) and type id (4): a 2 x 3 matrix with a pad of 4 has length 16 + 4 + 24 = 44.
  if (!checked_mul(rows, dims, data_len) || !checked_mul(data_len, sizeof(float), data_len) ||
      data_len > UINT64_MAX - 16 - pad) {
    return Error::write_error("Cannot write embedding matrix chunk length",
                              IoError::custom(IoError::Kind::InvalidInput,
                                              "a matrix of " + std::to_string(rows) + " x " +
                                                  std::to_string(dims) + " values is too large"));
  }
  VARN_TRY(
      write_le<uint64_t>(w, 16 + pad + data_len, "Cannot write embedding matrix chunk length"));
  VARN_TRY(write_le<uint64_t>(w, rows, "Cannot write number of rows of the embedding matrix"));
  if (dims > std::numeric_limits<uint32_t>::max()) {
    return Error::write_error(
        "Cannot write number of columns of the embedding matrix",
        IoError::custom(IoError::Kind::InvalidInput, "more than 4294967295 columns"));
  }
  VARN_TRY(write_le<uint32_t>(w, static_cast<uint32_t>(dims),
                              "Cannot write number of columns of the embedding matrix"));
  VARN_TRY(
      write_le<uint32_t>(w, TypeId<float>::value, "Cannot write embedding matrix type identifier"));
  return write_padding(w, pad);
}

Status write_ndarray_chunk(BufWriter& w, const float* data, uint64_t rows, uint64_t dims) {
  // Has to come first: it refuses shapes whose byte size overflows, which lets the product below
  // go unchecked.
  VARN_TRY(write_ndarray_chunk_head(w, rows, dims));
  // The values are little-endian in memory already: written as they lie,
  // which the writer does in bounded pieces.
  const uint64_t data_len = rows * dims * sizeof(float);
  VARN_TRY(write_bytes(w, data, static_cast<size_t>(data_len),
                       "Cannot write embedding matrix component"));
  return Status::success();
}

}  // namespace varn
