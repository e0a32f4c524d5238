// Exact nearest neighbours by cosine similarity over the word rows.
//
// The word rows are scanned block by block: a dense matrix is read in place
// (from the mapping); a quantized one is scored from its codes for a few
// queries (quantized_scan.h), else rebuilt one block at a time, so a scan
// never holds more than one block of vectors besides the file's pages.
// A batch of queries is answered in one pass: each block of rows is scored
// against the queries by a matrix product while it is in cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "embeddings/mmap/mmap_embeddings.h"
#include "util/matrix.h"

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

// Many queries answered together.
struct QueryBatch {
  Matrix vectors;  // one query per row, dims() columns, each unit length (or all zero)
  // Word rows left out of each query's answer: empty (nothing left out), or
  // one list per query.
  std::vector<std::vector<uint64_t>> skip;
};

// The word rows a scan covers: [begin, end), cut to the word rows.
struct RowRange {
  uint64_t begin = 0;
  uint64_t end = std::numeric_limits<uint64_t>::max();
};

// The number of word rows: words_len(), or fewer when a damaged file lists
// more words than its matrix has rows.
uint64_t word_rows(const LoadedEmbeddings& embeddings);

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

// The queries for `count` vectors of dims() values each, row-major at
// `values`: each scaled to unit length, nothing skipped.
QueryBatch vector_queries(const LoadedEmbeddings& embeddings, const float* values, size_t count);

// For each query of the batch, the `k` word rows of `range` with the highest
// cosine similarity to its vector, best first, ties in row order, without the
// rows of its skip list. A zero row scores 0; a row whose score is not a
// number is left out. Fewer than `k` results when there are fewer rows. One
// pass over the rows (one per group of queries when the batch and k are
// large), split across the cores when the work is large. Faults
// unless the vectors have dims() columns and `skip` is empty or has one list
// per query.
std::vector<std::vector<Neighbour>> most_similar(const LoadedEmbeddings& embeddings,
                                                 const QueryBatch& queries, size_t k,
                                                 RowRange range = {});

// The same answers written in place, for batches whose answer is large:
// answer i of query q goes to rows_out[q * width + i] and
// scores_out[q * width + i], width being min(k, rows of `range` cut to the
// word rows), which is returned; an answer with fewer rows ends in rows -1
// scoring NaN. Both outputs hold queries.vectors.rows() * width values.
// Besides them, the work holds a bounded amount of memory however large the
// batch: the queries are answered a group at a time.
size_t most_similar_into(const LoadedEmbeddings& embeddings, const QueryBatch& queries, size_t k,
                         RowRange range, int64_t* rows_out, float* scores_out);

// The same for one query.
std::vector<Neighbour> most_similar(const LoadedEmbeddings& embeddings,
                                    const SimilarityQuery& query, size_t k, RowRange range = {});

// The cosine similarity of every query with every word row of `range`
// (cut to the word rows, n of them): out[q * n + i] is that of query q with
// row range.begin + i, scored as most_similar scores them. `out` holds
// queries.rows() * n values. The skip lists are not used.
void cosine_scores(const LoadedEmbeddings& embeddings, const Matrix& queries, RowRange range,
                   float* out);

// The rows of `range` cut to the word rows, as most_similar and
// cosine_scores cut them.
RowRange word_range(const LoadedEmbeddings& embeddings, RowRange range);

}  // namespace varn
