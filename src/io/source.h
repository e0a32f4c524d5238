// A source of bytes that is not a file descriptor: the decompressed data of
// a compressed stream, a member of an archive. A BufReader reads through
// one as it reads a pipe: forward only, its size unknown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>

#include "error/io_error.h"

namespace varn {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads up to `n` (> 0) bytes into `dst`: the count read, 0 only at the
  // end of the data, or the error that stops it (a damaged stream, the
  // observer's stop).
  virtual IoResult<size_t> read(char* dst, size_t n) = 0;
};

}  // namespace varn
