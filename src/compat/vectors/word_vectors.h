// Word vectors read from another tool's file (word2vec, GloVe, the .vec
// text of fastText): the words in file order, their rows scaled to unit
// length as they arrive, the norms the rows had, and what the file says
// about itself. Converted as an embeddings container with a whole-word
// vocabulary over the rows as they were read (word_vectors_embeddings).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/chunk.h"
#include "chunks/storage/storage.h"
#include "chunks/vocab/simple/simple_vocab.h"
#include "compat/lines/text_line.h"
#include "embeddings/embeddings.h"
#include "error/error.h"
#include "io/writer.h"
#include "util/matrix.h"
#include "util/toml.h"
#include "util/word_list.h"

namespace varn {

// A dense f32 matrix held as a list of row blocks, each allocated when its
// rows arrive. A reader that does not know how many rows will come (a pipe,
// a text file without a header) holds the matrix once and never copies it to
// grow it, and it is written from the blocks as one NdArray chunk.
class RowBlocks {
 public:
  explicit RowBlocks(uint64_t dims) : dims_(dims) {}

  uint64_t dims() const { return dims_; }
  uint64_t rows() const { return rows_; }
  Shape shape() const { return {rows_, dims_}; }

  // Appends a block of `rows` rows (their values unset) and returns where
  // they go, row-major.
  float* append_block(uint64_t rows);
  // Appends the first `rows` rows of `data` (rows x dims values) as a block.
  void append_block(std::unique_ptr<float[]> data, uint64_t rows);
  // Ends the last block after its first `rows` rows.
  void truncate_last_block(uint64_t rows);
  // Keeps the rows whose `keep` entry is true (one entry per row), in order.
  void keep_rows(const std::vector<bool>& keep);

  // Row `idx` (< rows()): found by a walk over the blocks (of 16 MB each,
  // see rows_per_block), so for a few rows, not for scans.
  const float* row(uint64_t idx) const;

  // The storage operations (chunks/storage/storage.h), so that the blocks
  // are the storage of the container the rows are converted as.
  EmbeddingRow embedding(uint64_t idx) const {
    return EmbeddingRow::borrowed(row(idx), static_cast<size_t>(dims_));
  }
  Matrix embeddings(std::span<const uint64_t> rows) const;
  void add_row_to(uint64_t idx, float* acc) const {
    const float* r = row(idx);
    for (uint64_t j = 0; j < dims_; ++j) acc[j] += r[j];
  }

  static constexpr ChunkIdentifier chunk_identifier() { return ChunkIdentifier::NdArray; }
  // Writes the NdArray chunk straight from the blocks.
  Status write_chunk(BufWriter& w) const;

 private:
  struct Block {
    std::unique_ptr<float[]> data;
    uint64_t rows;
  };
  uint64_t dims_;
  uint64_t rows_ = 0;
  std::vector<Block> blocks_;
};

// Values per row block a reader allocates at a time: about 16 MB of rows.
inline uint64_t rows_per_block(uint64_t dims) {
  const uint64_t rows = (uint64_t{16} << 20) / 4 / (dims ? dims : 1);
  return rows ? rows : 1;
}

struct WordVectors {
  explicit WordVectors(uint64_t dims) : rows(dims) {}

  WordList words;            // word i owns row i
  RowBlocks rows;            // unit length (a zero row stays zero)
  std::vector<float> norms;  // the length each row had
  toml::table metadata;      // what the file says: format, counts, dimensions
};

// The first line of a word2vec file: the number of words and the number of
// values per word.
struct VectorsHeader {
  uint64_t words;
  uint64_t dims;
};

// Reads "N D": two decimal numbers (each may start with '+', as gensim's
// reader takes it) separated by blanks, with blanks (a line end) around
// them and nothing else (compat/lines/text_line.h). None otherwise.
std::optional<VectorsHeader> parse_vectors_header(std::string_view line);

// Whether `bytes`, a piece cut from the start of a file, could be text: UTF-8
// (a character cut by the end of the piece allowed) without control bytes
// other than white space. The values of binary vectors almost never are.
bool could_be_text(std::string_view bytes);

// Drops every word listed again after its first occurrence, with its row
// and norm, as gensim's load_word2vec_format does (the first vector of a
// word wins). Returns how many were dropped.
uint64_t drop_repeated_words(WordVectors& vectors);

// The container written for word vectors: a whole-word vocabulary over the
// row blocks.
using WordVectorsEmbeddings = Embeddings<SimpleVocab, RowBlocks>;

// Drops repeated words (drop_repeated_words; how many, when any, is kept in
// the metadata as `duplicates`) and assembles the container: the words
// moved into the vocabulary, the rows, the norms and the metadata.
WordVectorsEmbeddings word_vectors_embeddings(WordVectors&& vectors);

}  // namespace varn
