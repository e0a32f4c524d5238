// The vectors of many words in one call.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "embeddings/mmap/mmap_embeddings.h"
#include "util/matrix.h"

namespace varn {

// Writes the vector of words[i] into row i of `out`, as embedding_into gives
// it, and sets found[i] to whether the word had one; the row of a word
// without a vector is set to zero. Returns the number of words found. Faults
// unless `out` has one row per word and dims() columns.
//
// Large batches are split into one range of words per core. Quantized rows
// of known words are rebuilt in blocks, so that the projection
// is one matrix product per block; they may then differ from a single-word
// lookup in the last bits (a different summation order).
size_t lookup_batch(const LoadedEmbeddings& embeddings, std::span<const std::string_view> words,
                    const MatView& out, bool* found);

}  // namespace varn
