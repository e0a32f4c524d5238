// Memory for large tables and arrays.
//
// A table that lookups hit at random places costs a TLB miss per lookup when
// it spans thousands of 4 KiB pages, and every 4 KiB page of fresh memory
// costs a page fault when it is first written (on a virtual machine, often a
// second fault in the host). Large allocations are therefore mapped on their
// own, aligned to and rounded up to whole 2 MiB pages, and the kernel is
// asked to back them with huge pages (where transparent huge pages are off,
// they get ordinary pages and work the same). Small ones come from the heap.
#pragma once

#include <cstddef>
#include <new>

namespace varn {

// Allocations of at least this many bytes are mapped on their own.
inline constexpr size_t kMappedFrom = size_t{4} << 20;
inline constexpr size_t kHugePage = size_t{2} << 20;

// The bytes actually given for a request of `bytes`: rounded up to whole
// huge pages from kMappedFrom on. Throws std::bad_alloc when that overflows.
size_t allocation_size(size_t bytes);
// `bytes` zero bytes (a multiple of 64 below kMappedFrom, else
// allocation_size(bytes)), 64-byte aligned; throws std::bad_alloc.
void* allocate_zeroed(size_t bytes);
// Frees what allocate_zeroed(bytes) or allocate_uninitialized(bytes) gave.
void free_allocation(void* p, size_t bytes) noexcept;
// The same without zeroing small allocations (mapped ones come zeroed).
void* allocate_uninitialized(size_t bytes);

// Zero-filled memory for a lookup table, owned.
class TableMemory {
 public:
  TableMemory() = default;
  // At least `bytes` zero bytes, 64-byte aligned; size() tells how many
  // were given (rounded up to whole huge pages for large tables), all of
  // them usable. Throws std::bad_alloc when the memory cannot be had.
  explicit TableMemory(size_t bytes)
      : data_(bytes ? allocate_zeroed(bytes) : nullptr),
        size_(bytes ? allocation_size(bytes) : 0) {}
  ~TableMemory() { free_allocation(data_, size_); }

  TableMemory(TableMemory&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  TableMemory& operator=(TableMemory&& other) noexcept {
    if (this != &other) {
      free_allocation(data_, size_);
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  // A copy of the contents, in memory of its own.
  TableMemory(const TableMemory& other);
  TableMemory& operator=(const TableMemory& other) {
    if (this != &other) *this = TableMemory(other);
    return *this;
  }

  void* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// An allocator for large arrays (a vocabulary's bytes and their offsets),
// following the same rule: from kMappedFrom on in huge pages of their own.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n > ~size_t{0} / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_uninitialized(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { free_allocation(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

}  // namespace varn
