/*
 * Reads a vocabulary chunk of whichever kind comes next: the identifier picks the reader, and what
 * that reader returns, vocabulary or error, becomes the result.
 */
#include "chunks/vocab/wrappers/vocab_wrap.h"

#include "chunks/chunk.h"

namespace varn {

Result<VocabWrap> VocabWrap::read_chunk(BufReader& r, WordTableUse* table) {
  // Only peeked at, as the chosen kind's read_chunk starts from the beginning of the chunk,
  // identifier included.
  VARN_TRY_ASSIGN(ChunkIdentifier id,
                  peek_chunk_identifier(r, "Cannot read vocabulary chunk identifier",
                                        "Cannot seek to vocabulary chunk start position"));
  switch (id) {
    case ChunkIdentifier::SimpleVocab: return SimpleVocab::read_chunk(r, table);
    case ChunkIdentifier::ExplicitSubwordVocab: return ExplicitSubwordVocab::read_chunk(r, table);
    case ChunkIdentifier::FastTextSubwordVocab: return FastTextSubwordVocab::read_chunk(r, table);
    case ChunkIdentifier::FloretSubwordVocab: return FloretSubwordVocab::read_chunk(r, table);
    case ChunkIdentifier::BucketSubwordVocab: return BucketSubwordVocab::read_chunk(r, table);
    // Identifiers of other chunk kinds end here too, so a misplaced chunk is an error, not
    // skipped.
    default:
      return Error::format(
          "Invalid chunk identifier, expected one of: SimpleVocab, ExplicitSubwordVocab, "
          "FastTextSubwordVocab, FloretSubwordVocab or BucketSubwordVocab, got: " +
          std::string(chunk_name(id)));
  }
}

}  // namespace varn
