#include "embeddings/batch.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "embeddings/row_gather.h"
#include "util/fault.h"
#include "util/normalize.h"
#include "util/parallel.h"

namespace varn {

namespace {

void zero(const VecView& v) {
  for (size_t j = 0; j < v.len; ++j) v.set(j, 0.0f);
}

// Rows of known words rebuilt per block (quantized storage).
constexpr size_t kQuantizedBlock = 256;

// Dense storage, a chunk of words at a time: every word of the chunk is
// resolved to the rows it reads first, then the rows are read in that order
// with the ones ahead prefetched (row_gather.h).
//
// A chunk ends after kChunkWords words or once kChunkRows rows are listed:
// its lists stay in the fastest caches, and the prefetching starts over only
// once per chunk.
constexpr size_t kChunkWords = 512;
constexpr size_t kChunkRows = 8192;
// Words whose slots in the word index are prefetched ahead of the one being
// looked up.
constexpr size_t kSlotsAhead = 8;
// Unknown words longer than this are summed on their own, their rows listed
// a block at a time (Embeddings::kSubwordBlock), not into the chunk's list:
// a word of millions of characters has tens of millions of n-gram rows.
constexpr size_t kLongWordBytes = 1024;
// The span of such a word.
constexpr int64_t kOnItsOwn = -2;

template <class Vocab>
class DenseLookup {
 public:
  DenseLookup(const Vocab& vocab, const DenseRows& matrix) : vocab_(vocab), matrix_(matrix) {
    sum_.resize(static_cast<size_t>(matrix.shape().dims));
  }

  // words[i] into out.row(i); the number of words found.
  size_t run(std::span<const std::string_view> words, const MatView& out, bool* found) {
    size_t hits = 0;
    for (size_t begin = 0; begin < words.size();) {
      const size_t end = resolve(words, begin);
      hits += gather(words, begin, end, out, found);
      begin = end;
    }
    return hits;
  }

 private:
  // Lists the rows of words[begin, ...) until the chunk is full; returns
  // where the chunk ends. Each word gets an entry in spans_: -1 for a known
  // word (its one row is copied), kOnItsOwn for a long unknown word (its
  // rows are not listed), otherwise the number of n-gram rows summed (0: no
  // vector).
  size_t resolve(std::span<const std::string_view> words, size_t begin) {
    const WordMap& index = vocab_.word_index();
    const WordList& list = vocab_.words();
    const uint64_t rows = matrix_.shape().rows;
    const size_t last = std::min(words.size(), begin + kChunkWords);
    rows_.clear();
    spans_.clear();
    uint64_t hashes[kSlotsAhead];
    for (size_t i = begin; i < std::min(last, begin + kSlotsAhead); ++i) {
      hashes[i % kSlotsAhead] = index.hash(words[i]);
      index.prefetch(hashes[i % kSlotsAhead]);
    }
    size_t i = begin;
    for (; i < last && rows_.size() < kChunkRows; ++i) {
      const uint64_t h = hashes[i % kSlotsAhead];
      if (i + kSlotsAhead < last) {
        const uint64_t next = index.hash(words[i + kSlotsAhead]);
        hashes[i % kSlotsAhead] = next;
        index.prefetch(next);
      }
      if (auto row = index.find_hashed(list, words[i], h)) {
        check_row(*row, rows);
        rows_.push_back(*row);
        spans_.push_back(-1);
        continue;
      }
      if (words[i].size() > kLongWordBytes) {
        spans_.push_back(kOnItsOwn);
        continue;
      }
      // A word outside the vocabulary: the rows of its n-grams, if any.
      const size_t first = rows_.size();
      const size_t count = vocab_.append_subword_indices(words[i], scratch_, rows_);
      for (size_t k = first; k < rows_.size(); ++k) check_row(rows_[k], rows);
      spans_.push_back(static_cast<int64_t>(count));
    }
    return i;
  }

  // Writes the vectors of words [begin, end) from the resolved lists.
  size_t gather(std::span<const std::string_view> words, size_t begin, size_t end,
                const MatView& out, bool* found) {
    RowPrefetcher ahead(matrix_, rows_);
    size_t hits = 0, p = 0;
    for (size_t i = begin; i < end; ++i) {
      const VecView target = out.row(i);
      const int64_t span = spans_[i - begin];
      if (span == kOnItsOwn) {
        if (!long_word(words[i], target)) {
          zero(target);
          found[i] = false;
          continue;
        }
      } else if (span < 0) {
        ahead.before(p);
        target.assign(matrix_.row(rows_[p++]));
      } else if (span == 0) {
        zero(target);
        found[i] = false;
        continue;
      } else {
        // The same additions in the same order as a single lookup's
        // (Embeddings::subword_sum), so the vectors are equal bit for bit.
        std::fill(sum_.begin(), sum_.end(), 0.0f);
        for (int64_t k = 0; k < span; ++k, ++p) {
          ahead.before(p);
          add_row(matrix_, rows_[p], sum_.data());
        }
        l2_normalize(sum_.data(), sum_.size());
        target.assign(sum_.data());
      }
      found[i] = true;
      ++hits;
    }
    return hits;
  }

  // The vector of a long unknown word into `target`, its rows summed a block
  // at a time (the same additions in the same order as a single lookup's);
  // false when it has none.
  bool long_word(std::string_view word, const VecView& target) {
    const uint64_t rows = matrix_.shape().rows;
    std::fill(sum_.begin(), sum_.end(), 0.0f);
    std::vector<uint64_t> block;
    const bool any =
        vocab_.for_each_subword_block(word, scratch_, block, LoadedEmbeddings::kSubwordBlock,
                                      [&](std::span<const uint64_t> part) {
                                        for (uint64_t row : part) check_row(row, rows);
                                        add_rows(matrix_, part, sum_.data());
                                        return true;
                                      });
    if (!any) return false;
    l2_normalize(sum_.data(), sum_.size());
    target.assign(sum_.data());
    return true;
  }

  const Vocab& vocab_;
  const DenseRows& matrix_;
  std::vector<uint64_t> rows_;  // the rows the chunk reads, in order
  std::vector<int64_t> spans_;  // per word of the chunk, see resolve()
  std::vector<float> sum_;      // an unknown word's sum
  std::string scratch_;         // the bracketed word
};

// One thread's share: words[i] into out.row(i).
size_t lookup_range(const LoadedEmbeddings& embeddings, std::span<const std::string_view> words,
                    const MatView& out, bool* found) {
  const StorageWrap& storage = embeddings.storage();
  if (auto matrix = storage.dense_rows()) {
    return std::visit(
        [&](const auto& vocab) {
          return DenseLookup<std::decay_t<decltype(vocab)>>(vocab, *matrix).run(words, out, found);
        },
        embeddings.vocab().variant());
  }

  // Storage whose rows are rebuilt (quantized): the rows of known words are
  // rebuilt a block at a time, the projection one matrix product per block.
  size_t hits = 0;
  std::vector<uint64_t> rows;   // storage rows of the pending known words
  std::vector<size_t> targets;  // their positions in `words`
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

// Words looked up per worker thread at least: a thread costs some tens of
// microseconds to start, a few thousand known words some hundreds.
constexpr size_t kWordsPerWorker = 2048;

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
