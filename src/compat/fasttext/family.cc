#include "compat/fasttext/family.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "chunks/norms/norms.h"
#include "chunks/storage/array/ndarray.h"
#include "chunks/vocab/simple/simple_vocab.h"
#include "chunks/vocab/subword/subword_vocab.h"
#include "compat/fasttext/import.h"
#include "util/normalize.h"

namespace varn {

namespace {

template <class T>
T field(std::string_view head, size_t offset) {
  T value;
  std::memcpy(&value, head.data() + offset, sizeof value);
  return value;
}

// A sampling threshold fastText could have written: 0, or a normal number
// up to 1 (the bytes of two small integers read as a double are subnormal).
bool plausible_threshold(double t) { return t == 0.0 || (std::isnormal(t) && t > 0.0 && t <= 1.0); }

bool plausible_codes(uint32_t loss, uint32_t model) {
  return loss >= 1 && loss <= 3 && model >= 1 && model <= 3;
}

// The vocabulary counts at `offset`: fastText writes size = words + labels.
bool plausible_counts(std::string_view head, size_t offset) {
  const uint64_t size = field<uint32_t>(head, offset);
  return size == uint64_t{field<uint32_t>(head, offset + 4)} + field<uint32_t>(head, offset + 8);
}

// Where the fields of a current-layout model read as such would be.
constexpr size_t kCurrentLoss = 32, kCurrentThreshold = 56, kCurrentCounts = 64;

}  // namespace

bool has_fasttext_magic(std::string_view head) {
  return head.size() >= 4 && field<uint32_t>(head, 0) == kFastTextMagic;
}

bool looks_like_older_fasttext(std::string_view head, bool whole) {
  // dims, window size, epoch, min count, neg, word n-grams, loss, model,
  // bucket, min_n, max_n, LR update rate (u32 each), threshold (f64), counts.
  constexpr size_t kHeadBytes = 56 + 20;
  if (has_fasttext_magic(head) || head.size() < (whole ? kHeadBytes : 8)) return false;
  const uint32_t dims = field<uint32_t>(head, 0);
  if (dims == 0 || dims > (1u << 20)) return false;
  if (head.size() >= 32 && !plausible_codes(field<uint32_t>(head, 24), field<uint32_t>(head, 28))) {
    return false;
  }
  if (head.size() >= 56 && !plausible_threshold(field<double>(head, 48))) return false;
  return head.size() < kHeadBytes || plausible_counts(head, 56);
}

ModelLayout fasttext_layout(std::string_view head) {
  return looks_like_older_fasttext(head, /*whole=*/false) ? ModelLayout::Older
                                                          : ModelLayout::Current;
}

bool looks_like_floret_model(std::string_view head) {
  if (head.size() < 100 || !has_fasttext_magic(head)) return false;
  if (field<uint32_t>(head, 4) > kFastTextMaxVersion) return false;
  const uint32_t mode = field<uint32_t>(head, 52), hashes = field<uint32_t>(head, 56);
  const bool floret = (mode == kFloretModeFastText || mode == kFloretModeFloret) && hashes >= 1 &&
                      hashes <= 4 && plausible_threshold(field<double>(head, 64)) &&
                      plausible_counts(head, 72);
  // A fastText model whose LR update rate happens to be 1 or 2: its own
  // fields make sense where floret's do not.
  const bool fasttext = plausible_codes(field<uint32_t>(head, kCurrentLoss),
                                        field<uint32_t>(head, kCurrentLoss + 4)) &&
                        plausible_threshold(field<double>(head, kCurrentThreshold)) &&
                        plausible_counts(head, kCurrentCounts);
  return floret && !fasttext;
}

bool is_plain_fasttext(const ModelPrefix& prefix) {
  const Config& c = prefix.header.config;
  return prefix.header.layout == ModelLayout::Current && !prefix.quantized && prefix.labels == 0 &&
         c.model != Model::Supervised && c.min_n >= 1 && c.min_n <= c.max_n && c.bucket >= 1 &&
         c.bucket <= FastTextIndexer::kMaxBuckets;
}

Metadata model_metadata(const ModelHeader& header, std::string_view source_format) {
  toml::table table = config_metadata(header.config).table();
  if (header.layout == ModelLayout::Floret) {
    table.insert("mode", header.floret_mode == kFloretModeFloret ? "floret" : "fasttext");
    table.insert("hash_count", static_cast<int64_t>(header.hash_count));
  }
  table.insert("source_format", std::string(source_format));
  return Metadata(std::move(table));
}

namespace {

constexpr const char* kComputing = "Cannot compute the word vectors";

// The first `rows` rows of the input matrix: read, or rebuilt from a
// quantized model's codes.
Result<Matrix> read_input_rows(BufReader& r, const ModelPrefix& prefix, uint64_t rows) {
  if (prefix.quantized) return read_quantized_rows(r, prefix, rows);
  return read_matrix_rows(r, rows, prefix.extent.cols);
}

// What the metadata says of a quantized model's conversion.
void note_quantized(Metadata& metadata, const ModelPrefix& prefix) {
  if (!prefix.quantized) return;
  toml::table t = metadata.table();
  t.insert("quantized", "fastText product quantization: rows rebuilt, averaged and stored dense");
  if (prefix.pruned_buckets) {
    t.insert("pruned",
             "fastText pruned its n-grams: known words only (unknown words have no exact vectors "
             "here)");
  }
  metadata = Metadata(std::move(t));
}

// A pruned dictionary: every word row the average of its row and the rows of
// the n-gram buckets kept (as fastText averages them), the words alone in a
// simple vocabulary.
Result<ImportedEmbeddings> pruned_words(ModelPrefix prefix, Matrix matrix,
                                        std::string_view source_format, Observer* observer) {
  const Config& c = prefix.header.config;
  const uint64_t words = prefix.words.size();
  const size_t cols = matrix.cols();
  const bool ngrams = c.max_n != 0 && c.min_n <= c.max_n;
  if (ngrams && c.min_n == 0) {
    return unsupported_model("its n-grams are 0 to " + std::to_string(c.max_n) +
                             " characters long; the shortest must be at least 1");
  }
  if (ngrams) {
    const auto& kept = *prefix.pruned_buckets;
    // The vocabulary hashes n-grams to buckets as fastText does; its rows
    // are the buckets after the words.
    FastTextSubwordVocab vocab(WordList(prefix.words), c.min_n, c.max_n,
                               FastTextIndexer(static_cast<uint32_t>(c.bucket)), "<", ">");
    std::vector<uint64_t> rows;
    std::vector<float> sum(cols);
    std::string scratch;
    for (uint64_t w = 0; w < words; ++w) {
      if (observer && w % 4096 == 0 && !observer->keep_going()) {
        return Error::read_error(kComputing, cancelled());
      }
      const std::string_view word = prefix.words[w];
      if (own_row_only(word, prefix.policy.end_of_sentence)) continue;
      rows.clear();
      vocab.append_subword_indices(word, scratch, rows);
      std::vector<uint64_t> kept_rows;
      for (uint64_t row : rows) {
        auto it = kept.find(static_cast<uint32_t>(row - words));
        if (it != kept.end()) kept_rows.push_back(words + it->second);
      }
      // fastText's n-gram rows come after the words; the rebuilt ones are
      // all in `matrix`.
      average_subword_rows(matrix.row(static_cast<size_t>(w)), matrix.data(), cols,
                           kept_rows.data(), kept_rows.size());
    }
  }
  Matrix word_rows(static_cast<size_t>(words), cols);
  std::copy(matrix.data(), matrix.data() + words * cols, word_rows.data());
  std::vector<float> norms = l2_normalize_array(word_rows, static_cast<size_t>(words));
  Metadata metadata = model_metadata(prefix.header, source_format);
  note_quantized(metadata, prefix);
  return ImportedEmbeddings(
      Embeddings<SimpleVocab, NdArray>(std::move(metadata), SimpleVocab(std::move(prefix.words)),
                                       NdArray(std::move(word_rows)), NdNorms(std::move(norms))));
}

}  // namespace

Result<ImportedEmbeddings> read_fasttext_rows(BufReader& r, ModelPrefix prefix,
                                              std::string_view source_format, Observer* observer) {
  const Config& c = prefix.header.config;
  const uint64_t words = prefix.words.size();

  if (prefix.pruned_buckets) {
    if (c.bucket > FastTextIndexer::kMaxBuckets) {
      r.mark_item();
      return unsupported_model("it has " + std::to_string(c.bucket) + " buckets, more than " +
                               std::to_string(FastTextIndexer::kMaxBuckets));
    }
    VARN_TRY_ASSIGN(Matrix matrix, read_input_rows(r, prefix, prefix.extent.rows));
    return pruned_words(std::move(prefix), std::move(matrix), source_format, observer);
  }

  // fastText computes no n-grams for these: a word's vector is its row.
  if (c.max_n == 0 || c.min_n > c.max_n) {
    VARN_TRY_ASSIGN(Matrix matrix, read_input_rows(r, prefix, words));
    if (observer && !observer->keep_going()) return Error::read_error(kComputing, cancelled());
    std::vector<float> norms = l2_normalize_array(matrix, static_cast<size_t>(words));
    Metadata metadata = model_metadata(prefix.header, source_format);
    note_quantized(metadata, prefix);
    return ImportedEmbeddings(
        Embeddings<SimpleVocab, NdArray>(std::move(metadata), SimpleVocab(std::move(prefix.words)),
                                         NdArray(std::move(matrix)), NdNorms(std::move(norms))));
  }
  r.mark_item();
  if (c.min_n == 0) {
    // fastText then takes the n-grams of one character but the markers,
    // which no vocabulary kind here can say.
    return unsupported_model("its n-grams are 0 to " + std::to_string(c.max_n) +
                             " characters long; the shortest must be at least 1");
  }
  if (c.bucket == 0) return unsupported_model("it has n-grams but no buckets to hash them to");
  if (c.bucket > FastTextIndexer::kMaxBuckets) {
    return unsupported_model("it has " + std::to_string(c.bucket) + " buckets, more than " +
                             std::to_string(FastTextIndexer::kMaxBuckets));
  }

  const bool plain = is_plain_fasttext(prefix);
  VARN_TRY_ASSIGN(Matrix rows, read_input_rows(r, prefix, prefix.extent.rows));
  NdArray matrix(std::move(rows));
  FastTextSubwordVocab vocab(std::move(prefix.words), c.min_n, c.max_n, FastTextIndexer(c.bucket),
                             "<", ">");
  if (observer && !observer->keep_going()) return Error::read_error(kComputing, cancelled());
  if (!add_subword_embeddings(vocab, matrix, observer, prefix.policy.end_of_sentence)) {
    return Error::read_error(kComputing, cancelled());
  }
  std::vector<float> norms = l2_normalize_array(matrix.view_mut(), static_cast<size_t>(words));
  // A model build_model converts gives the metadata build_model writes.
  Metadata metadata = plain ? config_metadata(c) : model_metadata(prefix.header, source_format);
  note_quantized(metadata, prefix);
  return ImportedEmbeddings(Embeddings<FastTextSubwordVocab, NdArray>(
      std::move(metadata), std::move(vocab), std::move(matrix), NdNorms(std::move(norms))));
}

Result<ImportedEmbeddings> read_fasttext_model(BufReader& r, const ConvertOptions& options,
                                               Observer* observer) {
  // A file that has no magic and does not look like an older model is read
  // as a current one, whose reader then says what it expected.
  VARN_TRY_ASSIGN_READ(const std::string_view head, r.peek(kSniffBytes),
                       "Cannot fastText read magic");
  VARN_TRY_ASSIGN(ModelPrefix prefix,
                  read_model_prefix(r, fasttext_layout(head), convert_policy(options.supervised)));
  return read_fasttext_rows(r, std::move(prefix), "fasttext", observer);
}

}  // namespace varn
