// The one reader of fastText's binary models, front to back up to the data
// of their input matrix, for every program that reads them: build_model
// (import.h), the "fasttext" and "floret" input formats (family.h,
// compat/floret/) and the conversion from a mapping (mapped.h). What they
// differ in is a small policy (ReadPolicy): whether labels are refused or
// left out, how words that are not UTF-8 are decoded, what a word listed
// twice gives, and the wording of the refusals they give differently. The
// layout, the order of the reads and checks, the refusal of counts the
// file cannot hold, the allocation of the matrix and the shape check are
// the same for all. The output matrix and anything after it are never read.
//
// Layouts (little-endian):
//
//   current  u32 magic 793712314 | u32 version (at most 12)
//            configuration: 12 u32 fields and an f64 (see Config)
//            u32 vocabulary size n | u32 number of words | u32 number of
//            labels | u64 number of tokens | i64 pruned vocabulary size
//            (negative)
//            n entries: word bytes, 0 byte, u64 frequency, u8 entry type
//            (0 a word, 1 a label; labels follow the words)
//            (pruned size >= 0: that many i32 pairs, bucket -> n-gram row)
//            u8 quantization flag (1 = quantized)
//            u64 rows | u64 columns | rows * columns f32, row-major
//            quantized (fastText's quantize, .ftz): u8 qnorm | i64 rows |
//            i64 columns | i32 code size | the codes (u8, rows * subvectors)
//            | the product quantizer: i32 dim, i32 subvectors, i32 subvector
//            length, i32 last subvector's length, dim * 256 f32 centroids |
//            with qnorm: a norm code (u8) per row, then the norms' quantizer
//            (dim 1, one subvector of 1: 256 f32)
//   older    the configuration first (no magic and version), then the
//            counts without the pruned size, the entries, no quantization
//            flag, then the matrix
//   floret   magic, version, dims ... max_n (11 x u32), u32 mode (1
//            fastText's hashing, 2 floret's), u32 hash count, u32 LR update
//            rate, f64 sampling threshold, then as the current layout
//
// The input matrix has a row per word, then one per n-gram bucket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "chunks/storage/array/ndarray.h"
#include "chunks/vocab/subword/subword_vocab.h"
#include "compat/fasttext/config.h"
#include "compat/fasttext/delimited.h"
#include "error/error.h"
#include "io/reader.h"
#include "util/matrix.h"
#include "util/word_list.h"

namespace varn {

inline constexpr uint32_t kFastTextMagic = 793712314;
inline constexpr uint32_t kFastTextMaxVersion = 12;

enum class ModelLayout { Current, Older, Floret };

inline constexpr uint32_t kFloretModeFastText = 1;
inline constexpr uint32_t kFloretModeFloret = 2;

// What the readers of fastText's models differ in.
struct ReadPolicy {
  // Models with labels: supervised classifiers.
  enum class Labels {
    // build_model: a model that announces labels is refused ("fastText
    // prediction models are not supported").
    Refuse,
    // varn.convert: a model with labels, or trained as a classifier, is
    // refused with a message that says how to ask for its word vectors,
    // once its vocabulary and quantization flag are read (quantized models
    // are classifiers too).
    RefuseUnlessAsked,
    // varn.convert, asked for them: the labels are read, counted and left
    // out.
    LeaveOut,
  };
  // A word listed twice.
  enum class RepeatedWords {
    // A Format error naming the word and its two places.
    Refuse,
    // build_model: the fastText vocabulary is built as soon as the words
    // are read (ModelPrefix::vocab), and its constructor faults on such a
    // word, as on more buckets than its indexer takes.
    Fault,
  };
  // The wording of the refusals the two give differently.
  enum class Messages {
    // build_model's, which its callers have always seen: "Invalid file
    // format Pruned vocabularies are not supported", ...
    BuildModel,
    // varn.convert's: malformed content as "Invalid file format: ..." (a
    // Context error over the Format one), a quantized model (.ftz: a
    // pruned vocabulary or the quantization flag), when quantized models
    // are refused, as "Cannot convert this model" because "it is a
    // quantized fastText model", and a matrix wider than an embeddings file
    // holds refused as soon as its shape is read.
    Convert,
  };

  // The vector of "</s>", the token fastText reads at every end of line.
  enum class EndOfSentence {
    // build_model: averaged with its n-grams, as every other word.
    Averaged,
    // varn.convert: its own row alone, as fastText's get_word_vector gives
    // it (fastText computes no n-grams for it).
    OwnRow,
  };

  // Quantized models (fastText's quantize: the input matrix product
  // quantized, the dictionary perhaps pruned).
  enum class Quantized {
    // build_model: "Quantized fastText models are not supported", "Pruned
    // vocabularies are not supported".
    Refuse,
    // varn.convert: read (read_quantized_rows rebuilds the rows).
    Read,
  };

  Labels labels;
  InvalidUtf8 invalid_utf8;
  RepeatedWords repeated_words;
  Messages messages;
  EndOfSentence end_of_sentence;
  Quantized quantized = Quantized::Refuse;
};

// fastText's end-of-sentence token.
inline constexpr std::string_view kEndOfSentence = "</s>";

// Whether the whole-word vector of `word` is its own row alone, without its
// n-grams, under `rule`.
inline bool own_row_only(std::string_view word, ReadPolicy::EndOfSentence rule) {
  return rule == ReadPolicy::EndOfSentence::OwnRow && word == kEndOfSentence;
}

// build_model's: no labels, words strictly UTF-8 (or, `lossy`, with U+FFFD
// for ill-formed sequences), a word listed twice an internal fault, "</s>"
// averaged with its n-grams.
ReadPolicy build_model_policy(bool lossy);
// varn.convert's: labels only when `supervised`, words that are not UTF-8
// decoded as gensim decodes them (InvalidUtf8::Escape: each byte of an
// ill-formed sequence as \xNN, their vectors then computed from that text,
// as gensim computes them), a word listed twice refused, "</s>" its own row.
ReadPolicy convert_policy(bool supervised);

// The configuration, and what floret's layout adds to it.
struct ModelHeader {
  ModelLayout layout;
  Config config;
  uint32_t floret_mode = 0;  // floret: 1 fastText's hashing, 2 floret's
  uint32_t hash_count = 0;   // floret: rows per n-gram with floret's hashing
};

// The shape of the input matrix and the size of its data, which follows.
struct MatrixExtent {
  uint64_t rows;
  uint64_t cols;
  uint64_t bytes;  // rows * cols * 4
};

// What a quantized input matrix starts with.
struct QuantizedExtent {
  bool qnorm = false;      // the rows' norms quantized apart
  uint64_t code_size = 0;  // bytes of codes, which follow
};

// A model read up to the data of its input matrix.
struct ModelPrefix {
  ReadPolicy policy;  // the one it was read with
  ModelHeader header;
  WordList words;              // the words, labels left out, in row order
  uint32_t labels = 0;         // the labels left out
  MatrixExtent extent;         // of the input matrix, whose data the file holds
  uint64_t matrix_offset = 0;  // where that data starts
  // A quantized model: its matrix is the quantizer's (read_quantized_rows).
  std::optional<QuantizedExtent> quantized;
  // A dictionary pruned when quantizing: the n-gram buckets kept, each to
  // its row after the word rows (fastText's pruneidx); a bucket not listed
  // has no row.
  std::optional<std::unordered_map<uint32_t, uint32_t>> pruned_buckets;
  // With RepeatedWords::Fault: the fastText vocabulary, built from the
  // words (then moved into it, `words` left empty) as soon as they were read.
  std::optional<FastTextSubwordVocab> vocab;

  const WordList& row_words() const { return vocab ? vocab->words() : words; }
};

// Reads and checks the magic and the version.
Status read_fasttext_header(BufReader& r);

// Reads a model of `layout` from the start of `r` up to its matrix data,
// with the refusals `policy` says, in the order of the file: magic and
// version, configuration (loss and model codes, floret's mode), labels,
// pruned vocabulary, entries (their types, UTF-8, a word after the labels),
// a word listed twice, quantization, and a shape whose data the rest of the
// file cannot hold ("Cannot read embeddings"). The shape is not checked
// against the vocabulary: see check_matrix_shape.
Result<ModelPrefix> read_model_head(BufReader& r, ModelLayout layout, const ReadPolicy& policy);

// Refuses a matrix without one row per word and per bucket, then one whose
// columns are not the configuration's dimension (MatrixShape errors): the
// configuration's dimension is what fastText sizes its vectors by and what
// the metadata records. With Messages::Convert a matrix wider than an
// embeddings file holds is refused first; build_model leaves it to the
// writer, which refuses it with the message build_model has always given.
Status check_matrix_shape(const ModelPrefix& prefix, const ReadPolicy& policy);

// read_model_head, then check_matrix_shape: the model read up to its
// matrix data, which the reader is left at.
Result<ModelPrefix> read_model_prefix(BufReader& r, ModelLayout layout, const ReadPolicy& policy);

// The vocabulary counts and entries of a current model, read as
// read_model_head reads them with build_model's policy
// (build_model_policy(lossy)); the words in file order.
Result<WordList> read_vocab_words(BufReader& r, bool lossy);

// Reads the quantization flag and refuses quantized models.
Status read_quantization_flag(BufReader& r);

// Reads the rows and columns of the input matrix and refuses a shape whose
// size overflows or whose data the rest of the file cannot hold ("Cannot
// read embeddings"), before anything is allocated or mapped for it.
Result<MatrixExtent> read_matrix_extent(BufReader& r);

// `rows` x `cols` values read with one read straight into their memory
// (the platform is little-endian); fails (never faults) when the file
// cannot hold them or the memory cannot be had.
Result<Matrix> read_matrix_rows(BufReader& r, uint64_t rows, uint64_t cols);

// The first `rows` rows of the quantized input matrix of `prefix` rebuilt
// (each the concatenation of its centroids, times its norm with qnorm),
// read from the reader left at its codes. Every size is checked against the
// model's shape and what the file holds before anything is allocated.
Result<Matrix> read_quantized_rows(BufReader& r, const ModelPrefix& prefix, uint64_t rows);

// Reads the shape of the input matrix and then the matrix.
Result<NdArray> read_embeddings(BufReader& r);

// The error for a model whose settings cannot be converted faithfully.
Error unsupported_model(std::string why);

}  // namespace varn
