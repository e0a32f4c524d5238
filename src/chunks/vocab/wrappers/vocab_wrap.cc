#include "chunks/vocab/wrappers/vocab_wrap.h"

#include "chunks/io/chunk.h"
#include "io/coding.h"

namespace varn {

namespace {

template <class V>
Result<VocabWrap> wrap(Result<V> vocab) {
  if (!vocab.ok()) return std::move(vocab).error();
  return VocabWrap(std::move(vocab).value());
}

}  // namespace

Result<VocabWrap> VocabWrap::read_chunk(BufReader& r) {
  uint64_t start = r.position();
  VARN_TRY_ASSIGN(uint32_t number, read_le<uint32_t>(r, "Cannot read vocabulary chunk identifier"));
  auto id = chunk_identifier_from(number);
  if (!id) return Error::unknown_chunk_identifier(number);
  VARN_TRY(seek_to(r, start, "Cannot seek to vocabulary chunk start position"));
  switch (*id) {
    case ChunkIdentifier::SimpleVocab: return wrap(SimpleVocab::read_chunk(r));
    case ChunkIdentifier::ExplicitSubwordVocab: return wrap(ExplicitSubwordVocab::read_chunk(r));
    case ChunkIdentifier::FastTextSubwordVocab: return wrap(FastTextSubwordVocab::read_chunk(r));
    case ChunkIdentifier::FloretSubwordVocab: return wrap(FloretSubwordVocab::read_chunk(r));
    case ChunkIdentifier::BucketSubwordVocab: return wrap(BucketSubwordVocab::read_chunk(r));
    default:
      return Error::format(
          "Invalid chunk identifier, expected one of: SimpleVocab, ExplicitSubwordVocab, "
          "FastTextSubwordVocab, FloretSubwordVocab or BucketSubwordVocab, got: " +
          std::string(chunk_name(*id)));
  }
}

}  // namespace varn
