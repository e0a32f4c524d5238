// The "word2vec-binary" input format (compat/format.h): the word2vec tool's
// binary vectors, read by compat/word2vec/binary.h.
#pragma once

#include "compat/format.h"

namespace varn {

extern const InputFormat kWord2VecBinaryFormat;

}  // namespace varn
