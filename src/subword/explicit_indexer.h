// Indexing by an explicit table of n-grams.
//
// The table comes as (n-gram, stored index) pairs. Stored indices are
// renumbered densely, 0, 1, 2, ... in order of first appearance, so n-grams
// that shared a stored index share a row, and the subword rows are exactly
// as many as there are distinct stored indices. An n-gram that is not in the
// table has no index.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "subword/ngrams.h"
#include "subword/small_vec.h"
#include "util/word_list.h"

namespace varn {

class ExplicitIndexer {
 public:
  static constexpr bool kIndexesWholeString = false;

  // `ngrams[i]` has the stored index `stored[i]`. Faults with "ngrams
  // contains duplicate entries." when an n-gram is listed twice.
  ExplicitIndexer(WordList ngrams, const std::vector<uint64_t>& stored);

  static ExplicitIndexer new_with_indices(
      const std::vector<std::pair<std::string, uint64_t>>& ngram_indices);

  IndexList index_ngram(CharNGram ngram) const {
    IndexList list;
    if (auto pos = map_.find(ngrams_, ngram.text)) list.push_back(new_index_[*pos]);
    return list;
  }
  uint64_t index_bound() const { return bound_; }
  size_t max_indices_per_ngram() const { return 1; }

  // The n-grams in the order given at construction.
  const WordList& ngrams() const { return ngrams_; }
  // The index given at construction for the n-gram at position i, which a
  // chunk stores (writing it back gives the chunk it was read from).
  uint64_t stored_index(size_t i) const { return stored_[i]; }

 private:
  WordList ngrams_;
  WordMap map_;                      // n-gram -> its position in ngrams_
  std::vector<uint64_t> new_index_;  // position in ngrams_ -> dense index
  std::vector<uint64_t> stored_;     // position in ngrams_ -> index as given
  uint64_t bound_ = 0;               // number of distinct stored indices
};

}  // namespace varn
