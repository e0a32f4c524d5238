#include "compat/fasttext/import.h"

#include <string>
#include <utility>

#include "compat/fasttext/model_reader.h"
#include "util/normalize.h"

namespace varn {

Result<FastTextSubwordVocab> read_vocab(const Config& config, BufReader& r, bool lossy) {
  VARN_TRY_ASSIGN(WordList words, read_vocab_words(r, lossy));
  FastTextIndexer indexer(config.bucket);
  return FastTextSubwordVocab(std::move(words), config.min_n, config.max_n, std::move(indexer), "<",
                              ">");
}

bool add_subword_embeddings(const FastTextSubwordVocab& vocab, NdArray& matrix,
                            Observer* observer) {
  Matrix& m = matrix.view_mut();
  const size_t cols = m.cols();
  const WordList& words = vocab.words();
  // Bytes of rows read since the observer was last asked.
  uint64_t unobserved = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    auto rows = vocab.subword_indices(words[i]);
    if (!rows) continue;
    // Bucket rows lie behind all word rows, so row i can accumulate in place:
    // the sum is taken in the same order as into a separate vector.
    check_row(i, m.rows());
    float* acc = m.row(i);
    for (uint64_t row : *rows) {
      check_row(row, m.rows());
      const float* add = m.row(row);
      for (size_t j = 0; j < cols; ++j) acc[j] += add[j];
    }
    // A true division, as fastText's own average would round.
    const float count = static_cast<float>(rows->size() + 1);
    for (size_t j = 0; j < cols; ++j) acc[j] /= count;
    if (observer) {
      unobserved += (rows->size() + 1) * cols * sizeof(float);
      if (unobserved >= kPollBytes) {
        unobserved = 0;
        if (!observer->keep_going()) return false;
      }
    }
  }
  return true;
}

namespace {

// One row per word, then one per bucket; checked before any row is used.
Status check_matrix_rows(const FastTextSubwordVocab& vocab, const Config& config, uint64_t rows) {
  const uint64_t words = vocab.words().size();
  const uint64_t expected = words + static_cast<uint64_t>(config.bucket);
  if (rows != expected) {
    return Error::matrix_shape("incompatible shape: the matrix has " + std::to_string(rows) +
                               " rows, the vocabulary needs " + std::to_string(words) +
                               " word rows and " + std::to_string(config.bucket) + " bucket rows");
  }
  return Status::success();
}

// The configuration's dimension is the matrix's columns: every reader of the
// model (fastText's own, which sizes its vectors by it) and the metadata
// take one for the other. Checked after the rows, before any row is used.
// (A matrix wider than an embeddings file can hold is left to the writer,
// which refuses it with the message build_model has always given.)
Status check_matrix_cols(const Config& config, uint64_t cols) {
  if (cols == config.dims || cols > UINT32_MAX) return Status::success();
  return Error::matrix_shape("incompatible shape: the matrix has " + std::to_string(cols) +
                             " columns, the model's configuration gives " +
                             std::to_string(config.dims) + " dimensions");
}

// The parts before the matrix: magic and version, configuration,
// vocabulary and the quantization flag.
struct Head {
  Config config;
  FastTextSubwordVocab vocab;
};

Result<Head> read_head(BufReader& r, bool lossy) {
  VARN_TRY(read_fasttext_header(r));
  VARN_TRY_ASSIGN(Config config, read_config(r));
  VARN_TRY_ASSIGN(FastTextSubwordVocab vocab, read_vocab(config, r, lossy));
  VARN_TRY(read_quantization_flag(r));
  return Head{config, std::move(vocab)};
}

}  // namespace

Result<FastTextPrefix> read_fasttext_prefix(BufReader& r, bool lossy) {
  VARN_TRY_ASSIGN(Head head, read_head(r, lossy));
  VARN_TRY_ASSIGN(MatrixExtent extent, read_matrix_extent(r));
  VARN_TRY(check_matrix_rows(head.vocab, head.config, extent.rows));
  VARN_TRY(check_matrix_cols(head.config, extent.cols));
  return FastTextPrefix{head.config, std::move(head.vocab), extent.rows, extent.cols, r.position()};
}

Result<FastTextEmbeddings> read_fasttext_private(BufReader& r, bool lossy, Observer* observer) {
  VARN_TRY_ASSIGN(Head head, read_head(r, lossy));
  Config config = head.config;
  FastTextSubwordVocab vocab = std::move(head.vocab);
  VARN_TRY_ASSIGN(NdArray matrix, read_embeddings(r));
  VARN_TRY(check_matrix_rows(vocab, config, matrix.shape().rows));
  VARN_TRY(check_matrix_cols(config, matrix.shape().dims));
  const uint64_t words = vocab.words().size();

  // A stop while computing is reported like one while reading: as the
  // cancelled() cause of the failure.
  constexpr const char* kComputing = "Cannot compute the word vectors";
  if (observer && !observer->keep_going()) return Error::read_error(kComputing, cancelled());
  if (!add_subword_embeddings(vocab, matrix, observer)) {
    return Error::read_error(kComputing, cancelled());
  }
  std::vector<float> norms = l2_normalize_array(matrix.view_mut(), static_cast<size_t>(words));
  Metadata metadata = config_metadata(config);
  return FastTextEmbeddings(std::move(metadata), std::move(vocab), std::move(matrix),
                            NdNorms(std::move(norms)));
}

}  // namespace varn
