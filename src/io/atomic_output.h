// The one way files are written: a new file that replaces the output in a
// single step once it is complete.
//
// The data goes into an unnamed file (O_TMPFILE) in the output's directory.
// Once complete it is flushed to disk, linked into the directory under a
// fresh random name and renamed over the output; then the directory is
// flushed. Until the rename the output is untouched, whatever happens to the
// process (a failure, a signal, a full disk): readers that mapped the old
// file keep their pages, and an unnamed file leaves nothing behind. Where
// the file system cannot make unnamed files, the new file is created under a
// random name (exclusively, never following a symbolic link) and removed on
// every failure path; only a kill between its creation and the rename (no
// code runs then) can leave it behind.
//
// The output gets a new inode with the default permissions (0666 less the
// umask); other hard links to the old file keep the old content. When the
// output path is a symbolic link, the link itself is replaced by the new
// file and its target is left as it was, as rename(2) and mv do: the new
// file always lands in the directory that was named, never where a link
// (perhaps planted by someone else) points. Only a regular file is ever
// replaced: an output path that names, directly or through links, a
// directory, a device, a FIFO or a socket is refused.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/error.h"
#include "error/io_error.h"
#include "io/observer.h"
#include "io/writer.h"

namespace varn {

class AtomicOutput {
 public:
  // Creates the new file for `path`. Fails with the OS error when the
  // directory is missing or not writable, and with not_a_regular_file()
  // (io/file.h) when `path` names something other than a regular file. `unnamed` false skips
  // O_TMPFILE (for tests of the named fallback).
  static IoResult<AtomicOutput> create(const std::string& path, bool unnamed = true);

  AtomicOutput(AtomicOutput&& other) noexcept;
  AtomicOutput& operator=(AtomicOutput&&) = delete;
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;
  // Without a successful commit(), removes the new file: the output stays
  // as it was.
  ~AtomicOutput();

  // The new file, open for reading and writing.
  int fd() const { return fd_; }

  // Flushes the new file to disk, puts it in place of the output and
  // flushes the directory. A failure before the rename leaves the output as
  // it was. After the flush to disk, which can take long, `observer` (if
  // any) is told `last_stage` (unless empty) and asked once more whether to
  // go on: a stop there fails with cancelled() and leaves the output as it
  // was, so the last thing the observer hears of comes before the file is
  // put in place.
  Status commit(Observer* observer = nullptr, std::string_view last_stage = {});

 private:
  AtomicOutput(int dir_fd, bool dir_syncable, int fd, std::string name, std::string temp_name)
      : dir_fd_(dir_fd),
        dir_syncable_(dir_syncable),
        fd_(fd),
        name_(std::move(name)),
        temp_name_(std::move(temp_name)) {}

  int dir_fd_ = -1;
  bool dir_syncable_ = false;  // the directory is open for reading, so it can be flushed
  int fd_ = -1;
  std::string name_;       // the output's name in the directory
  std::string temp_name_;  // the new file's name there; empty while it has none
  bool committed_ = false;
};

// The outcome of write_file_atomically: success, or its FileError: the
// IoError of creating the new file (nothing was written), or the Error of
// writing it or putting it in place (the output is left as it was, unless
// only the final flush of the directory failed).
using WriteStatus = BasicStatus<FileError>;

// Writes a whole file at `path` through the one atomic output path: `body`
// writes the content through a buffered writer that asks `observer` (may
// be nullptr) as it goes; the file replaces `path` only when `body`
// succeeded, the observer still agrees and everything is on disk. The
// observer is told `last_stage` (e.g. "Done\n"; nothing when empty) once
// the file is complete and on disk, before it is put in place: an observer
// that stops then (a callback that raises) leaves `path` as it was.
WriteStatus write_file_atomically(const std::string& path, Observer* observer,
                                  const std::function<Status(BufWriter&)>& body,
                                  std::string_view last_stage = {}, bool unnamed = true);

// The checks AtomicOutput::create makes of `path`, without creating
// anything: nothing when a file could be written there now, else the
// IoError creating it would fail with (its directory is missing, is not a
// directory, or cannot be written to; `path` names a directory, a device,
// a FIFO or a socket). Lets a long operation refuse an output it could
// never write before doing any work; the writer still makes every check
// itself when it runs.
IoStatus check_output_path(const std::string& path);

}  // namespace varn
