/*
 * Opens an embedding matrix chunk without reading its values into memory: the fields are parsed
 * through the reader, then the data is mapped from the same file descriptor.
 */
#include "chunks/storage/array/mmap/mmap_array.h"

#include "chunks/chunk.h"
#include "io/coding.h"

namespace varn {

Result<MmapArray> MmapArray::mmap_chunk(BufReader& r) {
  VARN_TRY(ensure_chunk_type(r, ChunkIdentifier::NdArray));
  VARN_TRY(read_le<uint64_t>(r, "Cannot read embedding matrix chunk length"));
  VARN_TRY_ASSIGN(uint64_t rows, read_le<uint64_t>(r, "Cannot read number of rows of the embedding matrix"));
  VARN_TRY_ASSIGN(uint32_t dims, read_le<uint32_t>(r, "Cannot read number of columns of the embedding matrix"));
  VARN_TRY(ensure_data_type<float>(r));
  VARN_TRY(skip_padding(r, sizeof(float)));
  // Taken after the padding, hence a multiple of 4, which dense_rows() needs to read the bytes as
  // floats.
  uint64_t start = r.position();
  uint64_t size;
  // `size` holds the value count first, then the bytes: 2^62 rows of 1 column pass the first
  // product and overflow in the second.
  if (!checked_mul(rows, dims, size) || !checked_mul(size, sizeof(float), size)) {
    return Error::read_error("Cannot memory map embedding matrix",
                             IoError::custom(IoError::Kind::InvalidData,
                                             "matrix of " + std::to_string(rows) + " x " +
                                                 std::to_string(dims) +
                                                 " values does not fit in 64 bits"));
  }
  auto mapped = Mapping::map(r.fd(), start, size);
  if (auto* err = std::get_if<IoError>(&mapped)) {
    return Error::read_error("Cannot memory map embedding matrix", *err);
  }
  MmapArray array(std::move(std::get<Mapping>(mapped)), Shape{rows, dims});
  // Mapping works on the descriptor, so the reader itself still has to move to the next chunk.
  VARN_TRY(skip_bytes(r, size, "Cannot skip embedding matrix"));
  return array;
}

}  // namespace varn
