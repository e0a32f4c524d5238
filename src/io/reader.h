// Buffered reading of a file that knows its absolute position.
//
// Every byte the file format and the fastText import read goes through a
// `BufReader`. It keeps track of the logical position (the next unread byte,
// counting bytes still in the buffer as unread), seeks, and knows how many
// bytes the file holds, so readers can refuse counts the file cannot hold
// before they allocate for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "error/io_error.h"

namespace varn {

// Nothing on success, else the I/O error.
using IoStatus = std::optional<IoError>;

class BufReader {
 public:
  static constexpr size_t kDefaultCapacity = 8192;

  // Reads through `fd` (not owned) starting at its current offset.
  explicit BufReader(int fd, size_t capacity = kDefaultCapacity);
  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;

  // Fills exactly `n` bytes, retrying on interruption; fails with an
  // end-of-file error when the data ends first.
  IoStatus read_exact(void* dst, size_t n);

  // The next `n` bytes when all of them are in the buffer already: consumes
  // them and returns where they are (valid until the next read or seek).
  // nullptr, with nothing consumed, when fewer are buffered; the caller then
  // takes the general path. Lets readers of many small items skip a copy.
  const char* take_buffered(size_t n) {
    if (n > len_ - pos_) return nullptr;
    const char* at = buf_.get() + pos_;
    pos_ += n;
    return at;
  }

  // Reads bytes up to and including `delim`, or to the end of the data.
  // Appends them to `out` (the delimiter included when found).
  IoStatus read_until(uint8_t delim, std::string& out);

  // The absolute position of the next unread byte.
  uint64_t position() const { return buf_offset_ + pos_; }
  // Moves to an absolute position.
  IoStatus seek(uint64_t offset);
  // Moves forward by `delta` bytes from the current position.
  IoStatus skip(uint64_t delta);

  // Size of the underlying file at construction, if it is a regular file.
  std::optional<uint64_t> file_size() const { return file_size_; }
  // Bytes between the position and the end of the file (0 past the end);
  // unbounded when the size is unknown.
  uint64_t remaining() const;

  int fd() const { return fd_; }

 private:
  IoStatus fill();

  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t capacity_;
  size_t pos_ = 0;  // next unread byte in buf_
  size_t len_ = 0;  // valid bytes in buf_
  uint64_t buf_offset_ = 0;  // file offset of buf_[0]
  std::optional<uint64_t> file_size_;
};

}  // namespace varn
