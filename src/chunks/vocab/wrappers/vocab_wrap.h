// One vocabulary of any kind, as a loaded file holds it: whole words only, or
// words plus subword units indexed by fastText hashing, explicit n-grams,
// floret hashing or hash buckets.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chunks/chunk.h"
#include "chunks/vocab/simple/simple_vocab.h"
#include "chunks/vocab/subword/subword_vocab.h"
#include "chunks/vocab/vocab.h"
#include "error/error.h"
#include "io/reader.h"
#include "io/writer.h"

namespace varn {

static_assert(Vocabulary<SimpleVocab> && Vocabulary<ExplicitSubwordVocab> &&
              Vocabulary<FastTextSubwordVocab> && Vocabulary<FloretSubwordVocab> &&
              Vocabulary<BucketSubwordVocab>);

class VocabWrap {
 public:
  // One alternative per vocabulary chunk kind.
  using Variant = std::variant<SimpleVocab, ExplicitSubwordVocab, FastTextSubwordVocab,
                               FloretSubwordVocab, BucketSubwordVocab>;

  template <class V>
  VocabWrap(V vocab) : v_(std::move(vocab)) {}

  // Peeks at the chunk identifier and hands the chunk to its kind's reader,
  // with the word table offered, if any (read_vocab_words).
  static Result<VocabWrap> read_chunk(BufReader& r, WordTableUse* table = nullptr);

  std::optional<uint64_t> word_row(std::string_view word) const {
    return std::visit([&](const auto& v) { return v.word_row(word); }, v_);
  }
  std::optional<WordIndex> idx(std::string_view word) const {
    return std::visit([&](const auto& v) { return v.idx(word); }, v_);
  }
  std::optional<std::vector<uint64_t>> subword_indices(std::string_view word) const {
    return std::visit([&](const auto& v) { return v.subword_indices(word); }, v_);
  }
  size_t append_subword_indices(std::string_view word, std::string& scratch,
                                std::vector<uint64_t>& rows) const {
    return std::visit([&](const auto& v) { return v.append_subword_indices(word, scratch, rows); },
                      v_);
  }
  template <class F>
  bool for_each_subword_block(std::string_view word, std::string& scratch,
                              std::vector<uint64_t>& block, size_t block_rows, F&& f) const {
    return std::visit(
        [&](const auto& v) {
          return v.for_each_subword_block(word, scratch, block, block_rows, f);
        },
        v_);
  }
  // Whether the word has subword rows (without listing them all).
  bool has_subword_rows(std::string_view word) const {
    std::string scratch;
    std::vector<uint64_t> block;
    return for_each_subword_block(word, scratch, block, 1,
                                  [](std::span<const uint64_t>) { return false; });
  }
  const WordMap& word_index() const {
    return std::visit([](const auto& v) -> const WordMap& { return v.word_index(); }, v_);
  }
  uint64_t words_len() const {
    return std::visit([](const auto& v) { return v.words_len(); }, v_);
  }
  uint64_t vocab_len() const {
    return std::visit([](const auto& v) { return v.vocab_len(); }, v_);
  }
  const WordList& words() const {
    return std::visit([](const auto& v) -> const WordList& { return v.words(); }, v_);
  }
  // The chunk identifier of the kind held, and its chunk writer.
  ChunkIdentifier chunk_identifier() const {
    return std::visit([](const auto& v) { return v.chunk_identifier(); }, v_);
  }
  Status write_chunk(BufWriter& w) const {
    return std::visit([&](const auto& v) { return v.write_chunk(w); }, v_);
  }
  // The kind held, named after its chunk identifier ("FastTextSubwordVocab").
  std::string_view kind_name() const {
    return std::visit([](const auto& v) { return chunk_name(v.chunk_identifier()); }, v_);
  }

  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

}  // namespace varn
