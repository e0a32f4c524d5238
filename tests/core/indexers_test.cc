#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "compat/fasttext/indexer/fasttext_indexer.h"
#include "compat/floret/indexer/floret_indexer.h"
#include "compat/floret/indexer/murmur3.h"
#include "subword/explicit_indexer.h"
#include "subword/hash_indexer.h"
#include "util/fault.h"
#include "util/utf8.h"

namespace varn {
namespace {

CharNGram gram(std::string_view text) { return CharNGram{text, utf8_char_count(text)}; }

std::vector<uint64_t> as_vector(const IndexList& list) {
  return std::vector<uint64_t>(list.begin(), list.end());
}

template <class F>
std::string fault_message(F&& f) {
  try {
    f();
  } catch (const InternalFault& e) {
    return e.message();
  }
  return "<no fault>";
}

TEST(FastTextIndexer, MatchesFastTextsSignExtendingHash) {
  EXPECT_EQ(fasttext_hash("<ab"), 1218209508u);
  // fastText widens bytes as signed chars; plain FNV-1a would give 1990897939.
  EXPECT_EQ(fasttext_hash("<\xC3\xA9"), 672036627u);
  FastTextIndexer indexer(2000000);
  EXPECT_EQ(as_vector(indexer.index_ngram(gram("<ab"))), std::vector<uint64_t>{209508});
  EXPECT_EQ(as_vector(indexer.index_ngram(gram("<\xC3\xA9"))), std::vector<uint64_t>{36627});
  EXPECT_EQ(indexer.index_bound(), 2000000u);
  EXPECT_EQ(indexer.bucket_setting(), 2000000u);
}

TEST(FastTextIndexer, BucketLimits) {
  EXPECT_EQ(FastTextIndexer(2147483647).index_bound(), 2147483647u);
  EXPECT_EQ(fault_message([] { FastTextIndexer(2147483648ULL); }),
            "The largest possible number of buckets is: 2147483647");
  FastTextIndexer none(0);
  EXPECT_EQ(none.index_bound(), 0u);
  EXPECT_EQ(fault_message([&] { none.index_ngram(gram("<a>")); }),
            "attempt to calculate the remainder with a divisor of zero");
}

TEST(HashIndexer, HashesCharCountAndCodePoints) {
  EXPECT_EQ(fnv1a64_chars(gram("<ab")), 0x932DD5E499E84C39ULL);
  HashIndexer indexer(21);
  EXPECT_EQ(as_vector(indexer.index_ngram(gram("<ab"))), std::vector<uint64_t>{543801});
  EXPECT_EQ(indexer.index_bound(), 2097152u);
  EXPECT_EQ(indexer.bucket_setting(), 21u);
}
}  // namespace
}  // namespace varn
