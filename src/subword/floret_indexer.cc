/*
 * Checks the settings at construction: 1 to 4 hashes, both ends included, and a nonzero bucket
 * count, while any seed is accepted.
 */
#include "subword/floret_indexer.h"

#include <string>

#include "util/fault.h"

namespace varn {

FloretIndexer::FloretIndexer(uint64_t buckets, uint32_t hashes, uint32_t seed)
    : buckets_(buckets), hashes_(hashes), seed_(seed) {
  if (hashes < 1 || hashes > 4) {
    fault("Floret indexer needs 1 to 4 hashes, got " + std::to_string(hashes));
  }
  fault_unless_not_equal(buckets, 0, "Floret needs at least 1 bucket.");
}

}  // namespace varn
