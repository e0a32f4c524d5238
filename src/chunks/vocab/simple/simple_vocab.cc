/*
 * Builds, reads and writes a whole-word vocabulary, whose word list and word map must cover the
 * same words, since a word's position in the list is its row.
 */
#include "chunks/vocab/simple/simple_vocab.h"

#include "chunks/chunk.h"
#include "chunks/vocab/strings.h"
#include "io/coding.h"
#include "util/fault.h"

namespace varn {

// The map is built from the member, which is declared first, because the parameter has been moved
// from by then.
SimpleVocab::SimpleVocab(WordList words)
    : words_(std::move(words)), indices_(create_indices_checked(words_)) {}

SimpleVocab::SimpleVocab(WordList words, WordMap indices)
    : words_(std::move(words)), indices_(std::move(indices)) {
  // The map holds one entry per distinct word: the list a, b, a has 3 words but 2 entries.
  fault_unless_equal(words_.size(), indices_.size(), "words contained duplicate entries.");
}

Result<SimpleVocab> SimpleVocab::read_chunk(BufReader& r, WordTableUse* table) {
  VARN_TRY(ensure_chunk_type(r, ChunkIdentifier::SimpleVocab));
  VARN_TRY(read_le<uint64_t>(r, "Cannot read vocabulary chunk length"));
  VARN_TRY_ASSIGN(uint64_t n, read_le<uint64_t>(r, "Cannot read vocabulary length"));
  VARN_TRY_ASSIGN(VocabWords words, read_vocab_words(r, n, table));
  if (words.index) return SimpleVocab(std::move(words.words), std::move(*words.index));
  return SimpleVocab(std::move(words.words));
}

Status SimpleVocab::write_chunk(BufWriter& w) const {
  VARN_TRY(write_le<uint32_t>(w, static_cast<uint32_t>(ChunkIdentifier::SimpleVocab),
                              "Cannot write vocabulary chunk identifier"));
  // Words of 1 and 3 bytes give 8 + 5 + 7 = 20; the identifier and this field are not counted.
  VARN_TRY(
      write_le<uint64_t>(w, 8 + vocab_items_size(words_), "Cannot write vocabulary chunk length"));
  VARN_TRY(write_le<uint64_t>(w, words_.size(), "Cannot write vocabulary length"));
  return write_vocab_items(w, words_);
}

}  // namespace varn
