// The conversion of a word-vector file (word2vec binary or text, GloVe,
// fastText's .vec) into an embeddings file, whatever reads the format.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "compat/fasttext/convert.h"
#include "compat/vectors/word_vectors.h"
#include "error/error.h"
#include "io/observer.h"
#include "io/reader.h"

namespace varn {

// Reads a whole file of word vectors from the start of the reader, asking
// the observer as it goes.
using VectorsReader = std::function<Result<WordVectors>(BufReader&, Observer*)>;

// Reads the input from `reader` (at its start) with `read`, drops repeated
// words (counted in the metadata as `duplicates`) and writes the embeddings
// file at `output_path` through the atomic output path (stages "Writing
// embeddings\n", then "Done\n"). On any failure or stop the output is left
// as it was.
std::optional<ConvertFailure> read_and_write_vectors(BufReader& reader,
                                                     const std::string& output_path,
                                                     const VectorsReader& read,
                                                     StopRecorder& recorder);

// Opens `input_path` (a regular file or a FIFO, waited for), refuses it when
// it is the output, and converts it (stage `reading`, e.g. "Reading word2vec
// binary vectors\n", then read_and_write_vectors).
std::optional<ConvertFailure> convert_vectors_file(const std::string& input_path,
                                                   const std::string& output_path,
                                                   std::string_view reading,
                                                   const VectorsReader& read, Observer* observer);

}  // namespace varn
