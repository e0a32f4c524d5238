// The parts of a fastText binary model that the conversion reads, front to
// back: magic and version, configuration (config.h), vocabulary entries,
// quantization flag and input matrix. The output matrix and anything after
// it are never read.
//
// Layout (little-endian):
//   u32 magic 793712314 | u32 version (at most 12)
//   configuration: 12 u32 fields and an f64 (see Config)
//   u32 vocabulary size n | u32 number of words | u32 number of labels (0)
//   u64 number of tokens | i64 pruned vocabulary size (negative)
//   n entries: word bytes, 0 byte, u64 frequency, u8 entry type (0 = word)
//   u8 quantization flag (1 = quantized)
//   u64 rows | u64 columns | rows * columns f32, row-major
#pragma once

#include <cstdint>

#include "chunks/storage/array/ndarray.h"
#include "error/error.h"
#include "io/reader.h"
#include "util/word_list.h"

namespace varn {

inline constexpr uint32_t kFastTextMagic = 793712314;
inline constexpr uint32_t kFastTextMaxVersion = 12;

// Reads and checks the magic and the version.
Status read_fasttext_header(BufReader& r);

// Reads the vocabulary counts and entries and returns the words in file
// order. Refuses models with labels, pruned vocabularies and entries that are
// not words; `lossy` replaces ill-formed UTF-8 instead of refusing it.
Result<WordList> read_vocab_words(BufReader& r, bool lossy);

// Reads the quantization flag and refuses quantized models.
Status read_quantization_flag(BufReader& r);

// The shape of the input matrix and the size of its data, which follows.
struct MatrixExtent {
  uint64_t rows;
  uint64_t cols;
  uint64_t bytes;  // rows * cols * 4
};

// Reads the rows and columns of the input matrix and refuses a shape whose
// size overflows or whose data the rest of the file cannot hold ("Cannot
// read embeddings"), before anything is allocated or mapped for it.
Result<MatrixExtent> read_matrix_extent(BufReader& r);

// Reads the input matrix with one read straight into its memory. A shape
// whose data the file cannot hold fails before anything is allocated.
Result<NdArray> read_embeddings(BufReader& r);

}  // namespace varn
