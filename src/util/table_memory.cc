#include "util/table_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace varn {

namespace {

// allocation_size() for a size known not to overflow.
size_t rounded(size_t bytes) {
  const size_t lines = (bytes + 63) / 64 * 64;
  if (lines < kMappedFrom) return lines;
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace

size_t allocation_size(size_t bytes) {
  if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
  return rounded(bytes);
}

void* allocate_uninitialized(size_t bytes) {
  const size_t size = allocation_size(bytes);
  if (size < kMappedFrom) {
    void* p = std::aligned_alloc(64, size == 0 ? 64 : size);
    if (!p) throw std::bad_alloc();
    return p;
  }
  // Over-allocate by one huge page so that an aligned start can be cut out.
  const size_t reserved = size + kHugePage;
  void* p = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(p, aligned - start);
  const uintptr_t end = start + reserved, used_end = aligned + size;
  if (end > used_end) munmap(reinterpret_cast<void*>(used_end), end - used_end);
  // Advice only: without transparent huge pages the memory works the same.
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void* allocate_zeroed(size_t bytes) {
  void* p = allocate_uninitialized(bytes);
  const size_t size = allocation_size(bytes);
  if (size < kMappedFrom) std::memset(p, 0, size);  // mapped memory comes zeroed
  return p;
}

void free_allocation(void* p, size_t bytes) noexcept {
  if (!p) return;
  const size_t size = rounded(bytes);
  if (size < kMappedFrom) {
    std::free(p);
  } else {
    munmap(p, size);
  }
}

TableMemory::TableMemory(const TableMemory& other) : TableMemory(other.size_) {
  if (other.size_ > 0) std::memcpy(data_, other.data_, other.size_);
}

}  // namespace varn
