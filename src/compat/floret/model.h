// floret's binary models (its text export: compat/floret/text.h).
//
// floret is fastText with a second way of hashing: in floret mode every
// word, known or not, is looked up through `hash count` rows for the whole
// bracketed word and for each of its n-grams (MurmurHash3 with a fixed
// seed, subword/floret_indexer.h). Its binary model is a fastText model
// with two more fields (compat/fasttext/family.h). A model in floret mode
// becomes a FloretSubwordVocab over its hashed rows (compat/floret/vocab.h):
// no words of its own, so every word gets floret's vector. A floret model
// trained in fastText mode is converted as a fastText model (fastText's
// n-grams, whole-word vectors).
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

extern const InputFormat kFloretFormat;

}  // namespace varn
