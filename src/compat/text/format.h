// The input formats of text vectors (compat/format.h), read by
// compat/text/text_vectors.h: "word2vec-text" (with a header line: word2vec
// text, fastText's .vec) and "glove" (without one).
#pragma once

#include "compat/format.h"

namespace varn {

extern const InputFormat kWord2VecTextFormat;
extern const InputFormat kGloveFormat;

}  // namespace varn
