// Dot products of one query with a run of dense rows, and the rows' squared
// norms, in one pass over the rows.
//
// A single query against a matrix of gigabytes is bound by the speed at which
// the rows come from memory: each row is read once, its dot product with the
// query and its sum of squares taken together while it is in registers, with
// the widest vectors the processor has (AVX2 with fused multiply-adds where
// it has them, chosen once when first called).
#pragma once

#include <cstddef>

namespace varn {

// For each of the `n` rows of `d` values at `rows` (row-major, row i at
// rows + i * d): dots[i] = query . row i and squares[i] = |row i|^2, both
// summed in f32 (in eight or sixteen interleaved partial sums, so that they
// may differ from a sum in order by rounding).
void row_dots(const float* query, const float* rows, size_t n, size_t d, float* dots,
              float* squares);

}  // namespace varn
