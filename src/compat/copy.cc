/*
 * Writes whole files through write_file_atomically, from another file's bytes or from memory, and
 * turns the result into a ConvertFailure, or nullopt on success. The copy moves blocks until its
 * input ends, and keeps a read error aside so that it is blamed on the input.
 */
#include "compat/copy.h"

#include <cerrno>
#include <unistd.h>

#include <memory>
#include <variant>

#include "io/atomic_output.h"
#include "io/coding.h"
#include "io/file.h"

namespace varn {

namespace {

// The stop is checked first, because it can itself make the write fail and would then pass for an
// output failure.
std::optional<ConvertFailure> outcome(WriteStatus written, StopRecorder& recorder) {
  if (recorder.stopped()) return ConvertFailure::stopped();
  if (!written.ok()) return ConvertFailure::output(std::move(written).error());
  return std::nullopt;
}

}  // namespace

std::optional<ConvertFailure> copy_file(const std::string& input_path,
                                        const std::string& output_path, Observer* observer) {
  StopRecorder recorder(observer);
  VARN_TRY_ASSIGN_MAP(const File input, File::open_input(input_path), ConvertFailure::input);
  if (auto same = refuse_same_file(input.fd(), output_path)) return same;
  // Set inside the callback, since the status of the write does not tell which side failed.
  std::optional<IoError> read_failure;
  WriteStatus written = write_file_atomically(output_path, &recorder, [&](BufWriter& w) -> Status {
    constexpr size_t kBlock = size_t{1} << 20;
    const auto block = std::make_unique_for_overwrite<char[]>(kBlock);
    for (;;) {
      const ssize_t n = ::read(input.fd(), block.get(), kBlock);
      if (n < 0 && errno == EINTR) {
        if (!recorder.keep_going()) return Error::write_error("Cannot copy the file", cancelled());
        continue;
      }
      if (n < 0) {
        read_failure = IoError::from_errno(errno);
        return Error::read_error("Cannot read the file to copy", *read_failure);
      }
      // Zero bytes mean the end: 2.5 MiB typically arrives as 1, 1 and 0.5 MiB, then 0.
      if (n == 0) return Status::success();
      VARN_TRY(write_bytes(w, block.get(), static_cast<size_t>(n), "Cannot write the copy"));
    }
  });
  // A stop takes precedence over a read error, and outcome reports it.
  if (read_failure && !recorder.stopped()) return ConvertFailure::input(std::move(*read_failure));
  return outcome(std::move(written), recorder);
}

std::optional<ConvertFailure> write_whole_file(const std::string& output_path,
                                               std::string_view data) {
  StopRecorder recorder(nullptr);
  WriteStatus written = write_file_atomically(output_path, &recorder, [&](BufWriter& w) -> Status {
    return write_bytes(w, data.data(), data.size(), "Cannot write the file");
  });
  return outcome(std::move(written), recorder);
}

}  // namespace varn
