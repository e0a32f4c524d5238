/*
 * Checks which n-grams are cut from a text, in what order and with what character counts, and that
 * malformed UTF-8 never leads outside the text. Most cases go through ngrams_of, which drains the
 * iterator and on the way also tests its exhausted state and the count formula. The last test
 * covers SmallVec's move from inline storage to the heap.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "subword/ngrams.h"
#include "subword/small_vec.h"
#include "util/fault.h"

namespace varn {
namespace {

// Holds its own copy of the text. Equality compares both fields, so the right text with a wrong
// character count still fails.
struct Item {
  std::string text;
  size_t chars;
  bool operator==(const Item&) const = default;
};

// Lets gtest print items in failure messages; it must stay in Item's namespace to be found.
std::ostream& operator<<(std::ostream& os, const Item& item) {
  return os << '"' << item.text << "\"/" << item.chars;
}

std::vector<Item> ngrams_of(std::string_view text, size_t min_n, size_t max_n) {
  NGrams ngrams(text, min_n, max_n);
  std::vector<Item> out;
  while (auto g = ngrams.next()) out.push_back({std::string(g->text), g->chars});
  // Once exhausted it stays exhausted.
  EXPECT_FALSE(ngrams.next().has_value());
  EXPECT_FALSE(ngrams.next().has_value());
  // The formula takes characters, not bytes, and must agree with what the iteration produced.
  EXPECT_EQ(out.size(), NGrams::count(ngrams.chars(), min_n, max_n));
  return out;
}

// Five characters leave no room for length 6, so start 0 gives lengths 5, 4 and 3, start 1 gives 4
// and 3, and start 2 only 3.
TEST(NGrams, ByStartPositionLongestFirst) {
  EXPECT_EQ(ngrams_of("<abc>", 3, 6),
            (std::vector<Item>{
                {"<abc>", 5}, {"<abc", 4}, {"<ab", 3}, {"abc>", 4}, {"abc", 3}, {"bc>", 3}}));
}

TEST(NGrams, CountsCharactersNotBytes) {
  // The literals are split because a hex escape takes in every hex digit that follows, and "b" and
  // "e" are hex digits.
  EXPECT_EQ(ngrams_of("<\xC3\xBC"
                      "ber>",
                      3, 4),
            (std::vector<Item>{{"<\xC3\xBC"
                                "be",
                                4},
                               {"<\xC3\xBC"
                                "b",
                                3},
                               {"\xC3\xBC"
                                "ber",
                                4},
                               {"\xC3\xBC"
                                "be",
                                3},
                               {"ber>", 4},
                               {"ber", 3},
                               {"er>", 3}}));
  // Four-byte and three-byte characters.
  EXPECT_EQ(ngrams_of("\xF0\x9F\x98\x80\xE6\x97\xA5x", 2, 2),
            (std::vector<Item>{{"\xF0\x9F\x98\x80\xE6\x97\xA5", 2}, {"\xE6\x97\xA5x", 2}}));
}

TEST(NGrams, LengthEdgeCases) {
  EXPECT_TRUE(ngrams_of("", 1, 3).empty());
  EXPECT_TRUE(ngrams_of("<>", 3, 6).empty());
  EXPECT_EQ(ngrams_of("<a>", 3, 6), (std::vector<Item>{{"<a>", 3}}));
  // min_n == max_n: one n-gram per start position, k - n + 1 in all.
  auto fixed = ngrams_of("abcdef", 2, 2);
  ASSERT_EQ(fixed.size(), 5u);
  for (const auto& item : fixed) EXPECT_EQ(item.chars, 2u);
  EXPECT_EQ(fixed.back(), (Item{"ef", 2}));
  // A long string: every n-gram from every start position.
  std::string long_word(100, 'x');
  // The 95 starts with at least six characters left give all four lengths; those with 5, 4 and 3
  // left give 3, 2 and 1, making 386.
  EXPECT_EQ(ngrams_of(long_word, 3, 6).size(), 4u * 95 + 3 + 2 + 1);
}

TEST(NGrams, RefusesBadLengthsFirst) {
  auto message = [](size_t min_n, size_t max_n) -> std::string {
    try {
      // Only constructs the object, so the fault must come before any call to next().
      NGrams("<abc>", min_n, max_n);
    } catch (const InternalFault& e) {
      return e.message();
    }
    return "<no fault>";
  };
  EXPECT_EQ(message(0, 0), "The minimum n-gram length cannot be zero.");
  EXPECT_EQ(message(0, 5), "The minimum n-gram length cannot be zero.");
  EXPECT_EQ(message(4, 3),
            "The maximum length should be equal to or greater than the minimum length.");
}

TEST(NGrams, MalformedTextStaysInside) {
  // Stray continuation bytes and a cut sequence: views stay within the text.
  std::string text =
      "\x80\xBF"
      "a\xE2\x82";
  // The n-grams are views into text, which must outlive the iterator.
  NGrams ngrams(text, 1, 3);
  size_t seen = 0;
  while (auto g = ngrams.next()) {
    EXPECT_GE(g->text.data(), text.data());
    EXPECT_LE(g->text.data() + g->text.size(), text.data() + text.size());
    ++seen;
  }
  // Keeps the test from passing on a loop that never ran.
  EXPECT_GT(seen, 0u);
}

TEST(SmallVec, InlineUpToCapacityThenHeap) {
  SmallVec<uint64_t, 4> v{1, 2, 3, 4};
  EXPECT_TRUE(v.is_inline());
  // The fifth element exceeds the inline capacity of four; those already stored must move to the
  // heap in order.
  v.push_back(5);
  EXPECT_FALSE(v.is_inline());
  std::vector<uint64_t> seen(v.begin(), v.end());
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  SmallVec<uint64_t, 4> copy = v;
  EXPECT_EQ(copy, v);
}

}  // namespace
}  // namespace varn
