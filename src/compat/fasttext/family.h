// Reading every kind of model the fastText tools write, into memory:
// models of the current releases, of the older releases (no magic and
// version), floret's models (two more fields in the configuration), with
// or without subwords, unsupervised or supervised.
//
// Layouts (little-endian), of which the current one is model_reader.h's:
//
//   current  u32 magic | u32 version | 12 x u32, f64: the configuration
//            u32 size | u32 words | u32 labels | u64 tokens | i64 pruned
//            entries | u8 quantization flag | u64 rows | u64 cols | data
//   older    12 x u32, f64: the configuration (dims, window size, ...)
//            u32 size | u32 words | u32 labels | u64 tokens
//            entries | u64 rows | u64 cols | data
//   floret   u32 magic | u32 version | dims ... max_n (11 x u32)
//            u32 mode (1 fastText's hashing, 2 floret's) | u32 hash count
//            u32 LR update rate | f64 sampling threshold
//            then as the current layout
//
// Entries are the word's bytes, a 0 byte, u64 count and u8 type (0 a word,
// 1 a label); labels follow the words. The input matrix has a row per word,
// then one per bucket.
//
// What is built (each word row is the word's whole-word vector, unit
// scaled, the norms kept, the configuration as metadata):
//   - with fastText's n-grams (max_n > 0): a FastTextSubwordVocab, each word
//     row the average of its own row and its n-gram rows, as fastText's
//     get_word_vector computes it;
//   - without subwords (max_n 0, or max_n below min_n, where fastText
//     computes no n-grams): a SimpleVocab of the word rows, the bucket rows
//     (word n-grams of classifiers) left out;
//   - with floret's hashing: see compat/floret/.
#pragma once

#include <cstdint>
#include <string_view>

#include "chunks/metadata/metadata.h"
#include "compat/fasttext/config.h"
#include "compat/fasttext/model_reader.h"
#include "compat/format.h"
#include "error/error.h"
#include "io/observer.h"
#include "io/reader.h"
#include "util/word_list.h"

namespace varn {

enum class ModelLayout { Current, Older, Floret };

struct ModelHeader {
  ModelLayout layout;
  Config config;
  uint32_t floret_mode = 0;  // floret: 1 fastText's hashing, 2 floret's
  uint32_t hash_count = 0;   // floret: rows per n-gram with floret's hashing
};

inline constexpr uint32_t kFloretModeFastText = 1;
inline constexpr uint32_t kFloretModeFloret = 2;

// Sniffs, on the first bytes of a file.
// The current layout's magic number.
bool has_fasttext_magic(std::string_view head);
// The older layout: plausible configuration and counts at their places.
// `whole` false also accepts a head too short to hold them all (a file cut
// short) when the fields it holds are plausible.
bool looks_like_older_fasttext(std::string_view head, bool whole = true);
// The layout a file given as a fastText model is read in: the older one
// when it looks like it (even cut short), else the current one, whose
// reader then says what it expected.
ModelLayout fasttext_layout(std::string_view head);
// floret's layout: the magic, then mode and hash count where fastText has
// its LR update rate and sampling threshold, and counts that only add up
// when read as floret's.
bool looks_like_floret_model(std::string_view head);

// A model read up to the data of its input matrix.
struct ModelPrefix {
  ModelHeader header;
  WordList words;       // the words, labels left out, in row order
  uint32_t labels = 0;  // the labels left out
  MatrixExtent extent;  // of the input matrix, whose data the file holds
};

// Reads a model of `layout` from the start of `r` up to its matrix data.
// A model with labels (a classifier) is refused unless `supervised`. Words
// that are not UTF-8 are decoded as gensim decodes them
// (InvalidUtf8::Escape): each byte of an ill-formed sequence as \xNN; their
// vectors are then computed from that text, as gensim computes them. A word
// listed twice, a matrix without one row per word and per bucket, and one
// whose columns are not the configuration's dimension are refused.
Result<ModelPrefix> read_model_prefix(BufReader& r, ModelLayout layout, bool supervised);

// Whether the model is one build_model converts: the current layout, no
// labels, fastText's n-grams of lengths 1 and up, and buckets for them.
bool is_plain_fasttext(const ModelPrefix& prefix);

// The configuration as metadata (the 13 keys of config_metadata), with
// `source_format` and, for floret's layout, `mode` and `hash_count`.
Metadata model_metadata(const ModelHeader& header, std::string_view source_format);

// Reads the input matrix of a model read up to it and builds the
// vocabulary and rows with fastText's n-grams, or the whole words when the
// model has no subwords. Asks `observer` (if any) while averaging.
Result<ImportedEmbeddings> read_fasttext_rows(BufReader& r, ModelPrefix prefix,
                                              std::string_view source_format, Observer* observer);

// Reads a fastText model of the current or the older layout (told by the
// magic number) from the start of `r`: the read of the "fasttext" format.
Result<ImportedEmbeddings> read_fasttext_model(BufReader& r, const ConvertOptions& options,
                                               Observer* observer);

// The error for a model whose settings cannot be converted faithfully.
Error unsupported_model(std::string why);

// `rows` x `cols` values read with one read; fails (never faults) when the
// memory cannot be had.
Result<Matrix> read_matrix_rows(BufReader& r, uint64_t rows, uint64_t cols);

}  // namespace varn
