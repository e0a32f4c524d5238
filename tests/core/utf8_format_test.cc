/*
 * Pins down the exact results of the UTF-8 helpers and of the float formatting, mostly through
 * tables of inputs and expected values. The UTF-8 tests cover strict validation with its messages,
 * lossy replacement and the decoder that steps through a text, including malformed input. The
 * format tests fix the text of single floats and the debug form of a vector. Expected strings are
 * compared whole, so any change in wording or number style shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "util/format.h"
#include "util/utf8.h"

namespace varn {
namespace {

// Only the first fault is described, or "valid" if there is none.
std::string fault_of(const std::string& bytes) {
  auto f = validate_utf8(bytes);
  return f ? f->describe() : "valid";
}

// A faulty sequence covers the bytes that could still have begun a character: E2 82 before "x"
// counts 2 bytes, but ED A0 counts 1, since A0 may not follow ED. If the text ends while more
// bytes could still follow, the fault is "incomplete" instead of "invalid".
TEST(Utf8, MaximalSubpartRule) {
  struct Case {
    std::string bytes, expected;
  };
  const Case cases[] = {
      {"hello w\xC3\xB6rld \xE6\x97\xA5\xF0\x9F\x98\x80", "valid"},
      {"", "valid"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"abc\xFF", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xC3\x28", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
      {"abcdefghij\x80", "invalid utf-8 sequence of 1 bytes from index 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_of(c.bytes), c.expected) << c.bytes;
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  // The literal is split because a hex escape takes every hex digit after it, and "c" would become
  // part of \xFF.
  EXPECT_EQ(utf8_lossy("ab\xFF"
                       "c"),
            "ab\xEF\xBF\xBD"
            "c");
  EXPECT_EQ(utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");
  // Two bytes of a cut-off character form one subpart, so they give one replacement character, not
  // two.
  EXPECT_EQ(utf8_lossy("x\xF0\x9F"), "x\xEF\xBF\xBD");
}

// The decoder the subword hashes and the metadata guard share: exact on
// well-formed text, and on anything else it moves forward without leaving
// the text.
TEST(Utf8, DecodesOneCharacterAtATime) {
  struct Case {
    std::string bytes;
    std::vector<char32_t> chars;
  };
  const Case cases[] = {
      {"a\xC3\xB6\xE6\x97\xA5\xF0\x9F\x98\x80", {U'a', U'\u00F6', U'\u65E5', U'\U0001F600'}},
      {"", {}},
      {"\xE2\x82", {(0x2 << 6) | 0x02}},            // cut short by the end of the text
      {"\xE2x", {0x2, U'x'}},                       // cut short by an ASCII byte
      {"\x80\xBF", {0x80, 0xBF}},                   // stray continuation bytes
      {"\xFF\x80\x80\x80\x80", {0x7 << 18, 0x80}},  // a lead takes at most 3 more bytes
  };
  for (const auto& c : cases) {
    std::vector<char32_t> chars;
    // There is no step in the loop header: next_utf8_char moves `pos` itself.
    for (size_t pos = 0; pos < c.bytes.size();) {
      const size_t before = pos;
      chars.push_back(next_utf8_char(c.bytes, pos));
      // This has to be an ASSERT, since a decoder that does not advance would keep the loop
      // running forever.
      ASSERT_GT(pos, before);
      ASSERT_LE(pos, c.bytes.size());
    }
    EXPECT_EQ(chars, c.chars) << c.bytes;
  }
}

// Plain notation covers magnitudes from 1e-4 up to just below 1e16, and whole numbers there keep a
// ".0"; outside it an exponent is used, without ".0". The digits are the fewest that read back as
// the same float, so -1.17549435e-38f loses its last digit. Negative zero keeps its sign.
TEST(Format, ShortestRoundTripFloats) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {1.0f, "1.0"},
      {0.25f, "0.25"},
      {-3.5f, "-3.5"},
      {0.1f, "0.1"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {1e-4f, "0.0001"},
      {9.9e-5f, "9.9e-5"},
      {1e-5f, "1e-5"},
      {1.5e-7f, "1.5e-7"},
      {1e16f, "1e16"},
      {2e16f, "2e16"},
      {9.999999e15f, "9999999000000000.0"},
      {123456.79f, "123456.79"},
      {16777216.0f, "16777216.0"},
      {-1.17549435e-38f, "-1.1754944e-38"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text);
}

// Strides count elements, not bytes: three adjacent floats have stride 1. An empty vector has
// shape 0 and stride 0, while the layout part stays the same.
TEST(Format, VectorDebugForm) {
  float v[] = {0.1f, -0.25f, 3.0f};
  EXPECT_EQ(format_vector_debug(v),
            "[0.1, -0.25, 3.0], shape=[3], strides=[1], layout=CFcf (0xf), const ndim=1");
  EXPECT_EQ(format_vector_debug({}), "[], shape=[0], strides=[0], layout=CFcf (0xf), const ndim=1");
}

}  // namespace
}  // namespace varn
