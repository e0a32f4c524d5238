#include "chunks/storage/wrappers/storage_wrap.h"

#include "chunks/io/chunk.h"
#include "io/coding.h"

namespace varn {

namespace {

template <class S>
Result<StorageWrap> wrap(Result<S> storage) {
  if (!storage.ok()) return std::move(storage).error();
  return StorageWrap(std::move(storage).value());
}

}  // namespace

Result<StorageWrap> StorageWrap::mmap_chunk(BufReader& r) {
  uint64_t start = r.position();
  VARN_TRY_ASSIGN(uint32_t number, read_le<uint32_t>(r, "Cannot read storage chunk identifier"));
  auto id = chunk_identifier_from(number);
  if (!id) return Error::unknown_chunk_identifier(number);
  VARN_TRY(seek_to(r, start, "Cannot seek to storage chunk start position"));
  switch (*id) {
    case ChunkIdentifier::NdArray: return wrap(MmapArray::mmap_chunk(r));
    case ChunkIdentifier::QuantizedArray: return wrap(MmapQuantizedArray::mmap_chunk(r));
    default:
      return Error::format("Invalid chunk identifier, expected: NdArray, got: " +
                           std::string(chunk_name(*id)));
  }
}

}  // namespace varn
