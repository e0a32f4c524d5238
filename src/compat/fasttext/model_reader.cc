#include "compat/fasttext/model_reader.h"

#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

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
  if (layout != ModelLayout::Older) {
    VARN_TRY_ASSIGN(int64_t pruned, read_le<int64_t>(r, "Cannot read pruned vocabulary size"));
    if (pruned >= 0) {
      if (convert_wording) return quantized_refusal();
      return Error::format("Pruned vocabularies are not supported");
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
      .end_of_sentence = ReadPolicy::EndOfSentence::OwnRow};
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

Result<Matrix> read_matrix_rows(BufReader& r, uint64_t rows, uint64_t cols) {
  VARN_TRY_ASSIGN(uint64_t bytes, matrix_bytes(rows, cols));
  VARN_TRY(ensure_remaining(r, bytes, kReadEmbeddings));
  Matrix matrix;
  try {
    matrix = Matrix(static_cast<size_t>(rows), static_cast<size_t>(cols));
  } catch (const std::bad_alloc&) {
    return Error::read_error(
        kReadEmbeddings,
        IoError::custom(IoError::Kind::OutOfMemory, "cannot allocate the embedding matrix"));
  } catch (const std::length_error&) {
    return Error::read_error(
        kReadEmbeddings,
        IoError::custom(IoError::Kind::OutOfMemory, "cannot allocate the embedding matrix"));
  }
  // The platform is little-endian: the file's values are used as they are.
  if (auto err = r.read_exact(matrix.data(), static_cast<size_t>(bytes))) {
    return Error::read_error(kReadEmbeddings, *err);
  }
  return matrix;
}

Result<NdArray> read_embeddings(BufReader& r) {
  VARN_TRY_ASSIGN(MatrixExtent extent, read_matrix_extent(r));
  VARN_TRY_ASSIGN(Matrix matrix, read_matrix_rows(r, extent.rows, extent.cols));
  return NdArray(std::move(matrix));
}

namespace {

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
      if (quantized == 1) return quantized_refusal();
    } else {
      VARN_TRY(read_quantization_flag(r));
    }
  }
  if (unasked) {
    r.mark_item();
    return unsupported_model(supervised_refusal(*unasked));
  }
  VARN_TRY_ASSIGN(p.extent, read_matrix_extent(r));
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
  if (rows != words + config.bucket) {
    return Error::matrix_shape("incompatible shape: the matrix has " + std::to_string(rows) +
                               " rows, the vocabulary needs " + std::to_string(words) +
                               " word rows and " + std::to_string(config.bucket) + " bucket rows");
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

}  // namespace varn
