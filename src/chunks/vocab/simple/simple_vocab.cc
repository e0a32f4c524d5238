#include "chunks/vocab/simple/simple_vocab.h"

#include "chunks/chunk.h"
#include "chunks/vocab/strings.h"
#include "io/coding.h"

namespace varn {

SimpleVocab::SimpleVocab(WordList words)
    : words_(std::move(words)), indices_(create_indices_checked(words_)) {}

Result<SimpleVocab> SimpleVocab::read_chunk(BufReader& r) {
  VARN_TRY(ensure_chunk_type(r, ChunkIdentifier::SimpleVocab));
  VARN_TRY(read_le<uint64_t>(r, "Cannot read vocabulary chunk length"));
  VARN_TRY_ASSIGN(uint64_t n, read_le<uint64_t>(r, "Cannot read vocabulary length"));
  VARN_TRY_ASSIGN(WordList words, read_vocab_items(r, n));
  return SimpleVocab(std::move(words));
}

}  // namespace varn
