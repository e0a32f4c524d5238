// Zero-filled memory for a large lookup table.
//
// A table that lookups hit at random places costs a TLB miss per lookup when
// it spans thousands of 4 KiB pages, and a page fault per 4 KiB when it is
// first filled. A large table is therefore mapped on its own, aligned to and
// rounded up to whole 2 MiB pages, and the kernel is asked to back it with
// huge pages (where transparent huge pages are off, it gets ordinary pages
// and works the same). Small tables come from the heap.
#pragma once

#include <cstddef>

namespace varn {

class TableMemory {
 public:
  // Tables of at least this many bytes are mapped on their own.
  static constexpr size_t kMappedFrom = size_t{4} << 20;
  static constexpr size_t kHugePage = size_t{2} << 20;

  TableMemory() = default;
  // At least `bytes` zero bytes, 64-byte aligned. A mapped table is rounded
  // up to whole huge pages; size() tells how much was given, all of it
  // usable. Throws std::bad_alloc when the memory cannot be had.
  explicit TableMemory(size_t bytes);
  ~TableMemory() { release(); }

  TableMemory(TableMemory&& other) noexcept { take(other); }
  TableMemory& operator=(TableMemory&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  // A copy of the contents, in memory of its own.
  TableMemory(const TableMemory& other);
  TableMemory& operator=(const TableMemory& other);

  void* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void release();
  void take(TableMemory& other) {
    data_ = other.data_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.mapped_ = false;
  }

  void* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;  // from mmap (else from the heap)
};

}  // namespace varn
