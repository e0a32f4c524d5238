// The interfaces of n-gram indexers.
//
// An indexer maps one n-gram to the rows that hold its vector, relative to
// the subword part of the matrix (the vocabulary adds its word count):
//   IndexList index_ngram(CharNGram) const;  // 0 to 4 indices, no allocation
//   uint64_t index_bound() const;            // one more than the largest index
//   size_t max_indices_per_ngram() const;    // at most 4
//   static constexpr bool kIndexesWholeString; // floret: index the whole
//                                              // string before its n-grams
// A bucket indexer (fastText and hash buckets) is fully described by the one
// number stored in its vocabulary chunk:
//   explicit Indexer(uint64_t number);
//   uint64_t bucket_setting() const;
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "subword/ngrams.h"
#include "subword/small_vec.h"

namespace varn {

template <class I>
concept Indexer = requires(const I& i, CharNGram ngram) {
  { i.index_ngram(ngram) } -> std::same_as<IndexList>;
  { i.index_bound() } -> std::same_as<uint64_t>;
  { i.max_indices_per_ngram() } -> std::same_as<size_t>;
  { I::kIndexesWholeString } -> std::convertible_to<bool>;
};

template <class I>
concept BucketIndexer = Indexer<I> && std::constructible_from<I, uint64_t> && requires(const I& i) {
  { i.bucket_setting() } -> std::same_as<uint64_t>;
};

}  // namespace varn
