#include "util/table_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace varn {

TableMemory::TableMemory(size_t bytes) {
  if (bytes == 0) return;
  if (bytes < kMappedFrom) {
    void* p = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
    if (!p) throw std::bad_alloc();
    std::memset(p, 0, bytes);
    data_ = p;
    size_ = bytes;
    return;
  }
  if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
  const size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  // Over-allocate by one huge page so that an aligned start can be cut out.
  const size_t reserved = size + kHugePage;
  void* p = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(p, aligned - start);
  const uintptr_t end = start + reserved, used_end = aligned + size;
  if (end > used_end) munmap(reinterpret_cast<void*>(used_end), end - used_end);
  // Advice only: without transparent huge pages the table works the same.
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  data_ = reinterpret_cast<void*>(aligned);
  size_ = size;
  mapped_ = true;
}

TableMemory::TableMemory(const TableMemory& other) : TableMemory(other.size_) {
  if (other.size_ > 0) std::memcpy(data_, other.data_, other.size_);
}

TableMemory& TableMemory::operator=(const TableMemory& other) {
  if (this != &other) *this = TableMemory(other);
  return *this;
}

void TableMemory::release() {
  if (!data_) return;
  if (mapped_) {
    munmap(data_, size_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

}  // namespace varn
