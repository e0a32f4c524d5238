// Character n-grams of a string, and the flat sequence of indexer indices
// they map to.
//
// The string handed in is the word already enclosed in its boundary markers
// ("<" + word + ">" by default); nothing here adds or recognises markers.
// Lengths count characters (Unicode scalar values decoded from UTF-8), never
// bytes, and n-gram boundaries fall on character boundaries.
//
// Order: n-grams are grouped by start position, first position first; from
// one start position they go from the longest, min(max_n, characters left),
// down to min_n. For "<abc>" with min_n 3 and max_n 6:
//   "<abc>", "<abc", "<ab", "abc>", "abc", "bc>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "subword/small_vec.h"

namespace varn {

// One n-gram: a view into the enumerated string and its length in characters.
struct CharNGram {
  std::string_view text;
  size_t chars;
};

class NGrams {
 public:
  // Faults when min_n is 0 ("The minimum n-gram length cannot be zero.") or
  // above max_n, before anything else is done.
  NGrams(std::string_view text, size_t min_n, size_t max_n);

  // The next n-gram; nothing once exhausted, and nothing ever after.
  std::optional<CharNGram> next() {
    size_t left = offsets_.size() - head_;
    if (current_ < min_n_) {
      if (left > 0) {
        ++head_;
        --left;
      }
      if (left < min_n_) return std::nullopt;
      current_ = left < max_n_ ? left : max_n_;
    }
    size_t begin = offsets_[head_];
    size_t end = current_ == left ? text_.size() : offsets_[head_ + current_];
    CharNGram ngram{text_.substr(begin, end - begin), current_};
    --current_;
    return ngram;
  }

  // Characters of the whole string.
  size_t chars() const { return offsets_.size(); }
  size_t min_n() const { return min_n_; }
  size_t max_n() const { return max_n_; }

  // How many n-grams a string of `chars` characters has.
  static size_t count(size_t chars, size_t min_n, size_t max_n);

 private:
  std::string_view text_;
  size_t min_n_;
  size_t max_n_;
  // Start offsets of the characters of the suffix still being enumerated:
  // entries head_ .. size()-1. Filled once; ordinary words fit inline.
  SmallVec<size_t, 32> offsets_;
  size_t head_ = 0;
  size_t current_;  // character length of the next n-gram from offsets_[head_]
};

// Indices of a bracketed string's n-grams, produced one at a time. The
// indexer is borrowed for the sequence's lifetime.
//
// An indexer that sets `kIndexesWholeString` (floret) first has the whole
// string indexed, even when it is shorter than min_n and in addition to its
// appearance as an n-gram.
template <class I>
class SubwordIndices {
 public:
  SubwordIndices(std::string_view text, size_t min_n, size_t max_n, const I& indexer)
      : ngrams_(text, min_n, max_n), indexer_(&indexer) {
    if constexpr (I::kIndexesWholeString) {
      current_ = indexer.index_ngram(CharNGram{text, ngrams_.chars()});
    }
  }

  std::optional<uint64_t> next() {
    // An indexer of one bucket per n-gram whose hash grows a byte at a
    // time (fastText): the bucket straight from the hash, with no list.
    if constexpr (requires(uint32_t h) { indexer_->bucket_of_hash(I::hash_byte(h, 'a')); }) {
      if constexpr (!I::kIndexesWholeString) {
        std::optional<CharNGram> ngram = ngrams_.next();
        if (!ngram) return std::nullopt;
        return indexer_->bucket_of_hash(prefix_hash(*ngram));
      }
    }
    while (pos_ == current_.size()) {
      std::optional<CharNGram> ngram = ngrams_.next();
      if (!ngram) return std::nullopt;
      if constexpr (requires(uint32_t h) { indexer_->index_hash(I::hash_byte(h, 'a')); }) {
        current_ = indexer_->index_hash(prefix_hash(*ngram));
      } else {
        current_ = indexer_->index_ngram(*ngram);
      }
      pos_ = 0;
    }
    return current_[pos_++];
  }

  // An upper bound of the number of indices of a fresh sequence.
  size_t size_bound() const {
    size_t items = NGrams::count(ngrams_.chars(), ngrams_.min_n(), ngrams_.max_n());
    if constexpr (I::kIndexesWholeString) ++items;
    return items * indexer_->max_indices_per_ngram();
  }

 private:
  // For an indexer whose hash grows a byte at a time: the hash of `ngram`
  // from the hashes of every prefix of the first (longest) n-gram of its
  // start, which are taken in one pass when that start comes up.
  uint32_t prefix_hash(const CharNGram& ngram) {
    if (ngram.text.data() != prefix_start_ || ngram.text.size() >= prefixes_.size()) {
      prefix_start_ = ngram.text.data();
      prefixes_.clear();
      uint32_t h = I::hash_start();
      prefixes_.push_back(h);
      for (char c : ngram.text) prefixes_.push_back(h = I::hash_byte(h, c));
    }
    return prefixes_[ngram.text.size()];
  }

  NGrams ngrams_;
  const I* indexer_;
  IndexList current_;  // indices of the current n-gram
  size_t pos_ = 0;     // next unconsumed entry of current_
  // The hashes of the first 0, 1, ... bytes from prefix_start_ (indexers
  // whose hash grows a byte at a time).
  const char* prefix_start_ = nullptr;
  SmallVec<uint32_t, 32> prefixes_;
};

template <class I>
SubwordIndices<I> subword_indices(std::string_view text, size_t min_n, size_t max_n,
                                  const I& indexer) {
  return SubwordIndices<I>(text, min_n, max_n, indexer);
}

}  // namespace varn
