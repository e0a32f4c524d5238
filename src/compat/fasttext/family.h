// Reading every kind of model the fastText tools write, into memory, with
// the one reader of model_reader.h and varn.convert's policy
// (convert_policy): models of the current releases, of the older releases
// (no magic and version), floret's models (two more fields in the
// configuration), with or without subwords, unsupervised or supervised.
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

namespace varn {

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

}  // namespace varn
