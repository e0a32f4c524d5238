// Exact nearest neighbours by cosine similarity over the word rows.
//
// The word rows are scanned block by block: a dense matrix is read in place
// (from the mapping), a quantized one is rebuilt one block at a time, so a
// query never holds more than one block of vectors besides the file's pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "embeddings/mmap/mmap_embeddings.h"

namespace varn {

// One answer of a similarity query: a word row and its cosine similarity.
struct Neighbour {
  uint64_t row;
  float score;
};

// What a similarity query looks for.
struct SimilarityQuery {
  std::vector<float> vector;   // dims() values, unit length (or all zero)
  std::vector<uint64_t> skip;  // word rows left out of the answer
};

// The query "positive words minus negative words": the sum of the unit-scaled
// vectors of `positive` minus those of `negative`, scaled to unit length. The
// vocabulary rows of all these words are skipped. When a word has no vector,
// returns its position instead (positive words counted first).
std::variant<SimilarityQuery, size_t> words_query(const LoadedEmbeddings& embeddings,
                                                  std::span<const std::string_view> positive,
                                                  std::span<const std::string_view> negative);

// The query for a vector: the vector scaled to unit length, nothing skipped.
// Faults unless it has dims() values.
SimilarityQuery vector_query(const LoadedEmbeddings& embeddings, std::span<const float> vector);

// The `k` word rows (the rows below words_len()) with the highest cosine
// similarity to `query.vector`, best first, ties in row order, without the
// rows of `query.skip`. A zero row scores 0; a row whose score is not a
// number is left out. Fewer than `k` results when there are fewer rows.
std::vector<Neighbour> most_similar(const LoadedEmbeddings& embeddings,
                                    const SimilarityQuery& query, size_t k);

}  // namespace varn
