// fastText's n-gram bucketing: 32-bit FNV-1a over the n-gram's bytes, modulo
// the bucket count.
//
// fastText widens each byte as a *signed* char, so bytes 0x80-0xFF are
// XORed in as 0xFFFFFF80-0xFFFFFFFF. Any n-gram with a non-ASCII character
// hashes differently from plain FNV-1a; matching fastText's buckets bit for
// bit depends on this.
#pragma once

#include <cstdint>
#include <string_view>

#include "subword/ngrams.h"
#include "subword/small_vec.h"

namespace varn {

// fastText's hash, a byte at a time: the hash of no bytes, and the hash of
// some bytes followed by `c`.
constexpr uint32_t kFastTextHashStart = 2166136261u;
inline uint32_t fasttext_hash_byte(uint32_t h, char c) {
  h ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
  return h * 16777619u;
}

// fastText's hash of `bytes` (the same function fastText uses for words).
inline uint32_t fasttext_hash(std::string_view bytes) {
  uint32_t h = kFastTextHashStart;
  for (char c : bytes) h = fasttext_hash_byte(h, c);
  return h;
}

class FastTextIndexer {
 public:
  static constexpr bool kIndexesWholeString = false;
  static constexpr uint64_t kMaxBuckets = 2147483647;

  // Faults for more than 2147483647 buckets. Zero buckets are accepted, but
  // such an indexer cannot index anything (see index_ngram).
  explicit FastTextIndexer(uint64_t buckets);

  // The single bucket of the n-gram. Faults when there are no buckets.
  IndexList index_ngram(CharNGram ngram) const { return index_hash(fasttext_hash(ngram.text)); }

  // The hash grows a byte at a time, so the n-grams that start at one
  // character (each a prefix of the longest) are hashed in one pass over
  // the longest (SubwordIndices): a word of L characters costs L times the
  // longest n-gram, not that times the lengths, however long the model's
  // n-grams may be.
  static uint32_t hash_start() { return kFastTextHashStart; }
  static uint32_t hash_byte(uint32_t h, char c) { return fasttext_hash_byte(h, c); }
  // The single bucket of an n-gram whose hash is `hash`.
  IndexList index_hash(uint32_t hash) const {
    IndexList list;
    list.push_back(bucket_of_hash(hash));
    return list;
  }
  // The same bucket as a number (SubwordIndices takes it without a list).
  // hash % buckets by a multiplication (exact for every 32-bit hash and
  // bucket count: the low 64 bits of hash * ceil(2^64 / buckets) are the
  // remainder's fraction of 2^64, which times buckets gives it back in the
  // high 64 bits), a few cycles instead of a division for each n-gram.
  uint64_t bucket_of_hash(uint32_t hash) const {
    if (buckets_ == 0) no_buckets();
    const uint64_t fraction = inverse_ * hash;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(fraction) * buckets_) >> 64);
  }
  uint64_t index_bound() const { return buckets_; }
  uint64_t bucket_setting() const { return buckets_; }
  size_t max_indices_per_ngram() const { return 1; }

  uint32_t buckets() const { return buckets_; }

 private:
  [[noreturn]] static void no_buckets();

  uint32_t buckets_;
  uint64_t inverse_;  // ceil(2^64 / buckets_) modulo 2^64; 0 without buckets
};

}  // namespace varn
