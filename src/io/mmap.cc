/*
 * Maps a byte range of an open file read-only and unmaps it when the owner goes away. The system
 * maps only from page boundaries, so map() starts at the boundary below the range, and a Mapping
 * keeps both the range its users see and the whole mapping that release() must hand back.
 */
#include "io/mmap.h"

#include <cerrno>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varn {

size_t page_size() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

Mapping::Mapping(Mapping&& other) noexcept
    : data_(other.data_), len_(other.len_), base_(other.base_), map_len_(other.map_len_) {
  // Empties the source, so that its destructor does not unmap pages that now belong to this
  // object.
  other.data_ = nullptr;
  other.base_ = nullptr;
  other.len_ = other.map_len_ = 0;
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    len_ = other.len_;
    base_ = other.base_;
    map_len_ = other.map_len_;
    other.data_ = nullptr;
    other.base_ = nullptr;
    other.len_ = other.map_len_ = 0;
  }
  return *this;
}

Mapping::~Mapping() { release(); }

void Mapping::release() {
  if (base_) ::munmap(base_, map_len_);
  base_ = nullptr;
  data_ = nullptr;
  len_ = map_len_ = 0;
}

IoResult<Mapping> Mapping::map(int fd, uint64_t offset, uint64_t len) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return IoError::from_errno(errno);
  uint64_t file_len = static_cast<uint64_t>(st.st_size);
  // Subtracts instead of adding, since offset + len could wrap around; the first test keeps the
  // subtraction from going below zero.
  if (offset > file_len || len > file_len - offset) {
    return IoError::custom(IoError::Kind::UnexpectedEof,
                           "data range of " + std::to_string(len) + " bytes at offset " +
                               std::to_string(offset) + " reaches past the end of the file (" +
                               std::to_string(file_len) + " bytes)");
  }
  uint64_t page = page_size();
  // With pages of 4096 bytes, offset 10000 and len 100 give delta 1808: 1908 bytes are mapped from
  // file offset 8192, and data_ points 1808 bytes into them.
  uint64_t delta = offset % page;
  uint64_t map_len = len + delta;
  if (map_len == 0) map_len = 1;  // empty mappings are refused by the system
  if (map_len > std::numeric_limits<size_t>::max()) {
    return IoError::custom(IoError::Kind::OutOfMemory, "mapping does not fit the address space");
  }
  void* base = ::mmap(nullptr, static_cast<size_t>(map_len), PROT_READ, MAP_SHARED, fd,
                      static_cast<off_t>(offset - delta));
  if (base == MAP_FAILED) return IoError::from_errno(errno);
  Mapping m;
  m.base_ = base;
  m.map_len_ = static_cast<size_t>(map_len);
  m.data_ = static_cast<const uint8_t*>(base) + delta;
  m.len_ = static_cast<size_t>(len);
  return m;
}

}  // namespace varn
