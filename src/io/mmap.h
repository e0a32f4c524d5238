// Read-only shared mappings of file ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>

#include "error/io_error.h"

namespace varn {

// Owns one mapping of `len` bytes of a file starting at a file offset. The
// mapping outlives the descriptor it was made from and is unmapped when the
// owner goes away.
class Mapping {
 public:
  Mapping() = default;
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  // Maps [offset, offset + len) of `fd` read-only. The range must lie within
  // the file: a range that reaches past its end is refused, since touching
  // the missing pages would fault.
  static IoResult<Mapping> map(int fd, uint64_t offset, uint64_t len);

  const uint8_t* data() const { return data_; }
  size_t size() const { return len_; }

 private:
  void release();

  const uint8_t* data_ = nullptr;  // address of the byte at `offset`
  size_t len_ = 0;
  void* base_ = nullptr;  // page-aligned start of the mapping
  size_t map_len_ = 0;
};

size_t page_size();

}  // namespace varn
