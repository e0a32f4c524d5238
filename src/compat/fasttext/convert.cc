#include "compat/fasttext/convert.h"

#include <variant>

#include "compat/convert.h"
#include "compat/fasttext/family.h"
#include "compat/fasttext/import.h"
#include "compat/fasttext/mapped.h"
#include "io/atomic_output.h"
#include "io/file.h"
#include "io/reader.h"
#include "io/writer.h"

namespace varn {

namespace {

// Writes the output of a model mapped from `job`'s input, whose beginning
// `prefix` was read from.
std::optional<ConvertFailure> write_mapped(ConvertJob& job, FastTextPrefix prefix) {
  StopRecorder& recorder = job.observer;
  auto map = MappedFastText::map(job.input_fd, std::move(prefix));
  if (!map.ok()) return ConvertFailure::input_at(std::move(map).error(), job.reader);
  MappedFastText mapped = std::move(map).value();
  mapped.check_computable();

  recorder.stage("Writing fasttext embeddings\n");
  if (!recorder.keep_going()) return ConvertFailure::stopped();
  WriteStatus written = write_file_atomically(
      job.output_path, &recorder,
      [&](BufWriter& w) -> Status {
        VARN_TRY(mapped.write_embeddings(w, &recorder));
        // Flushed here, so that a failing final write is reported as the
        // failure it is.
        VARN_TRY_WRITE(w.flush(), "Cannot write embeddings file");
        return Status::success();
      },
      "Done\n");
  if (recorder.stopped()) return ConvertFailure::stopped();
  if (written.ok()) return std::nullopt;
  // What failed reading the model, while it was written, is the input's.
  if (auto* err = std::get_if<Error>(&written.error()); err && mapped.input_failed()) {
    return ConvertFailure::input(std::move(*err));
  }
  return ConvertFailure::output(std::move(written).error());
}

// Writes the output of a model read as a stream from `job`'s input, whose
// beginning `prefix` was read from: its matrix goes into the output as it
// arrives, and the word rows are computed from there
// (MappedFastText::streamed), to the bytes of the model read into memory.
std::optional<ConvertFailure> write_streamed(ConvertJob& job, FastTextPrefix prefix) {
  StopRecorder& recorder = job.observer;
  // Where the matrix starts: what a stream that ends inside it names.
  const uint64_t matrix_start = job.reader.position();
  // The failure of the input's end, or the stop, met once the matrix is in.
  std::optional<ConvertFailure> ended;
  MappedFastText streamed =
      MappedFastText::streamed(std::move(prefix), job.reader, [&]() -> Status {
        ended = begin_writing(job, "fasttext");
        if (ended) return Error::read_error("Cannot read the input", cancelled());
        return Status::success();
      });
  streamed.check_computable();
  WriteStatus written = write_file_atomically(
      job.output_path, &recorder,
      [&](BufWriter& w) -> Status {
        VARN_TRY(streamed.write_embeddings(w, &recorder));
        VARN_TRY_WRITE(w.flush(), "Cannot write embeddings file");
        return Status::success();
      },
      "Done\n");
  if (ended) return std::move(*ended);
  if (recorder.stopped()) return ConvertFailure::stopped();
  if (written.ok()) return std::nullopt;
  // What failed reading the stream, while it was written, is the input's.
  if (auto* err = std::get_if<Error>(&written.error()); err && streamed.input_failed()) {
    return ConvertFailure{ConvertFailure::Kind::Input, std::move(*err), matrix_start};
  }
  return ConvertFailure::output(std::move(written).error());
}

// build_model's conversion of the opened input: a regular file from a
// mapping, a pipe read into memory, both with read_fasttext_private's
// refusals (and faults).
std::optional<ConvertFailure> convert_current(ConvertJob& job) {
  StopRecorder& recorder = job.observer;
  if (!job.pipe) {
    auto prefix = read_fasttext_prefix(job.reader, false);
    if (recorder.stopped()) return ConvertFailure::stopped();
    if (!prefix.ok()) return ConvertFailure::input_at(std::move(prefix).error(), job.reader);
    return write_mapped(job, std::move(prefix).value());
  }
  auto read = read_fasttext_private(job.reader, false, &recorder);
  if (recorder.stopped()) return ConvertFailure::stopped();
  if (!read.ok()) return ConvertFailure::input_at(std::move(read).error(), job.reader);
  return write_imported(job, "fasttext", ImportedEmbeddings(std::move(read).value()));
}

// The "fasttext" format's conversion.
std::optional<ConvertFailure> convert_any(ConvertJob& job) {
  StopRecorder& recorder = job.observer;
  auto peeked = job.reader.peek(kSniffBytes);
  if (!peeked.ok()) {
    if (recorder.stopped()) return ConvertFailure::stopped();
    return ConvertFailure::input_at(
        Error::read_error("Cannot fastText read magic", std::move(peeked).error()), job.reader);
  }
  const std::string_view head = peeked.value();
  auto prefix =
      read_model_prefix(job.reader, fasttext_layout(head), convert_policy(job.options.supervised));
  if (recorder.stopped()) return ConvertFailure::stopped();
  if (!prefix.ok()) return ConvertFailure::input_at(std::move(prefix).error(), job.reader);
  ModelPrefix& p = prefix.value();
  if (is_plain_fasttext(p)) {
    return job.pipe ? write_streamed(job, fasttext_prefix(std::move(p)))
                    : write_mapped(job, fasttext_prefix(std::move(p)));
  }
  auto read = read_fasttext_rows(job.reader, std::move(p), "fasttext", &recorder);
  if (recorder.stopped()) return ConvertFailure::stopped();
  if (!read.ok()) return ConvertFailure::input_at(std::move(read).error(), job.reader);
  return write_imported(job, "fasttext", std::move(read).value());
}

}  // namespace

std::optional<ConvertFailure> convert_fasttext_file(const std::string& input_path,
                                                    const std::string& output_path,
                                                    Observer* observer) {
  // Remembers a stop, so that the failure it causes is reported as one.
  StopRecorder recorder(observer);
  recorder.stage("Reading fasttext embeddings\n");
  if (!recorder.keep_going()) return ConvertFailure::stopped();
  // build_model reports an output it cannot create when it comes to write
  // it, after its second progress line, as it always has.
  VARN_TRY_ASSIGN(ConvertInput input,
                  open_convert_input(input_path, output_path, recorder, /*check_output=*/false));
  BufReader reader(input.file.fd());
  reader.set_observer(&recorder);
  const ConvertOptions options;
  ConvertJob job{input.file.fd(), input.pipe, reader, output_path, options, recorder};
  return convert_current(job);
}

const InputFormat kFastTextFormat{
    .name = "fasttext",
    .description =
        "fastText binary model (.bin, or quantized: .ftz), of any release, with or without "
        "subwords",
    .sniff =
        [](std::string_view head) {
          return has_fasttext_magic(head) || looks_like_older_fasttext(head);
        },
    .read = read_fasttext_model,
    .convert = convert_any,
};

}  // namespace varn
