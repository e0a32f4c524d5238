#include "compat/fasttext/model_reader.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "io/coding.h"
#include "util/word_list.h"

namespace varn {

namespace {

// The smallest entry: an empty word's 0 byte, the frequency and the type.
constexpr uint64_t kMinEntryBytes = 1 + 8 + 1;

constexpr const char* kReadEmbeddings = "Cannot read embeddings";

// The bytes of a rows x cols matrix of f32, or a read error when that
// cannot be counted in memory.
Result<uint64_t> matrix_bytes(uint64_t rows, uint64_t cols) {
  uint64_t values = 0, bytes = 0;
  if (!checked_mul(rows, cols, values) || !checked_mul(values, sizeof(float), bytes) ||
      bytes > std::numeric_limits<size_t>::max()) {
    return Error::read_error(
        kReadEmbeddings,
        IoError::custom(IoError::Kind::InvalidData, "a matrix of " + std::to_string(rows) + " x " +
                                                        std::to_string(cols) +
                                                        " values cannot be represented"));
  }
  return bytes;
}

Result<ModelHeader> read_header(BufReader& r, ModelLayout layout) {
  ModelHeader h{layout, {}};
  if (layout != ModelLayout::Older) VARN_TRY(read_fasttext_header(r));
  if (layout != ModelLayout::Floret) {
    // The older layout starts with the configuration: its first two fields,
    // the dimensions and the window size, stand where the magic and the
    // version are now.
    VARN_TRY_ASSIGN(h.config, read_config(r));
    return h;
  }
  Config& c = h.config;
  VARN_TRY(read_config_through_max_n(r, c));
  VARN_TRY_ASSIGN(h.floret_mode, read_le<uint32_t>(r, "Cannot read floret mode"));
  if (h.floret_mode != kFloretModeFastText && h.floret_mode != kFloretModeFloret) {
    return Error::format("Unknown floret mode: " + std::to_string(h.floret_mode));
  }
  VARN_TRY_ASSIGN(h.hash_count, read_le<uint32_t>(r, "Cannot read number of hashes"));
  VARN_TRY(read_config_tail(r, c));
  return h;
}

// fastText's quantize: a classifier made smaller, its vectors compressed
// (product quantization) and its vocabulary often pruned.
Error quantized_refusal() {
  return unsupported_model(
      "it is a quantized fastText model (an .ftz file, whose vectors fastText's quantize "
      "compressed and whose vocabulary it may have pruned); convert the .bin model it was "
      "quantized from instead");
}

std::string supervised_refusal(uint32_t labels) {
  return "it is a supervised fastText model (a classifier with " + std::to_string(labels) +
         " labels), whose word vectors were trained to predict its labels; to convert them all "
         "the same, ask for them with --supervised (supervised=True in Python)";
}

// The n-gram buckets a pruned dictionary keeps, after its entries: `size`
// pairs of i32, a bucket and its row among the n-gram rows (0 to size - 1),
// each bucket and each row once.
Status read_pruned_buckets(BufReader& r, uint64_t size, ModelPrefix& p) {
  constexpr const char* kReading = "Cannot read pruned n-gram buckets";
  uint64_t bytes = 0;
  if (!checked_mul(size, 8, bytes)) {
    return Error::read_error(kReading, IoError::unexpected_eof());
  }
  VARN_TRY(ensure_remaining(r, bytes, kReading));
  auto& kept = p.pruned_buckets.emplace();
  kept.reserve(bounded_reservation(r, size, 8));
  std::vector<int32_t> rows;
  rows.reserve(bounded_reservation(r, size, 8));
  for (uint64_t i = 0; i < size; ++i) {
    VARN_TRY_ASSIGN(int32_t bucket, read_le<int32_t>(r, kReading));
    VARN_TRY_ASSIGN(int32_t row, read_le<int32_t>(r, kReading));
    if (bucket < 0 || row < 0 || static_cast<uint64_t>(bucket) >= p.header.config.bucket ||
        static_cast<uint64_t>(row) >= size) {
      return Error::format("Pruned n-gram bucket " + std::to_string(bucket) + " -> row " +
                           std::to_string(row) + " out of range (" +
                           std::to_string(p.header.config.bucket) + " buckets, " +
                           std::to_string(size) + " rows)");
    }
    if (!kept.emplace(bucket, row).second) {
      return Error::format("Pruned n-gram bucket " + std::to_string(bucket) + " listed twice");
    }
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  if (std::adjacent_find(rows.begin(), rows.end()) != rows.end()) {
    return Error::format("A pruned n-gram row is given to two buckets");
  }
  return Status::success();
}

// The vocabulary counts and entries into `p`: the words, and the labels
// when the policy leaves them out. A classifier that varn.convert was not
// asked to read is read all the same, its labels left out, and `unasked`
// set to the number of labels it announces: the caller refuses it once it
// has read the quantization flag, so that a quantized one (fastText
// quantizes classifiers only) is told as such.
Status read_entries(BufReader& r, ModelLayout layout, const ReadPolicy& policy, ModelPrefix& p,
                    std::optional<uint32_t>& unasked) {
  using Labels = ReadPolicy::Labels;
  VARN_TRY_ASSIGN(uint32_t size, read_le<uint32_t>(r, "Cannot read vocabulary size"));
  VARN_TRY(read_le<uint32_t>(r, "Cannot read number of words"));
  VARN_TRY_ASSIGN(uint32_t labels, read_le<uint32_t>(r, "Cannot read number of labels"));
  // Refused before any entry is read.
  if (policy.labels == Labels::Refuse && labels != 0) {
    return Error::format("fastText prediction models are not supported");
  }
  const bool convert_wording = policy.messages == ReadPolicy::Messages::Convert;
  if (policy.labels == Labels::RefuseUnlessAsked &&
      (labels != 0 || p.header.config.model == Model::Supervised)) {
    unasked = labels;
  }
  VARN_TRY(read_le<uint64_t>(r, "Cannot read number of tokens"));
  std::optional<uint64_t> pruned_size;
  if (layout != ModelLayout::Older) {
    VARN_TRY_ASSIGN(int64_t pruned, read_le<int64_t>(r, "Cannot read pruned vocabulary size"));
    if (pruned >= 0) {
      if (policy.quantized == ReadPolicy::Quantized::Refuse) {
        if (convert_wording) return quantized_refusal();
        return Error::format("Pruned vocabularies are not supported");
      }
      pruned_size = static_cast<uint64_t>(pruned);
    }
  }

  const bool keep_labels = policy.labels == Labels::LeaveOut || unasked;
  p.words.reserve(bounded_reservation(r, size, kMinEntryBytes), 0);
  for (uint32_t i = 0; i < size; ++i) {
    VARN_TRY_ASSIGN(std::string word, read_delimited_string(r, 0, policy.invalid_utf8));
    VARN_TRY(read_le<uint64_t>(r, "Cannot read word frequency"));
    VARN_TRY_ASSIGN(uint8_t type, read_le<uint8_t>(r, "Cannot read entry type"));
    if (type == 0 && p.labels == 0) {
      p.words.push_back(word);
    } else if (type == 1 && keep_labels) {
      // fastText numbers the words first; a word after a label would have
      // no row of its own.
      ++p.labels;
    } else if (type == 0) {
      return Error::format("A word follows the labels in the vocabulary");
    } else {
      return Error::format("Non-word entry");
    }
  }
  if (pruned_size) VARN_TRY(read_pruned_buckets(r, *pruned_size, p));
  return Status::success();
}

// Refuses a vocabulary that lists a word twice, which no vocabulary kind
// can hold, naming the word and where it is.
Status check_distinct(const WordList& words) {
  WordMap map(words);
  if (map.size() == words.size()) return Status::success();
  for (size_t i = 0; i < words.size(); ++i) {
    const uint64_t last = *map.find(words, words[i]);
    if (last != i) {
      return Error::format("The word '" + std::string(words[i]) + "' is listed twice, as words " +
                           std::to_string(i) + " and " + std::to_string(last));
    }
  }
  return Status::success();
}

}  // namespace

ReadPolicy build_model_policy(bool lossy) {
  return {.labels = ReadPolicy::Labels::Refuse,
          .invalid_utf8 = lossy ? InvalidUtf8::Replace : InvalidUtf8::Refuse,
          .repeated_words = ReadPolicy::RepeatedWords::Fault,
          .messages = ReadPolicy::Messages::BuildModel,
          .end_of_sentence = ReadPolicy::EndOfSentence::Averaged};
}

ReadPolicy convert_policy(bool supervised) {
  // Models trained on text in other encodings hold words that are not
  // UTF-8 (gensim's test models do): they are decoded as gensim decodes
  // them, so that they keep gensim's names.
  return {
      .labels = supervised ? ReadPolicy::Labels::LeaveOut : ReadPolicy::Labels::RefuseUnlessAsked,
      .invalid_utf8 = InvalidUtf8::Escape,
      .repeated_words = ReadPolicy::RepeatedWords::Refuse,
      .messages = ReadPolicy::Messages::Convert,
      .end_of_sentence = ReadPolicy::EndOfSentence::OwnRow,
      .quantized = ReadPolicy::Quantized::Read};
}

Error unsupported_model(std::string why) {
  return Error::read_error("Cannot convert this model",
                           IoError::custom(IoError::Kind::InvalidData, std::move(why)));
}

Status read_fasttext_header(BufReader& r) {
  VARN_TRY_ASSIGN(uint32_t magic, read_le<uint32_t>(r, "Cannot fastText read magic"));
  if (magic != kFastTextMagic) {
    return Error::format("Expected " + std::to_string(kFastTextMagic) +
                         " as magic, got: " + std::to_string(magic));
  }
  VARN_TRY_ASSIGN(uint32_t version, read_le<uint32_t>(r, "Cannot read fastText version"));
  // Older versions pass, down to 0; just those above the maximum are refused.
  if (version > kFastTextMaxVersion) {
    return Error::format("Expected " + std::to_string(kFastTextMaxVersion) +
                         " as version, got: " + std::to_string(version));
  }
  return Status::success();
}

Result<WordList> read_vocab_words(BufReader& r, bool lossy) {
  ModelPrefix p;
  std::optional<uint32_t> unasked;  // build_model refuses labels at once
  VARN_TRY(read_entries(r, ModelLayout::Current, build_model_policy(lossy), p, unasked));
  return std::move(p.words);
}

Status read_quantization_flag(BufReader& r) {
  VARN_TRY_ASSIGN(uint8_t quantized, read_le<uint8_t>(r, "Cannot read quantization information"));
  // Values other than 1 count as unquantized.
  if (quantized == 1) return Error::format("Quantized fastText models are not supported");
  return Status::success();
}

Result<MatrixExtent> read_matrix_extent(BufReader& r) {
  VARN_TRY_ASSIGN(uint64_t rows,
                  read_le<uint64_t>(r, "Cannot read number of embedding matrix rows"));
  VARN_TRY_ASSIGN(uint64_t cols,
                  read_le<uint64_t>(r, "Cannot read number of embedding matrix columns"));
  VARN_TRY_ASSIGN(uint64_t bytes, matrix_bytes(rows, cols));
  // The shape comes from the file: refuse it unless the file still holds
  // that much data.
  VARN_TRY(ensure_remaining(r, bytes, kReadEmbeddings));
  return MatrixExtent{rows, cols, bytes};
}

namespace {

// A zeroed matrix of `rows` x `cols`, or a read error when it cannot be
// allocated (the shape comes from the file and was checked against it).
Result<Matrix> allocate_matrix(uint64_t rows, uint64_t cols) {
  try {
    return Matrix(static_cast<size_t>(rows), static_cast<size_t>(cols));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return Error::read_error(
      kReadEmbeddings,
      IoError::custom(IoError::Kind::OutOfMemory, "cannot allocate the embedding matrix"));
}

}  // namespace

Result<Matrix> read_matrix_rows(BufReader& r, uint64_t rows, uint64_t cols) {
  VARN_TRY_ASSIGN(uint64_t bytes, matrix_bytes(rows, cols));
  VARN_TRY(ensure_remaining(r, bytes, kReadEmbeddings));
  VARN_TRY_ASSIGN(Matrix matrix, allocate_matrix(rows, cols));
  // The platform is little-endian: the file's values are used as they are.
  VARN_TRY_READ(r.read_exact(matrix.data(), static_cast<size_t>(bytes)), kReadEmbeddings);
  return matrix;
}

Result<NdArray> read_embeddings(BufReader& r) {
  VARN_TRY_ASSIGN(MatrixExtent extent, read_matrix_extent(r));
  VARN_TRY_ASSIGN(Matrix matrix, read_matrix_rows(r, extent.rows, extent.cols));
  return NdArray(std::move(matrix));
}

namespace {

constexpr const char* kReadQuantized = "Cannot read quantized embeddings";

// The head of a quantized input matrix: qnorm, rows, columns and the size
// of the codes, which the file must hold.
Status read_quantized_extent(BufReader& r, ModelPrefix& p) {
  VARN_TRY_ASSIGN(uint8_t qnorm, read_le<uint8_t>(r, kReadQuantized));
  VARN_TRY_ASSIGN(int64_t rows, read_le<int64_t>(r, kReadQuantized));
  VARN_TRY_ASSIGN(int64_t cols, read_le<int64_t>(r, kReadQuantized));
  VARN_TRY_ASSIGN(int32_t code_size, read_le<int32_t>(r, kReadQuantized));
  if (rows < 0 || cols < 0 || code_size < 0) {
    return Error::format("Negative quantized matrix shape: " + std::to_string(rows) + " x " +
                         std::to_string(cols) + ", " + std::to_string(code_size) + " codes");
  }
  VARN_TRY(ensure_remaining(r, static_cast<uint64_t>(code_size), kReadQuantized));
  const auto urows = static_cast<uint64_t>(rows), ucols = static_cast<uint64_t>(cols);
  VARN_TRY_ASSIGN(uint64_t bytes, matrix_bytes(urows, ucols));
  p.extent = MatrixExtent{urows, ucols, bytes};
  p.quantized = QuantizedExtent{qnorm != 0, static_cast<uint64_t>(code_size)};
  return Status::success();
}

// `n` values of T. From an input of unknown size (a pipe, a compressed
// stream) they are read a block at a time, so that a count no data backs
// costs no more memory than the data that arrives.
template <class T>
Result<std::vector<T>> read_values(BufReader& r, uint64_t n) {
  uint64_t bytes = 0;
  if (!checked_mul(n, sizeof(T), bytes)) {
    return Error::read_error(kReadQuantized, IoError::unexpected_eof());
  }
  VARN_TRY(ensure_remaining(r, bytes, kReadQuantized));
  constexpr uint64_t kBlock = (uint64_t{1} << 20) / sizeof(T);
  const bool known = r.file_size().has_value();
  std::vector<T> values;
  try {
    values.resize(static_cast<size_t>(known ? n : std::min(n, kBlock)));
    for (uint64_t done = 0; done < n;) {
      const uint64_t take = known ? n - done : std::min(n - done, kBlock);
      if (values.size() < done + take) values.resize(static_cast<size_t>(done + take));
      VARN_TRY_READ(r.read_exact(values.data() + done, static_cast<size_t>(take * sizeof(T))),
                    kReadQuantized);
      done += take;
    }
  } catch (const std::bad_alloc&) {
    return Error::read_error(
        kReadQuantized,
        IoError::custom(IoError::Kind::OutOfMemory, "cannot allocate the quantized matrix"));
  } catch (const std::length_error&) {
    return Error::read_error(
        kReadQuantized,
        IoError::custom(IoError::Kind::OutOfMemory, "cannot allocate the quantized matrix"));
  }
  return values;
}

Result<std::vector<uint8_t>> read_codes(BufReader& r, uint64_t n) {
  return read_values<uint8_t>(r, n);
}

// fastText's product quantizer: `subq` subvectors of `dsub` values, the
// last of `last_dsub`, 256 centroids each, stored subvector after
// subvector (the last one's centroids `last_dsub` values apart).
struct ProductCodebook {
  uint32_t dim = 0, subq = 0, dsub = 0, last_dsub = 0;
  std::vector<float> centroids;  // dim * 256

  const float* centroid(uint32_t s, uint8_t code) const {
    if (s + 1 == subq) return centroids.data() + size_t{s} * 256 * dsub + size_t{code} * last_dsub;
    return centroids.data() + (size_t{s} * 256 + code) * dsub;
  }
  uint32_t length(uint32_t s) const { return s + 1 == subq ? last_dsub : dsub; }
};

constexpr uint64_t kCentroids = 256;  // fastText's codes are 8 bits

Result<ProductCodebook> read_codebook(BufReader& r, uint64_t want_dim) {
  int32_t f[4];
  for (int32_t& v : f) {
    VARN_TRY_ASSIGN(v, read_le<int32_t>(r, kReadQuantized));
  }
  const int64_t dim = f[0], subq = f[1], dsub = f[2], last = f[3];
  // fastText: subq = ceil(dim / dsub), the last subvector the rest.
  if (dim < 1 || subq < 1 || dsub < 1 || last < 1 || last > dsub ||
      (subq - 1) * dsub + last != dim || static_cast<uint64_t>(dim) != want_dim) {
    return Error::format("Invalid product quantizer: dimension " + std::to_string(dim) + ", " +
                         std::to_string(subq) + " subvectors of " + std::to_string(dsub) +
                         ", the last of " + std::to_string(last) + ", for vectors of " +
                         std::to_string(want_dim));
  }
  ProductCodebook pq{static_cast<uint32_t>(dim),
                     static_cast<uint32_t>(subq),
                     static_cast<uint32_t>(dsub),
                     static_cast<uint32_t>(last),
                     {}};
  VARN_TRY_ASSIGN(pq.centroids, read_values<float>(r, static_cast<uint64_t>(dim) * kCentroids));
  return pq;
}

Result<Matrix> rebuild_quantized_rows(BufReader& r, const ModelPrefix& p, uint64_t rows) {
  const QuantizedExtent& q = *p.quantized;
  const uint64_t all = p.extent.rows, cols = p.extent.cols;
  VARN_TRY_ASSIGN(std::vector<uint8_t> codes, read_codes(r, q.code_size));
  VARN_TRY_ASSIGN(ProductCodebook pq, read_codebook(r, cols));
  uint64_t want = 0;
  if (!checked_mul(all, pq.subq, want) || want != q.code_size) {
    return Error::format("Quantized matrix of " + std::to_string(all) + " rows with " +
                         std::to_string(pq.subq) + " subvectors has " +
                         std::to_string(q.code_size) + " codes");
  }
  std::vector<uint8_t> norm_codes;
  std::optional<ProductCodebook> norms;
  if (q.qnorm) {
    VARN_TRY_ASSIGN(norm_codes, read_codes(r, all));
    VARN_TRY_ASSIGN(norms, read_codebook(r, 1));
  }
  if (rows > all) rows = all;
  // The rebuilt rows take far more memory than their codes: refuse a
  // quantizer whose subvectors would make a small file fill the memory.
  // (fastText's subvectors are a few values long: 8 bytes of rows per code
  // byte by default.)
  constexpr uint64_t kMaxGrowth = 256;
  const uint64_t stored = q.code_size + pq.centroids.size() * sizeof(float);
  uint64_t rebuilt = 0, bound = 0;
  if (!checked_mul(rows * cols, sizeof(float), rebuilt) ||
      !checked_mul(stored, kMaxGrowth, bound) || rebuilt > bound) {
    return unsupported_model("its quantized matrix of " + std::to_string(stored) +
                             " bytes would take " + std::to_string(rebuilt) +
                             " bytes rebuilt, more than " + std::to_string(kMaxGrowth) +
                             " times as many");
  }
  VARN_TRY_ASSIGN(Matrix matrix, allocate_matrix(rows, cols));
  // fastText adds norm * centroid to a zero vector: the same product here.
  for (uint64_t t = 0; t < rows; ++t) {
    const float norm = q.qnorm ? norms->centroid(0, norm_codes[t])[0] : 1.0f;
    float* out = matrix.row(static_cast<size_t>(t));
    const uint8_t* code = codes.data() + t * pq.subq;
    for (uint32_t s = 0; s < pq.subq; ++s) {
      const float* c = pq.centroid(s, code[s]);
      for (uint32_t k = 0, n = pq.length(s); k < n; ++k) out[k] = norm * c[k];
      out += pq.dsub;
    }
  }
  return matrix;
}

Result<ModelPrefix> read_head(BufReader& r, ModelLayout layout, const ReadPolicy& policy) {
  ModelPrefix p;
  p.policy = policy;
  VARN_TRY_ASSIGN(p.header, read_header(r, layout));
  const Config& config = p.header.config;
  std::optional<uint32_t> unasked;
  VARN_TRY(read_entries(r, layout, policy, p, unasked));
  if (policy.repeated_words == ReadPolicy::RepeatedWords::Refuse) {
    VARN_TRY(check_distinct(p.words));
  } else {
    FastTextIndexer indexer(config.bucket);
    p.vocab.emplace(std::move(p.words), config.min_n, config.max_n, std::move(indexer), "<", ">");
    p.words = WordList();
  }
  if (layout != ModelLayout::Older) {
    if (policy.messages == ReadPolicy::Messages::Convert) {
      VARN_TRY_ASSIGN(uint8_t quantized,
                      read_le<uint8_t>(r, "Cannot read quantization information"));
      if (quantized == 1 && policy.quantized == ReadPolicy::Quantized::Refuse) {
        return quantized_refusal();
      }
      if (quantized == 1) p.quantized.emplace();
    } else {
      VARN_TRY(read_quantization_flag(r));
    }
  }
  if (p.pruned_buckets && !p.quantized) {
    // fastText prunes a dictionary only when it quantizes the model.
    return Error::format("A pruned vocabulary in a model that is not quantized");
  }
  if (unasked) {
    r.mark_item();
    return unsupported_model(supervised_refusal(*unasked));
  }
  if (p.quantized) {
    VARN_TRY(read_quantized_extent(r, p));
  } else {
    VARN_TRY_ASSIGN(p.extent, read_matrix_extent(r));
  }
  p.matrix_offset = r.position();
  return p;
}

}  // namespace

Result<ModelPrefix> read_model_head(BufReader& r, ModelLayout layout, const ReadPolicy& policy) {
  auto read = read_head(r, layout, policy);
  if (read.ok() || policy.messages != ReadPolicy::Messages::Convert ||
      read.error().kind() != Error::Kind::Format) {
    return read;
  }
  // varn.convert's wording of malformed content: the kind, a colon, what
  // is wrong (build_model's has no colon, as it always had).
  const std::string text = read.error().text();
  return Error::context(std::move(read).error(), "Invalid file format: " + text);
}

Status check_matrix_shape(const ModelPrefix& p, const ReadPolicy& policy) {
  const Config& config = p.header.config;
  const uint64_t rows = p.extent.rows, cols = p.extent.cols;
  if (cols > UINT32_MAX && policy.messages == ReadPolicy::Messages::Convert) {
    // An embeddings file stores the dimensions in 32 bits (a matrix of no
    // rows can claim any number of columns).
    return unsupported_model("its matrix has " + std::to_string(cols) +
                             " columns, more than an embeddings file can hold");
  }
  const uint64_t words = p.row_words().size();
  const uint64_t buckets = p.pruned_buckets ? p.pruned_buckets->size() : config.bucket;
  if (rows != words + buckets) {
    return Error::matrix_shape("incompatible shape: the matrix has " + std::to_string(rows) +
                               " rows, the vocabulary needs " + std::to_string(words) +
                               " word rows and " + std::to_string(buckets) + " bucket rows");
  }
  // (A matrix wider than an embeddings file can hold is build_model's
  // writer's to refuse.)
  if (cols != config.dims && cols <= UINT32_MAX) {
    return Error::matrix_shape("incompatible shape: the matrix has " + std::to_string(cols) +
                               " columns, the model's configuration gives " +
                               std::to_string(config.dims) + " dimensions");
  }
  return Status::success();
}

Result<ModelPrefix> read_model_prefix(BufReader& r, ModelLayout layout, const ReadPolicy& policy) {
  VARN_TRY_ASSIGN(ModelPrefix p, read_model_head(r, layout, policy));
  VARN_TRY(check_matrix_shape(p, policy));
  return p;
}

Result<Matrix> read_quantized_rows(BufReader& r, const ModelPrefix& p, uint64_t rows) {
  auto read = rebuild_quantized_rows(r, p, rows);
  if (read.ok() || read.error().kind() != Error::Kind::Format) return read;
  // varn.convert's wording of malformed content, as read_model_head gives it.
  const std::string text = read.error().text();
  return Error::context(std::move(read).error(), "Invalid file format: " + text);
}
}  // namespace varn
