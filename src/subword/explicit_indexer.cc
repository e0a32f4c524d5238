/*
 * Builds the lookup state of ExplicitIndexer: new_with_indices splits the pairs into two parallel
 * lists, and the constructor checks, maps and renumbers them.
 */
#include "subword/explicit_indexer.h"

#include <unordered_map>

#include "util/fault.h"

namespace varn {

ExplicitIndexer::ExplicitIndexer(WordList ngrams, const std::vector<uint64_t>& stored)
    : ngrams_(std::move(ngrams)), stored_(stored) {
  if (stored.size() != ngrams_.size()) {
    fault_unless_equal(ngrams_.size(), stored.size(), "every n-gram needs one stored index");
  }
  map_ = WordMap(ngrams_);
  // A repeated n-gram gets no second map entry, so the map comes out smaller than the list.
  if (map_.size() != ngrams_.size()) fault("ngrams contains duplicate entries.");

  std::unordered_map<uint64_t, uint64_t> renumbered;
  renumbered.reserve(stored.size());
  new_index_.reserve(stored.size());
  for (uint64_t s : stored) {
    // The current size is the next free index and is ignored for a known s: stored 7, 3, 7 gives
    // 0, 1, 0 and a bound of 2.
    auto [it, inserted] = renumbered.try_emplace(s, renumbered.size());
    new_index_.push_back(it->second);
  }
  bound_ = renumbered.size();
}

ExplicitIndexer ExplicitIndexer::new_with_indices(
    const std::vector<std::pair<std::string, uint64_t>>& ngram_indices) {
  WordList ngrams;
  std::vector<uint64_t> stored;
  size_t bytes = 0;
  for (const auto& [ngram, index] : ngram_indices) bytes += ngram.size();
  ngrams.reserve(ngram_indices.size(), bytes);
  stored.reserve(ngram_indices.size());
  for (const auto& [ngram, index] : ngram_indices) {
    ngrams.push_back(ngram);
    stored.push_back(index);
  }
  return ExplicitIndexer(std::move(ngrams), stored);
}

}  // namespace varn
