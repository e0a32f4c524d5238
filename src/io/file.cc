#include "io/file.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varn {

namespace {

// What `mode` names, for the error refusing it.
const char* file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

// Nothing when a file of `mode` may be opened, else why not.
IoStatus refuse_kind(mode_t mode, bool fifo_allowed) {
  if (S_ISREG(mode) || (fifo_allowed && S_ISFIFO(mode))) return {};
  return not_a_regular_file(mode);
}

// Looks at the path before opening it, so that a device is never opened
// (opening some acts on the hardware) and a FIFO's open never waits; then
// opens without blocking and looks again at what was opened, in case the
// path changed meanwhile.
IoResult<File> open_checked(const std::string& path, bool fifo_allowed) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return IoError::from_errno(errno);
  VARN_TRY(refuse_kind(st.st_mode, fifo_allowed));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::from_errno(errno);
  File file(fd);
  if (::fstat(fd, &st) != 0) return IoError::from_errno(errno);
  VARN_TRY(refuse_kind(st.st_mode, fifo_allowed));
  // Reads of a regular file block as usual; a FIFO stays non-blocking, so
  // that waiting for its data can be given up.
  if (S_ISREG(st.st_mode)) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
      return IoError::from_errno(errno);
    }
  }
  return file;
}

}  // namespace

IoError not_a_regular_file(mode_t mode) {
  if (S_ISDIR(mode)) return IoError::from_errno(EISDIR);
  return IoError::custom(IoError::Kind::InvalidInput,
                         std::string("not a regular file (") + file_kind(mode) + ")");
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<File> File::open_read(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::from_errno(errno);
  return File(fd);
}

IoResult<File> File::open_regular(const std::string& path) {
  return open_checked(path, /*fifo_allowed=*/false);
}

IoResult<File> File::open_input(const std::string& path) {
  return open_checked(path, /*fifo_allowed=*/true);
}

IoResult<File> File::open_write(const std::string& path, bool truncate) {
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::from_errno(errno);
  return File(fd);
}

IoStatus wait_for_data(int fd, Observer* observer) {
  for (;;) {
    if (observer && !observer->keep_going()) return cancelled();
    // A FIFO whose writer has not come yet reports nothing: neither data nor
    // a hang-up.
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, observer ? 100 : -1);
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return IoError::from_errno(errno);
  }
}

bool is_same_file(int fd, const std::string& path) {
  struct stat in, out;
  if (::fstat(fd, &in) != 0 || ::stat(path.c_str(), &out) != 0) return false;
  return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

}  // namespace varn
