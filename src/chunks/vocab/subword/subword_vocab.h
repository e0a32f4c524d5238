// Vocabularies that give every word a vector: known words have rows of their
// own, any other word the rows of its character n-grams.
//
// Row layout: rows 0 .. words_len-1 belong to the words in list order; index
// k of the indexer is row words_len + k, up to vocab_len = words_len +
// index_bound. A word outside the vocabulary is bracketed with the markers
// (bow + word + eow), its n-grams are enumerated and indexed (subword/), and
// words_len is added to every index.
//
// Four chunk kinds hold such a vocabulary, one per indexer:
//
//   BucketSubwordVocab (3), HashIndexer, and FastTextSubwordVocab (7),
//   FastTextIndexer; markers "<" and ">":
//     u64 chunk length = 20 + the sum over the words of (4 + byte length)
//     u64 n, the number of words
//     u32 min_n | u32 max_n
//     u32 bucket field: exponent (3) or bucket count (7)
//     n vocabulary strings, in row order
//
//   ExplicitSubwordVocab (8), ExplicitIndexer; markers "<" and ">":
//     u64 chunk length = 24 + the sum over the words of (4 + byte length)
//                           + the sum over the n-grams of (12 + byte length)
//     u64 n, the number of words | u64 m, the number of n-gram entries
//     u32 min_n | u32 max_n
//     n vocabulary strings, in row order
//     m entries: u32 byte length, the n-gram's UTF-8 bytes, u64 stored index
//
//   FloretSubwordVocab (9), FloretIndexer; no words:
//     u64 chunk length = 32 + the byte lengths of bow and eow
//     u32 min_n | u32 max_n | u64 buckets | u32 hashes (1-4) | u32 seed
//     bow and eow as vocabulary strings
//
// Readers do not use the chunk length; writers write it exactly.
//
// min_n and max_n are not checked when a vocabulary is built: the first
// lookup of an unknown word refuses bad lengths (subword/ngrams.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "chunks/chunk.h"
#include "chunks/vocab/vocab.h"
#include "chunks/vocab/word_table.h"
#include "error/error.h"
#include "io/reader.h"
#include "io/writer.h"
#include "subword/explicit_indexer.h"
#include "subword/fasttext_indexer.h"
#include "subword/floret_indexer.h"
#include "subword/hash_indexer.h"
#include "subword/indexer.h"
#include "subword/ngrams.h"
#include "util/word_list.h"

namespace varn {

template <class I>
class SubwordVocab {
  static_assert(Indexer<I>);

 public:
  // new_with_boundaries: takes the words, the indexer and the markers. Faults
  // when a word is listed twice or when words + index_bound rows cannot be
  // counted in 64 bits.
  // `index`, when given, is the map of `words` (a word table's, sound for
  // them), used instead of building one.
  SubwordVocab(WordList words, uint32_t min_n, uint32_t max_n, I indexer, std::string bow,
               std::string eow, std::optional<WordMap> index = std::nullopt);

  // The reader of this kind's chunk, expecting its own identifier. Its
  // words are compared with `table`'s when one is offered, and the table's
  // used when they all match (read_vocab_words).
  static Result<SubwordVocab> read_chunk(BufReader& r, WordTableUse* table = nullptr);

  // Reads a BucketSubwordVocab or FastTextSubwordVocab chunk; `identifier`
  // is the kind expected at the reader's position.
  static Result<SubwordVocab> read_bucketed_chunk(BufReader& r, ChunkIdentifier identifier,
                                                  WordTableUse* table = nullptr)
    requires BucketIndexer<I>;
  // Reads an ExplicitSubwordVocab chunk.
  static Result<SubwordVocab> read_ngram_chunk(BufReader& r, ChunkIdentifier identifier,
                                               WordTableUse* table = nullptr)
    requires std::is_same_v<I, ExplicitIndexer>;
  // Reads a FloretSubwordVocab chunk.
  static Result<SubwordVocab> read_floret_chunk(BufReader& r, ChunkIdentifier identifier)
    requires std::is_same_v<I, FloretIndexer>;

  // Writes this kind's chunk in one forward pass (the chunk length is
  // computed first), with the markers "<" and ">" implied except in a
  // floret chunk. A floret vocabulary cannot store words: one that has some
  // is an internal fault.
  Status write_chunk(BufWriter& w) const;

  static constexpr ChunkIdentifier chunk_identifier() {
    if constexpr (std::is_same_v<I, FastTextIndexer>) return ChunkIdentifier::FastTextSubwordVocab;
    if constexpr (std::is_same_v<I, HashIndexer>) return ChunkIdentifier::BucketSubwordVocab;
    if constexpr (std::is_same_v<I, ExplicitIndexer>) return ChunkIdentifier::ExplicitSubwordVocab;
    if constexpr (std::is_same_v<I, FloretIndexer>) return ChunkIdentifier::FloretSubwordVocab;
  }

  // The row of a known word; one map lookup, nothing allocated.
  std::optional<uint64_t> word_row(std::string_view word) const {
    return indices_.find(words_, word);
  }
  // The word's row, else the rows of its n-grams, else nothing.
  std::optional<WordIndex> idx(std::string_view word) const {
    if (auto row = word_row(word)) return WordIndex::word(*row);
    if (auto rows = subword_indices(word)) return WordIndex::subword(std::move(*rows));
    return std::nullopt;
  }
  // Rows of the n-grams of bow + word + eow, whether or not the word is
  // known: in enumeration order, repetitions kept; nothing when empty.
  std::optional<std::vector<uint64_t>> subword_indices(std::string_view word) const;
  // The same rows appended to `rows`; returns how many. `scratch` is where
  // the bracketed word is built: a caller looking up many words passes the
  // same one every time, and nothing is allocated once it and `rows` have
  // grown to size.
  size_t append_subword_indices(std::string_view word, std::string& scratch,
                                std::vector<uint64_t>& rows) const;
  // Calls `f` (taking a std::span<const uint64_t>, returning whether to go
  // on) with the same rows, at most `block_rows` at a time, in order; returns
  // whether there were any. `scratch` holds the bracketed word and `block`
  // the rows: a word of millions of characters costs a block of rows, not
  // a row per n-gram.
  template <class F>
  bool for_each_subword_block(std::string_view word, std::string& scratch,
                              std::vector<uint64_t>& block, size_t block_rows, F&& f) const;
  // The index of the known words (over words()): a batch looks its words up
  // in two steps to overlap their cache misses.
  const WordMap& word_index() const { return indices_; }

  uint64_t words_len() const { return indices_.size(); }
  uint64_t vocab_len() const { return vocab_len_; }
  const WordList& words() const { return words_; }
  uint32_t min_n() const { return min_n_; }
  uint32_t max_n() const { return max_n_; }
  const I& indexer() const { return indexer_; }
  const std::string& bow() const { return bow_; }
  const std::string& eow() const { return eow_; }

 private:
  WordList words_;
  WordMap indices_;  // word -> row
  uint32_t min_n_;
  uint32_t max_n_;
  I indexer_;
  std::string bow_;
  std::string eow_;
  uint64_t vocab_len_;  // words_len + index_bound
};

template <class I>
template <class F>
bool SubwordVocab<I>::for_each_subword_block(std::string_view word, std::string& scratch,
                                             std::vector<uint64_t>& block, size_t block_rows,
                                             F&& f) const {
  scratch.clear();
  scratch.append(bow_).append(word).append(eow_);
  auto indices = varn::subword_indices(scratch, min_n_, max_n_, indexer_);
  block.clear();
  block.reserve(std::min(indices.size_bound(), block_rows));
  const uint64_t offset = words_len();
  bool any = false;
  while (std::optional<uint64_t> index = indices.next()) {
    block.push_back(offset + *index);
    if (block.size() == block_rows) {
      any = true;
      if (!f(std::span<const uint64_t>(block))) return true;
      block.clear();
    }
  }
  if (!block.empty()) {
    any = true;
    f(std::span<const uint64_t>(block));
  }
  return any;
}

using BucketSubwordVocab = SubwordVocab<HashIndexer>;
using FastTextSubwordVocab = SubwordVocab<FastTextIndexer>;
using ExplicitSubwordVocab = SubwordVocab<ExplicitIndexer>;
using FloretSubwordVocab = SubwordVocab<FloretIndexer>;

// The n-gram entries of an ExplicitSubwordVocab chunk, in file order.
struct NGramEntries {
  WordList ngrams;
  std::vector<uint64_t> indices;  // stored index of ngrams[i]
};

// Reads m entries (u32 byte length, UTF-8 bytes, u64 stored index). A count
// the rest of the file cannot hold fails at the end of the data rather than
// reserving for it.
Result<NGramEntries> read_ngrams_with_indices(BufReader& r, uint64_t m);

extern template class SubwordVocab<HashIndexer>;
extern template class SubwordVocab<FastTextIndexer>;
extern template class SubwordVocab<ExplicitIndexer>;
extern template class SubwordVocab<FloretIndexer>;

}  // namespace varn
