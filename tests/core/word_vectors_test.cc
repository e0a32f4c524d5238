// The importers of word2vec binary and text vectors (word2vec text, fastText
// .vec, GloVe), the row blocks they fill, and the export back to word2vec.
// The files users hold are tested through Python against gensim's reader
// (tests/python/test_word_vectors.py); here the edge cases byte by byte.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "chunks/storage/array/ndarray.h"
#include "compat/convert.h"
#include "compat/text/text_vectors.h"
#include "compat/vectors/word_vectors.h"
#include "compat/word2vec/binary.h"
#include "compat/word2vec/export.h"
#include "embeddings/load_file.h"
#include "test_embeddings.h"
#include "test_support.h"

namespace varn {
namespace {

using testing::Bytes;
using testing::read_text;
using testing::ReaderOver;
using testing::TempDir;
using testing::write_text;

// Copies the characters unchanged, so text that is not UTF-8 reaches the readers as it is written
// in the case.
std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Passes the text through a real temporary file, with no observer. The file is closed and deleted
// on return, so callers look at the result after its source is gone.
Result<WordVectors> read_text_string(const std::string& text, TextHeader header = TextHeader::Auto,
                                     TextReadOptions options = {}) {
  ReaderOver r(bytes_of(text));
  return read_text_vectors(*r, header, nullptr, options);
}

// The binary counterpart of read_text_string; the file is likewise gone before the result is
// looked at.
Result<WordVectors> read_binary(const std::vector<uint8_t>& data) {
  ReaderOver r(data);
  return read_word2vec_binary(*r);
}

std::vector<std::string> words_of(const WordVectors& v) { return v.words.to_strings(); }

// Row i as it was in the file: the unit row times its norm.
std::vector<float> original_row(const WordVectors& v, uint64_t i) {
  std::vector<float> out;
  // For example, 3 4 is held as 0.6 0.8 with norm 5, and the product gives 3 4 again. A zero row
  // stays zero.
  for (uint64_t j = 0; j < v.rows.dims(); ++j) out.push_back(v.rows.row(i)[j] * v.norms[i]);
  return out;
}

// The row counts are asserted before the loop, so that neither the norms nor the expected rows are
// indexed past their end. The tolerance absorbs the rounding of dividing by the norm and
// multiplying again. A failed ASSERT leaves only this helper; the calling test goes on.
void expect_rows_near(const WordVectors& v, const std::vector<std::vector<float>>& rows) {
  ASSERT_EQ(v.rows.rows(), rows.size());
  ASSERT_EQ(v.norms.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto got = original_row(v, i);
    ASSERT_EQ(got.size(), rows[i].size());
    for (size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], rows[i][j], 1e-6) << i << "," << j;
  }
}

// ---- text ------------------------------------------------------------------

struct TextCase {
  const char* name;
  std::string text;
  // Auto leaves it to the reader to tell a header from a first row; Present and Absent settle it.
  TextHeader header;
  std::vector<std::string> words;
  // Values as written in the text, before scaling to unit length.
  std::vector<std::vector<float>> rows;
  // The source_format expected in the metadata: "word2vec-text" when a header was read, "glove"
  // when there was none.
  const char* format;
};

class TextCases : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextCases, ReadsWordsAndRows) {
  const TextCase& c = GetParam();
  // One thread and one piece; then pieces of a few bytes on two threads,
  // so that lines are cut at every place and parts meet everywhere.
  for (TextReadOptions options :
       {TextReadOptions{}, TextReadOptions{1, 1}, TextReadOptions{2, 3}}) {
    // The options are threads and then piece size in bytes: {1, 1} is one thread with pieces of
    // one byte, {2, 3} two threads with pieces of three. The result has to be the same for all of
    // them.
    auto read = read_text_string(c.text, c.header, options);
    ASSERT_TRUE(read.ok()) << read.error().display();
    const WordVectors& v = read.value();
    EXPECT_EQ(words_of(v), c.words);
    expect_rows_near(v, c.rows);
    EXPECT_EQ(*v.metadata["source_format"].value<std::string>(), c.format);
    // Without rows there is no length to take from the case, so 300 stands for the header of
    // zero_words, the one case with no rows.
    EXPECT_EQ(*v.metadata["dims"].value<int64_t>(),
              static_cast<int64_t>(c.rows.empty() ? 300 : c.rows[0].size()));
  }
}

const TextCase kTextCases[] = {
    {"header",
     "2 3\nthe 1 0 0\nriver 0 3 4\n",
     TextHeader::Auto,
     {"the", "river"},
     {{1, 0, 0}, {0, 3, 4}},
     "word2vec-text"},
    {"no_header",
     "the 1 0 0\nriver 0 3 4\n",
     TextHeader::Auto,
     {"the", "river"},
     {{1, 0, 0}, {0, 3, 4}},
     "glove"},
    {"fasttext_trailing_space",
     "1 2\nabc 0.5 -0.25 \n",
     TextHeader::Auto,
     {"abc"},
     {{0.5f, -0.25f}},
     "word2vec-text"},
    {"crlf",
     "2 2\r\na 1 2\r\nb 3 4\r\n",
     TextHeader::Auto,
     {"a", "b"},
     {{1, 2}, {3, 4}},
     "word2vec-text"},
    {"no_last_line_end", "a 1 2\nb 3 4", TextHeader::Auto, {"a", "b"}, {{1, 2}, {3, 4}}, "glove"},
    {"blank_lines",
     "a 1 2\n\n  \nb 3 4\n\n",
     TextHeader::Auto,
     {"a", "b"},
     {{1, 2}, {3, 4}},
     "glove"},
    {"spaces_in_words",
     "plain 5 6\nnew york 1 2\na b c 3 4\n",
     TextHeader::Auto,
     {"plain", "new york", "a b c"},
     {{5, 6}, {1, 2}, {3, 4}},
     "glove"},
    {"runs_of_spaces", "a  1   2\n", TextHeader::Auto, {"a"}, {{1, 2}}, "glove"},
    {"number_forms",
     "x +1.5 -2e-3 .25 7.\n",
     TextHeader::Auto,
     {"x"},
     {{1.5f, -2e-3f, 0.25f, 7}},
     "glove"},
    {"utf8_words", "1 1\nüber 2\n", TextHeader::Present, {"über"}, {{2}}, "word2vec-text"},
    {"zero_words", "0 300\n", TextHeader::Auto, {}, {}, "word2vec-text"},
    {"zero_vector", "z 0 0\n", TextHeader::Auto, {"z"}, {{0, 0}}, "glove"},
    // A line that starts with its space has the empty word, as gensim reads it.
    {"leading_space", " 2 3 4\n", TextHeader::Auto, {""}, {{2, 3, 4}}, "glove"},
    {"duplicates_kept_for_later",
     "a 1 2\na 3 4\n",
     TextHeader::Auto,
     {"a", "a"},
     {{1, 2}, {3, 4}},
     "glove"},
};

// The case name becomes part of the test name, so it must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Text, TextCases, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With no row to count values in, the header is the only source of the dimension.
TEST(TextVectors, ZeroWordsKeepTheHeaderDimension) {
  auto read = read_text_string("0 300\n");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().rows.dims(), 300u);
  EXPECT_EQ(read.value().rows.rows(), 0u);
}

TEST(TextVectors, ReadsNumbersAsTheCLocaleWritesThem) {
  auto read = read_text_string("x nan inf +1\n");
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_TRUE(std::isnan(read.value().norms[0]));
  // Infinity written as such, a '+' and a subnormal value are numbers; a
  // value beyond the range of an f32 is refused (kBadTexts).
  auto one = read_text_string("x inf 0\ny 1e-40 +1\n");
  ASSERT_TRUE(one.ok()) << one.error().display();
  EXPECT_TRUE(std::isinf(one.value().norms[0]));
  EXPECT_EQ(one.value().norms[1], 1.0f);
  EXPECT_GT(one.value().rows.row(1)[0], 0.0f);
}

// Every number of a row is read to the float, and to the byte, where the
// standard library's parser reads it, whichever way it is read: short
// decimals of every scale and sign, numbers of too many digits, exponents,
// words for numbers, and each followed by what may end a field or spoil it.
TEST(TextVectors, NumbersReadAsTheStandardParserReadsThem) {
  std::vector<std::string> numbers = {"0",
                                      "-0",
                                      "0.0",
                                      "-0.0",
                                      "5.",
                                      ".5",
                                      "-.5",
                                      "16777216",
                                      "16777217",
                                      "167772.17",
                                      "0.0000000001",
                                      "0.00000000001",
                                      "9999999999",
                                      "1.000000001",
                                      "-1.23456789",
                                      "007",
                                      "0.10000001",
                                      "3.4028235e38",
                                      "1e-40",
                                      "1e50",
                                      "inf",
                                      "-infinity",
                                      "nan",
                                      "--1",
                                      "-",
                                      ".",
                                      "",
                                      "1.5.3",
                                      "2E3",
                                      "12e",
                                      "1e+",
                                      "0x10",
                                      "+1",
                                      "+-1",
                                      "++1",
                                      "-+1"};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    // Digits and a point at any place, of up to 12 digits, both signs.
    std::string text = (rng() & 1) ? "-" : "";
    const int digits = 1 + static_cast<int>(rng() % 12);
    const int point = static_cast<int>(rng() % (digits + 1));
    for (int d = 0; d < digits; ++d) {
      if (d == point && d > 0) text += '.';
      text += static_cast<char>('0' + rng() % 10);
    }
    numbers.push_back(text);
  }
  char buffer[64];
  for (int i = 0; i < 50000; ++i) {
    // Floats as printf writes them, fixed at every precision and general.
    const float x =
        std::ldexp(static_cast<float>(rng() % (1 << 24)), static_cast<int>(rng() % 40) - 40);
    std::snprintf(buffer, sizeof buffer, i % 2 ? "%.*f" : "%.*g", static_cast<int>(rng() % 12),
                  (rng() & 1) ? -x : x);
    numbers.push_back(buffer);
  }
  const char* const ends[] = {"", " ", "x", ".", "e", "e5", "\n"};
  for (const std::string& number : numbers) {
    for (const char* end : ends) {
      const std::string text = number + end;
      const char* b = text.data();
      const char* e = b + text.size();
      const char* p = b;
      float got = -7.0f;
      const Number read = read_float(p, e, got);
      // The '+' that read_float takes and std::from_chars does not.
      const char* s = b;
      if (text.size() > 1 && text[0] == '+' && text[1] != '+' && text[1] != '-') ++s;
      float want = -7.0f;
      const auto [stop, ec] = std::from_chars(s, e, want);
      SCOPED_TRACE(text);
      if (ec == std::errc::invalid_argument) {
        EXPECT_EQ(read, Number::NotANumber);
        EXPECT_EQ(p, b);
        continue;
      }
      EXPECT_EQ(p, stop);
      if (ec == std::errc::result_out_of_range) {
        EXPECT_EQ(read, Number::OutOfRange);
        continue;
      }
      ASSERT_EQ(read, Number::Ok);
      EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want));
    }
  }
}

// A text of a few megabytes read in blocks of a megabyte or more (the
// next read on a thread of its own while the last is parsed) and in blocks
// of a few bytes read in turn: the same words and rows, and a bad line late
// in it named alike.
TEST(TextVectors, BlocksReadBehindGiveWhatSmallBlocksGive) {
  std::string text = "30000 12\n";
  for (int i = 0; i < 30000; ++i) {
    text += "w" + std::to_string(i);
    for (int j = 0; j < 12; ++j) text += " " + std::to_string((i * 31 + j * 7) % 1000) + ".25";
    text += "\n";
  }
  ASSERT_GT(text.size(), size_t{2} << 20);
  const TextReadOptions behind{.threads = 2, .piece_bytes = size_t{1} << 20};
  const TextReadOptions in_turn{.threads = 1, .piece_bytes = 4093};
  auto a = read_text_string(text, TextHeader::Auto, behind);
  auto b = read_text_string(text, TextHeader::Auto, in_turn);
  ASSERT_TRUE(a.ok()) << a.error().display();
  ASSERT_TRUE(b.ok()) << b.error().display();
  EXPECT_EQ(words_of(a.value()), words_of(b.value()));
  ASSERT_EQ(a.value().rows.rows(), 30000u);
  for (uint64_t i = 0; i < 30000; ++i) {
    ASSERT_EQ(std::memcmp(a.value().rows.row(i), b.value().rows.row(i), 12 * sizeof(float)), 0)
        << i;
  }
  EXPECT_EQ(a.value().norms, b.value().norms);

  const size_t late = text.rfind("\nw29000 ") + 1;
  text.insert(late + 7, "x");
  for (const TextReadOptions& options : {behind, in_turn}) {
    auto bad = read_text_string(text, TextHeader::Auto, options);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(),
              "Invalid file format at line 29002: expected a word and 12 numbers, but 'x" +
                  text.substr(late + 8, text.find(' ', late + 8) - late - 8) + "' is not a number");
  }
}

// A text of some megabytes whose blocks are split into pieces parsed on
// several threads: a fault on a line at or next to a cut between pieces
// (or blocks) is named at its own line, a blank line there counts as a
// line, the rows past the announced count are named from the first one,
// and a word listed again keeps its place after its first occurrence.
TEST(TextVectors, FaultsAtTheCutsBetweenPiecesNameTheirLines) {
  constexpr int kRows = 60000;
  constexpr size_t kLine = 92;  // "w000123" and 12 values " ddd.25", then '\n'
  auto body = [] {
    std::string text;
    for (int i = 0; i < kRows; ++i) {
      const std::string word = std::to_string(1000000 + i).substr(1);
      text += "w" + word;
      for (int j = 0; j < 12; ++j)
        text += " " + std::to_string(100 + (i * 31 + j * 7) % 900) + ".25";
      text += "\n";
    }
    return text;
  }();
  ASSERT_EQ(body.size(), kRows * kLine);
  // Pieces of a megabyte on 3 threads: the first block is one piece, the
  // next ones 3 MB in 3 pieces; the cuts fall near every megabyte.
  const TextReadOptions options{.threads = 3, .piece_bytes = size_t{1} << 20};
  const std::string header = std::to_string(kRows) + " 12\n";
  std::vector<uint64_t> lines;  // line numbers, from 1 (the header)
  for (uint64_t mb = 1; mb <= 4; ++mb) {
    const uint64_t at = 2 + ((mb << 20) - header.size()) / kLine;
    for (uint64_t l = at - 2; l <= at + 2; ++l) lines.push_back(l);
  }
  auto with_line = [&](uint64_t line, const std::string& replacement) {
    std::string text = header + body;
    text.replace(header.size() + (line - 2) * kLine, kLine - 1, replacement);
    return text;
  };
  auto line_text = [&](uint64_t line) { return body.substr((line - 2) * kLine, kLine - 1); };
  for (const uint64_t line : lines) {
    SCOPED_TRACE(line);
    const std::string at = "Invalid file format at line " + std::to_string(line) + ": ";
    // A value that is not a number.
    std::string bad = line_text(line);
    bad[8] = 'x';
    auto number = read_text_string(with_line(line, bad), TextHeader::Auto, options);
    ASSERT_FALSE(number.ok());
    EXPECT_EQ(number.error().display(), at + "expected a word and 12 numbers, but '" +
                                            bad.substr(8, 6) + "' is not a number");
    // A word that is not UTF-8.
    bad = line_text(line);
    bad[0] = '\xff';
    auto word = read_text_string(with_line(line, bad), TextHeader::Auto, options);
    ASSERT_FALSE(word.ok());
    EXPECT_EQ(word.error().display(),
              at + "the word '\\xff" + bad.substr(1, 6) +
                  "' is not UTF-8 (invalid utf-8 sequence of 1 bytes from index 0)");
    // A blank line before a bad one: both count.
    std::string text = with_line(line, std::string(kLine - 1, ' '));
    bad = line_text(line + 1);
    bad[8] = 'x';
    text.replace(header.size() + (line - 1) * kLine, kLine - 1, bad);
    auto blank = read_text_string(text, TextHeader::Auto, options);
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error().display(), "Invalid file format at line " + std::to_string(line + 1) +
                                           ": expected a word and 12 numbers, but '" +
                                           bad.substr(8, 6) + "' is not a number");
    // Fewer rows announced than the file has: the first one past them.
    const uint64_t announced = line - 2;  // the rows of lines 2 to line - 1
    auto more =
        read_text_string(std::to_string(announced) + " 12\n" + body.substr(0, (line - 1) * kLine),
                         TextHeader::Auto, options);
    ASSERT_FALSE(more.ok());
    EXPECT_EQ(more.error().display(),
              at + "more rows than the " + std::to_string(announced) + " the header announces");
    // The first row's word again: kept in its place, then dropped after
    // the first one.
    std::string again = line_text(line);
    again.replace(1, 6, "000000");
    auto repeated = read_text_string(with_line(line, again), TextHeader::Auto, options);
    ASSERT_TRUE(repeated.ok()) << repeated.error().display();
    WordVectors& v = repeated.value();
    ASSERT_EQ(v.words.size(), size_t{kRows});
    EXPECT_EQ(v.words[line - 2], "w000000");
    EXPECT_EQ(v.words[line - 3], "w" + std::to_string(1000000 + line - 3).substr(1));
    const std::vector<float> first = original_row(v, 0);
    EXPECT_EQ(drop_repeated_words(v), 1u);
    ASSERT_EQ(v.words.size(), size_t{kRows - 1});
    EXPECT_EQ(v.words[0], "w000000");
    EXPECT_EQ(original_row(v, 0), first);
    EXPECT_EQ(v.words[line - 2], "w" + std::to_string(1000000 + line - 1).substr(1));
  }
}

struct BadText {
  const char* name;
  std::string text;
  TextHeader header;
  // The text after "Invalid file format ", with the line number counted from 1.
  std::string message;
};

class BadTextCases : public ::testing::TestWithParam<BadText> {};

TEST_P(BadTextCases, NamesTheLine) {
  const BadText& c = GetParam();
  // The second round uses two threads and pieces of two bytes: the line number in the message must
  // not depend on where the file was cut into pieces.
  for (TextReadOptions options : {TextReadOptions{}, TextReadOptions{2, 2}}) {
    auto read = read_text_string(c.text, c.header, options);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().display(), "Invalid file format " + c.message);
  }
}

const BadText kBadTexts[] = {
    {"empty", "", TextHeader::Auto, "at line 1: the file is empty: no header and no vectors"},
    {"no_header", "the 1 2\n", TextHeader::Present,
     "at line 1: expected the header 'WORDS DIMENSIONS', found 'the 1 2\n'"},
    {"dims_zero", "3 0\n", TextHeader::Auto, "at line 1: the header announces vectors of 0 values"},
    {"too_many_for_the_file", "1000000000000 300\na 1\n", TextHeader::Auto,
     "at line 1: the header announces 1000000000000 words of 300 values, more than the 4 bytes "
     "after it can hold"},
    {"not_a_number", "a 1 2\nb 1 x\n", TextHeader::Auto,
     "at line 2: expected a word and 2 numbers, but 'x' is not a number"},
    // A value an f32 cannot hold is refused, not made infinity or zero.
    {"too_large", "a 1 2\nb 1 1e50\n", TextHeader::Auto,
     "at line 2: expected a word and 2 numbers, but '1e50' is out of the range of a 32-bit "
     "float"},
    {"too_small", "1 2\nb -1e-50 1\n", TextHeader::Auto,
     "at line 2: expected a word and 2 numbers, but '-1e-50' is out of the range of a 32-bit "
     "float"},
    {"too_large_first_glove_row", "the 3.5e38 1\n", TextHeader::Absent,
     "at line 1: expected a word and 2 numbers, but '3.5e38' is out of the range of a 32-bit "
     "float"},
    {"too_few_values", "a 1 2\nb 1\n", TextHeader::Auto,
     "at line 2: expected a word and 2 numbers, found 2 fields"},
    {"no_word", "a 1 2\n1 2\n", TextHeader::Auto,
     "at line 2: expected a word and 2 numbers, found 2 numbers and no word"},
    {"word_only", "word\n", TextHeader::Auto,
     "at line 1: expected a word and its values, found 'word\n'"},
    {"not_utf8", "2 1\nok 1\nbad\xff 2\n", TextHeader::Auto,
     "at line 3: the word 'bad\\xff' is not UTF-8 (invalid utf-8 sequence of 1 bytes from "
     "index 3)"},
    {"fewer_rows", "3 1\na 1\nb 2\n", TextHeader::Auto,
     "at line 4: the file ends after 2 rows, the header announces 3"},
    {"more_rows", "1 1\na 1\n\nb 2\n", TextHeader::Auto,
     "at line 4: more rows than the 1 the header announces"},
    {"header_dims_too_small", "1 2\nking 1 2 3\n", TextHeader::Auto,
     "at line 2: more than the 2 numbers the header announces"},
    // word2vec text has a word and exactly the header's count of numbers,
    // as gensim reads it: a word with spaces is refused, wherever it is.
    {"spaced_word_in_header_file", "2 2\nthe 1 2\nat & t 1 2\n", TextHeader::Auto,
     "at line 3: expected a word and 2 numbers, found 5 fields (a word of word2vec text has no "
     "spaces)"},
    {"extra_value_after_line_2", "3 2\na 1 2\nb 1 2\nw9 1 1 2\n", TextHeader::Auto,
     "at line 4: more than the 2 numbers the header announces"},
    // GloVe: the first line is a row of a word and at least two numbers,
    // never a header; a word with spaces never ends in a number.
    {"glove_header_first", "2 3\n1 2 3\n", TextHeader::Absent,
     "at line 1: '2 3\n' is the header 'WORDS DIMENSIONS' of word2vec text, not a word and its "
     "values: the file looks like word2vec-text"},
    {"glove_one_value", "the 1\nriver 2\n", TextHeader::Absent,
     "at line 1: expected a word and at least 2 numbers, found 'the 1\n'"},
    {"glove_more_values", "the 1 2\nw0 0.1 0.2 0.3\n", TextHeader::Absent,
     "at line 2: expected a word and 2 numbers as the first row has, found more numbers"},
    {"glove_spaced_word_ending_in_a_number", "the 1 2\n 5 0.1 0.2\n", TextHeader::Absent,
     "at line 2: expected a word and 2 numbers as the first row has, found more numbers"},
    {"leading_space_in_header_file", "1 2\n x 1 2\n", TextHeader::Auto,
     "at line 2: expected a word and 2 numbers, found 3 fields (a word of word2vec text has no "
     "spaces)"},
};

INSTANTIATE_TEST_SUITE_P(Text, BadTextCases, ::testing::ValuesIn(kBadTexts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextVectors, ALineWithoutEndIsRefusedOnceTooLong) {
  // A pipe that never sends a line end must not grow the buffer forever.
  const std::string text = "2 1\n" + std::string(100, 'a');
  // The second line has 100 bytes and no end, well over the limit of 40, while the pieces are only
  // 8 bytes, so the line spans many of them.
  auto read =
      read_text_string(text, TextHeader::Auto, {.threads = 1, .piece_bytes = 8, .max_line = 40});
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().display(),
            "Invalid file format at line 2: the line is longer than 40 bytes");
  // The limit also holds for the very first line, which is read before it is known whether there
  // is a header.
  auto first = read_text_string(std::string(100, 'a'), TextHeader::Auto, {1, 8, 40});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().display(),
            "Invalid file format at line 1: the line is longer than 40 bytes");
  // The header's dimension must fit such a line.
  auto wide = read_text_string("1 21\n", TextHeader::Auto, {1, 8, 40});
  // A value takes at least two bytes, a digit and a separator, so 21 values need 42 bytes and
  // cannot fit in 40.
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().display(),
            "Invalid file format at line 1: the header announces vectors "
            "of 21 values, more than a line of at most 40 bytes can hold");
}

// A text file that grows while it is read (a line was there when it was
// opened, 20,000 came after) is read in blocks, not a byte per read(2).
TEST(TextVectors, AFileThatGrowsIsReadInBlocks) {
  testing::TempFile file;
  write_text(file.path(), "w0 0.5 1 2\n");
  File in = File::open_read(file.path()).value();
  BufReader r(in.fd());
  {
    std::ofstream grow(file.path(), std::ios::app);
    for (int i = 1; i <= 20000; ++i) grow << 'w' << i << " 0.25 -1 3e-2\n";
  }
  const uint64_t before = testing::read_calls();
  auto read = read_text_vectors(r, TextHeader::Absent, nullptr, {.threads = 1});
  const uint64_t reads = testing::read_calls() - before;
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(read.value().rows.rows(), 20001u);
  EXPECT_EQ(read.value().words[20000], "w20000");
  EXPECT_LT(reads, 64u);  // some 420 KB in blocks of 64 KiB or more
}

TEST(TextVectors, EveryCutOfAFileFailsCleanlyOrReadsAPrefix) {
  const std::string text = "3 2\nthe 0.5 1\nnew york -2 3e-2\nü 1 1\n";
  for (size_t cut = 0; cut < text.size(); ++cut) {
    // The cuts fall inside the header, numbers, the spaced word and the two bytes of "ü", and cut
    // 0 is an empty file. Some prefixes may be complete files, such as the one that lacks only the
    // last line end, so success is allowed and only the form of a refusal is checked.
    auto read = read_text_string(text.substr(0, cut), TextHeader::Auto, {2, 2});
    if (!read.ok()) EXPECT_NE(read.error().display().find("at line"), std::string::npos) << cut;
  }
}

// ---- binary ------------------------------------------------------------------

Bytes binary_file(bool newlines) {
  // After the header line each row is the word, one space and two raw little-endian floats.
  // Nothing but the dimension tells where a vector ends, and the line end after it is optional.
  Bytes b;
  b.str("3 2\n");
  // The rows include a non-ASCII word and an empty one, whose row starts directly with the space.
  const std::vector<std::pair<std::string, std::vector<float>>> rows = {
      {"the", {3, 4}}, {"über", {1, 0}}, {"", {0, 0}}};
  for (const auto& [word, values] : rows) {
    b.str(word).str(" ");
    for (float x : values) b.f32(x);
    if (newlines) b.str("\n");
  }
  return b;
}

TEST(Word2VecBinary, ReadsWithAndWithoutLineEnds) {
  for (bool newlines : {false, true}) {
    auto read = read_binary(binary_file(newlines).take());
    ASSERT_TRUE(read.ok()) << read.error().display();
    const WordVectors& v = read.value();
    // If the line end after a vector were not skipped, it would show up here as the first byte of
    // the next word.
    EXPECT_EQ(words_of(v), (std::vector<std::string>{"the", "über", ""}));
    expect_rows_near(v, {{3, 4}, {1, 0}, {0, 0}});
    // The row 3 4 has length 5, so its first value is stored as 3 / 5.
    EXPECT_EQ(v.norms[0], 5.0f);
    EXPECT_EQ(v.rows.row(0)[0], 0.6f);
    EXPECT_EQ(*v.metadata["source_format"].value<std::string>(), "word2vec-binary");
    EXPECT_EQ(*v.metadata["words"].value<int64_t>(), 3);
  }
}

TEST(Word2VecBinary, RefusalsGiveTheByteOffset) {
  struct Case {
    std::vector<uint8_t> data;
    std::string message;
  };
  Bytes not_utf8;
  not_utf8.str("1 1\nab\xC3 ").f32(1);
  Bytes trailing;
  trailing.str("1 1\na ").f32(1).str("\nb");
  Bytes long_word;
  long_word.str("1 1\n").str(std::string(kMaxBinaryWord + 1, 'x'));
  const Case cases[] = {
      {bytes_of("1000000000000 300\n"),
       "at byte 0: the header announces 1000000000000 words of 300 values, more than the 0 "
       "bytes after it can hold"},
      {bytes_of("3 2 1\n"),
       "at byte 0: expected the header 'WORDS DIMENSIONS' and a line end, "
       "found '3 2 1\n'"},
      {bytes_of("1 0\n"), "at byte 0: the header announces vectors of 0 values"},
      {not_utf8.take(),
       "at byte 6: word 1 of 1, 'ab\\xc3', is not UTF-8 (incomplete utf-8 byte sequence from index "
       "2)"},
      {trailing.take(), "at byte 11: more data after the 1 words the header announces"},
      {long_word.take(),
       "at byte 4: word 1 of 1 has no space within 1048576 bytes: not a word2vec "
       "binary file of 1 values per word"},
  };
  for (const Case& c : cases) {
    auto read = read_binary(c.data);
    ASSERT_FALSE(read.ok()) << c.message;
    EXPECT_EQ(read.error().display(), "Invalid file format " + c.message);
  }
}

TEST(Word2VecBinary, EveryCutFailsWithTheOffset) {
  const std::vector<uint8_t> whole = binary_file(true).take();
  // The bound leaves out the cut that loses only the last byte. That byte is the optional line
  // end, and such a file reads well, as checked after the loop.
  for (size_t cut = 0; cut + 1 < whole.size(); ++cut) {
    auto read = read_binary({whole.begin(), whole.begin() + static_cast<long>(cut)});
    ASSERT_FALSE(read.ok()) << cut;
    const std::string text = read.error().display();
    EXPECT_TRUE(text.find("at byte") != std::string::npos) << cut << ": " << text;
  }
  // The last line end is optional.
  EXPECT_TRUE(read_binary({whole.begin(), whole.end() - 1}).ok());
}

// ---- row blocks and duplicates ------------------------------------------------

TEST(RowBlocks, WritesTheSameChunkAsOneMatrix) {
  // Builds the values 0 to 7 twice, once in two blocks and once in one matrix, and compares the
  // chunks as bytes.
  RowBlocks blocks(2);
  float* a = blocks.append_block(2);
  for (int i = 0; i < 4; ++i) a[i] = static_cast<float>(i);
  float* b = blocks.append_block(3);
  for (int i = 0; i < 6; ++i) b[i] = static_cast<float>(4 + i);
  // The second block was filled with 4 to 9 for three rows; keeping two leaves 4 to 7, so 8 and 9
  // must not reach the file.
  blocks.truncate_last_block(2);
  Matrix m(4, 2);
  for (int i = 0; i < 8; ++i) m.data()[i] = static_cast<float>(i);
  const NdArray array(std::move(m));
  // Both chunks are written at the start of a fresh file, so padding that depends on the position
  // comes out alike.
  EXPECT_EQ(testing::written_bytes([&](BufWriter& w) { return blocks.write_chunk(w); }),
            testing::written_bytes([&](BufWriter& w) { return array.write_chunk(w); }));
}

TEST(DropRepeatedWords, KeepsTheFirstOccurrenceAsGensimDoes) {
  auto read = read_text_string("a 1 0\nb 0 2\na 5 5\nc 3 0\nb 9 9\nd 0 0\n", TextHeader::Auto,
                               {1, 8});  // rows in several blocks
  ASSERT_TRUE(read.ok());
  WordVectors v = std::move(read).value();
  // The third and fifth rows go. "d" moves up from row 5 to row 3, and its values and norm have to
  // move with it; a second call finds nothing left to drop.
  EXPECT_EQ(drop_repeated_words(v), 2u);
  EXPECT_EQ(words_of(v), (std::vector<std::string>{"a", "b", "c", "d"}));
  expect_rows_near(v, {{1, 0}, {0, 2}, {3, 0}, {0, 0}});
  EXPECT_EQ(drop_repeated_words(v), 0u);
}

// ---- conversion and export ------------------------------------------------------

LoadedEmbeddings load(const std::string& path) { return testing::load_or_throw(path); }

// The format name is left empty, so the converter has to find it out from the content. A result
// that tests false means success.
TEST(ConvertVectors, WritesAWholeWordFileWithNormsAndMetadata) {
  TempDir dir;
  write_text(dir / "in.txt", "a 3 4\nb 0 2\na 1 1\n");
  ASSERT_FALSE(convert_file(dir / "in.txt", dir / "out.lw", "", {}, nullptr));
  LoadedEmbeddings e = load(dir / "out.lw");
  EXPECT_EQ(e.vocab().words().to_strings(), (std::vector<std::string>{"a", "b"}));
  // The later "a 1 1" is gone along with its norm. The norms are compared exactly, as 3 4 and 0 2
  // have the whole lengths 5 and 2.
  EXPECT_EQ(e.norms()->values(), (std::vector<float>{5, 2}));
  EXPECT_EQ(e.storage().embedding(0)[1], 0.8f);
  const toml::table& meta = e.metadata()->table();
  EXPECT_EQ(*meta["source_format"].value<std::string>(), "glove");
  // Counts the rows of the input, repeated ones included: 3 here, although only 2 words are
  // stored.
  EXPECT_EQ(*meta["words"].value<int64_t>(), 3);
  EXPECT_EQ(*meta["duplicates"].value<int64_t>(), 1);
}

TEST(ConvertVectors, ABadInputLeavesTheOutputAsItWas) {
  TempDir dir;
  Bytes cut;
  // The first row ends at byte 10 and "bc " fills bytes 10 to 12, so the second vector starts at
  // byte 13. Only 2 of its 4 bytes are there.
  cut.str("2 1\na ").f32(1).str("bc \x01\x02");
  write_text(dir / "in.bin", std::string(cut.data().begin(), cut.data().end()));
  write_text(dir / "out.lw", "old");
  auto failure = convert_file(dir / "in.bin", dir / "out.lw", "word2vec-binary", {}, nullptr);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, ConvertFailure::Kind::Input);
  EXPECT_EQ(failure->display(),
            "Invalid file format at byte 13: the file ends inside the vector of word 2 of 2, 'bc'");
  // The failure comes after one good row was read. The old output must still be whole, and the
  // directory listing shows that no partial file stays behind.
  EXPECT_EQ(read_text(dir / "out.lw"), "old");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bin", "out.lw"}));
}

TEST(ConvertVectors, RefusesToReplaceItsInput) {
  TempDir dir;
  write_text(dir / "in.txt", "a 1\n");
  auto failure = convert_file(dir / "in.txt", dir / "in.txt", "", {}, nullptr);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, ConvertFailure::Kind::SameFile);
  // Opening the output for writing would have emptied the input, so the paths have to be compared
  // before that.
  EXPECT_EQ(read_text(dir / "in.txt"), "a 1\n");
}

TEST(ConvertVectors, StopsWhenTold) {
  TempDir dir;
  write_text(dir / "in.txt", "a 1 2\n");
  testing::StopAt stop(2);
  auto failure = convert_file(dir / "in.txt", dir / "out.lw", "", {}, &stop);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, ConvertFailure::Kind::Cancelled);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.txt"}));
}

TEST(ExportWord2Vec, RestoresTheOriginalLengthsInBothFormats) {
  TempDir dir;
  write_text(dir / "in.txt", "2 3\nthe 0 -2 0\nriver 3 4 0\n");
  // The rows are stored at unit length, 0 -1 0 and 0.6 0.8 0, with the norms 2 and 5; the export
  // has to multiply them back.
  ASSERT_FALSE(convert_file(dir / "in.txt", dir / "v.lw", "", {}, nullptr));

  ASSERT_FALSE(
      export_word2vec_file(dir / "v.lw", dir / "out.txt", ExportFormat::Word2VecText, nullptr));
  // The comparison is exact: whole values must come back as 3 and 4, without a decimal point or a
  // rounding error in the last digit.
  EXPECT_EQ(read_text(dir / "out.txt"), "2 3\nthe 0 -2 0\nriver 3 4 0\n");

  ASSERT_FALSE(
      export_word2vec_file(dir / "v.lw", dir / "out.bin", ExportFormat::Word2VecBinary, nullptr));
  Bytes want;
  // The binary export ends each vector with a line end, the last one included, though the reader
  // does not require it.
  want.str("2 3\nthe ").f32(0).f32(-2).f32(0).str("\nriver ").f32(3).f32(4).f32(0).str("\n");
  EXPECT_EQ(bytes_of(read_text(dir / "out.bin")), want.data());
}

TEST(ExportWord2Vec, RefusesWordsTheFormatCannotHold) {
  TempDir dir;
  write_text(dir / "in.txt", "a 1 2\nnew york 1 2\n");
  ASSERT_FALSE(convert_file(dir / "in.txt", dir / "v.lw", "glove", {}, nullptr));
  write_text(dir / "out.bin", "old");
  auto failure =
      export_word2vec_file(dir / "v.lw", dir / "out.bin", ExportFormat::Word2VecBinary, nullptr);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->display(),
            "Invalid file format the word 'new york' (word 2) contains a space, which ends a word "
            "in the word2vec binary format");
  EXPECT_EQ(read_text(dir / "out.bin"), "old");
  // Nor can the text format: its readers (gensim's, varn's) take a word
  // and exactly as many numbers as the header says.
  failure =
      export_word2vec_file(dir / "v.lw", dir / "out.txt", ExportFormat::Word2VecText, nullptr);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->display(),
            "Invalid file format the word 'new york' (word 2) contains a space, which ends a word "
            "in the word2vec text format");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.txt", "out.bin", "v.lw"}));
}

}  // namespace
}  // namespace varn
