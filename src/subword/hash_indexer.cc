/*
 * Hashes an n-gram's characters straight into a running 64-bit state and prepares the mask that
 * cuts the result down to a bucket number. The constructor fixes that mask once, so index_ngram()
 * only has to hash and AND.
 */
#include "subword/hash_indexer.h"

#include "util/fault.h"
#include "util/utf8.h"

namespace varn {

namespace {

constexpr uint64_t kFnvOffset = 0xCBF29CE484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001B3ULL;

inline uint64_t fnv_bytes_le(uint64_t h, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    h = (h ^ ((value >> (8 * i)) & 0xFF)) * kFnvPrime;
  }
  return h;
}

}  // namespace

uint64_t fnv1a64_chars(CharNGram ngram) {
  // The length is taken from `chars` without a recount, so a wrong count moves the same text to
  // another bucket.
  uint64_t h = fnv_bytes_le(kFnvOffset, ngram.chars, 8);
  // Well-formed UTF-8 decodes exactly; for anything else the decoding still
  // only reads inside the text.
  for (size_t i = 0; i < ngram.text.size();) {
    h = fnv_bytes_le(h, next_utf8_char(ngram.text, i), 4);
  }
  return h;
}

HashIndexer::HashIndexer(uint64_t exponent) : exponent_(exponent) {
  if (exponent > 64) fault("The largest possible buckets exponent is 64.");
  // Shifting a 64-bit value by 64 is undefined, so that exponent gets its mask separately.
  // Exponent 3 gives 8 - 1 = 7; exponent 0 gives 0, which puts every n-gram in bucket 0.
  mask_ = exponent == 64 ? ~uint64_t{0} : (uint64_t{1} << exponent) - 1;
}

std::optional<uint64_t> HashIndexer::checked_index_bound() const {
  if (exponent_ == 64) return std::nullopt;
  return uint64_t{1} << exponent_;
}

uint64_t HashIndexer::index_bound() const {
  auto bound = checked_index_bound();
  if (!bound) fault("2^64 buckets cannot be represented by the native word size");
  return *bound;
}

}  // namespace varn
