/*
 * Builds serialized vocabulary chunks in memory and checks what the readers make of them: words
 * keep their file order as row numbers, lookups match exact bytes, and malformed input gives a
 * precise error text. The well-formed chunks come from one helper, while the error cases spell out
 * their bytes field by field so that each can stop or go wrong at a chosen point. Bad data comes
 * back as an error in the result, but duplicate words throw a fault. The last two tests cover
 * writing the word list by itself and the wrapper that picks a reader by chunk identifier.
 */
#include <gtest/gtest.h>

#include "chunks/vocab/simple/simple_vocab.h"
#include "chunks/vocab/strings.h"
#include "chunks/vocab/wrappers/vocab_wrap.h"
#include "test_support.h"
#include "util/fault.h"

namespace varn {
namespace {

using testing::Bytes;
using testing::FullWriter;
using testing::ReaderOver;

// Returns the builder rather than finished bytes, so a caller can append data after the chunk
// before calling take().
Bytes simple_chunk(const std::vector<std::string>& words) {
  Bytes b;
  b.u32(1).u64(12345);  // the length field is not used by readers
  b.u64(words.size());
  for (const auto& w : words) b.vstr(w);
  return b;
}

TEST(SimpleVocab, ReadsAndLooksUpByteExactly) {
  // The four extra bytes belong to no word; they let the position check at the end tell a reader
  // that stops after the last word from one that runs on.
  auto bytes = simple_chunk({"Hello", "wörld", ""}).u32(0xABCD).take();
  ReaderOver r(bytes);
  auto vocab = SimpleVocab::read_chunk(*r);
  ASSERT_TRUE(vocab.ok()) << vocab.error().debug();
  const SimpleVocab& v = vocab.value();
  EXPECT_EQ(v.words_len(), 3u);
  EXPECT_EQ(v.vocab_len(), 3u);
  EXPECT_EQ(v.idx("wörld")->row, 1u);
  // An empty string is a word like any other and keeps its own row.
  EXPECT_EQ(v.idx("")->row, 2u);
  EXPECT_EQ(v.idx("Hello")->kind, WordIndex::Kind::Word);
  EXPECT_FALSE(v.idx("hello"));
  EXPECT_FALSE(v.idx("Hello "));
  EXPECT_EQ(v.words()[0], "Hello");
  // The reader stops right after the last word.
  EXPECT_EQ(r->position(), bytes.size() - 4);
}

TEST(SimpleVocab, EmptyVocabulary) {
  ReaderOver r(simple_chunk({}).take());
  auto vocab = SimpleVocab::read_chunk(*r);
  ASSERT_TRUE(vocab.ok());
  EXPECT_EQ(vocab.value().words_len(), 0u);
  EXPECT_FALSE(vocab.value().idx("a"));
}

TEST(SimpleVocab, ManyWordsAllFound) {
  std::vector<std::string> words;
  // The numbers are distinct multiples of 7919, so no word repeats and "w1" is sure to be absent.
  for (int i = 0; i < 5000; ++i) words.push_back("w" + std::to_string(i * 7919));
  ReaderOver r(simple_chunk(words).take());
  auto vocab = SimpleVocab::read_chunk(*r);
  ASSERT_TRUE(vocab.ok());
  for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(vocab.value().word_row(words[i]), i);
  EXPECT_FALSE(vocab.value().word_row("w1"));
}

TEST(SimpleVocab, DuplicateWordsFault) {
  ReaderOver r(simple_chunk({"a", "a"}).take());
  try {
    (void)SimpleVocab::read_chunk(*r);
    FAIL() << "no fault";
  } catch (const InternalFault& f) {
    // Left is the number of words read, right the number of distinct ones: {"a", "a"} gives 2 and
    // 1.
    EXPECT_EQ(f.message(),
              "assertion `left == right` failed: words contained duplicate entries.\n"
              "  left: 2\n right: 1");
  }
}

TEST(SimpleVocab, ReadErrors) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string display;
  };
  // The truncated cases each end inside a different field, so the message shows which read failed.
  // UTF-8 indexes count from the start of the item, not of the chunk: in "abc\xFF" the bad byte is
  // at 3.
  const std::vector<Case> cases = {
      {Bytes().u32(2).take(),
       "Invalid file format Invalid chunk identifier, expected: SimpleVocab, got: NdArray"},
      {Bytes().u32(1).u32(0).take(), "Cannot read vocabulary chunk length"},
      {Bytes().u32(1).u64(0).u32(1).take(), "Cannot read vocabulary length"},
      {Bytes().u32(1).u64(0).u64(1).u8(3).take(), "Cannot read string length"},
      {Bytes().u32(1).u64(0).u64(1).u32(3).str("ab").take(), "Cannot read item"},
      {Bytes().u32(1).u64(0).u64(1).u32(4).str("abc\xFF").take(),
       "Invalid file format Item contains invalid UTF-8: invalid utf-8 sequence of 1 bytes from "
       "index 3"},
      {Bytes().u32(1).u64(0).u64(1).u32(3).str("a\xE2\x82").take(),
       "Invalid file format Item contains invalid UTF-8: incomplete utf-8 byte sequence from "
       "index 1"},
      // Absurd counts and lengths fail at the end of the data, not in an allocation.
      {Bytes().u32(1).u64(0).u64(UINT64_MAX).vstr("a").take(), "Cannot read string length"},
      {Bytes().u32(1).u64(0).u64(1).u32(0xFFFFFFFF).str("abc").take(), "Cannot read item"},
  };
  for (const auto& c : cases) {
    ReaderOver r(c.bytes);
    auto read = SimpleVocab::read_chunk(*r);
    ASSERT_FALSE(read.ok()) << c.display;
    EXPECT_EQ(read.error().display(), c.display);
  }
}

TEST(VocabStrings, WriteExactBytesAndErrors) {
  WordList words;
  words.push_back("a");
  words.push_back("bc");
  auto bytes = testing::written_bytes([&](BufWriter& w) { return write_vocab_items(w, words); });
  EXPECT_EQ(bytes, Bytes().vstr("a").vstr("bc").take());
  // Each word costs a four-byte length plus its bytes: (4 + 1) + (4 + 2) = 11.
  EXPECT_EQ(vocab_items_size(words), 11u);
  FullWriter full;
  EXPECT_EQ(write_vocab_items(*full, words).error().display(), "Cannot write string length");
}

TEST(VocabWrap, DispatchesAndRefusesOtherKinds) {
  ReaderOver simple(simple_chunk({"x"}).take());
  auto ok = VocabWrap::read_chunk(*simple);
  ASSERT_TRUE(ok.ok()) << ok.error().debug();
  EXPECT_EQ(ok.value().words_len(), 1u);

  struct Case {
    uint32_t id;
    std::string display;
  };
  // Identifier 2 is a known chunk of the wrong kind, so the error lists the accepted vocabularies;
  // 0 and 10 name no chunk at all and get a different message.
  const Case cases[] = {
      {2,
       "Invalid file format Invalid chunk identifier, expected one of: SimpleVocab, "
       "ExplicitSubwordVocab, FastTextSubwordVocab, FloretSubwordVocab or BucketSubwordVocab, "
       "got: NdArray"},
      {0, "Unknown chunk identifier 0"},
      {10, "Unknown chunk identifier 10"},
  };
  for (const auto& c : cases) {
    ReaderOver r(Bytes().u32(c.id).u64(0).take());
    EXPECT_EQ(VocabWrap::read_chunk(*r).error().display(), c.display);
  }
  ReaderOver empty(Bytes().take());
  EXPECT_EQ(VocabWrap::read_chunk(*empty).error().display(),
            "Cannot read vocabulary chunk identifier");
}

}  // namespace
}  // namespace varn
