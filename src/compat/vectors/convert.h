// What the word-vector formats (compat/word2vec/format.h,
// compat/text/format.h) share as input formats (compat/format.h): a reader
// of WordVectors made into the `read` and `convert` of an InputFormat.
#pragma once

#include <optional>
#include <string_view>

#include "compat/format.h"
#include "compat/vectors/word_vectors.h"
#include "error/error.h"
#include "io/observer.h"
#include "io/reader.h"

namespace varn {

// A reader of word vectors from the start of `r`, asking `observer`.
using ReadWordVectors = Result<WordVectors> (*)(BufReader& r, const ConvertOptions& options,
                                                Observer* observer);

// What `read` read, as the container it is written as
// (word_vectors_embeddings).
Result<ImportedEmbeddings> import_word_vectors(Result<WordVectors> read);

// Reads the job's input with `read` and writes it (write_imported of
// compat/convert.h, with the stages of `name`). A malformed input is
// reported as the reader words it: its message already names the line
// (text) or the byte (binary) where the fault is, which the reader's last
// read does not tell (text is read in pieces of megabytes).
std::optional<ConvertFailure> convert_word_vectors(ConvertJob& job, std::string_view name,
                                                   ReadWordVectors read);

}  // namespace varn
