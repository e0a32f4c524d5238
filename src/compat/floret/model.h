// floret's models and its text export.
//
// floret is fastText with a second way of hashing: in floret mode every
// word, known or not, is looked up through `hash count` rows for the whole
// bracketed word and for each of its n-grams (MurmurHash3 with a fixed
// seed, subword/floret_indexer.h). Its binary model is a fastText model
// with two more fields (compat/fasttext/family.h); its .floret text export,
// the form spaCy's floret vectors take, holds the hashed rows only:
//
//   bucket dims min_n max_n hash_count seed bow eow      (one header line)
//   0 v1 v2 ... v_dims                                    (bucket lines)
//   1 ...
//
// Both become a FloretSubwordVocab over those rows: no words of its own, so
// every word gets floret's vector. A floret model trained in fastText mode
// is converted as a fastText model (fastText's n-grams, whole-word vectors).
#pragma once

#include <cstdint>
#include <string_view>

#include "compat/format.h"
#include "error/error.h"
#include "io/observer.h"
#include "io/reader.h"

namespace varn {

// The hash seed floret uses (and writes in the header of its text export).
inline constexpr uint32_t kFloretSeed = 2166136261u;

// Reads a floret binary model from the start of `r`.
Result<ImportedEmbeddings> read_floret_model(BufReader& r, const ConvertOptions& options,
                                             Observer* observer);

// Whether the first line of `head` is the header of a .floret export.
bool looks_like_floret_text(std::string_view head);

// Reads a .floret export from the start of `r`. Malformed lines are refused
// with their line number.
Result<ImportedEmbeddings> read_floret_text(BufReader& r, const ConvertOptions& options,
                                            Observer* observer);

extern const InputFormat kFloretFormat;
extern const InputFormat kFloretTextFormat;

}  // namespace varn
