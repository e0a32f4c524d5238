// The vocabulary floret's models and its text export are converted as: no
// words of its own, every word looked up through its hashed rows.
#pragma once

#include <cstdint>
#include <string>

#include "chunks/vocab/subword/subword_vocab.h"
#include "error/error.h"

namespace varn {

// The vocabulary over `buckets` hashed rows of floret; refuses (rather than
// faults on) the settings its indexer and n-grams do not take: n-gram
// lengths that are not 1 <= min_n <= max_n, no buckets, a hash count outside
// 1 to 4, markers that are not UTF-8.
Result<FloretSubwordVocab> floret_vocab(uint64_t buckets, uint32_t min_n, uint32_t max_n,
                                        uint32_t hashes, uint32_t seed, std::string bow,
                                        std::string eow);

}  // namespace varn
