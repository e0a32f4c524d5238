/*
 * Pins the numbers that each indexer gives an n-gram, using fixed hashes and small tables. Three
 * indexers compute them: one takes a 32-bit hash modulo the bucket count, one keeps the low bits
 * of a 64-bit hash, and one splits a 128-bit hash into up to four words. The explicit indexer
 * looks them up in a list instead. The tests of single indexers feed them through gram and compare
 * through as_vector. The SubwordIndices tests run whole strings through subword_indices, where the
 * order of the n-grams matters too.
 */
#include <gtest/gtest.h>

#include "test_support.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "subword/explicit_indexer.h"
#include "subword/fasttext_indexer.h"
#include "subword/floret_indexer.h"
#include "subword/hash_indexer.h"
#include "subword/murmur3.h"
#include "util/fault.h"
#include "util/utf8.h"

namespace varn {
namespace {

using testing::fault_message;

// The count is in characters, not bytes: "<\xC3\xA9" is three bytes but two characters.
// HashIndexer mixes this count into its hash, so a wrong one would change the index.
CharNGram gram(std::string_view text) { return CharNGram{text, utf8_char_count(text)}; }

// Copies the list into a plain vector so that EXPECT_EQ can compare it and print it.
std::vector<uint64_t> as_vector(const IndexList& list) {
  return std::vector<uint64_t>(list.begin(), list.end());
}

TEST(FastTextIndexer, MatchesFastTextsSignExtendingHash) {
  EXPECT_EQ(fasttext_hash("<ab"), 1218209508u);
  // fastText widens bytes as signed chars; plain FNV-1a would give 1990897939.
  EXPECT_EQ(fasttext_hash("<\xC3\xA9"), 672036627u);
  // The index is the remainder of the hash: 1218209508 - 609 * 2000000 = 209508, and 672036627 -
  // 336 * 2000000 = 36627.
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
  // Zero buckets are accepted by the constructor and give a bound of 0; the fault comes only when
  // an n-gram is indexed.
  FastTextIndexer none(0);
  EXPECT_EQ(none.index_bound(), 0u);
  EXPECT_EQ(fault_message([&] { none.index_ngram(gram("<a>")); }),
            "attempt to calculate the remainder with a divisor of zero");
}

// The bucket is the hash's remainder, taken by a multiplication: it must be
// the remainder for the extreme hashes and bucket counts, where the rounded
// inverse has the least room.
TEST(FastTextIndexer, BucketIsTheRemainderOfTheHash) {
  const uint32_t hashes[] = {0u,          1u,          2u,          1218209508u, 2147483646u,
                             2147483647u, 2147483648u, 4294967294u, 4294967295u};
  // One, powers of two and their neighbours, and the largest counts that the constructor accepts.
  for (uint32_t buckets : {1u, 2u, 3u, 7u, 65536u, 65537u, 2000000u, 2147483646u, 2147483647u}) {
    FastTextIndexer indexer(buckets);
    for (uint32_t hash : hashes) {
      EXPECT_EQ(indexer.bucket_of_hash(hash), hash % buckets) << hash << " % " << buckets;
    }
    // Runs through 1, 4, 13, 40 and so on up to 1743392200. The next step wraps in 32 bits to
    // 935209305, and the one after it, 2805627916, ends the loop.
    for (uint32_t hash = 1; hash < 0x80000000u; hash = hash * 3 + 1) {
      EXPECT_EQ(indexer.bucket_of_hash(hash), hash % buckets) << hash << " % " << buckets;
      // The loop keeps hash below 2^31, so its complement covers the upper half of the 32-bit
      // range.
      EXPECT_EQ(indexer.bucket_of_hash(~hash), ~hash % buckets) << ~hash << " % " << buckets;
    }
  }
}

TEST(HashIndexer, HashesCharCountAndCodePoints) {
  EXPECT_EQ(fnv1a64_chars(gram("<ab")), 0x932DD5E499E84C39ULL);
  // The argument is an exponent: 2^21 = 2097152 buckets. The index is the low 21 bits of the hash,
  // here 0x84C39 = 543801. bucket_setting returns the exponent, where FastTextIndexer returns the
  // count.
  HashIndexer indexer(21);
  EXPECT_EQ(as_vector(indexer.index_ngram(gram("<ab"))), std::vector<uint64_t>{543801});
  EXPECT_EQ(indexer.index_bound(), 2097152u);
  EXPECT_EQ(indexer.bucket_setting(), 21u);
}
TEST(HashIndexer, ExponentExtremes) {
  HashIndexer zero(0);
  EXPECT_EQ(zero.index_bound(), 1u);
  EXPECT_EQ(as_vector(zero.index_ngram(gram("<ab"))), std::vector<uint64_t>{0});
  // A 64-bit shift by 64 is undefined in C++, so this exponent cannot be treated like the smaller
  // ones. The mask must have every bit set, and the index is then the whole hash.
  HashIndexer full(64);
  EXPECT_EQ(full.mask(), ~uint64_t{0});
  EXPECT_EQ(as_vector(full.index_ngram(gram("<ab"))), std::vector<uint64_t>{0x932DD5E499E84C39ULL});
  // 2^64 buckets cannot be counted in 64 bits.
  EXPECT_FALSE(full.checked_index_bound().has_value());
  EXPECT_EQ(fault_message([] { HashIndexer(65); }), "The largest possible buckets exponent is 64.");
}

TEST(HashIndexer, MultiByteCharactersHashAsCodePoints) {
  // "<é": count 2, then U+003C and U+00E9 as u32 each, not the UTF-8 bytes.
  uint64_t h = 0xCBF29CE484222325ULL;
  // The expected input written out byte by byte, with the count as eight little-endian bytes and
  // each code point as four.
  const uint8_t stream[] = {2, 0, 0, 0, 0, 0, 0, 0, 0x3C, 0, 0, 0, 0xE9, 0, 0, 0};
  // The xor comes before the multiplication, as FNV-1a requires; the product wraps modulo 2^64.
  for (uint8_t b : stream) h = (h ^ b) * 0x100000001B3ULL;
  EXPECT_EQ(fnv1a64_chars(gram("<\xC3\xA9")), h);
}

TEST(Murmur3, ReferenceVector) {
  // The Floret test below builds on this same hash: its four words are the low and high halves of
  // h1, then those of h2.
  Hash128 h = murmurhash3_x64_128("<ab", 3, 0);
  EXPECT_EQ(h.h1, 0x26CC2561068C849AULL);
  EXPECT_EQ(h.h2, 0xA38F367D540FD5EAULL);
}

TEST(FloretIndexer, SplitsTheHashIntoFourWords) {
  // The low half of h1 is 0x068C849A = 109872282, and modulo 50000 that is 22282. The high half,
  // 650913121, gives 13121, and h2 gives the other two. Asking for fewer hashes keeps the first
  // ones unchanged.
  EXPECT_EQ(as_vector(FloretIndexer(50000, 4, 0).index_ngram(gram("<ab"))),
            (std::vector<uint64_t>{22282, 13121, 23946, 21805}));
  EXPECT_EQ(as_vector(FloretIndexer(50000, 2, 0).index_ngram(gram("<ab"))),
            (std::vector<uint64_t>{22282, 13121}));
  // With 2^40 buckets the remainder changes nothing, so the result shows the whole first word and
  // that it is 32 bits wide.
  EXPECT_EQ(as_vector(FloretIndexer(1ULL << 40, 1, 0).index_ngram(gram("<ab"))),
            std::vector<uint64_t>{109872282});
  // One bucket: all four entries are 0 and all stay.
  EXPECT_EQ(as_vector(FloretIndexer(1, 4, 7).index_ngram(gram("x"))),
            (std::vector<uint64_t>{0, 0, 0, 0}));
}

TEST(FloretIndexer, ConstructorChecksHashesFirst) {
  // Both arguments are bad here, and the hash count must be the one reported. The last case has a
  // valid hash count and so reaches the bucket check.
  EXPECT_EQ(fault_message([] { FloretIndexer(0, 0, 0); }),
            "Floret indexer needs 1 to 4 hashes, got 0");
  EXPECT_EQ(fault_message([] { FloretIndexer(10, 5, 0); }),
            "Floret indexer needs 1 to 4 hashes, got 5");
  EXPECT_EQ(
      fault_message([] { FloretIndexer(0, 2, 0); }),
      "assertion `left != right` failed: Floret needs at least 1 bucket.\n  left: 0\n right: 0");
}

// The stored indices 7, 3, 7, 9 become 0, 1, 0, 2. N-grams that share an index go on sharing it,
// and the bound is 3, the number of different indices, not of n-grams.
TEST(ExplicitIndexer, RenumbersStoredIndicesByFirstAppearance) {
  auto indexer =
      ExplicitIndexer::new_with_indices({{"<ab", 7}, {"abc", 3}, {"bc>", 7}, {"<Ab", 9}});
  EXPECT_EQ(indexer.index_bound(), 3u);
  EXPECT_EQ(as_vector(indexer.index_ngram(gram("<ab"))), std::vector<uint64_t>{0});
  EXPECT_EQ(as_vector(indexer.index_ngram(gram("abc"))), std::vector<uint64_t>{1});
  EXPECT_EQ(as_vector(indexer.index_ngram(gram("bc>"))), std::vector<uint64_t>{0});
  EXPECT_EQ(as_vector(indexer.index_ngram(gram("<Ab"))), std::vector<uint64_t>{2});
  // An unknown n-gram gives an empty list, not a fault. Lookup is case-sensitive: "<Ab" is in the
  // table, "<aB" is not.
  EXPECT_TRUE(indexer.index_ngram(gram("<aB")).empty());
  EXPECT_EQ(indexer.ngrams()[3], "<Ab");
  // Indices may repeat but n-grams may not, even when the two entries carry different indices.
  EXPECT_EQ(fault_message([] {
              ExplicitIndexer::new_with_indices({{"ab", 1}, {"cd", 2}, {"ab", 3}});
            }),
            "ngrams contains duplicate entries.");
  EXPECT_EQ(ExplicitIndexer::new_with_indices({}).index_bound(), 0u);
}

// Drains the sequence into a vector. The size bound is read before the first next() and is only an
// upper limit, since an n-gram that the indexer doesn't know adds nothing.
std::vector<uint64_t> sequence(std::string_view text, size_t min_n, size_t max_n,
                               const auto& indexer) {
  auto seq = subword_indices(text, min_n, max_n, indexer);
  size_t bound = seq.size_bound();
  std::vector<uint64_t> out;
  while (auto i = seq.next()) out.push_back(*i);
  EXPECT_LE(out.size(), bound);
  return out;
}

TEST(SubwordIndices, FloretIndexesTheWholeStringFirst) {
  FloretIndexer floret(50000, 2, 0);
  auto whole = as_vector(floret.index_ngram(gram("<ab")));
  // "<ab" is also its own only 3-gram: indexed twice.
  auto twice = whole;
  twice.insert(twice.end(), whole.begin(), whole.end());
  // The result is 22282, 13121, 22282, 13121: the whole string's two indices, then those of the
  // 3-gram. Lengths 4 to 6 don't fit into three characters.
  EXPECT_EQ(sequence("<ab", 3, 6, floret), twice);
  // Shorter than min_n, even empty: only the whole string.
  EXPECT_EQ(sequence("<ab", 4, 6, floret), whole);
  // The empty string has no n-grams, yet it is still hashed as a whole.
  EXPECT_EQ(sequence("", 3, 6, floret), as_vector(floret.index_ngram(gram(""))));
}

TEST(SubwordIndices, FollowsNGramOrderAndSkipsUnknownNGrams) {
  FastTextIndexer fasttext(1000);
  std::vector<uint64_t> expected;
  for (const char* g : {"<abc>", "<abc", "<ab", "abc>", "abc", "bc>"}) {
    expected.push_back(fasttext_hash(g) % 1000);
  }
  EXPECT_EQ(sequence("<abc>", 3, 6, fasttext), expected);

  auto explicit_indexer = ExplicitIndexer::new_with_indices({{"abc", 5}, {"bc>", 6}});
  // "abc" starts before "bc>", so its index comes first; the four other n-grams are unknown and
  // leave no gap.
  EXPECT_EQ(sequence("<abc>", 3, 6, explicit_indexer), (std::vector<uint64_t>{0, 1}));
  EXPECT_TRUE(sequence("<xyz>", 3, 6, explicit_indexer).empty());
}

// fastText's n-grams from one start are hashed in one pass over the
// longest: each must still be the hash of its own bytes, for n-grams longer
// than the inline buffer of prefix hashes and of multi-byte characters.
TEST(SubwordIndices, FastTextHashesEachNGramsOwnBytes) {
  // The largest bucket count accepted, so that the remainder hides as little as possible of a
  // wrong hash.
  FastTextIndexer fasttext(2147483647);
  std::string word = "<";
  // Every third round adds a two-byte and a three-byte character, the others two ASCII letters.
  // With both brackets the word has 62 characters in 92 bytes, so a maximum of 1000 is cut at the
  // word's end.
  for (int i = 0; i < 30; ++i) word += i % 3 ? "ab" : "\xC3\xA9\xE2\x82\xAC";
  word += ">";
  for (auto [min_n, max_n] : {std::pair<size_t, size_t>{1, 6}, {3, 40}, {2, 1000}}) {
    std::vector<uint64_t> expected;
    NGrams ngrams(word, min_n, max_n);
    while (auto g = ngrams.next()) expected.push_back(fasttext_hash(g->text) % 2147483647);
    EXPECT_EQ(sequence(word, min_n, max_n, fasttext), expected) << min_n << ".." << max_n;
  }
}

TEST(SubwordIndices, RefusesBadLengthsBeforeIndexing) {
  FloretIndexer floret(10, 1, 0);
  // next() is never called: the fault must come from subword_indices itself, before any index is
  // produced.
  EXPECT_EQ(fault_message([&] { subword_indices("<a>", 0, 6, floret); }),
            "The minimum n-gram length cannot be zero.");
  EXPECT_EQ(fault_message([&] { subword_indices("<a>", 4, 3, floret); }),
            "The maximum length should be equal to or greater than the minimum length.");
}

}  // namespace
}  // namespace varn
