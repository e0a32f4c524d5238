#include "subword/fasttext_indexer.h"

#include <string>

#include "util/fault.h"

namespace varn {

FastTextIndexer::FastTextIndexer(uint64_t buckets) {
  if (buckets > kMaxBuckets) {
    fault("The largest possible number of buckets is: " + std::to_string(kMaxBuckets));
  }
  buckets_ = static_cast<uint32_t>(buckets);
  // 2^64 / d rounded up, as (2^64 - 1) / d + 1 (d = 1 wraps to 0, whose
  // products leave the remainder 0).
  inverse_ = buckets_ == 0 ? 0 : UINT64_C(0xFFFFFFFFFFFFFFFF) / buckets_ + 1;
}

void FastTextIndexer::no_buckets() {
  fault("attempt to calculate the remainder with a divisor of zero");
}

}  // namespace varn
