/*
 * Refuses bucket counts above kMaxBuckets before narrowing, so the cast to 32 bits loses nothing;
 * zero passes here and faults only on indexing.
 */
#include "subword/fasttext_indexer.h"

#include <string>

#include "util/fault.h"

namespace varn {

FastTextIndexer::FastTextIndexer(uint64_t buckets) {
  if (buckets > kMaxBuckets) {
    fault("The largest possible number of buckets is: " + std::to_string(kMaxBuckets));
  }
  buckets_ = static_cast<uint32_t>(buckets);
}

void FastTextIndexer::no_buckets() {
  fault("attempt to calculate the remainder with a divisor of zero");
}

}  // namespace varn
