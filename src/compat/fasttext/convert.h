// The whole conversion of a fastText model file into an embeddings file.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "error/error.h"
#include "error/io_error.h"
#include "io/observer.h"

namespace varn {

// Why a conversion failed.
struct ConvertFailure {
  enum class Kind {
    Input,      // the input cannot be opened or read, or is no readable fastText model
    Output,     // the output cannot be created, written or put in place
    SameFile,   // input and output are one file; nothing was read or written
    Cancelled,  // the observer said stop
  };

  Kind kind;
  // What failed: the OS error of opening the input or creating the output
  // (an IoError), or the Error of reading or writing one of them. SameFile
  // and Cancelled carry an IoError that says so.
  std::variant<IoError, Error> cause;

  // The text build_model reports: an I/O error's or an Error's display text.
  std::string display() const;
  // The operating-system error code behind the failure, if there is one.
  std::optional<int> os_code() const;
};

// Reads the fastText model at `input_path` and writes it as an embeddings
// file at `output_path`, telling `observer` (may be nullptr) the stages
// "Reading fasttext embeddings", "Writing fasttext embeddings" and "Done"
// (each line ending in a newline) and asking it as it goes whether to go on.
//
// The input may be a regular file, which is mapped and converted as the
// output is written (compat/fasttext/mapped.h), or a FIFO (waited for),
// which is read into memory whole (import.h); both give the same bytes. It
// must not be the output file, through whatever path. A regular file that
// shrinks while it is converted is an Input failure. The output is written through
// write_file_atomically (io/atomic_output.h): on any failure or stop it is
// left as it was. Internal faults propagate as exceptions.
std::optional<ConvertFailure> convert_fasttext_file(const std::string& input_path,
                                                    const std::string& output_path,
                                                    Observer* observer);

}  // namespace varn
