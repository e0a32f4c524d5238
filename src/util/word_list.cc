#include "util/word_list.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>

#include "util/fault.h"

namespace varn {

std::vector<std::string> WordList::to_strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

namespace {

// Keys of the text hash, drawn from the kernel once per process (from the
// clock and the address space's layout should it have none to give).
struct HashKeys {
  uint64_t k[2];
  HashKeys() {
    if (getrandom(k, sizeof k, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof k)) {
      const auto now =
          static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      k[0] = now * 0xD6E8FEB86659FD93ULL ^ reinterpret_cast<uintptr_t>(this);
      k[1] = (now ^ reinterpret_cast<uintptr_t>(&now)) * 0x9E3779B97F4A7C15ULL;
    }
    k[0] |= 1;  // odd keys: a multiplication by them loses no bits
    k[1] |= 1;
  }
};

const HashKeys keys;

// Slots per word: at most two-thirds of the table is filled.
constexpr size_t kSlotsPerWordNum = 3, kSlotsPerWordDen = 2;

// Copies a text of at most WordMap::kInlineBytes bytes in a few (overlapping)
// moves rather than through a call; writes nothing beyond its length.
void copy_short(char* dst, std::string_view text) {
  const size_t n = text.size();
  const char* src = text.data();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) std::memcpy(dst + i, src + i, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n >> 1] = src[n >> 1];
    dst[n - 1] = src[n - 1];
  }
}

}  // namespace

const uint64_t WordMap::kSeed0 = keys.k[0];
const uint64_t WordMap::kSeed1 = keys.k[1];

WordMap::WordMap(const WordList& words, uint64_t hash_bits) : hash_bits_(hash_bits) {
  const size_t n = words.size();
  if (n >= 0xFFFFFFFFu) fault("A vocabulary cannot hold 4294967295 or more words.");
  if (n == 0) return;
  // At least one slot always stays empty, which ends every probe.
  memory_ = TableMemory((n * kSlotsPerWordNum / kSlotsPerWordDen + 1) * sizeof(Slot));
  capacity_ = memory_.size() / sizeof(Slot);

  // Slots are hit at random in a table far larger than the caches, so each
  // word's slot is prefetched kAhead words before the word is inserted: the
  // insertions rarely wait for memory. (A burst of prefetches, a block of
  // words at a time, stalls on the processor's queue of outstanding misses
  // instead.)
  //
  // Two threads, each hashing every word and filling one half of the table,
  // were tried: with the second core mostly free they shortened the load of
  // 500,000 words by a third, but with the cores shared (load average 5 on 2
  // cores) the load took 1.5 times as long, the second thread waiting for a
  // core. One thread it is.
  constexpr size_t kAhead = 16;
  uint64_t ahead[kAhead];
  auto hash_ahead = [&](size_t row) {
    const uint64_t h = hash(words[row]);
    ahead[row % kAhead] = h;
    __builtin_prefetch(slot_at(home(h)), 1);
  };
  for (size_t row = 0; row < std::min(kAhead, n); ++row) hash_ahead(row);
  for (size_t row = 0; row < n; ++row) {
    const uint64_t h = ahead[row % kAhead];
    if (row + kAhead < n) hash_ahead(row + kAhead);
    entries_ += insert(words, row, h);
  }
}

bool WordMap::insert(const WordList& words, size_t row, uint64_t h) {
  const std::string_view word = words[row];
  const uint32_t check = check_of(h, word.size());
  size_t i = home(h);
  for (;;) {
    Slot& s = *slot_at(i);
    if (s.row_plus_one == 0) {
      s.row_plus_one = static_cast<uint32_t>(row + 1);
      s.check = check;
      if (word.size() <= kInlineBytes) {
        // The rest of the slot is zero already: the table starts zeroed.
        copy_short(s.text, word);
      } else {
        const uint64_t far[2] = {words.offset(row), word.size()};
        std::memcpy(s.text, far, sizeof far);
      }
      return true;
    }
    if (s.check == check && holds(words, s, word)) {
      s.row_plus_one = static_cast<uint32_t>(row + 1);  // the last occurrence wins
      return false;
    }
    if (++i == capacity_) i = 0;
  }
}

}  // namespace varn
