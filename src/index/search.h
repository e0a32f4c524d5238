// Approximate nearest neighbours by cosine similarity: a search of the graph
// index (index/graph.h) over the word rows where the file maps them.
//
// A greedy descent from the entry point through the upper layers, then a
// beam of `ef` candidates over the bottom layer. Each visited row is scored
// where it lies (a dense matrix: a dot product and the row's norm in one
// pass, with the processor's vector instructions) or rebuilt (a quantized
// one); nothing of the matrix is copied. Scores are the cosines the exact
// scan gives (embeddings/similarity.h), so the answers agree with it where
// the search finds the same rows.
#pragma once

#include <cstddef>
#include <vector>

#include "embeddings/similarity.h"
#include "error/error.h"
#include "index/graph.h"

namespace varn {

// A `range` that leaves out some words and allows fewer rows than this, or
// than this share of the indexed ones, is answered by the exact scan: a
// graph search that must pass over many rows to find allowed ones costs
// more than scanning the allowed ones.
inline constexpr uint64_t kExactBelowRows = 20000;
inline constexpr uint64_t kExactBelowShare = 8;  // 1/8 of the indexed rows

// For each query of the batch, the `k` rows the search finds, best first,
// ties in row order, without the rows of its skip list and only rows of
// `range`; the beam holds max(ef, k) rows. Queries of a batch are spread
// over the cores. A zero query, or a range too small for the graph (see
// above), is answered by the exact scan. A graph found damaged where the
// search reads it (a neighbour id out of range, a node's slots outside its
// list) gives a Format error; nothing outside the matrix or the section is
// ever read. Faults as most_similar does on vectors of the wrong width.
Result<std::vector<std::vector<Neighbour>>> approximate_most_similar(
    const LoadedEmbeddings& embeddings, const GraphView& graph, const QueryBatch& queries, size_t k,
    size_t ef, RowRange range = {});

}  // namespace varn
