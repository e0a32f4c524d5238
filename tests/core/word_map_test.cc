// The word index: texts kept in their slot and texts compared against the
// list, with the hash narrowed so that words share home slots and check words.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/fault.h"
#include "util/word_list.h"

namespace varn {
namespace {

WordList list_of(const std::vector<std::string>& words) {
  WordList list;
  for (const auto& w : words) list.push_back(w);
  return list;
}

const std::string k24(24, 'x');  // the longest text kept in its slot

// Words of every kind the slot layout tells apart: empty, short, exactly the
// inline limit, one byte over it, long ones sharing their first 24 and more
// bytes, non-ASCII, embedded zero bytes next to their prefix.
const std::vector<std::string> kWords = {
    "",
    "a",
    "ab",
    "abc",
    "wörld",
    "日本語",
    std::string("a\0b", 3),
    std::string("ab\0", 3),
    k24,
    k24 + "y",
    k24 + "z",
    std::string(300, 'l') + "1",
    std::string(300, 'l') + "2",
    "\xF0\x9F\x98\x80 emoji",
};

// Texts that are not in kWords but come close to one of them.
const std::vector<std::string> kAbsent = {
    "b",
    "abcd",
    std::string("a\0", 2),
    std::string(23, 'x'),
    k24 + "yy",
    "wörl",
    std::string(300, 'l'),
    std::string(300, 'l') + "3",
    k24 + std::string(1, '\0'),
};

// Full hash; no hash bits at all (one home slot and one check word per
// length for every word); two hash bits (four clusters, the last of which
// runs past the table's end and wraps around).
const uint64_t kHashBits[] = {~uint64_t{0}, 0, uint64_t{3} << 62};

class WordMapTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(WordMapTest, FindsEveryWordAndNothingElse) {
  const WordList list = list_of(kWords);
  const WordMap map(list, GetParam());
  EXPECT_EQ(map.size(), kWords.size());
  for (size_t i = 0; i < kWords.size(); ++i) {
    EXPECT_EQ(map.find(list, kWords[i]), i) << i;
    const uint64_t h = map.hash(kWords[i]);
    map.prefetch(h);
    EXPECT_EQ(map.find_hashed(list, kWords[i], h), i) << i;
  }
  for (const auto& w : kAbsent) EXPECT_EQ(map.find(list, w), std::nullopt) << w;
}

TEST_P(WordMapTest, DuplicatesKeepTheirLastPosition) {
  const std::vector<std::string> words = {"a", k24 + "long", "b", "a", k24 + "long", "", ""};
  const WordList list = list_of(words);
  const WordMap map(list, GetParam());
  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map.find(list, "a"), 3u);
  EXPECT_EQ(map.find(list, k24 + "long"), 4u);
  EXPECT_EQ(map.find(list, "b"), 2u);
  EXPECT_EQ(map.find(list, ""), 6u);
}

TEST_P(WordMapTest, ManyWordsOnFewSlotsAndTheirCopies) {
  // With no hash bits every word probes from the same slot: keep it small.
  const size_t n = GetParam() == 0 ? 300 : 3000;
  std::vector<std::string> words;
  for (size_t i = 0; i < n; ++i) {
    words.push_back(i % 3 == 0 ? k24 + std::to_string(i) : "w" + std::to_string(i * 7919));
  }
  const WordList list = list_of(words);
  const WordMap map(list, GetParam());
  const WordMap copy = map;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(map.find(list, words[i]), i);
    ASSERT_EQ(copy.find(list, words[i]), i);
  }
  EXPECT_EQ(map.find(list, "w1"), std::nullopt);
  EXPECT_EQ(copy.find(list, k24 + "1"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(HashBits, WordMapTest, ::testing::ValuesIn(kHashBits));

TEST(WordMap, EmptyAndSingleWordLists) {
  const WordList none;
  const WordMap empty(none);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.find(none, ""), std::nullopt);
  EXPECT_EQ(empty.find(none, "a"), std::nullopt);
  empty.prefetch(empty.hash("a"));  // nothing to fetch, and no fault

  for (const std::string& word : {std::string(), std::string("one"), std::string(40, 'o')}) {
    const WordList list = list_of({word});
    const WordMap map(list);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.find(list, word), 0u);
    EXPECT_EQ(map.find(list, word + "x"), std::nullopt);
  }
}

TEST(WordMap, LargeTableInItsOwnMapping) {
  // Enough words for a table of several megabytes (mapped on its own).
  const size_t n = 100'000;
  WordList list;
  for (size_t i = 0; i < n; ++i) list.push_back("word" + std::to_string(i));
  WordMap map(list);
  EXPECT_EQ(map.size(), n);
  for (size_t i = 0; i < n; i += 7) ASSERT_EQ(map.find(list, list[i]), i);
  EXPECT_EQ(map.find(list, "word" + std::to_string(n)), std::nullopt);
  // Moved, the table goes with it.
  WordMap moved = std::move(map);
  EXPECT_EQ(moved.find(list, "word99999"), 99'999u);
}

}  // namespace
}  // namespace varn
