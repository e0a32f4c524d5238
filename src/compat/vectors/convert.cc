/*
 * Converts a file of word vectors into an embeddings file, with the parser for the input's format
 * passed in as a function. convert_vectors_file opens the input and refuses it if it is also the
 * output, then hands a buffered reader to read_and_write_vectors, which parses, drops repeated
 * words and writes. One StopRecorder wraps the caller's observer through both, and its stopped()
 * is asked after steps that may be cut short, so that a cancellation is not reported as a broken
 * input or output.
 */
#include "compat/vectors/convert.h"

#include <cerrno>
#include <sys/stat.h>
#include <variant>

#include "io/file.h"

namespace varn {

namespace {

ConvertFailure failure(ConvertFailure::Kind kind, std::variant<IoError, Error> cause) {
  return ConvertFailure{kind, std::move(cause)};
}

ConvertFailure stopped() { return failure(ConvertFailure::Kind::Cancelled, cancelled()); }

// Large reads: text is parsed in pieces of megabytes, binary rows are
// copied out of the buffer.
constexpr size_t kReadBuffer = size_t{1} << 20;

}  // namespace

std::optional<ConvertFailure> convert_vectors_file(const std::string& input_path,
                                                   const std::string& output_path,
                                                   std::string_view reading,
                                                   const VectorsReader& read, Observer* observer) {
  using Kind = ConvertFailure::Kind;
  StopRecorder recorder(observer);
  recorder.stage(reading);
  if (!recorder.keep_going()) return stopped();

  auto opened = File::open_input(input_path);
  if (auto* err = std::get_if<IoError>(&opened)) return failure(Kind::Input, std::move(*err));
  File input = std::move(std::get<File>(opened));
  // Replacing the output must never destroy the input.
  if (is_same_file(input.fd(), output_path)) {
    return failure(Kind::SameFile, IoError::custom(IoError::Kind::InvalidInput,
                                                   "Input and output are the same file"));
  }
  struct stat st;
  if (::fstat(input.fd(), &st) != 0) return failure(Kind::Input, IoError::from_errno(errno));
  if (S_ISFIFO(st.st_mode)) {
    // A wait that the observer ends can come back as an error too, so stopped() is asked before
    // the error is reported as Kind::Input.
    if (auto err = wait_for_data(input.fd(), &recorder)) {
      if (recorder.stopped()) return stopped();
      return failure(Kind::Input, std::move(*err));
    }
  }

  // The reader works on the descriptor held by `input`, so `input` has to stay in scope until the
  // return.
  BufReader reader(input.fd(), kReadBuffer);
  reader.set_observer(&recorder);
  return read_and_write_vectors(reader, output_path, read, recorder);
}

std::optional<ConvertFailure> read_and_write_vectors(BufReader& reader,
                                                     const std::string& output_path,
                                                     const VectorsReader& read,
                                                     StopRecorder& recorder) {
  using Kind = ConvertFailure::Kind;
  auto result = read(reader, &recorder);
  // Asked before result.ok(): a stopped reader returns an error as well, as read_word2vec_binary
  // does with cancelled().
  if (recorder.stopped()) return stopped();
  if (!result.ok()) return failure(Kind::Input, std::move(result).error());
  WordVectors vectors = std::move(result).value();
  // The words a, b, a give 1 here, stored as duplicates = 1; with no repeat the key is not added.
  if (const uint64_t dropped = drop_repeated_words(vectors)) {
    vectors.metadata.insert_or_assign("duplicates", static_cast<int64_t>(dropped));
  }

  recorder.stage("Writing embeddings\n");
  if (!recorder.keep_going()) return stopped();
  WriteOutcome written = write_word_vectors_file(output_path, std::move(vectors), &recorder);
  if (recorder.stopped()) return stopped();
  if (auto* err = std::get_if<IoError>(&written)) return failure(Kind::Output, std::move(*err));
  if (auto* err = std::get_if<Error>(&written)) return failure(Kind::Output, std::move(*err));
  recorder.stage("Done\n");
  return std::nullopt;
}

}  // namespace varn
