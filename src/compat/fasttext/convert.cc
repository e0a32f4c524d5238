#include "compat/fasttext/convert.h"

#include <cerrno>
#include <sys/stat.h>
#include <variant>

#include "compat/fasttext/import.h"
#include "compat/fasttext/mapped.h"
#include "io/atomic_output.h"
#include "io/file.h"
#include "io/reader.h"
#include "io/writer.h"

namespace varn {

std::string ConvertFailure::display() const {
  if (auto* err = std::get_if<IoError>(&cause)) return err->display();
  return std::get<Error>(cause).display();
}

std::optional<int> ConvertFailure::os_code() const {
  if (auto* err = std::get_if<IoError>(&cause)) return err->os_code();
  const Error& error = std::get<Error>(cause);
  if (error.kind() == Error::Kind::Read || error.kind() == Error::Kind::Write) {
    return error.io_error().os_code();
  }
  return std::nullopt;
}

namespace {

ConvertFailure failure(ConvertFailure::Kind kind, std::variant<IoError, Error> cause) {
  return ConvertFailure{kind, std::move(cause)};
}

ConvertFailure stopped() { return failure(ConvertFailure::Kind::Cancelled, cancelled()); }

// Whether `path` names the file open as `fd` (through any link). A path
// that cannot be looked at names no file yet, or fails when it is created.
bool same_file(int fd, const std::string& path) {
  struct stat in, out;
  if (::fstat(fd, &in) != 0 || ::stat(path.c_str(), &out) != 0) return false;
  return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

}  // namespace

std::optional<ConvertFailure> convert_fasttext_file(const std::string& input_path,
                                                    const std::string& output_path,
                                                    Observer* observer) {
  using Kind = ConvertFailure::Kind;
  // Remembers a stop, so that the failure it causes is reported as one.
  StopRecorder recorder(observer);
  recorder.stage("Reading fasttext embeddings\n");
  if (!recorder.keep_going()) return stopped();

  auto opened_input = File::open_input(input_path);
  if (auto* err = std::get_if<IoError>(&opened_input)) return failure(Kind::Input, std::move(*err));
  File input = std::move(std::get<File>(opened_input));
  // Replacing the output must never destroy the input: refused before
  // anything is read or written.
  if (same_file(input.fd(), output_path)) {
    return failure(Kind::SameFile, IoError::custom(IoError::Kind::InvalidInput,
                                                   "Input and output are the same file"));
  }
  struct stat st;
  if (::fstat(input.fd(), &st) != 0) return failure(Kind::Input, IoError::from_errno(errno));
  const bool pipe = S_ISFIFO(st.st_mode);
  if (pipe) {
    if (auto err = wait_for_data(input.fd(), &recorder)) {
      if (recorder.stopped()) return stopped();
      return failure(Kind::Input, std::move(*err));
    }
  }
  BufReader reader(input.fd());
  reader.set_observer(&recorder);

  // A regular file is mapped and converted as it is written out; a pipe
  // can only be read front to back, into memory.
  std::optional<MappedFastText> mapped;
  std::optional<FastTextEmbeddings> embeddings;
  if (pipe) {
    auto read = read_fasttext_private(reader, false, &recorder);
    if (recorder.stopped()) return stopped();
    if (!read.ok()) return failure(Kind::Input, std::move(read).error());
    embeddings.emplace(std::move(read).value());
  } else {
    auto prefix = read_fasttext_prefix(reader, false);
    if (recorder.stopped()) return stopped();
    if (!prefix.ok()) return failure(Kind::Input, std::move(prefix).error());
    auto map = MappedFastText::map(input.fd(), std::move(prefix).value());
    if (!map.ok()) return failure(Kind::Input, std::move(map).error());
    mapped.emplace(std::move(map).value());
    mapped->check_computable();
  }

  recorder.stage("Writing fasttext embeddings\n");
  if (!recorder.keep_going()) return stopped();
  WriteOutcome written = write_file_atomically(output_path, &recorder, [&](BufWriter& w) -> Status {
    if (mapped) {
      VARN_TRY(mapped->write_embeddings(w, &recorder));
    } else {
      VARN_TRY(embeddings->write_embeddings(w));
    }
    // Flushed here, so that a failing final write is reported as the
    // failure it is.
    if (auto err = w.flush()) return Error::write_error("Cannot write embeddings file", *err);
    return Status::success();
  });
  if (recorder.stopped()) return stopped();
  if (auto* err = std::get_if<IoError>(&written)) return failure(Kind::Output, std::move(*err));
  if (auto* err = std::get_if<Error>(&written)) {
    const bool input_side = mapped && mapped->input_failed();
    return failure(input_side ? Kind::Input : Kind::Output, std::move(*err));
  }
  recorder.stage("Done\n");
  return std::nullopt;
}

}  // namespace varn
