#include "util/word_list.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "util/fault.h"
#include "util/parallel.h"

namespace varn {

WordList::WordList(const WordList& other)
    : bytes_(other.bytes_), ends_(other.ends_), owner_(other.owner_) {
  point_as(other);
}

WordList::WordList(WordList&& other) noexcept { take(std::move(other)); }

WordList& WordList::operator=(const WordList& other) {
  if (this != &other) *this = WordList(other);
  return *this;
}

WordList& WordList::operator=(WordList&& other) noexcept {
  if (this != &other) take(std::move(other));
  return *this;
}

void WordList::take(WordList&& other) noexcept {
  bytes_ = std::move(other.bytes_);
  ends_ = std::move(other.ends_);
  owner_ = std::move(other.owner_);
  point_as(other);
  other.bytes_.clear();
  other.ends_.clear();
  other.owner_.reset();
  other.sync();
}

WordList WordList::view(const char* bytes, const uint64_t* ends, size_t n,
                        std::shared_ptr<const void> owner) {
  WordList list;
  list.owner_ = owner ? std::move(owner) : std::make_shared<int>(0);
  list.data_ = bytes;
  list.ends_at_ = ends;
  list.size_ = n;
  return list;
}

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

WordMap::HashKey WordMap::process_key() {
  static const HashKeys keys;
  return {keys.k[0], keys.k[1]};
}

WordMap::HashKey WordMap::draw_key() {
  const HashKeys keys;
  return {keys.k[0], keys.k[1]};
}

WordMap::WordMap(const WordMap& other)
    : memory_(other.memory_),
      owner_(other.owner_),
      capacity_(other.capacity_),
      entries_(other.entries_),
      key_(other.key_),
      hash_bits_(other.hash_bits_) {
  slots_ = owner_ ? other.slots_ : memory_.data();
}

WordMap::WordMap(WordMap&& other) noexcept { take(std::move(other)); }

WordMap& WordMap::operator=(const WordMap& other) {
  if (this != &other) *this = WordMap(other);
  return *this;
}

WordMap& WordMap::operator=(WordMap&& other) noexcept {
  if (this != &other) take(std::move(other));
  return *this;
}

void WordMap::take(WordMap&& other) noexcept {
  memory_ = std::move(other.memory_);
  owner_ = std::move(other.owner_);
  capacity_ = other.capacity_;
  entries_ = other.entries_;
  key_ = other.key_;
  hash_bits_ = other.hash_bits_;
  slots_ = owner_ ? other.slots_ : memory_.data();
  other.slots_ = nullptr;
  other.owner_.reset();
  other.capacity_ = other.entries_ = 0;
}

WordMap::WordMap(const WordList& words, HashKey key, uint64_t hash_bits)
    : key_(key), hash_bits_(hash_bits) {
  const size_t n = words.size();
  if (n >= 0xFFFFFFFFu) fault("A vocabulary cannot hold 4294967295 or more words.");
  if (n == 0) return;
  // At least one slot always stays empty, which ends every probe.
  memory_ = TableMemory((n * kSlotsPerWordNum / kSlotsPerWordDen + 1) * sizeof(Slot));
  slots_ = memory_.data();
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
    __builtin_prefetch(slot_at_mut(home(h)), 1);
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
    Slot& s = *slot_at_mut(i);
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

uint64_t WordMap::longest_probe() const {
  uint64_t first_empty = capacity_;
  for (uint64_t i = 0; i < capacity_; ++i) {
    if (slot_at(i)->row_plus_one == 0) {
      first_empty = i;
      break;
    }
  }
  if (first_empty == capacity_) return capacity_;  // no empty slot (no table: no probe)
  // The runs counted from the first empty slot on, so that a run that wraps
  // from the table's end to its start is counted whole.
  uint64_t longest = 0, run = 0;
  for (uint64_t k = 1; k <= capacity_; ++k) {
    uint64_t i = first_empty + k;
    if (i >= capacity_) i -= capacity_;
    if (slot_at(i)->row_plus_one == 0) {
      longest = std::max(longest, run);
      run = 0;
    } else {
      ++run;
    }
  }
  return longest + 1;
}

namespace {

// The pieces the check of mapped slots is shared in: large enough that a
// thread is worth starting for one, so a small table is checked on the
// calling thread alone.
constexpr uint64_t kSlotsPerPiece = uint64_t{1} << 16;
constexpr uint64_t kWordsPerPiece = uint64_t{1} << 15;

}  // namespace

std::optional<WordMap> WordMap::view(const void* slots, uint64_t capacity, HashKey key,
                                     uint64_t probe_bound, const WordList& words,
                                     std::shared_ptr<const void> owner, std::string* why) {
  auto refuse = [&](std::string text) -> std::optional<WordMap> {
    if (why) *why = std::move(text);
    return std::nullopt;
  };
  const uint64_t n = words.size();
  if (n >= 0xFFFFFFFFu) return refuse("it lists 4294967295 words or more");
  if (n > 0 && capacity <= n) return refuse("it has no empty slot");
  if (probe_bound > kMaxProbe) {
    return refuse("its probe bound " + std::to_string(probe_bound) + " exceeds " +
                  std::to_string(kMaxProbe));
  }
  if (reinterpret_cast<uintptr_t>(slots) % alignof(Slot) != 0) {
    return refuse("its slots are not aligned");
  }
  WordMap map;
  map.owner_ = owner ? std::move(owner) : std::make_shared<int>(0);
  map.slots_ = slots;
  map.capacity_ = n > 0 ? capacity : 0;
  map.key_ = key;
  if (n == 0) return map;

  // Every slot once: positions within the list, long texts within its
  // bytes (so that no lookup reads past them), entries counted, and the
  // runs of full slots measured. Then every word looked up. Both passes
  // only read, so they are shared by the cores in pieces: the check then
  // costs no more than building the map on one.
  const uint64_t bytes = words.bytes();
  const uint64_t slot_pieces = (capacity + kSlotsPerPiece - 1) / kSlotsPerPiece;
  const size_t workers = worker_count(capacity, kSlotsPerPiece);
  struct Piece {
    uint64_t entries = 0;
    uint64_t leading = 0;   // full slots before its first empty one (all if none)
    uint64_t trailing = 0;  // full slots after its last empty one
    uint64_t longest = 0;   // the longest run between two of its empty slots
    bool empty_seen = false;
    uint64_t bad = ~uint64_t{0};  // its first slot that is refused
  };
  std::vector<Piece> pieces(static_cast<size_t>(slot_pieces));
  share_chunks(slot_pieces, workers, [&](size_t, uint64_t k) {
    Piece& piece = pieces[static_cast<size_t>(k)];
    const uint64_t first = k * kSlotsPerPiece, last = std::min(capacity, first + kSlotsPerPiece);
    uint64_t run = 0;
    for (uint64_t i = first; i < last; ++i) {
      const Slot& s = *map.slot_at(i);
      if (s.row_plus_one == 0) {
        if (piece.empty_seen) {
          piece.longest = std::max(piece.longest, run);
        } else {
          piece.leading = run;
        }
        piece.empty_seen = true;
        run = 0;
        continue;
      }
      ++run;
      bool bad = s.row_plus_one > n;
      if (!bad && (s.check & 0xFF) > kInlineBytes) {
        uint64_t far[2];
        std::memcpy(far, s.text, sizeof far);
        bad = far[0] > bytes || far[1] > bytes - far[0];
      }
      if (bad) {
        piece.bad = i;
        return;
      }
      ++piece.entries;
    }
    if (piece.empty_seen) {
      piece.trailing = run;
    } else {
      piece.leading = run;
    }
  });
  // The pieces in order: a run goes on across pieces without an empty slot,
  // and the run before the first empty slot ends the one that wraps around
  // from the table's end.
  uint64_t entries = 0, longest = 0, leading = 0, run = 0;
  bool seen_empty = false;
  for (const Piece& piece : pieces) {
    if (piece.bad != ~uint64_t{0}) {
      const Slot& s = *map.slot_at(piece.bad);
      if (s.row_plus_one > n) {
        return refuse("slot " + std::to_string(piece.bad) + " holds position " +
                      std::to_string(s.row_plus_one - 1) + " of " + std::to_string(n) + " words");
      }
      return refuse("slot " + std::to_string(piece.bad) + " points outside the words");
    }
    entries += piece.entries;
    if (!piece.empty_seen) {
      run += piece.leading;
      continue;
    }
    if (seen_empty) {
      longest = std::max(longest, run + piece.leading);
    } else {
      leading = run + piece.leading;
    }
    seen_empty = true;
    longest = std::max(longest, piece.longest);
    run = piece.trailing;
  }
  if (entries != n) {
    return refuse("it has " + std::to_string(entries) + " entries for " + std::to_string(n) +
                  " words");
  }
  // Every probe ends at an empty slot (there is one: entries < capacity)
  // within the bound.
  longest = std::max(longest, run + leading) + 1;
  if (longest > probe_bound) {
    return refuse("it has probes of " + std::to_string(longest) + " slots, more than the " +
                  std::to_string(probe_bound) + " it states");
  }
  // Every word found at its own position: with as many entries as words,
  // no entry is left for another text, and no word is listed twice. Each
  // piece hashes its words some ahead of their lookups, so that the slots'
  // cache misses overlap.
  std::atomic<uint64_t> missing{~uint64_t{0}};  // the first word not found
  const uint64_t word_pieces = (n + kWordsPerPiece - 1) / kWordsPerPiece;
  share_chunks(word_pieces, worker_count(n, kWordsPerPiece), [&](size_t, uint64_t k) {
    constexpr size_t kAhead = 16;
    uint64_t ahead[kAhead];
    const uint64_t first = k * kWordsPerPiece, last = std::min(n, first + kWordsPerPiece);
    auto hash_ahead = [&](uint64_t row) {
      const uint64_t h = map.hash(words[row]);
      ahead[row % kAhead] = h;
      map.prefetch(h);
    };
    for (uint64_t row = first; row < std::min(last, first + kAhead); ++row) hash_ahead(row);
    for (uint64_t row = first; row < last; ++row) {
      const uint64_t h = ahead[row % kAhead];
      if (row + kAhead < last) hash_ahead(row + kAhead);
      if (map.find_hashed(words, words[row], h) != row) {
        uint64_t seen = missing.load();
        while (row < seen && !missing.compare_exchange_weak(seen, row)) {
        }
        return;
      }
    }
  });
  if (const uint64_t row = missing.load(); row != ~uint64_t{0}) {
    return refuse("word " + std::to_string(row) + " is not found at its position");
  }
  map.entries_ = static_cast<size_t>(n);
  return map;
}

}  // namespace varn
