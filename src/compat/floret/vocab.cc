#include "compat/floret/vocab.h"

#include <utility>

#include "compat/fasttext/family.h"
#include "util/utf8.h"

namespace varn {

Result<FloretSubwordVocab> floret_vocab(uint64_t buckets, uint32_t min_n, uint32_t max_n,
                                        uint32_t hashes, uint32_t seed, std::string bow,
                                        std::string eow) {
  if (min_n == 0 || min_n > max_n) {
    return unsupported_model("its n-grams are " + std::to_string(min_n) + " to " +
                             std::to_string(max_n) +
                             " characters long; floret's hashing needs lengths from 1 up");
  }
  if (buckets == 0) return unsupported_model("it has no buckets");
  if (hashes < 1 || hashes > 4) {
    return unsupported_model("it hashes each n-gram to " + std::to_string(hashes) +
                             " rows; floret's hashing takes 1 to 4");
  }
  // The file format keeps the markers as UTF-8 text: markers that are not
  // would be written into a file that no reader loads.
  for (const std::string* marker : {&bow, &eow}) {
    if (validate_utf8(*marker)) {
      return unsupported_model("its word markers are not UTF-8 text");
    }
  }
  return FloretSubwordVocab(WordList(), min_n, max_n, FloretIndexer(buckets, hashes, seed),
                            std::move(bow), std::move(eow));
}

}  // namespace varn
