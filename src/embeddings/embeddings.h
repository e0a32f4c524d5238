// The in-memory form of one embeddings file: a vocabulary, a storage, and
// optional metadata and norms.
//
// Any vocabulary kind goes with any storage kind: VocabWrap over StorageWrap
// is what loading a file gives (see mmap/mmap_embeddings.h); importers build
// a vocabulary of their kind over an in-memory NdArray. Any combination is
// written the same way (write_file.h).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/chunk.h"
#include "chunks/metadata/metadata.h"
#include "chunks/norms/norms.h"
#include "chunks/storage/storage.h"
#include "embeddings/row_gather.h"
#include "embeddings/write_file.h"
#include "error/error.h"
#include "io/writer.h"
#include "util/fault.h"
#include "util/normalize.h"

namespace varn {

template <class V, class S>
class Embeddings {
 public:
  // Faults unless the norms have one value per word and the vocabulary
  // addresses exactly the storage's rows.
  Embeddings(std::optional<Metadata> metadata, V vocab, S storage, std::optional<NdNorms> norms)
      : metadata_(std::move(metadata)),
        storage_(std::move(storage)),
        vocab_(std::move(vocab)),
        norms_(std::move(norms)) {
    if (norms_) {
      fault_unless_equal(vocab_.words_len(), norms_->size(),
                         "Vocab and norms do not have the same length");
    }
    fault_unless_equal(vocab_.vocab_len(), storage_.shape().rows,
                       "Max vocab index must match number of rows in the embedding matrix.");
  }

  // Assembles a loaded file without checks: a damaged file whose vocabulary
  // addresses rows the storage lacks faults on lookup instead.
  static Embeddings unchecked(std::optional<Metadata> metadata, V vocab, S storage,
                              std::optional<NdNorms> norms) {
    return Embeddings(std::move(metadata), std::move(vocab), std::move(storage), std::move(norms),
                      Unchecked{});
  }

  const V& vocab() const { return vocab_; }
  const S& storage() const { return storage_; }
  const std::optional<Metadata>& metadata() const { return metadata_; }
  const std::optional<NdNorms>& norms() const { return norms_; }
  uint64_t dims() const { return storage_.shape().dims; }

  // Subword rows summed at a time: an unknown word's rows are listed a block
  // at a time, so that a word of millions of characters costs a block, not
  // 8 bytes per n-gram. (A quantized matrix with a projection applies it
  // once per block: the vectors of words of more rows than a block may
  // differ from a one-block sum in the last bits.)
  static constexpr size_t kSubwordBlock = size_t{1} << 16;

  // The vector of `word`: its row as stored, the unit-scaled sum of its
  // subword rows, or nothing.
  std::optional<EmbeddingRow> embedding(std::string_view word) const {
    if (auto row = vocab_.word_row(word)) return storage_.embedding(*row);
    if (auto sum = subword_sum(word)) return EmbeddingRow::owned(std::move(*sum));
    return std::nullopt;
  }

  // Writes the vector of `word` into `target`; false (target untouched) when
  // the word has none. Faults first when the target's length is not dims().
  bool embedding_into(std::string_view word, const VecView& target) const {
    uint64_t d = dims();
    if (target.len != d) {
      fault_unless_equal(target.len, d,
                         "Embeddings have " + std::to_string(d) +
                             " dimensions, whereas target array has " + std::to_string(target.len));
    }
    // Known words: one hash lookup and one row copy (or rebuilt row),
    // nothing allocated.
    if (auto row = vocab_.word_row(word)) {
      if constexpr (requires { storage_.row_into(*row, target); }) {
        storage_.row_into(*row, target);
      } else {
        target.assign(storage_.embedding(*row).data());
      }
      return true;
    }
    thread_local std::vector<float> sum;
    if (!subword_sum_into(word, sum)) return false;
    target.assign(sum.data());
    if (sum.capacity() > 65536) std::vector<float>().swap(sum);  // no large buffer kept
    return true;
  }

  // The parts to write this container as a file (embeddings/write_file.h).
  FileParts file_parts() const {
    return FileParts{optional_part(metadata_), vocab_, storage_, optional_part(norms_)};
  }

  // Writes the header, then metadata (if any), the vocabulary, the storage
  // and the norms (if any). Does not flush: the caller owns the writer.
  Status write_embeddings(BufWriter& w) const { return varn::write_embeddings(w, file_parts()); }

 private:
  // The unit-scaled sum of the subword rows of a word that is not in the
  // vocabulary (rows added in list order), or nothing when it has none.
  std::optional<std::vector<float>> subword_sum(std::string_view word) const {
    std::vector<float> sum;
    if (!subword_sum_into(word, sum)) return std::nullopt;
    return sum;
  }

  // The same into `sum` (resized to dims() values); false, `sum` left as it
  // was, when the word has no subword rows. The bracketed word and the rows
  // are kept in buffers of the calling thread: a lookup into a caller's
  // buffer (embedding_into) allocates nothing once they are warm.
  bool subword_sum_into(std::string_view word, std::vector<float>& sum) const {
    thread_local std::string bracketed;
    thread_local std::vector<uint64_t> block;
    const uint64_t n = storage_.shape().rows;
    const auto dense = dense_rows_of(storage_);
    bool started = false;
    const bool any = vocab_.for_each_subword_block(
        word, bracketed, block, kSubwordBlock, [&](std::span<const uint64_t> rows) {
          // Every row of a block is checked before it is added, and the first
          // block's before the sum is allocated: a damaged file may declare a
          // matrix of no rows but billions of columns, and only rows the
          // file holds bound the column count.
          for (uint64_t row : rows) check_row(row, n);
          if (!started) {
            sum.assign(static_cast<size_t>(dims()), 0.0f);
            started = true;
          }
          if (dense) {
            add_rows(*dense, rows, sum.data());  // the rows' misses overlapped
          } else if constexpr (requires { storage_.add_rows_to(rows, sum.data()); }) {
            storage_.add_rows_to(rows, sum.data());  // quantized: their codes' misses overlapped
          } else {
            for (uint64_t row : rows) storage_.add_row_to(row, sum.data());
          }
          return true;
        });
    // A word of very many n-grams leaves no large buffer behind.
    if (block.capacity() > 4096) std::vector<uint64_t>().swap(block);
    if (bracketed.capacity() > 4096) std::string().swap(bracketed);
    if (!any) return false;
    l2_normalize(sum.data(), sum.size());
    return true;
  }

  struct Unchecked {};
  Embeddings(std::optional<Metadata> metadata, V vocab, S storage, std::optional<NdNorms> norms,
             Unchecked)
      : metadata_(std::move(metadata)),
        storage_(std::move(storage)),
        vocab_(std::move(vocab)),
        norms_(std::move(norms)) {}

  std::optional<Metadata> metadata_;
  S storage_;
  V vocab_;
  std::optional<NdNorms> norms_;
};

// Writes `embeddings` as a whole file at `path` through the atomic output
// path (write_embeddings_file of write_file.h).
template <class V, class S>
WriteStatus write_embeddings_file(const std::string& path, const Embeddings<V, S>& embeddings,
                                  Observer* observer, std::string_view last_stage = {}) {
  return write_embeddings_file(path, embeddings.file_parts(), observer, last_stage);
}

}  // namespace varn
