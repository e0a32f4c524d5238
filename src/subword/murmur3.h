// MurmurHash3_x64_128, written from Austin Appleby's published description.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varn {

struct Hash128 {
  uint64_t h1;  // the first 8 output bytes, read little-endian
  uint64_t h2;  // the last 8 output bytes
};

// Both 64-bit lanes start from `seed`; 16-byte blocks, then the 0-15 byte
// tail, then the final mixing.
Hash128 murmurhash3_x64_128(const void* data, size_t len, uint32_t seed);

}  // namespace varn
