// An owned file descriptor, closed when the owner goes away.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>

#include "error/io_error.h"
#include "io/observer.h"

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
  static IoResult<File> open_read(const std::string& path);
  // Opens a file to be loaded: read-only, close-on-exec, and only when it is
  // a regular file. Nothing else is opened in a way that could block (a
  // FIFO without a writer) or act on a device: a directory fails with
  // EISDIR, anything else with an InvalidInput error naming its kind.
  static IoResult<File> open_regular(const std::string& path);
  // Opens the input of a conversion: a regular file as open_regular does,
  // or a FIFO (a pipe), which is left non-blocking; wait_for_data() then
  // waits for its writer.
  static IoResult<File> open_input(const std::string& path);
  // Opens read-write, creating the file with mode 0666 (less the umask),
  // close-on-exec. `truncate` empties an existing file.
  static IoResult<File> open_write(const std::string& path, bool truncate);

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The error refusing a file of `mode` (from stat) that is not a regular
// file: EISDIR for a directory, else an InvalidInput error naming its kind
// ("not a regular file (a FIFO)").
IoError not_a_regular_file(mode_t mode);

// Whether `path` names the file open as `fd` (through any link). A path
// that cannot be looked at names no file yet, or fails when it is created.
bool is_same_file(int fd, const std::string& path);

// Waits until `fd` (a FIFO) has data to read or its writer has gone,
// asking `observer` (if any) every tenth of a second whether to go on; a
// stop fails with cancelled().
IoStatus wait_for_data(int fd, Observer* observer);

}  // namespace varn
