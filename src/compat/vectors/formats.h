// The word-vector input formats of a conversion (compat/format.h):
// "word2vec-binary" (compat/word2vec/binary.h), "word2vec-text" (text
// vectors with a header line: word2vec text, fastText's .vec) and "glove"
// (text vectors without one), read by compat/text/text_vectors.h.
#pragma once

#include "compat/format.h"

namespace varn {

extern const InputFormat kWord2VecBinaryFormat;
extern const InputFormat kWord2VecTextFormat;
extern const InputFormat kGloveFormat;

}  // namespace varn
