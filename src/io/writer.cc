#include "io/writer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace varn {

BufWriter::BufWriter(int fd, size_t capacity)
    : fd_(fd), buf_(new char[capacity]), capacity_(capacity) {}

BufWriter::~BufWriter() { (void)flush(); }

IoStatus BufWriter::write_through(const char* data, size_t n) {
  if (fd_ == kCounting) {
    written_ += n;
    return {};
  }
  // Reported progress comes in pieces of a few megabytes.
  const size_t most = report_ ? kProgressBytes : kPollBytes;
  while (n > 0) {
    ssize_t put = ::write(fd_, data, n < most ? n : most);
    if (put < 0) {
      if (errno != EINTR) return IoError::from_errno(errno);
      if (!keep_going()) return cancelled();
      continue;
    }
    if (put == 0) return IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer");
    data += put;
    n -= static_cast<size_t>(put);
    unobserved_ += static_cast<uint64_t>(put);
    unsubmitted_ += static_cast<uint64_t>(put);
    written_ += static_cast<uint64_t>(put);
    unreported_ += static_cast<uint64_t>(put);
    if (report_ && observer_ && unreported_ >= kProgressBytes) {
      unreported_ = 0;
      observer_->progress(written_, report_total_);
    }
    if (writeback_ && unsubmitted_ >= kPollBytes) {
      unsubmitted_ = 0;
      // Advice only: a failure here shows again when the file is flushed.
      (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    if (unobserved_ >= kPollBytes) {
      unobserved_ = 0;
      if (!keep_going()) return cancelled();
    }
  }
  return {};
}

IoStatus BufWriter::wrote_directly(uint64_t n) {
  written_ += n;
  unreported_ += n;
  unobserved_ += n;
  if (report_ && observer_ && unreported_ >= kProgressBytes) {
    unreported_ = 0;
    observer_->progress(written_, report_total_);
  }
  if (unobserved_ >= kPollBytes) {
    unobserved_ = 0;
    if (!keep_going()) return cancelled();
  }
  return {};
}

IoStatus BufWriter::flush() {
  size_t n = len_;
  len_ = 0;  // a failed flush drops the bytes rather than retrying them forever
  IoStatus status = write_through(buf_.get(), n);
  if (status.ok() && report_ && observer_ && unreported_ > 0) {
    unreported_ = 0;
    observer_->progress(written_, report_total_);
  }
  return status;
}

IoStatus BufWriter::write_all(const void* data, size_t n) {
  // Nothing to write; the data of an empty container may be null, which
  // memcpy must not be given even for 0 bytes.
  if (n == 0) return {};
  const char* in = static_cast<const char*>(data);
  if (n <= capacity_ - len_) {
    std::memcpy(buf_.get() + len_, in, n);
    len_ += n;
    return {};
  }
  VARN_TRY(flush());
  if (n >= capacity_) return write_through(in, n);
  std::memcpy(buf_.get(), in, n);
  len_ = n;
  return {};
}

IoResult<uint64_t> BufWriter::position() {
  VARN_TRY(flush());
  if (fd_ == kCounting) return written_;
  off_t off = ::lseek(fd_, 0, SEEK_CUR);
  if (off < 0) return IoError::from_errno(errno);
  return static_cast<uint64_t>(off);
}

}  // namespace varn
