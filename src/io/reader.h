// Buffered reading of a file that knows its absolute position.
//
// It reads a file descriptor, or a ByteSource (io/source.h: the
// decompressed bytes of a compressed stream, an archive's member), which it
// treats as a pipe: no size, and seeks forward only (by reading past the
// bytes) or back within the buffer.
//
// Every byte the file format and the fastText import read goes through a
// `BufReader`. It keeps track of the logical position (the next unread byte,
// counting bytes still in the buffer as unread), seeks, and knows how many
// bytes the file holds, so readers can refuse counts the file cannot hold
// before they allocate for them.
//
// With an observer (io/observer.h) it also asks, every kPollBytes read, when
// a read is interrupted by a signal and while it waits for data that has not
// come yet (a FIFO opened non-blocking), whether to go on; a stop fails the
// read with cancelled(). Without one, interrupted reads are retried and
// waits last as long as they must.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/io_error.h"
#include "error/result.h"
#include "io/observer.h"
#include "io/source.h"

namespace varn {

class BufReader {
 public:
  static constexpr size_t kDefaultCapacity = 8192;

  // Reads through `fd` (not owned) starting at its current offset.
  explicit BufReader(int fd, size_t capacity = kDefaultCapacity);
  // Reads through `source` (not owned), whose first byte is at position 0.
  // The source asks its own observer (its own reader's); this reader's asks
  // only between its reads.
  explicit BufReader(ByteSource& source, size_t capacity = kDefaultCapacity);
  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;

  // Asks `observer` (not owned; nullptr for none) from now on.
  void set_observer(Observer* observer) { observer_ = observer; }
  // Tells the observer, every kProgressBytes read from a regular file and
  // at its end, the position reached and the file's size
  // (Observer::progress).
  void report_progress() { report_ = file_size_.has_value(); }
  static constexpr uint64_t kProgressBytes = uint64_t{4} << 20;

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

  // The bytes already in the buffer and not yet read (valid until the next
  // read or seek); consume(k) then marks the first k of them read. Lets a
  // reader of many small items parse them in place in one loop.
  std::string_view buffered() const { return std::string_view(buf_.get() + pos_, len_ - pos_); }
  void consume(size_t n) { pos_ += n; }

  // Reads up to `n` bytes into `dst`: fewer only where the data ends.
  // Returns the count read (0 at the end of the data). Lets a caller take the
  // data in large pieces of its own choosing, from a file or a pipe alike.
  IoResult<size_t> read_up_to(void* dst, size_t n);

  // Reads bytes up to and including `delim`, or to the end of the data, or
  // until `max` bytes were read without meeting it. Appends them to `out`
  // (the delimiter included when found).
  IoStatus read_until(uint8_t delim, std::string& out, size_t max = SIZE_MAX);

  // The next `n` bytes (n at most the buffer's capacity), or all that is
  // left when the data ends first, without consuming them: the view is valid
  // until the next read or seek. Works on pipes too, which cannot seek back,
  // so that a format can be told from the first bytes before it is read.
  IoResult<std::string_view> peek(size_t n);

  // Where the item being read, or the last one read, begins: the position at
  // the start of the last read_exact, read_up_to or read_until, or where mark_item()
  // put it. Lets a caller say where malformed or missing data is.
  uint64_t item_start() const { return item_start_; }
  // Marks the position as the start of the item being read (for a check
  // made before anything of it is read).
  void mark_item() { item_start_ = position(); }

  // The absolute position of the next unread byte.
  uint64_t position() const { return buf_offset_ + pos_; }
  // Moves to an absolute position.
  IoStatus seek(uint64_t offset);
  // Moves forward by `delta` bytes from the current position.
  IoStatus skip(uint64_t delta);

  // How many bytes to ask read_up_to() for, to take up to `want` at once:
  // no more than what a regular file holds past the position, plus one
  // byte to meet its end, so that a small file does not cost a large
  // buffer; but never less than kMinRead, since the size seen at open may
  // be out of date (a file that grows while it is read) or no size at all
  // (files of /proc report 0). Either way the data moves in blocks.
  size_t read_size(size_t want) const;
  static constexpr size_t kMinRead = size_t{64} << 10;

  // Size of the underlying file at construction, if it is a regular file.
  std::optional<uint64_t> file_size() const { return file_size_; }
  // Bytes between the position and the end of the file (0 past the end);
  // unbounded when the size is unknown.
  uint64_t remaining() const;

  // Whether the ByteSource read failed (a damaged stream; its error says
  // where), as opposed to what was read being malformed.
  bool source_failed() const { return source_failed_; }

  // The file descriptor read, or -1 when the reader reads a ByteSource.
  int fd() const { return fd_; }

 private:
  IoStatus fill();
  // One read() of at most `n` bytes (and at most kPollBytes) into `dst`:
  // the count read, 0 at the end of the data.
  IoResult<size_t> read_some(char* dst, size_t n);
  // Whether the observer (if any) lets the read go on.
  bool keep_going() { return !observer_ || observer_->keep_going(); }

  int fd_;
  ByteSource* source_ = nullptr;
  bool source_failed_ = false;
  std::unique_ptr<char[]> buf_;
  size_t capacity_;
  size_t pos_ = 0;           // next unread byte in buf_
  size_t len_ = 0;           // valid bytes in buf_
  uint64_t buf_offset_ = 0;  // file offset of buf_[0]
  std::optional<uint64_t> file_size_;
  Observer* observer_ = nullptr;
  uint64_t unobserved_ = 0;  // bytes read since the observer was last asked
  uint64_t item_start_ = 0;  // see item_start()
  bool report_ = false;      // see report_progress()
  uint64_t unreported_ = 0;  // bytes read since the last report
};

}  // namespace varn
