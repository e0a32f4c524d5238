// An owned file descriptor, closed when the owner goes away.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "error/io_error.h"

namespace varn {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens read-only (close-on-exec).
  static std::variant<File, IoError> open_read(const std::string& path);
  // Opens read-write, creating the file with mode 0666 (less the umask),
  // close-on-exec. `truncate` empties an existing file.
  static std::variant<File, IoError> open_write(const std::string& path, bool truncate);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace varn
