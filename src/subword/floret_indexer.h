// floret's n-gram bucketing: MurmurHash3_x64_128 of the n-gram's bytes with a
// seed; each of the first `hashes` 32-bit words of the result, modulo the
// bucket count, is one row of the n-gram.
//
// floret also embeds the whole bracketed word the same way, which is why
// this indexer asks for the whole string to be indexed before its n-grams.
#pragma once

#include <cstdint>
#include <string_view>

#include "subword/murmur3.h"
#include "subword/ngrams.h"
#include "subword/small_vec.h"

namespace varn {

class FloretIndexer {
 public:
  static constexpr bool kIndexesWholeString = true;

  // Faults unless hashes is 1 to 4 (checked first) and buckets is not 0.
  FloretIndexer(uint64_t buckets, uint32_t hashes, uint32_t seed);

  IndexList index_ngram(CharNGram ngram) const {
    Hash128 h = murmurhash3_x64_128(ngram.text.data(), ngram.text.size(), seed_);
    // The 16 output bytes read as four little-endian 32-bit words.
    const uint32_t words[4] = {static_cast<uint32_t>(h.h1), static_cast<uint32_t>(h.h1 >> 32),
                               static_cast<uint32_t>(h.h2), static_cast<uint32_t>(h.h2 >> 32)};
    IndexList list;
    for (uint32_t i = 0; i < hashes_; ++i) list.push_back(uint64_t{words[i]} % buckets_);
    return list;
  }
  uint64_t index_bound() const { return buckets_; }
  size_t max_indices_per_ngram() const { return hashes_; }

  uint64_t buckets() const { return buckets_; }
  uint32_t hashes() const { return hashes_; }
  uint32_t seed() const { return seed_; }

 private:
  uint64_t buckets_;  // at least 1
  uint32_t hashes_;   // 1 to 4
  uint32_t seed_;
};

}  // namespace varn
