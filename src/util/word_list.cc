#include "util/word_list.h"

#include <bit>
#include <cstring>

#include "util/fault.h"

namespace varn {

std::vector<std::string> WordList::to_strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

namespace {

inline uint64_t mix(uint64_t a, uint64_t b) {
  __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

}  // namespace

uint64_t WordMap::hash_text(std::string_view text) {
  // Multiply-fold hash over 8-byte words; quality is ample for a table whose
  // keys come from one vocabulary, and short words cost a few multiplies.
  constexpr uint64_t k0 = 0x9E3779B97F4A7C15ULL, k1 = 0xD6E8FEB86659FD93ULL;
  const char* p = text.data();
  size_t n = text.size();
  uint64_t h = mix(n ^ k0, k1);
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    h = mix(h ^ v, k1);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    h = mix(h ^ v ^ (static_cast<uint64_t>(n) << 56), k0);
  }
  return mix(h, k0);
}

WordMap::WordMap(const WordList& words) {
  size_t n = words.size();
  if (n >= 0xFFFFFFFFu) fault("A vocabulary cannot hold 4294967295 or more words.");
  if (n == 0) return;
  size_t capacity = std::bit_ceil(n * 2);
  slots_.resize(capacity);
  mask_ = capacity - 1;
  // Slots are hit at random in a table far larger than the caches, so the
  // hashes are computed kAhead words early and their slots prefetched: the
  // insertions then rarely wait for memory.
  constexpr size_t kAhead = 16;
  uint64_t ahead[kAhead];
  for (size_t k = 0; k < kAhead && k < n; ++k) {
    ahead[k] = hash_text(words[k]);
    __builtin_prefetch(&slots_[static_cast<size_t>(ahead[k]) & mask_], 1);
  }
  for (size_t row = 0; row < n; ++row) {
    std::string_view word = words[row];
    uint64_t h = ahead[row % kAhead];
    if (row + kAhead < n) {
      uint64_t next = hash_text(words[row + kAhead]);
      ahead[row % kAhead] = next;
      __builtin_prefetch(&slots_[static_cast<size_t>(next) & mask_], 1);
    }
    uint32_t tag = static_cast<uint32_t>(h >> 32);
    size_t i = static_cast<size_t>(h) & mask_;
    for (;;) {
      Slot& s = slots_[i];
      if (s.row_plus_one == 0) {
        s.tag = tag;
        s.row_plus_one = static_cast<uint32_t>(row + 1);
        ++entries_;
        break;
      }
      if (s.tag == tag && words[s.row_plus_one - 1] == word) {
        s.row_plus_one = static_cast<uint32_t>(row + 1);  // the last occurrence wins
        break;
      }
      i = (i + 1) & mask_;
    }
  }
}

}  // namespace varn
