/*
 * Maps the matrix of an NdArray chunk in place once its head has been read and checked.
 */
#include "chunks/storage/array/mmap/mmap_array.h"

#include "chunks/chunk.h"
#include "io/coding.h"

namespace varn {

Result<MmapArray> MmapArray::mmap_chunk(BufReader& r) {
  VARN_TRY_ASSIGN(NdArrayHead head,
                  read_ndarray_chunk_head(r, "Cannot memory map embedding matrix"));
  VARN_TRY_ASSIGN_READ(Mapping mapped, Mapping::map(r.fd(), r.position(), head.data_bytes),
                       "Cannot memory map embedding matrix");
  MmapArray array(std::move(mapped), Shape{head.rows, head.dims});
  // The mapping goes by descriptor and offset, so the reader is moved past the data separately.
  VARN_TRY(skip_bytes(r, head.data_bytes, "Cannot skip embedding matrix"));
  return array;
}

}  // namespace varn
