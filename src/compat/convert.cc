#include "compat/convert.h"

#include <cerrno>
#include <sys/stat.h>

#include "compat/detect.h"
#include "embeddings/write_file.h"
#include "io/atomic_output.h"
#include "io/file.h"
#include "io/reader.h"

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

ConvertFailure ConvertFailure::input(std::variant<IoError, Error> cause) {
  return ConvertFailure{Kind::Input, std::move(cause)};
}

ConvertFailure ConvertFailure::input_at(Error error, const BufReader& r) {
  return ConvertFailure{Kind::Input, std::move(error), r.item_start()};
}

ConvertFailure ConvertFailure::output(std::variant<IoError, Error> cause) {
  return ConvertFailure{Kind::Output, std::move(cause)};
}

ConvertFailure ConvertFailure::same_file() {
  return ConvertFailure{Kind::SameFile, IoError::custom(IoError::Kind::InvalidInput,
                                                        "Input and output are the same file")};
}

ConvertFailure ConvertFailure::stopped() { return ConvertFailure{Kind::Cancelled, cancelled()}; }

std::optional<ConvertFailure> refuse_same_file(int input_fd, const std::string& output_path) {
  if (is_same_file(input_fd, output_path)) return ConvertFailure::same_file();
  return std::nullopt;
}

namespace {

// Large reads: a word2vec binary file is read a row at a time, out of the
// buffer (text is read in pieces of its own, past it); and room for what
// the detection may look at (peek_head).
constexpr size_t kConvertReadBuffer = kMaxSniffBytes;

std::string stage(std::string_view what, std::string_view name) {
  return std::string(what) + " " + std::string(name) + " embeddings\n";
}

}  // namespace

std::variant<ConvertInput, ConvertFailure> open_convert_input(const std::string& input_path,
                                                              const std::string& output_path,
                                                              StopRecorder& recorder,
                                                              bool check_output) {
  auto opened = File::open_input(input_path);
  if (auto* err = std::get_if<IoError>(&opened)) return ConvertFailure::input(std::move(*err));
  File input = std::move(std::get<File>(opened));
  // Replacing the output must never destroy the input: refused before
  // anything is read or written.
  if (auto same = refuse_same_file(input.fd(), output_path)) return std::move(*same);
  // An output that could never be written is refused before the input is
  // waited for or read, with the error its writer would give.
  if (check_output) {
    if (auto err = check_output_path(output_path)) return ConvertFailure::output(std::move(*err));
  }
  struct stat st;
  if (::fstat(input.fd(), &st) != 0) return ConvertFailure::input(IoError::from_errno(errno));
  const bool pipe = S_ISFIFO(st.st_mode);
  if (pipe) {
    if (auto err = wait_for_data(input.fd(), &recorder)) {
      if (recorder.stopped()) return ConvertFailure::stopped();
      return ConvertFailure::input(std::move(*err));
    }
  }
  return ConvertInput{std::move(input), pipe};
}

std::optional<ConvertFailure> write_imported(ConvertJob& job, std::string_view name,
                                             const ImportedEmbeddings& embeddings) {
  StopRecorder& recorder = job.observer;
  recorder.stage(stage("Writing", name));
  if (!recorder.keep_going()) return ConvertFailure::stopped();
  WriteOutcome written =
      write_embeddings_file(job.output_path, file_parts(embeddings), &recorder, "Done\n");
  if (recorder.stopped()) return ConvertFailure::stopped();
  if (auto* err = std::get_if<IoError>(&written)) return ConvertFailure::output(std::move(*err));
  if (auto* err = std::get_if<Error>(&written)) return ConvertFailure::output(std::move(*err));
  return std::nullopt;
}

std::optional<ConvertFailure> read_and_write(const InputFormat& format, ConvertJob& job) {
  auto read = format.read(job.reader, job.options, &job.observer);
  if (job.observer.stopped()) return ConvertFailure::stopped();
  if (!read.ok()) return ConvertFailure::input_at(std::move(read).error(), job.reader);
  return write_imported(job, format.name, read.value());
}

std::optional<ConvertFailure> convert_file(const std::string& input_path,
                                           const std::string& output_path,
                                           std::string_view format_name,
                                           const ConvertOptions& options, Observer* observer) {
  StopRecorder recorder(observer);
  const InputFormat* format = nullptr;
  if (!format_name.empty()) {
    format = find_input_format(format_name);
    if (!format) {
      return ConvertFailure::input(
          Error::read_error("Unknown input format '" + std::string(format_name) + "'",
                            IoError::custom(IoError::Kind::InvalidInput,
                                            "the formats are " + describe_input_formats())));
    }
  }
  if (!recorder.keep_going()) return ConvertFailure::stopped();
  auto opened = open_convert_input(input_path, output_path, recorder);
  if (auto* fail = std::get_if<ConvertFailure>(&opened)) return std::move(*fail);
  ConvertInput& input = std::get<ConvertInput>(opened);
  BufReader reader(input.file.fd(), kConvertReadBuffer);
  reader.set_observer(&recorder);

  auto head = peek_head(reader);
  if (recorder.stopped()) return ConvertFailure::stopped();
  if (auto* err = std::get_if<IoError>(&head)) {
    return ConvertFailure::input_at(Error::read_error("Cannot read the start of the input", *err),
                                    reader);
  }
  if (format) {
    // A named format must fit the content as detection would have it.
    Status fits = check_named_format(*format, std::get<std::string_view>(head));
    if (!fits.ok()) return ConvertFailure::input_at(std::move(fits).error(), reader);
  } else {
    auto detected = detect_input_format(std::get<std::string_view>(head));
    if (!detected.ok()) return ConvertFailure::input_at(std::move(detected).error(), reader);
    format = detected.value();
  }
  recorder.stage(stage("Reading", format->name));
  if (!recorder.keep_going()) return ConvertFailure::stopped();
  ConvertJob job{input.file.fd(), input.pipe, reader, output_path, options, recorder};
  if (format->convert) return format->convert(job);
  return read_and_write(*format, job);
}

}  // namespace varn
