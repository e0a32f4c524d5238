// A list of texts in one contiguous buffer, and a hash map from text to its
// position in such a list.
//
// Vocabularies hold hundreds of thousands of words; keeping them in one arena
// instead of one heap string each makes loading a vocabulary a few large
// allocations and keeps lookups cache-friendly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn {

class WordList {
 public:
  WordList() = default;

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const {
    uint64_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_.data() + begin, ends_[i] - begin);
  }

  void reserve(size_t words, size_t bytes) {
    ends_.reserve(words);
    bytes_.reserve(bytes);
  }
  void push_back(std::string_view word) {
    bytes_.append(word);
    ends_.push_back(bytes_.size());
  }
  // Appends a word of `len` bytes and returns where to write them.
  char* push_uninitialized(size_t len) {
    size_t begin = bytes_.size();
    bytes_.resize(begin + len);
    ends_.push_back(bytes_.size());
    return bytes_.data() + begin;
  }
  void pop_back() {
    ends_.pop_back();
    bytes_.resize(ends_.empty() ? 0 : ends_.back());
  }

  std::vector<std::string> to_strings() const;

 private:
  std::string bytes_;           // all words, back to back
  std::vector<uint64_t> ends_;  // end offset of word i in bytes_
};

// Open-addressing map from the texts of a WordList to their positions.
class WordMap {
 public:
  WordMap() = default;

  // Maps every word of `words` to its position. A word listed more than once
  // keeps the position of its last occurrence, so the map then has fewer
  // entries than the list has words.
  explicit WordMap(const WordList& words);

  size_t size() const { return entries_; }

  // The position of `word`, looked up in `words` (the list the map was built
  // from). Allocates nothing.
  std::optional<uint64_t> find(const WordList& words, std::string_view word) const {
    if (slots_.empty()) return std::nullopt;
    uint64_t h = hash_text(word);
    uint32_t tag = static_cast<uint32_t>(h >> 32);
    size_t i = static_cast<size_t>(h) & mask_;
    for (;;) {
      const Slot& s = slots_[i];
      if (s.row_plus_one == 0) return std::nullopt;
      if (s.tag == tag && words[s.row_plus_one - 1] == word) return s.row_plus_one - 1;
      i = (i + 1) & mask_;
    }
  }

  static uint64_t hash_text(std::string_view text);

 private:
  struct Slot {
    uint32_t tag = 0;           // high bits of the hash, to skip most compares
    uint32_t row_plus_one = 0;  // 0 marks an empty slot
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t entries_ = 0;
};

}  // namespace varn
