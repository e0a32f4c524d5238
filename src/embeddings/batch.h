// The vectors of many words in one call.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "chunks/storage/storage.h"
#include "embeddings/mmap/mmap_embeddings.h"

namespace varn {

// A writable rows x cols f32 matrix with any byte strides (negative strides
// walk backwards from `base`), such as a NumPy array.
struct MatView {
  char* base;
  ptrdiff_t row_stride;  // bytes from one row to the next
  ptrdiff_t col_stride;  // bytes from one column to the next
  size_t rows;
  size_t cols;

  VecView row(size_t i) const {
    return VecView{base + static_cast<ptrdiff_t>(i) * row_stride, col_stride, cols};
  }
};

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
