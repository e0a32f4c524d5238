#include "subword/hash_indexer.h"

#include "util/fault.h"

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
  uint64_t h = fnv_bytes_le(kFnvOffset, ngram.chars, 8);
  auto s = reinterpret_cast<const unsigned char*>(ngram.text.data());
  size_t n = ngram.text.size();
  size_t i = 0;
  while (i < n) {
    // Decode one character. Well-formed UTF-8 decodes exactly; for anything
    // else the loop still only reads inside the text.
    uint32_t cp = s[i];
    size_t len = 1;
    if (cp >= 0xF0) {
      cp &= 0x07;
      len = 4;
    } else if (cp >= 0xE0) {
      cp &= 0x0F;
      len = 3;
    } else if (cp >= 0xC0) {
      cp &= 0x1F;
      len = 2;
    }
    size_t j = i + 1;
    while (j < n && j < i + len && (s[j] & 0xC0) == 0x80) {
      cp = (cp << 6) | (s[j] & 0x3F);
      ++j;
    }
    h = fnv_bytes_le(h, cp, 4);
    i = j;
  }
  return h;
}

HashIndexer::HashIndexer(uint64_t exponent) : exponent_(exponent) {
  if (exponent > 64) fault("The largest possible buckets exponent is 64.");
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
