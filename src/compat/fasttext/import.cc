#include "compat/fasttext/import.h"

#include <string>
#include <utility>

#include "util/normalize.h"

namespace varn {

Result<FastTextSubwordVocab> read_vocab(const Config& config, BufReader& r, bool lossy) {
  VARN_TRY_ASSIGN(WordList words, read_vocab_words(r, lossy));
  FastTextIndexer indexer(config.bucket);
  return FastTextSubwordVocab(std::move(words), config.min_n, config.max_n, std::move(indexer), "<",
                              ">");
}

bool add_subword_embeddings(const FastTextSubwordVocab& vocab, NdArray& matrix, Observer* observer,
                            ReadPolicy::EndOfSentence end_of_sentence) {
  Matrix& m = matrix.view_mut();
  const size_t cols = m.cols();
  const WordList& words = vocab.words();
  const float* base = m.data();
  // Bytes of rows read since the observer was last asked.
  uint64_t unobserved = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    if (own_row_only(words[i], end_of_sentence)) continue;
    auto rows = vocab.subword_indices(words[i]);
    if (!rows) continue;
    // Bucket rows lie behind all word rows, so row i can accumulate in place:
    // the sum is taken in the same order as into a separate vector.
    check_row(i, m.rows());
    for (uint64_t row : *rows) check_row(row, m.rows());
    average_subword_rows(m.row(i), base, cols, rows->data(), rows->size());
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

FastTextPrefix fasttext_prefix(ModelPrefix p) {
  const Config& c = p.header.config;
  FastTextSubwordVocab vocab = p.vocab ? std::move(*p.vocab)
                                       : FastTextSubwordVocab(std::move(p.words), c.min_n, c.max_n,
                                                              FastTextIndexer(c.bucket), "<", ">");
  return FastTextPrefix{
      c, std::move(vocab), p.extent.rows, p.extent.cols, p.matrix_offset, p.policy.end_of_sentence};
}

Result<FastTextPrefix> read_fasttext_prefix(BufReader& r, bool lossy) {
  VARN_TRY_ASSIGN(ModelPrefix prefix,
                  read_model_prefix(r, ModelLayout::Current, build_model_policy(lossy)));
  return fasttext_prefix(std::move(prefix));
}

Result<FastTextEmbeddings> read_fasttext_private(BufReader& r, bool lossy, Observer* observer) {
  const ReadPolicy policy = build_model_policy(lossy);
  VARN_TRY_ASSIGN(ModelPrefix head, read_model_head(r, ModelLayout::Current, policy));
  // The matrix is read before its shape is checked against the vocabulary:
  // a file that ends inside it fails as such, whatever its shape.
  VARN_TRY_ASSIGN(Matrix rows, read_matrix_rows(r, head.extent.rows, head.extent.cols));
  VARN_TRY(check_matrix_shape(head, policy));
  NdArray matrix(std::move(rows));
  FastTextPrefix prefix = fasttext_prefix(std::move(head));
  const uint64_t words = prefix.vocab.words().size();

  // A stop while computing is reported like one while reading: as the
  // cancelled() cause of the failure.
  constexpr const char* kComputing = "Cannot compute the word vectors";
  if (observer && !observer->keep_going()) return Error::read_error(kComputing, cancelled());
  if (!add_subword_embeddings(prefix.vocab, matrix, observer)) {
    return Error::read_error(kComputing, cancelled());
  }
  std::vector<float> norms = l2_normalize_array(matrix.view_mut(), static_cast<size_t>(words));
  Metadata metadata = config_metadata(prefix.config);
  return FastTextEmbeddings(std::move(metadata), std::move(prefix.vocab), std::move(matrix),
                            NdNorms(std::move(norms)));
}

}  // namespace varn
