#include "io/reader.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace varn {

BufReader::BufReader(int fd, size_t capacity)
    : fd_(fd), buf_(new char[capacity]), capacity_(capacity) {
  off_t off = ::lseek(fd, 0, SEEK_CUR);
  buf_offset_ = off < 0 ? 0 : static_cast<uint64_t>(off);
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) file_size_ = static_cast<uint64_t>(st.st_size);
}

uint64_t BufReader::remaining() const {
  if (!file_size_) return std::numeric_limits<uint64_t>::max();
  uint64_t pos = position();
  return pos >= *file_size_ ? 0 : *file_size_ - pos;
}

IoStatus BufReader::fill() {
  buf_offset_ += len_;
  pos_ = 0;
  len_ = 0;
  for (;;) {
    ssize_t got = ::read(fd_, buf_.get(), capacity_);
    if (got >= 0) {
      len_ = static_cast<size_t>(got);
      return std::nullopt;
    }
    if (errno != EINTR) return IoError::from_errno(errno);
  }
}

IoStatus BufReader::read_exact(void* dst, size_t n) {
  // An empty read may come with the null buffer of an empty container, which
  // memcpy must not be given even for 0 bytes.
  if (n == 0) return std::nullopt;
  char* out = static_cast<char*>(dst);
  size_t avail = len_ - pos_;
  if (n <= avail) {
    std::memcpy(out, buf_.get() + pos_, n);
    pos_ += n;
    return std::nullopt;
  }
  std::memcpy(out, buf_.get() + pos_, avail);
  pos_ += avail;
  out += avail;
  n -= avail;
  if (n >= capacity_) {
    // Large reads go straight into the destination.
    buf_offset_ += len_;
    pos_ = len_ = 0;
    while (n > 0) {
      ssize_t got = ::read(fd_, out, n);
      if (got < 0) {
        if (errno == EINTR) continue;
        return IoError::from_errno(errno);
      }
      if (got == 0) return IoError::unexpected_eof();
      out += got;
      n -= static_cast<size_t>(got);
      buf_offset_ += static_cast<uint64_t>(got);
    }
    return std::nullopt;
  }
  while (n > 0) {
    if (auto err = fill()) return err;
    if (len_ == 0) return IoError::unexpected_eof();
    size_t take = n < len_ ? n : len_;
    std::memcpy(out, buf_.get(), take);
    pos_ = take;
    out += take;
    n -= take;
  }
  return std::nullopt;
}

IoStatus BufReader::read_until(uint8_t delim, std::string& out) {
  for (;;) {
    if (pos_ == len_) {
      if (auto err = fill()) return err;
      if (len_ == 0) return std::nullopt;
    }
    const char* start = buf_.get() + pos_;
    const void* hit = std::memchr(start, delim, len_ - pos_);
    if (hit) {
      size_t take = static_cast<const char*>(hit) - start + 1;
      out.append(start, take);
      pos_ += take;
      return std::nullopt;
    }
    out.append(start, len_ - pos_);
    pos_ = len_;
  }
}

IoStatus BufReader::seek(uint64_t offset) {
  if (offset >= buf_offset_ && offset <= buf_offset_ + len_) {
    pos_ = static_cast<size_t>(offset - buf_offset_);
    return std::nullopt;
  }
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return IoError::custom(IoError::Kind::InvalidInput, "invalid seek to a position beyond the end");
  }
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return IoError::from_errno(errno);
  buf_offset_ = offset;
  pos_ = len_ = 0;
  return std::nullopt;
}

IoStatus BufReader::skip(uint64_t delta) {
  uint64_t pos = position();
  if (delta > std::numeric_limits<uint64_t>::max() - pos) {
    return IoError::custom(IoError::Kind::InvalidInput, "invalid seek to a position beyond the end");
  }
  return seek(pos + delta);
}

}  // namespace varn
