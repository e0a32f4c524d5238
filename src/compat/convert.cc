#include "compat/convert.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "compat/detect.h"
#include "compat/unpack.h"
#include "embeddings/write_file.h"
#include "io/atomic_output.h"
#include "io/file.h"
#include "io/reader.h"

namespace varn {

std::string ConvertFailure::display() const {
  return std::visit([](const auto& error) { return error.display(); }, cause);
}

// The system's code sits either in an IoError held directly or inside an Error of kind Read or
// Write. The kind is tested before io_error() is asked for, and other kinds, such as a format
// error, give nothing.
std::optional<int> ConvertFailure::os_code() const {
  if (auto* err = std::get_if<IoError>(&cause)) return err->os_code();
  const Error& error = std::get<Error>(cause);
  if (error.kind() == Error::Kind::Read || error.kind() == Error::Kind::Write) {
    return error.io_error().os_code();
  }
  return std::nullopt;
}

ConvertFailure ConvertFailure::input(FileError cause) {
  return ConvertFailure{Kind::Input, std::move(cause)};
}

ConvertFailure ConvertFailure::input_at(Error error, const BufReader& r) {
  return ConvertFailure{Kind::Input, std::move(error), r.item_start()};
}

ConvertFailure ConvertFailure::output(FileError cause) {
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

// The line break is part of the message: "Reading" and "glove" give "Reading glove embeddings\n".
std::string stage(std::string_view what, std::string_view name) {
  return std::string(what) + " " + std::string(name) + " embeddings\n";
}

}  // namespace

Result<ConvertInput, ConvertFailure> open_convert_input(const std::string& input_path,
                                                        const std::string& output_path,
                                                        StopRecorder& recorder, bool check_output) {
  VARN_TRY_ASSIGN_MAP(File input, File::open_input(input_path), ConvertFailure::input);
  // Replacing the output must never destroy the input: refused before
  // anything is read or written.
  if (auto same = refuse_same_file(input.fd(), output_path)) return std::move(*same);
  // An output that could never be written is refused before the input is
  // waited for or read, with the error its writer would give.
  if (check_output) {
    VARN_TRY_MAP(check_output_path(output_path), ConvertFailure::output);
  }
  struct stat st;
  if (::fstat(input.fd(), &st) != 0) return ConvertFailure::input(IoError::from_errno(errno));
  const bool pipe = !S_ISREG(st.st_mode);
  if (pipe) {
    if (auto waited = wait_for_data(input.fd(), &recorder); !waited.ok()) {
      if (recorder.stopped()) return ConvertFailure::stopped();
      return ConvertFailure::input(std::move(waited).error());
    }
  }
  return ConvertInput{std::move(input), pipe};
}

std::optional<ConvertFailure> finish_input(ConvertJob& job) {
  if (!job.layers) return std::nullopt;
  Status finished = job.layers->finish();
  if (job.observer.stopped()) return ConvertFailure::stopped();
  if (!finished.ok()) return ConvertFailure::input(std::move(finished).error());
  return std::nullopt;
}

std::optional<ConvertFailure> begin_writing(ConvertJob& job, std::string_view name) {
  StopRecorder& recorder = job.observer;
  // The input is whole and sound before the output is written (or, for a
  // model streamed into it, before its rows are computed).
  if (auto fail = finish_input(job)) return fail;
  // The count of the bytes read ends at the input file's size, also where
  // the format leaves its end unread (a fastText model's output matrix) or
  // the last read of a compressed file met its end without a read past it.
  // A pipe has no size.
  struct stat st;
  if (::fstat(job.input_fd, &st) == 0 && S_ISREG(st.st_mode)) {
    recorder.progress(static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_size));
  }
  recorder.stage(stage("Writing", name));
  if (!recorder.keep_going()) return ConvertFailure::stopped();
  return std::nullopt;
}

std::optional<ConvertFailure> write_imported(ConvertJob& job, std::string_view name,
                                             const ImportedEmbeddings& embeddings) {
  StopRecorder& recorder = job.observer;
  if (auto fail = begin_writing(job, name)) return fail;
  WriteStatus written =
      write_embeddings_file(job.output_path, file_parts(embeddings), &recorder, "Done\n",
                            /*count_bytes=*/true);
  if (recorder.stopped()) return ConvertFailure::stopped();
  if (!written.ok()) return ConvertFailure::output(std::move(written).error());
  return std::nullopt;
}

std::optional<ConvertFailure> read_and_write(const InputFormat& format, ConvertJob& job) {
  auto read = format.read(job.reader, job.options, &job.observer);
  if (job.observer.stopped()) return ConvertFailure::stopped();
  if (!read.ok()) return ConvertFailure::input_at(std::move(read).error(), job.reader);
  return write_imported(job, format.name, read.value());
}

namespace {

// The format named `format_name`, or nullptr for none; an unknown name is
// an Input failure listing the formats.
Result<const InputFormat*, ConvertFailure> named_format(std::string_view format_name) {
  if (format_name.empty()) return static_cast<const InputFormat*>(nullptr);
  if (const InputFormat* format = find_input_format(format_name)) return format;
  return ConvertFailure::input(Error::read_error(
      "Unknown input format '" + std::string(format_name) + "'",
      IoError::custom(IoError::Kind::InvalidInput, "the formats are " + describe_input_formats())));
}

// Converts the opened input: its layers peeled, its format named or told.
std::optional<ConvertFailure> convert_opened(ConvertInput& input, const std::string& output_path,
                                             const InputFormat* format,
                                             const ConvertOptions& options,
                                             StopRecorder& recorder) {
  BufReader file_reader(input.file.fd(), kConvertReadBuffer);
  file_reader.set_observer(&recorder);
  // The bytes of the file read (compressed ones for a compressed file)
  // against its size.
  file_reader.report_progress();
  auto unpacked = unpack_input(file_reader, !input.pipe, options.member, kConvertReadBuffer);
  if (recorder.stopped()) return ConvertFailure::stopped();
  if (!unpacked.ok()) return ConvertFailure::input(std::move(unpacked).error());
  InputLayers& layers = *unpacked.value();
  BufReader& reader = layers.top(file_reader);
  reader.set_observer(&recorder);
  auto outcome = [&]() -> std::optional<ConvertFailure> {
    auto head = peek_head(reader);
    if (recorder.stopped()) return ConvertFailure::stopped();
    if (!head.ok()) {
      return ConvertFailure::input_at(
          Error::read_error("Cannot read the start of the input", std::move(head).error()), reader);
    }
    if (format) {
      // A named format must fit the content as detection would have it.
      Status fits = check_named_format(*format, head.value());
      if (!fits.ok()) return ConvertFailure::input_at(std::move(fits).error(), reader);
    } else {
      auto detected = detect_input_format(head.value());
      if (!detected.ok()) return ConvertFailure::input_at(std::move(detected).error(), reader);
      format = detected.value();
    }
    recorder.stage(stage("Reading", format->name));
    if (!recorder.keep_going()) return ConvertFailure::stopped();
    // A wrapped input is a stream to its format's reader: no size, no
    // mapping.
    const bool stream = input.pipe || layers.wrapped();
    InputLayers* wrapped = layers.wrapped() ? &layers : nullptr;
    ConvertJob job{input.file.fd(), stream, reader, output_path, options, recorder, wrapped};
    if (format->convert) return format->convert(job);
    return read_and_write(*format, job);
  }();
  // A fault in the data inside the layers says where it was found.
  if (outcome && outcome->kind == ConvertFailure::Kind::Input && layers.wrapped() &&
      !layers.layer_failed()) {
    outcome->offset_of = layers.inner_name();
  }
  return outcome;
}

}  // namespace

std::optional<ConvertFailure> convert_file(const std::string& input_path,
                                           const std::string& output_path,
                                           std::string_view format_name,
                                           const ConvertOptions& options, Observer* observer) {
  StopRecorder recorder(observer);
  VARN_TRY_ASSIGN(const InputFormat* format, named_format(format_name));
  if (!recorder.keep_going()) return ConvertFailure::stopped();
  VARN_TRY_ASSIGN(ConvertInput input, open_convert_input(input_path, output_path, recorder));
  return convert_opened(input, output_path, format, options, recorder);
}

std::optional<ConvertFailure> convert_fd(int input_fd, const std::string& output_path,
                                         std::string_view format_name,
                                         const ConvertOptions& options, Observer* observer) {
  StopRecorder recorder(observer);
  VARN_TRY_ASSIGN(const InputFormat* format, named_format(format_name));
  if (!recorder.keep_going()) return ConvertFailure::stopped();
  // A descriptor of its own, closed when done; the caller's stays open.
  const int fd = ::fcntl(input_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return ConvertFailure::input(IoError::from_errno(errno));
  File file(fd);
  if (auto same = refuse_same_file(file.fd(), output_path)) return std::move(*same);
  VARN_TRY_MAP(check_output_path(output_path), ConvertFailure::output);
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return ConvertFailure::input(IoError::from_errno(errno));
  ConvertInput input{std::move(file), !S_ISREG(st.st_mode)};
  return convert_opened(input, output_path, format, options, recorder);
}

}  // namespace varn
