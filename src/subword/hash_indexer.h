// Bucketing by 64-bit FNV-1a over an n-gram's characters, into 2^exponent
// buckets.
//
// The hashed stream is the n-gram's length in characters as a u64, then each
// character's code point as a u32, all little-endian; the UTF-8 bytes
// themselves are not hashed. The stream is never built in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "subword/ngrams.h"
#include "subword/small_vec.h"

namespace varn {

// 64-bit FNV-1a of the stream described above.
uint64_t fnv1a64_chars(CharNGram ngram);

class HashIndexer {
 public:
  static constexpr bool kIndexesWholeString = false;

  // Faults for an exponent above 64.
  explicit HashIndexer(uint64_t exponent);

  IndexList index_ngram(CharNGram ngram) const {
    IndexList list;
    list.push_back(fnv1a64_chars(ngram) & mask_);
    return list;
  }
  // 2^exponent. With exponent 64 the bound does not fit in 64 bits and
  // this faults; vocabularies ask checked_index_bound() instead, which is
  // nothing in that case.
  uint64_t index_bound() const;
  std::optional<uint64_t> checked_index_bound() const;
  uint64_t bucket_setting() const { return exponent_; }
  size_t max_indices_per_ngram() const { return 1; }

  uint64_t mask() const { return mask_; }

 private:
  uint64_t exponent_;  // 0 to 64
  uint64_t mask_;      // 2^exponent - 1; all bits for exponent 64
};

}  // namespace varn
