// Reading a fastText model into an embeddings container with whole-word
// vectors.
//
// fastText's input matrix holds a raw row per vocabulary word, then one row
// per n-gram bucket. The container gets, for every word, the average of its
// raw row and the rows of its n-gram buckets, scaled to unit length (the
// norms are kept), so that a known word is answered from a single row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "chunks/storage/array/ndarray.h"
#include "chunks/vocab/subword/subword_vocab.h"
#include "compat/fasttext/config.h"
#include "compat/fasttext/model_reader.h"
#include "embeddings/embeddings.h"
#include "error/error.h"
#include "io/observer.h"
#include "io/reader.h"

namespace varn {

using FastTextEmbeddings = Embeddings<FastTextSubwordVocab, NdArray>;

// A value of a matrix row: at `row[c]` for a matrix in memory, read from
// its bytes (at any alignment) for a mapped one, whose matrix need not
// start at a multiple of 4 in the file.
inline float row_value(const float* row, size_t c) { return row[c]; }
inline float row_value(const uint8_t* row, size_t c) {
  float value;
  std::memcpy(&value, row + c * sizeof(float), sizeof value);
  return value;
}

// The whole-word vector of one word, the average fastText's get_word_vector
// takes, into `acc`, which holds the word's own row: its `n` subword rows
// `rows` of `matrix` (row-major, `cols` f32 a row, as floats in memory or
// as the bytes of a mapping) are added one after the other in f32, then the
// sum is divided by n + 1 - a true division, as fastText's own average
// rounds. `acc` may be the word's row of `matrix`, since the subword rows
// lie behind every word row. The one arithmetic of every conversion of
// fastText's models.
template <class Value>
  requires std::is_same_v<Value, float> || std::is_same_v<Value, uint8_t>
inline void average_subword_rows(float* acc, const Value* matrix, size_t cols, const uint64_t* rows,
                                 size_t n) {
  if (n == 0) return;
  const size_t stride = cols * (sizeof(float) / sizeof(Value));
  for (size_t k = 0; k < n; ++k) {
    const Value* add = matrix + rows[k] * stride;
    for (size_t c = 0; c < cols; ++c) acc[c] += row_value(add, c);
  }
  const float count = static_cast<float>(n + 1);
  for (size_t c = 0; c < cols; ++c) acc[c] /= count;
}

// Reads the vocabulary entries and builds the fastText-hashed vocabulary
// with the configuration's n-gram lengths and bucket count. Faults for more
// than 2147483647 buckets or a word listed twice.
Result<FastTextSubwordVocab> read_vocab(const Config& config, BufReader& r, bool lossy);

// Replaces every word row i of `matrix` by the average of row i and the rows
// of the word's n-grams: summed in enumeration order in f32, then divided by
// (number of n-gram rows + 1). Words without n-grams keep their row. Bucket
// rows are only read. The matrix must have vocab_len() rows. Asks `observer`
// (if any) every kPollBytes of rows read; returns false, with only some
// rows averaged, when it says stop. With EndOfSentence::OwnRow "</s>" keeps
// its row too.
bool add_subword_embeddings(
    const FastTextSubwordVocab& vocab, NdArray& matrix, Observer* observer = nullptr,
    ReadPolicy::EndOfSentence end_of_sentence = ReadPolicy::EndOfSentence::Averaged);

// A fastText model read up to the data of its input matrix: everything
// read_fasttext_private reads and checks, but the matrix values, which lie
// in the file from `matrix_offset` on (rows * cols f32, row-major).
struct FastTextPrefix {
  Config config;
  FastTextSubwordVocab vocab;
  uint64_t rows;
  uint64_t cols;
  uint64_t matrix_offset;
  // The vector of "</s>": build_model's rule unless the model was read with
  // another.
  ReadPolicy::EndOfSentence end_of_sentence = ReadPolicy::EndOfSentence::Averaged;
};

// The prefix of a model read up to its matrix data (model_reader.h) whose
// n-grams fastText's vocabulary holds: build_model's, or one that
// is_plain_fasttext (family.h) accepts.
FastTextPrefix fasttext_prefix(ModelPrefix prefix);

// Reads a fastText model from the start of `r` up to its matrix data, with
// the refusals and read errors of read_fasttext_private in the same order:
// a file too short for the matrix its shape announces fails with "Cannot
// read embeddings", then a shape without one row per word and per bucket,
// then one whose columns are not the configuration's dimension, each with
// a MatrixShape error. The reader is left at the matrix data. Meant
// for a file whose size is known (a regular file): for a pipe the data is
// not known to be there.
Result<FastTextPrefix> read_fasttext_prefix(BufReader& r, bool lossy);

// Reads a whole fastText model from the start of `r`: the refusals and read
// errors of model_reader.h and config.h, a MatrixShape error when the matrix does
// not have one row per word and per bucket or its columns are not the
// configuration's dimension; then the whole-word vectors, unit
// scaled, with their norms and the configuration as metadata. `observer`
// (if any) is asked between the steps and while averaging; when it says
// stop, the result is an error whose I/O cause is cancelled(). (The reader
// asks its own observer while reading.)
Result<FastTextEmbeddings> read_fasttext_private(BufReader& r, bool lossy,
                                                 Observer* observer = nullptr);

}  // namespace varn
