/*
 * Chooses the loader for a storage chunk from its identifier, which is only peeked at, so the
 * chosen loader starts at the identifier itself. An identifier of any other kind becomes a format
 * error.
 */
#include "chunks/storage/wrappers/storage_wrap.h"

#include "chunks/chunk.h"

namespace varn {

Result<StorageWrap> StorageWrap::mmap_chunk(BufReader& r) {
  VARN_TRY_ASSIGN(ChunkIdentifier id,
                  peek_chunk_identifier(r, "Cannot read storage chunk identifier",
                                        "Cannot seek to storage chunk start position"));
  switch (id) {
    case ChunkIdentifier::NdArray: return MmapArray::mmap_chunk(r);
    case ChunkIdentifier::QuantizedArray: return MmapQuantizedArray::mmap_chunk(r);
    default:
      return Error::format("Invalid chunk identifier, expected: NdArray, got: " +
                           std::string(chunk_name(id)));
  }
}

}  // namespace varn
