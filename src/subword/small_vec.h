// A vector that keeps its first N elements inline and only goes to the heap
// beyond them.
//
// Index lists hold at most four indices for every indexer, and n-gram offset
// queues of ordinary words are short, so both live without an allocation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <vector>

namespace varn {

template <class T, size_t N>
class SmallVec {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(N > 0);

 public:
  SmallVec() = default;
  SmallVec(std::initializer_list<T> init) {
    reserve(init.size());
    for (const T& v : init) push_back(v);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return heap_.empty() ? N : heap_.size(); }
  // True while the elements live inline.
  bool is_inline() const { return heap_.empty(); }

  T* data() { return heap_.empty() ? inline_ : heap_.data(); }
  const T* data() const { return heap_.empty() ? inline_ : heap_.data(); }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }

  void reserve(size_t n) {
    if (n <= capacity()) return;
    if (heap_.empty()) {
      heap_.resize(n);
      std::copy(inline_, inline_ + size_, heap_.data());
    } else {
      heap_.resize(n);
    }
  }
  void push_back(T value) {
    if (size_ == capacity()) reserve(std::max<size_t>(2 * capacity(), N + 1));
    data()[size_++] = value;
  }
  void clear() { size_ = 0; }

  friend bool operator==(const SmallVec& a, const SmallVec& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  T inline_[N]{};
  size_t size_ = 0;
  std::vector<T> heap_;  // the elements once more than N were needed; sized to capacity
};

// The indices an indexer gives one n-gram: up to four without an allocation.
using IndexList = SmallVec<uint64_t, 4>;

}  // namespace varn
