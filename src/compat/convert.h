// Converting a file of another tool into an embeddings file: the input
// opened (a regular file or a FIFO), its format named or told from its
// first bytes (detect.h), read by its format and written through the
// atomic output path, with stages and stops reported to an observer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "compat/format.h"
#include "io/file.h"
#include "io/observer.h"

namespace varn {

// The input of a conversion, open and not read yet.
struct ConvertInput {
  File file;
  bool pipe;  // a FIFO (its writer has written or gone), else a regular file
};

// Opens `input_path` for a conversion into `output_path`: refuses input
// and output that are one file (SameFile) and, with `check_output`, an
// output that cannot be written (an Output failure, as check_output_path of
// io/atomic_output.h tells it) before anything is read, and waits for a
// FIFO's writer (asking `recorder`).
Result<ConvertInput, ConvertFailure> open_convert_input(const std::string& input_path,
                                                        const std::string& output_path,
                                                        StopRecorder& recorder,
                                                        bool check_output = true);

// Ends the reading of the job's input and begins the writing: checks what
// is left of a wrapped input (finish_input), ends the count of the bytes
// read at a regular file's size, tells the stage "Writing <name>
// embeddings" and asks the observer whether to go on (a stop: a Cancelled
// failure).
std::optional<ConvertFailure> begin_writing(ConvertJob& job, std::string_view name);

// Writes `embeddings` as the job's output through the atomic output path,
// once begin_writing found the input sound, reporting "Writing <name>
// embeddings" and "Done" (the output complete and on disk, not yet in
// place: a stop then leaves the old output).
std::optional<ConvertFailure> write_imported(ConvertJob& job, std::string_view name,
                                             const ImportedEmbeddings& embeddings);

// Checks what the format's reader left of a wrapped input (the end of its
// compressed streams, the other members of an archive read as a stream:
// InputLayers::finish), before the output is written.
std::optional<ConvertFailure> finish_input(ConvertJob& job);

// Reads the job's input with `format` and writes it (write_imported).
std::optional<ConvertFailure> read_and_write(const InputFormat& format, ConvertJob& job);

// Converts the file at `input_path` into an embeddings file at
// `output_path`. A compressed input (gzip, bzip2, xz, zstd) or an archive
// (zip, tar; `options.member`, or its only file) is read through its layers
// (compat/unpack.h) as a stream, and its format told from the data inside.
// `format_name` names the input's format (detect.h), whose
// content must not look like another format's (check_named_format); empty,
// the format is told from the first bytes, and a file of no known format
// is an Input failure listing the formats. `observer` (may be nullptr) is
// told the stages "Reading <format> embeddings", "Writing <format>
// embeddings" and "Done", and asked as it goes whether to go on. On any
// failure or stop the output is left as it was, a stop at "Done" included:
// it comes before the new file is put in place.
std::optional<ConvertFailure> convert_file(const std::string& input_path,
                                           const std::string& output_path,
                                           std::string_view format_name,
                                           const ConvertOptions& options, Observer* observer);

// The same for the input open as `input_fd` (not owned, read from its
// offset on: standard input, a pipe, a file a caller opened), a stream
// unless it is a regular file.
std::optional<ConvertFailure> convert_fd(int input_fd, const std::string& output_path,
                                         std::string_view format_name,
                                         const ConvertOptions& options, Observer* observer);

}  // namespace varn
