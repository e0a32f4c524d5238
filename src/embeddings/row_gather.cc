#include "embeddings/row_gather.h"

namespace varn {

// One copy of the loop for processors with AVX2 and one for any x86-64 (the
// loader picks); elsewhere the plain loop.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void add_row(float* acc, const float* row, size_t n) {
  for (size_t j = 0; j < n; ++j) acc[j] += row[j];
}

}  // namespace varn
