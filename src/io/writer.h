// Buffered writing to a file that knows its absolute position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "io/reader.h"

namespace varn {

class BufWriter {
 public:
  static constexpr size_t kDefaultCapacity = 8192;

  // Writes through `fd` (not owned).
  explicit BufWriter(int fd, size_t capacity = kDefaultCapacity);
  BufWriter(const BufWriter&) = delete;
  BufWriter& operator=(const BufWriter&) = delete;
  // Writes out what is still buffered; a failure here is lost, so callers
  // that must know call flush() first.
  ~BufWriter();

  IoStatus write_all(const void* data, size_t n);
  IoStatus flush();
  // Flushes, then asks the file for its offset.
  std::variant<uint64_t, IoError> position();

 private:
  IoStatus write_through(const char* data, size_t n);

  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t capacity_;
  size_t len_ = 0;
};

}  // namespace varn
