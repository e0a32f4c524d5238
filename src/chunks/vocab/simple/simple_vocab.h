// Whole-word vocabulary: word i owns row i; unknown words have no vector.
//
// Chunk body (identifier 1):
//   u64 chunk length = 8 + the sum over the words of (4 + byte length)
//   u64 n, the number of words
//   n vocabulary strings, in row order
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/chunk.h"
#include "chunks/vocab/vocab.h"
#include "chunks/vocab/word_table.h"
#include "error/error.h"
#include "io/reader.h"
#include "io/writer.h"
#include "util/word_list.h"

namespace varn {

class SimpleVocab {
 public:
  // Faults when a word is listed twice.
  explicit SimpleVocab(WordList words);
  // Over `indices`, the WordMap of `words` a caller already built (to tell
  // whether a word is listed twice, or a word table's); faults when it has
  // fewer entries than `words` has words.
  SimpleVocab(WordList words, WordMap indices);

  // Reads the chunk; its words are compared with `table`'s when one is
  // offered, and the table's used when they all match (read_vocab_words).
  static Result<SimpleVocab> read_chunk(BufReader& r, WordTableUse* table = nullptr);
  // Writes the chunk in one forward pass (the length is computed first).
  Status write_chunk(BufWriter& w) const;

  static constexpr ChunkIdentifier chunk_identifier() { return ChunkIdentifier::SimpleVocab; }

  std::optional<uint64_t> word_row(std::string_view word) const {
    return indices_.find(words_, word);
  }
  std::optional<WordIndex> idx(std::string_view word) const {
    if (auto row = word_row(word)) return WordIndex::word(*row);
    return std::nullopt;
  }
  // A whole-word vocabulary has no subword units.
  std::optional<std::vector<uint64_t>> subword_indices(std::string_view) const {
    return std::nullopt;
  }
  size_t append_subword_indices(std::string_view, std::string&, std::vector<uint64_t>&) const {
    return 0;
  }
  template <class F>
  bool for_each_subword_block(std::string_view, std::string&, std::vector<uint64_t>&, size_t,
                              F&&) const {
    return false;
  }
  // The index of the words (over words()), for lookups in two steps.
  const WordMap& word_index() const { return indices_; }
  uint64_t words_len() const { return indices_.size(); }
  uint64_t vocab_len() const { return words_len(); }
  const WordList& words() const { return words_; }

 private:
  WordList words_;
  WordMap indices_;
};

}  // namespace varn
