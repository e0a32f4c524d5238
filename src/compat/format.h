// The input formats of a conversion, as the conversion (convert.h) and the
// detection (detect.h) see them.
//
// A format is a name, a sniff that tells it from the first bytes of a file,
// and a reader into memory; one that converts in a way of its own (the
// fastText model, converted from a mapping of the file) also gives a
// `convert`. Adding a format is an InputFormat of its own folder and one
// line in the list of detect.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "compat/imported.h"
#include "error/error.h"
#include "error/io_error.h"
#include "io/observer.h"
#include "io/reader.h"

namespace varn {

class InputLayers;  // compat/unpack.h

// Why a conversion failed, built by its named constructors.
struct ConvertFailure {
  enum class Kind {
    Input,      // the input cannot be opened or read, or is not readable as its format
    Output,     // the output cannot be created, written or put in place
    SameFile,   // input and output are one file; nothing was read or written
    Cancelled,  // the observer said stop
  };

  // The input cannot be opened (an IoError) or read as its format.
  static ConvertFailure input(FileError cause);
  // An Input failure for `error`, met while reading through `r`: it names
  // where the item that failed begins.
  static ConvertFailure input_at(Error error, const BufReader& r);
  // The output cannot be created (an IoError), written or put in place.
  static ConvertFailure output(FileError cause);
  // Input and output are one file.
  static ConvertFailure same_file();
  // The observer said stop.
  static ConvertFailure stopped();

  Kind kind;
  // What failed: the OS error of opening the input or creating the output
  // (an IoError), or the Error of reading or writing one of them. SameFile
  // and Cancelled carry an IoError that says so.
  FileError cause;
  // For an Input failure found while reading: where in the input the item
  // that is malformed or missing begins.
  std::optional<uint64_t> offset = std::nullopt;
  // What `offset` (or, without one, the error's own byte or line) counts
  // in, when not the file itself: "the gzip-decompressed data", "member
  // a.vec of the zip archive".
  std::string offset_of = {};

  // The text build_model reports: an I/O error's or an Error's display text.
  std::string display() const;
  // The operating-system error code behind the failure, if there is one.
  std::optional<int> os_code() const;
};

// The one check that an operation reading a file and writing another does
// before anything else: a SameFile failure when `output_path` names the
// file open as `input_fd` (through another name, a link or the same path),
// since replacing the output would destroy the input.
std::optional<ConvertFailure> refuse_same_file(int input_fd, const std::string& output_path);

// How to read the input.
// What a reader of word vectors does with a word that is not UTF-8, as
// gensim's load_word2vec_format(unicode_errors=) does.
enum class UnicodeErrors {
  Strict,   // refuses the file, naming the word (its bad bytes written \xNN)
  Replace,  // each maximal ill-formed subpart becomes U+FFFD
  Ignore,   // ill-formed subparts are dropped
};

struct ConvertOptions {
  // Take the word vectors of a supervised fastText model (a classifier),
  // which are refused otherwise.
  bool supervised = false;
  // Words that are not UTF-8 in word2vec and GloVe files (fastText's models
  // keep them as gensim does, their bad bytes written \xNN).
  UnicodeErrors unicode_errors = UnicodeErrors::Strict;
  // The member of an archive to read; empty: its only file.
  std::string member = {};
};

// A conversion under way: the input, open and not read yet, and where the
// output goes.

struct ConvertJob {
  int input_fd;
  bool pipe;          // the input is read as a stream (a FIFO, a compressed file), else a file
  BufReader& reader;  // at the start of the input (the data inside its layers), asking `observer`
  const std::string& output_path;
  const ConvertOptions& options;
  StopRecorder& observer;
  // The compression and archive layers the input is read through
  // (compat/unpack.h), or nullptr.
  InputLayers* layers = nullptr;
};

struct InputFormat {
  // Short name, as given to --format / format=: "fasttext", "floret", ...
  std::string_view name;
  // What it is, for lists of the formats: "fastText binary model (.bin)".
  std::string_view description;
  // Whether `head`, the first bytes of the input (kSniffBytes, or all of a
  // shorter input), is of this format. Cheap and never failing: formats are
  // tried in the order of detect.cc, the first that says yes reads the file.
  bool (*sniff)(std::string_view head);
  // Reads the whole input from `r` (at its start) into memory. Asks
  // `observer` (if any) while it works; the reader asks it too.
  Result<ImportedEmbeddings> (*read)(BufReader& r, const ConvertOptions& options,
                                     Observer* observer);
  // A conversion of its own, or nullptr for: `read`, then write the output
  // through the atomic output path (read_and_write of convert.h). It reports
  // the stages "Writing <name> embeddings" and "Done" itself.
  std::optional<ConvertFailure> (*convert)(ConvertJob& job) = nullptr;
  // Whether the content must fit the format as detection tells it when the
  // format is named (check_named_format of detect.h): so for formats without
  // a magic number (the word vectors), whose readers would take another
  // format's bytes for words and values. Models start with fields their
  // readers check, and name what they expected.
  bool checked_when_named = false;
};

// How much of the input the sniffs see: at least kSniffBytes (or all of a
// shorter input), and more, up to kMaxSniffBytes, until the first two lines
// are whole (peek_head of detect.h), which the text formats are told by.
inline constexpr size_t kSniffBytes = 4096;
inline constexpr size_t kMaxSniffBytes = size_t{4} << 20;

// The longest line a reader of a text format takes: a file or a pipe that
// never ends its line must not grow a buffer without bound.
inline constexpr size_t kMaxTextLine = size_t{64} << 20;

}  // namespace varn
