#include "embeddings/batch.h"

#include <numeric>
#include <vector>

#include "util/fault.h"
#include "util/parallel.h"

namespace varn {

namespace {

void zero(const VecView& v) {
  for (size_t j = 0; j < v.len; ++j) v.set(j, 0.0f);
}

// Rows of known words rebuilt per block (quantized storage).
constexpr size_t kQuantizedBlock = 256;

// Dense storage: the vocabulary's kind is resolved once, and rows are copied
// straight from the matrix.
template <class Vocab>
size_t lookup_dense(const LoadedEmbeddings& embeddings, const Vocab& vocab, const DenseRows& matrix,
                    std::span<const std::string_view> words, const MatView& out, bool* found) {
  size_t hits = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const VecView target = out.row(i);
    if (auto row = vocab.word_row(words[i])) {
      target.assign(matrix.row(*row));
      found[i] = true;
    } else {
      // A word outside the vocabulary: its subword vector, or zeros.
      found[i] = embeddings.embedding_into(words[i], target);
      if (!found[i]) zero(target);
    }
    hits += found[i];
  }
  return hits;
}

// One thread's share: words[i] into out.row(i).
size_t lookup_range(const LoadedEmbeddings& embeddings, std::span<const std::string_view> words,
                    const MatView& out, bool* found) {
  const StorageWrap& storage = embeddings.storage();
  if (auto matrix = storage.dense_rows()) {
    return std::visit(
        [&](const auto& vocab) {
          return lookup_dense(embeddings, vocab, *matrix, words, out, found);
        },
        embeddings.vocab().variant());
  }

  // Storage whose rows are rebuilt (quantized): the rows of known words are
  // rebuilt a block at a time, the projection one matrix product per block.
  size_t hits = 0;
  std::vector<uint64_t> rows;     // storage rows of the pending known words
  std::vector<size_t> targets;    // their positions in `words`
  rows.reserve(kQuantizedBlock);
  targets.reserve(kQuantizedBlock);
  auto flush = [&] {
    if (rows.empty()) return;
    Matrix block = storage.embeddings(rows);
    for (size_t k = 0; k < rows.size(); ++k) out.row(targets[k]).assign(block.row(k));
    rows.clear();
    targets.clear();
  };
  for (size_t i = 0; i < words.size(); ++i) {
    if (auto row = embeddings.vocab().word_row(words[i])) {
      rows.push_back(*row);
      targets.push_back(i);
      found[i] = true;
      ++hits;
      if (rows.size() == kQuantizedBlock) flush();
      continue;
    }
    // Words outside the vocabulary: their subword vector, or zeros.
    found[i] = embeddings.embedding_into(words[i], out.row(i));
    if (found[i]) {
      ++hits;
    } else {
      zero(out.row(i));
    }
  }
  flush();
  return hits;
}

// Words looked up per worker thread at least.
constexpr size_t kWordsPerWorker = 16384;

}  // namespace

size_t lookup_batch(const LoadedEmbeddings& embeddings, std::span<const std::string_view> words,
                    const MatView& out, bool* found) {
  fault_unless_equal(out.rows, words.size(), "The target matrix must have one row per word");
  fault_unless_equal(out.cols, embeddings.dims(),
                     "The target matrix must have one column per dimension");
  // Large batches: one contiguous range of words per core.
  const size_t workers = worker_count(words.size(), kWordsPerWorker);
  std::vector<size_t> hits(workers, 0);
  split_across_threads(words.size(), workers, [&](size_t w, uint64_t begin, uint64_t end) {
    MatView part = out;
    part.base = out.base + static_cast<ptrdiff_t>(begin) * out.row_stride;
    part.rows = static_cast<size_t>(end - begin);
    hits[w] = lookup_range(embeddings, words.subspan(begin, end - begin), part, found + begin);
  });
  return std::accumulate(hits.begin(), hits.end(), size_t{0});
}

}  // namespace varn
