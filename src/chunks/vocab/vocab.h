// What every vocabulary offers the container.
//
// A vocabulary maps a word to storage rows. Every kind (SimpleVocab and the
// subword vocabularies) provides:
//   static constexpr ChunkIdentifier chunk_identifier();  // its chunk kind
//   Status write_chunk(BufWriter& w) const;               // writes that chunk
//   std::optional<WordIndex> idx(std::string_view word) const;
//   uint64_t words_len() const;   // rows holding whole-word vectors
//   uint64_t vocab_len() const;   // rows the vocabulary can address
//   const WordList& words() const;
// and, for the allocation-free fast path of known words,
//   std::optional<uint64_t> word_row(std::string_view word) const;
// and, for a word outside the vocabulary, the rows of its subword units:
//   std::optional<std::vector<uint64_t>> subword_indices(std::string_view word) const;
// and, for batches, the same without allocating, and the word index itself:
//   size_t append_subword_indices(std::string_view word, std::string& scratch,
//                                 std::vector<uint64_t>& rows) const;
//   const WordMap& word_index() const;  // over words(); word i owns row i
// and, for words of any length, the same rows a block at a time:
//   template <class F>
//   bool for_each_subword_block(std::string_view word, std::string& scratch,
//                               std::vector<uint64_t>& block, size_t block_rows, F&& f) const;
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/chunk.h"
#include "error/error.h"
#include "io/reader.h"
#include "io/writer.h"
#include "util/word_list.h"

namespace varn {

// Result of a successful lookup: the word's own row, or the (non-empty) rows
// of its subword units in enumeration order, repetitions kept.
struct WordIndex {
  enum class Kind { Word, Subword };

  static WordIndex word(uint64_t row) { return WordIndex{Kind::Word, row, {}}; }
  static WordIndex subword(std::vector<uint64_t> rows) {
    return WordIndex{Kind::Subword, 0, std::move(rows)};
  }

  Kind kind;
  uint64_t row;                // Word
  std::vector<uint64_t> rows;  // Subword
};

// The operations above, checked by the compiler for every kind VocabWrap
// holds (the block-wise subword walk is a template, checked where it is
// called).
template <class V>
concept Vocabulary = requires(const V& v, std::string_view word, std::string& scratch,
                              std::vector<uint64_t>& rows, BufReader& r, BufWriter& w) {
  { V::chunk_identifier() } -> std::same_as<ChunkIdentifier>;
  { V::read_chunk(r) } -> std::same_as<Result<V>>;
  { v.write_chunk(w) } -> std::same_as<Status>;
  { v.idx(word) } -> std::same_as<std::optional<WordIndex>>;
  { v.word_row(word) } -> std::same_as<std::optional<uint64_t>>;
  { v.subword_indices(word) } -> std::same_as<std::optional<std::vector<uint64_t>>>;
  { v.append_subword_indices(word, scratch, rows) } -> std::same_as<size_t>;
  { v.words_len() } -> std::same_as<uint64_t>;
  { v.vocab_len() } -> std::same_as<uint64_t>;
  { v.words() } -> std::same_as<const WordList&>;
  { v.word_index() } -> std::same_as<const WordMap&>;
};

}  // namespace varn
