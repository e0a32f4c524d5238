#include "io/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace varn {

BufReader::BufReader(int fd, size_t capacity)
    : fd_(fd), buf_(new char[capacity]), capacity_(capacity) {
  // A pipe has no offset, so its positions count from 0 at this point.
  off_t off = ::lseek(fd, 0, SEEK_CUR);
  buf_offset_ = off < 0 ? 0 : static_cast<uint64_t>(off);
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) file_size_ = static_cast<uint64_t>(st.st_size);
}

BufReader::BufReader(ByteSource& source, size_t capacity)
    : fd_(-1), source_(&source), buf_(new char[capacity]), capacity_(capacity) {}

uint64_t BufReader::remaining() const {
  // With no known size, the largest value lets a caller's check of a count against the remaining
  // bytes pass.
  if (!file_size_) return std::numeric_limits<uint64_t>::max();
  uint64_t pos = position();
  return pos >= *file_size_ ? 0 : *file_size_ - pos;
}

size_t BufReader::read_size(size_t want) const {
  if (!file_size_) return want;
  const uint64_t room = std::max<uint64_t>(remaining() + 1, kMinRead);
  return static_cast<size_t>(std::min<uint64_t>(want, room));
}

IoResult<size_t> BufReader::read_some(char* dst, size_t n) {
  if (n > kPollBytes) n = kPollBytes;
  if (source_) {
    auto got = source_->read(dst, n);
    if (!got.ok()) {
      source_failed_ = true;
    } else {
      unobserved_ += got.value();
      if (unobserved_ >= kPollBytes) {
        unobserved_ = 0;
        if (!keep_going()) return cancelled();
      }
    }
    return got;
  }
  for (;;) {
    ssize_t got = ::read(fd_, dst, n);
    if (got >= 0) {
      unobserved_ += static_cast<uint64_t>(got);
      // Every kProgressBytes, and at the end of the data.
      if (report_ && observer_ &&
          ((unreported_ += static_cast<uint64_t>(got)) >= kProgressBytes || got == 0)) {
        unreported_ = 0;
        // The data read ends at the descriptor's offset.
        const off_t at = ::lseek(fd_, 0, SEEK_CUR);
        if (at >= 0) observer_->progress(static_cast<uint64_t>(at), *file_size_);
      }
      if (unobserved_ >= kPollBytes) {
        unobserved_ = 0;
        if (!keep_going()) return cancelled();
      }
      return static_cast<size_t>(got);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A FIFO opened non-blocking whose writer has not written yet: wait,
      // asking the observer now and then; without one, for as long as it
      // takes.
      if (!keep_going()) return cancelled();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, observer_ ? 100 : -1) < 0 && errno != EINTR) {
        return IoError::from_errno(errno);
      }
      continue;
    }
    // A signal came: the caller may want to stop (Ctrl-C) rather than read
    // on.
    if (errno != EINTR) return IoError::from_errno(errno);
    if (!keep_going()) return cancelled();
  }
}

IoStatus BufReader::fill() {
  buf_offset_ += len_;
  pos_ = 0;
  len_ = 0;
  VARN_TRY_ASSIGN(len_, read_some(buf_.get(), capacity_));
  return {};
}

IoStatus BufReader::read_exact(void* dst, size_t n) {
  item_start_ = position();
  // An empty read may come with the null buffer of an empty container, which
  // memcpy must not be given even for 0 bytes.
  if (n == 0) return {};
  char* out = static_cast<char*>(dst);
  size_t avail = len_ - pos_;
  if (n <= avail) {
    std::memcpy(out, buf_.get() + pos_, n);
    pos_ += n;
    return {};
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
      VARN_TRY_ASSIGN(size_t got, read_some(out, n));
      if (got == 0) return IoError::unexpected_eof();
      out += got;
      n -= got;
      buf_offset_ += got;
    }
    return {};
  }
  while (n > 0) {
    VARN_TRY(fill());
    if (len_ == 0) return IoError::unexpected_eof();
    size_t take = n < len_ ? n : len_;
    std::memcpy(out, buf_.get(), take);
    pos_ = take;
    out += take;
    n -= take;
  }
  return {};
}

IoResult<size_t> BufReader::read_up_to(void* dst, size_t n) {
  item_start_ = position();
  if (n == 0) return size_t{0};
  char* out = static_cast<char*>(dst);
  size_t done = 0;
  const size_t avail = len_ - pos_;
  if (avail > 0) {
    done = n < avail ? n : avail;
    std::memcpy(out, buf_.get() + pos_, done);
    pos_ += done;
  }
  if (done < n && n - done < capacity_) {
    // A few bytes: through the buffer, which takes a block at a time.
    while (done < n) {
      VARN_TRY(fill());
      if (len_ == 0) break;
      const size_t take = std::min(n - done, len_);
      std::memcpy(out + done, buf_.get(), take);
      pos_ = take;
      done += take;
    }
  } else if (done < n) {
    // The buffer is empty now: read straight into the destination.
    buf_offset_ += len_;
    pos_ = len_ = 0;
    while (done < n) {
      VARN_TRY_ASSIGN(const size_t got, read_some(out + done, n - done));
      if (got == 0) break;
      done += got;
      buf_offset_ += got;
    }
  }
  return done;
}

IoStatus BufReader::read_until(uint8_t delim, std::string& out, size_t max) {
  item_start_ = position();
  while (max > 0) {
    if (pos_ == len_) {
      VARN_TRY(fill());
      if (len_ == 0) return {};
    }
    const char* start = buf_.get() + pos_;
    const size_t avail = len_ - pos_ < max ? len_ - pos_ : max;
    const void* hit = std::memchr(start, delim, avail);
    if (hit) {
      size_t take = static_cast<const char*>(hit) - start + 1;
      out.append(start, take);
      pos_ += take;
      return {};
    }
    out.append(start, avail);
    pos_ += avail;
    max -= avail;
  }
  return {};
}

IoResult<std::string_view> BufReader::peek(size_t n) {
  if (n > capacity_) n = capacity_;
  if (len_ - pos_ < n) {
    // Move what is left to the front and fill up behind it.
    std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
    buf_offset_ += pos_;
    len_ -= pos_;
    pos_ = 0;
    while (len_ < n) {
      VARN_TRY_ASSIGN(const size_t got, read_some(buf_.get() + len_, capacity_ - len_));
      if (got == 0) break;
      len_ += got;
    }
  }
  const size_t available = len_ - pos_;
  return std::string_view(buf_.get() + pos_, available < n ? available : n);
}

IoStatus BufReader::seek(uint64_t offset) {
  if (offset >= buf_offset_ && offset <= buf_offset_ + len_) {
    pos_ = static_cast<size_t>(offset - buf_offset_);
    return {};
  }
  if (source_) {
    // A stream: forward by reading past the bytes, never back beyond the
    // buffer.
    if (offset < buf_offset_) {
      return IoError::custom(IoError::Kind::InvalidInput,
                             "cannot seek back in a compressed or archived stream");
    }
    while (position() < offset) {
      pos_ = len_;
      VARN_TRY(fill());
      if (len_ == 0) return IoError::unexpected_eof();
      const uint64_t left = offset - buf_offset_;
      if (left <= len_) pos_ = static_cast<size_t>(left);
    }
    return {};
  }
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return IoError::custom(IoError::Kind::InvalidInput,
                           "invalid seek to a position beyond the end");
  }
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return IoError::from_errno(errno);
  buf_offset_ = offset;
  pos_ = len_ = 0;
  return {};
}

IoStatus BufReader::skip(uint64_t delta) {
  uint64_t pos = position();
  if (delta > std::numeric_limits<uint64_t>::max() - pos) {
    return IoError::custom(IoError::Kind::InvalidInput,
                           "invalid seek to a position beyond the end");
  }
  return seek(pos + delta);
}

}  // namespace varn
