/*
 * Hashes a byte string to 128 bits, keeping no state between calls. Each lane's block update adds
 * in the other lane, so the order of blocks and steps is part of the result.
 */
#include "subword/murmur3.h"

#include <bit>
#include <cstring>

namespace varn {

namespace {

constexpr uint64_t kC1 = 0x87C37B91114253D5ULL;
constexpr uint64_t kC2 = 0x4CF5AD432745937FULL;

inline uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDULL;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ULL;
  k ^= k >> 33;
  return k;
}

inline uint64_t mix_k1(uint64_t k1) { return std::rotl(k1 * kC1, 31) * kC2; }
inline uint64_t mix_k2(uint64_t k2) { return std::rotl(k2 * kC2, 33) * kC1; }

}  // namespace

Hash128 murmurhash3_x64_128(const void* data, size_t len, uint32_t seed) {
  auto bytes = static_cast<const unsigned char*>(data);
  uint64_t h1 = seed;
  uint64_t h2 = seed;

  size_t blocks = len / 16;
  for (size_t i = 0; i < blocks; ++i) {
    uint64_t k1, k2;
    // memcpy, because `data` may have any alignment.
    std::memcpy(&k1, bytes + 16 * i, 8);  // little-endian host
    std::memcpy(&k2, bytes + 16 * i + 8, 8);

    h1 ^= mix_k1(k1);
    h1 = std::rotl(h1, 27) + h2;
    h1 = h1 * 5 + 0x52DCE729;

    h2 ^= mix_k2(k2);
    h2 = std::rotl(h2, 31) + h1;
    h2 = h2 * 5 + 0x38495AB5;
  }

  // Tail: bytes 0-7 go to k1, bytes 8-14 to k2, little-endian.
  const unsigned char* tail = bytes + 16 * blocks;
  size_t rest = len & 15;
  uint64_t k1 = 0, k2 = 0;
  // With rest 11, i runs from 11 to 9: tail[10] lands at bit 16, tail[9] at 8, tail[8] at 0. With
  // rest 8 or less, k2 stays 0.
  for (size_t i = rest; i > 8; --i) k2 ^= static_cast<uint64_t>(tail[i - 1]) << (8 * (i - 9));
  if (rest > 8) h2 ^= mix_k2(k2);
  for (size_t i = rest < 8 ? rest : 8; i > 0; --i)
    k1 ^= static_cast<uint64_t>(tail[i - 1]) << (8 * (i - 1));
  if (rest > 0) h1 ^= mix_k1(k1);

  h1 ^= static_cast<uint64_t>(len);
  h2 ^= static_cast<uint64_t>(len);
  // h2 then adds the h1 just updated, so swapping the two lines changes the hash.
  h1 += h2;
  h2 += h1;
  h1 = fmix64(h1);
  h2 = fmix64(h2);
  h1 += h2;
  h2 += h1;
  return Hash128{h1, h2};
}

}  // namespace varn
