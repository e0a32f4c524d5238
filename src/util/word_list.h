// A list of texts in one contiguous buffer, and a hash map from text to its
// position in such a list.
//
// Vocabularies hold hundreds of thousands of words; keeping them in one arena
// instead of one heap string each makes loading a vocabulary a few large
// allocations and keeps lookups cache-friendly.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/table_memory.h"

namespace varn {

class WordList {
 public:
  WordList() { sync(); }
  WordList(const WordList& other);
  WordList(WordList&& other) noexcept;
  WordList& operator=(const WordList& other);
  WordList& operator=(WordList&& other) noexcept;

  // A list over words kept elsewhere (a mapping of a file): `ends` holds the
  // end offset of each of the `n` words in `bytes`. The caller has checked
  // that the ends rise and that the last is within the bytes; `owner` keeps
  // the memory alive for as long as any copy of the list.
  static WordList view(const char* bytes, const uint64_t* ends, size_t n,
                       std::shared_ptr<const void> owner);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view operator[](size_t i) const {
    uint64_t begin = offset(i);
    return std::string_view(data_ + begin, ends_at_[i] - begin);
  }
  // Where word i starts in data(), the words' bytes back to back.
  uint64_t offset(size_t i) const { return i == 0 ? 0 : ends_at_[i - 1]; }
  const char* data() const { return data_; }
  // The end offset of each word in data().
  const uint64_t* ends() const { return ends_at_; }
  // Bytes of all the words.
  uint64_t bytes() const { return size_ == 0 ? 0 : ends_at_[size_ - 1]; }
  // Whether the words are kept elsewhere (view()); such a list cannot grow.
  bool is_view() const { return owner_ != nullptr; }

  // The growing operations below are for lists of their own (not views).
  void reserve(size_t words, size_t bytes) {
    ends_.reserve(words);
    bytes_.reserve(bytes);
    sync();
  }
  void push_back(std::string_view word) {
    bytes_.append(word);
    ends_.push_back(bytes_.size());
    sync();
  }
  // Appends a word of `len` bytes and returns where to write them.
  char* push_uninitialized(size_t len) {
    size_t begin = bytes_.size();
    bytes_.resize(begin + len);
    ends_.push_back(bytes_.size());
    sync();
    return bytes_.data() + begin;
  }
  void pop_back() {
    ends_.pop_back();
    bytes_.resize(ends_.empty() ? 0 : ends_.back());
    sync();
  }

  std::vector<std::string> to_strings() const;

 private:
  // Points the accessors at the arrays of `other`, whose members this list
  // was just given (copied or moved): a view's memory, or its own arrays.
  void point_as(const WordList& other) {
    if (owner_) {
      data_ = other.data_;
      ends_at_ = other.ends_at_;
      size_ = other.size_;
    } else {
      sync();
    }
  }
  // Takes the members of `other`, which is left empty.
  void take(WordList&& other) noexcept;
  // Points the accessors at the list's own arrays.
  void sync() {
    data_ = bytes_.data();
    ends_at_ = ends_.data();
    size_ = ends_.size();
  }

  // Large vocabularies hold megabytes of both: in huge pages, they take a
  // few page faults to fill instead of thousands.
  std::basic_string<char, std::char_traits<char>, HugePageAllocator<char>> bytes_;  // back to back
  std::vector<uint64_t, HugePageAllocator<uint64_t>> ends_;  // end offset of word i in bytes_
  // What the accessors read: the arrays above, or those of a view.
  const char* data_ = nullptr;
  const uint64_t* ends_at_ = nullptr;
  size_t size_ = 0;
  std::shared_ptr<const void> owner_;  // a view's memory
};

// Open-addressing map from the texts of a WordList to their positions.
//
// A lookup is meant to cost one cache line of the table and nothing else:
// each 32-byte slot holds the position, a check word (24 bits of the hash and
// the text's length) and the bytes of a text of up to 24 bytes, zero-padded,
// so that the slot alone settles whether it holds the text looked for. Only a
// longer text is compared against the list's bytes. Slots are probed
// linearly from a home slot taken from the hash up to an empty slot; the
// table is kept at most two-thirds full, in huge pages when it is large
// (util/table_memory.h), so that an empty slot always ends a probe.
//
// The slots can also be kept elsewhere (a mapping of a file, view()), keyed
// with the hash key they were built with; a view is given only when every
// probe of it ends at an empty slot within a bound it states.
class WordMap {
 public:
  // Texts up to this many bytes are kept in their slot.
  static constexpr size_t kInlineBytes = 24;
  static constexpr size_t kSlotBytes = 32;
  // The most slots a probe of a view may read. A table two-thirds full has
  // runs of full slots far shorter (a few hundred slots at a hundred
  // million words); a longer bound would let a file make every lookup slow.
  static constexpr uint64_t kMaxProbe = 4096;

  // The key of the text hash.
  struct HashKey {
    uint64_t k0 = 0, k1 = 0;
    bool operator==(const HashKey&) const = default;
  };
  // The key drawn once per process, which maps built in memory use, so that
  // no file can be made to pile its words onto a few slots.
  static HashKey process_key();
  // A key of its own, for a table kept in a file.
  static HashKey draw_key();

  WordMap() = default;
  WordMap(const WordMap& other);
  WordMap(WordMap&& other) noexcept;
  WordMap& operator=(const WordMap& other);
  WordMap& operator=(WordMap&& other) noexcept;

  // Maps every word of `words` to its position. A word listed more than once
  // keeps the position of its last occurrence, so the map then has fewer
  // entries than the list has words. Faults for 4294967295 words or more.
  //
  // Only the bits of the hash set in `hash_bits` are used: tests narrow them
  // to force words onto the same slots and the same check words.
  explicit WordMap(const WordList& words, uint64_t hash_bits = ~uint64_t{0})
      : WordMap(words, process_key(), hash_bits) {}
  WordMap(const WordList& words, HashKey key, uint64_t hash_bits = ~uint64_t{0});

  // A map over `capacity` slots of kSlotBytes at `slots` (32-byte aligned)
  // built with `key` over `words`, whose probes read at most `probe_bound`
  // slots (longest_probe() of the map the slots were copied from, at most
  // kMaxProbe); `owner` keeps the memory alive. The slots are hostile: the
  // map is given only when no run of full slots is longer than the bound
  // allows (so that every probe ends at an empty slot within it), every
  // slot's position lies within the list, every long text's bytes within the
  // list's bytes, and there are as many entries as words, each word found at
  // its own position. A map given thus answers every lookup as one built
  // from `words` would, and a list of repeated words gives none. Otherwise
  // `why` (when not null) receives the first fault found.
  // O(words + capacity).
  static std::optional<WordMap> view(const void* slots, uint64_t capacity, HashKey key,
                                     uint64_t probe_bound, const WordList& words,
                                     std::shared_ptr<const void> owner, std::string* why);

  size_t size() const { return entries_; }
  // The slots, for a writer of the table: capacity() x kSlotBytes at
  // slot_data(), built with key().
  const void* slot_data() const { return slots_; }
  uint64_t capacity() const { return capacity_; }
  HashKey key() const { return key_; }
  // The most slots any probe reads: the longest run of full slots (the
  // table's end wrapping to its start) and the empty slot that ends it.
  // O(capacity).
  uint64_t longest_probe() const;
  // Whether the slots are kept elsewhere (view()).
  bool is_view() const { return owner_ != nullptr; }

  // The position of `word`, looked up in `words` (the list the map was built
  // from). Allocates nothing.
  std::optional<uint64_t> find(const WordList& words, std::string_view word) const {
    return find_hashed(words, word, hash(word));
  }

  // find() in two steps, for callers that look up many words and overlap
  // their cache misses: hash() each word and prefetch() its slot some words
  // ahead of find_hashed() with that hash.
  uint64_t hash(std::string_view word) const { return hash_text(word, key_) & hash_bits_; }
  void prefetch(uint64_t h) const {
    if (capacity_ != 0) __builtin_prefetch(slot_at(home(h)));
  }
  std::optional<uint64_t> find_hashed(const WordList& words, std::string_view word,
                                      uint64_t h) const {
    if (capacity_ == 0) return std::nullopt;
    const uint32_t check = check_of(h, word.size());
    size_t i = home(h);
    for (;;) {
      const Slot& s = *slot_at(i);
      if (s.row_plus_one == 0) return std::nullopt;
      if (s.check == check && holds(words, s, word)) return s.row_plus_one - 1;
      if (++i == capacity_) i = 0;
    }
  }

  // Hash of a text, keyed with `key`.
  static uint64_t hash_text(std::string_view text, HashKey key) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    uint64_t a, b, h = key.k1;
    if (n <= 16) {
      if (n >= 8) {
        a = load64(p);
        b = load64(p + n - 8);
      } else if (n >= 4) {
        a = load32(p);
        b = load32(p + n - 4);
      } else if (n > 0) {
        a = (uint64_t{p[0]} << 16) | (uint64_t{p[n >> 1]} << 8) | p[n - 1];
        b = 0;
      } else {
        a = b = 0;
      }
    } else {
      const unsigned char* q = p;
      for (size_t left = n; left > 16; left -= 16, q += 16) {
        h = mix(load64(q) ^ key.k0, load64(q + 8) ^ h);
      }
      a = load64(p + n - 16);
      b = load64(p + n - 8);
    }
    return mix(mix(a ^ key.k0, b ^ h) ^ n, kMul);
  }

 private:
  // Takes the members of `other`, which is left empty.
  void take(WordMap&& other) noexcept;
  struct alignas(32) Slot {
    uint32_t row_plus_one;  // 0 marks an empty slot
    uint32_t check;         // check_of(hash, length)
    // A text of up to kInlineBytes bytes, zero-padded; a longer one's offset
    // and length in the list, as two u64.
    char text[kInlineBytes];
  };
  static_assert(sizeof(Slot) == kSlotBytes);

  static constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;

  static uint64_t load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static uint64_t load32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static uint64_t mix(uint64_t a, uint64_t b) {
    __uint128_t r = static_cast<__uint128_t>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
  }

  // The home slot is taken from the hash's high bits (a multiply instead of a
  // modulo keeps any table size cheap), the check from its low bits.
  size_t home(uint64_t h) const {
    return static_cast<size_t>((static_cast<__uint128_t>(h) * capacity_) >> 64);
  }
  static uint32_t check_of(uint64_t h, size_t len) {
    return (static_cast<uint32_t>(h) << 8) | static_cast<uint32_t>(len < 255 ? len : 255);
  }
  const Slot* slot_at(size_t i) const { return static_cast<const Slot*>(slots_) + i; }
  Slot* slot_at_mut(size_t i) { return static_cast<Slot*>(memory_.data()) + i; }

  // Whether slot `s`, whose check matched, holds `word`. Equal checks mean
  // equal lengths for texts kept inline, which are compared in a few
  // (overlapping) loads rather than through a call.
  static bool holds(const WordList& words, const Slot& s, std::string_view word) {
    const size_t n = word.size();
    if (n <= kInlineBytes) {
      const auto* a = reinterpret_cast<const unsigned char*>(s.text);
      const auto* b = reinterpret_cast<const unsigned char*>(word.data());
      if (n >= 8) {
        uint64_t diff = load64(a + n - 8) ^ load64(b + n - 8);
        for (size_t i = 0; i + 8 < n; i += 8) diff |= load64(a + i) ^ load64(b + i);
        return diff == 0;
      }
      if (n >= 4) return ((load32(a) ^ load32(b)) | (load32(a + n - 4) ^ load32(b + n - 4))) == 0;
      return n == 0 || (a[0] == b[0] && a[n >> 1] == b[n >> 1] && a[n - 1] == b[n - 1]);
    }
    uint64_t far[2];
    std::memcpy(far, s.text, sizeof far);
    return far[1] == word.size() && std::memcmp(words.data() + far[0], word.data(), far[1]) == 0;
  }

  // Inserts words[row], whose hash is h; true for a new entry, false when
  // an earlier occurrence of the word was replaced.
  bool insert(const WordList& words, size_t row, uint64_t h);

  TableMemory memory_;                 // capacity_ slots, unless a view
  const void* slots_ = nullptr;        // memory_'s, or a view's
  std::shared_ptr<const void> owner_;  // a view's memory
  uint64_t capacity_ = 0;
  size_t entries_ = 0;
  HashKey key_ = process_key();
  uint64_t hash_bits_ = ~uint64_t{0};
};

}  // namespace varn
