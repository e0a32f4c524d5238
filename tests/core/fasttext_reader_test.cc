/*
 * Feeds hand-built byte sequences to the fastText readers, one section of a model at a time, and
 * checks the values they return, the exact text of their errors and, in several tests, how far
 * into the data they got. config_bytes and vocab_bytes build whole sections with a few adjustable
 * details; the other inputs are spelled out with Bytes, and ReaderOver puts a reader on top of
 * them. The end position matters because sections follow one another with no padding, so a reader
 * that takes a byte too many spoils the next. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "compat/fasttext/config.h"
#include "compat/fasttext/delimited.h"
#include "compat/fasttext/model_reader.h"
#include "test_support.h"

namespace varn {
namespace {

using testing::Bytes;
using testing::ReaderOver;

// The configuration block of a skip-gram model with negative sampling.
Bytes config_bytes(uint32_t loss = 2, uint32_t model = 2) {
  // Twelve 4-byte fields and one 8-byte double, 56 bytes in all. The truncation test computes its
  // cuts from these widths, so a field added or widened here has to be matched there.
  Bytes b;
  b.u32(100).u32(5).u32(7).u32(1).u32(5).u32(1);  // dims .. word_ngrams
  b.u32(loss).u32(model);
  b.u32(2000000).u32(3).u32(6).u32(100).f64(1e-4);  // bucket .. sampling
  return b;
}

// Vocabulary counts and entries as fastText writes them.
Bytes vocab_bytes(const std::vector<std::string>& words, uint32_t labels = 0, int64_t pruned = -1,
                  uint8_t type = 0) {
  // The counts take 28 bytes (4 + 4 + 4 + 8 + 8) and an entry takes its word's length plus 10: the
  // 0 byte, 8 bytes of frequency and 1 of type. Refusals cuts the result at fixed offsets that
  // depend on this layout.
  Bytes b;
  b.u32(static_cast<uint32_t>(words.size())).u32(static_cast<uint32_t>(words.size()));
  // A negative pruned size, the default, marks a vocabulary that was not pruned; zero and above
  // are refused by the reader.
  b.u32(labels).u64(1234).i64(pruned);
  for (const auto& w : words) b.str(w).u8(0).u64(17).u8(type);
  return b;
}

std::string display(const Error& e) { return e.display(); }

// A magic cut short must be reported as a read failure, not as a wrong magic. Versions are checked
// against an upper bound: 12, 11 and even 0 pass, 13 does not.
TEST(FastTextHeader, MagicAndVersion) {
  struct Case {
    Bytes bytes;
    const char* error;  // nullptr: accepted
  };
  std::vector<Case> cases;
  cases.push_back({Bytes(), "Cannot fastText read magic"});
  // The first three of the four little-endian bytes of 793712314 (0x2F4F16BA): right as far as
  // they go, but one short.
  cases.push_back({Bytes().u8(0xBA).u8(0x16).u8(0x4F), "Cannot fastText read magic"});
  cases.push_back(
      {Bytes().u32(1).u32(12), "Invalid file format Expected 793712314 as magic, got: 1"});
  // All bits set must be printed as an unsigned number, 4294967295 and not -1.
  cases.push_back({Bytes().u32(0xFFFFFFFF).u32(12),
                   "Invalid file format Expected 793712314 as magic, got: 4294967295"});
  cases.push_back({Bytes().u32(kFastTextMagic), "Cannot read fastText version"});
  cases.push_back(
      {Bytes().u32(kFastTextMagic).u32(13), "Invalid file format Expected 12 as version, got: 13"});
  cases.push_back({Bytes().u32(kFastTextMagic).u32(12), nullptr});
  cases.push_back({Bytes().u32(kFastTextMagic).u32(11), nullptr});
  cases.push_back({Bytes().u32(kFastTextMagic).u32(0), nullptr});
  for (auto& c : cases) {
    ReaderOver r(c.bytes.data());
    Status st = read_fasttext_header(*r);
    if (c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(display(st.error()), c.error);
    } else {
      EXPECT_TRUE(st.ok()) << st.error().debug();
      // Four bytes of magic and four of version, so the next reader starts at the configuration.
      EXPECT_EQ(r->position(), 8u);
    }
  }
}

TEST(FastTextConfig, ReadsFieldsUnsigned) {
  Bytes b;
  // The values differ from those of config_bytes where it helps, and the window size has all bits
  // set to show that it is not taken as a signed number.
  b.u32(300).u32(0xFFFFFFFF).u32(5).u32(1).u32(10).u32(2);
  b.u32(1).u32(1);
  b.u32(2000000).u32(3).u32(6).u32(100).f64(1e-4);
  ReaderOver r(b.data());
  auto config = read_config(*r);
  ASSERT_TRUE(config.ok()) << config.error().debug();
  const Config& c = config.value();
  EXPECT_EQ(c.dims, 300u);
  EXPECT_EQ(c.window_size, 4294967295u);  // stored as -1
  EXPECT_EQ(c.epoch, 5u);
  EXPECT_EQ(c.min_count, 1u);
  EXPECT_EQ(c.neg, 10u);
  EXPECT_EQ(c.word_ngrams, 2u);
  EXPECT_EQ(c.loss, Loss::HierarchicalSoftmax);
  EXPECT_EQ(c.model, Model::Cbow);
  EXPECT_EQ(c.bucket, 2000000u);
  EXPECT_EQ(c.min_n, 3u);
  EXPECT_EQ(c.max_n, 6u);
  EXPECT_EQ(c.lr_update_rate, 100u);
  EXPECT_EQ(c.sampling_threshold, 1e-4);
  // 12 fields of 4 bytes and the 8-byte sampling threshold: the whole block and nothing after it.
  EXPECT_EQ(r->position(), 56u);
}

TEST(FastTextConfig, EveryTruncationNamesItsField) {
  // In the order of the fields in the file, since the loop uses the field's number as the index.
  const char* messages[] = {
      "Cannot read number of dimensions",
      "Cannot read window size",
      "Cannot read number of epochs",
      "Cannot read minimum count",
      "Cannot read negative samples",
      "Cannot read word n-gram length",
      "Cannot read loss type",
      "Cannot read model type",
      "Cannot read number of buckets",
      "Cannot read minimum subword length",
      "Cannot read maximum subword length",
      "Cannot read LR update rate",
      "Cannot read sampling threshold",
  };
  std::vector<uint8_t> full = config_bytes().take();
  // The fields before the last are 4 bytes wide, so field * 4 is the start of the last one too:
  // field 12 cuts at byte 50, two bytes into the threshold that covers 48 to 55.
  for (size_t field = 0; field < 13; ++field) {
    // Cut the data inside the field (two bytes into it).
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(field * 4 + 2));
    ReaderOver r(cut);
    auto config = read_config(*r);
    // ASSERT leaves the test at the first field that is wrongly accepted, so error() is not called
    // on a success.
    ASSERT_FALSE(config.ok()) << field;
    EXPECT_EQ(config.error().kind(), Error::Kind::Read);
    EXPECT_EQ(display(config.error()), messages[field]);
    // The reader's own message wraps the cause, and the end of the data must still be recognisable
    // underneath it.
    EXPECT_EQ(config.error().io_error().kind(), IoError::Kind::UnexpectedEof);
  }
}

TEST(FastTextConfig, LossAndModelCodes) {
  struct Case {
    uint32_t loss, model;
    const char* error;
  };
  const Case cases[] = {
      {1, 1, nullptr},
      {3, 3, nullptr},
      {4, 2, "Invalid file format Unknown loss: 4"},
      {0, 2, "Invalid file format Unknown loss: 0"},
      {2, 0, "Invalid file format Unknown model: 0"},
      {2, 4, "Invalid file format Unknown model: 4"},
      {0, 0, "Invalid file format Unknown loss: 0"},  // loss comes first
  };
  for (const auto& c : cases) {
    ReaderOver r(config_bytes(c.loss, c.model).take());
    auto config = read_config(*r);
    if (c.error) {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(display(config.error()), c.error);
    } else {
      ASSERT_TRUE(config.ok());
      // The enumerators have the same numbers as the codes in the file, so casting back must give
      // the code that was written.
      EXPECT_EQ(static_cast<uint32_t>(config.value().loss), c.loss);
      EXPECT_EQ(static_cast<uint32_t>(config.value().model), c.model);
    }
  }
  // These names end up as text in the metadata table, so renaming one changes the metadata
  // written.
  EXPECT_EQ(loss_name(Loss::HierarchicalSoftmax), "HierarchicalSoftmax");
  EXPECT_EQ(loss_name(Loss::NegativeSampling), "NegativeSampling");
  EXPECT_EQ(loss_name(Loss::Softmax), "Softmax");
  EXPECT_EQ(model_name(Model::Cbow), "Cbow");
  EXPECT_EQ(model_name(Model::SkipGram), "SkipGram");
  EXPECT_EQ(model_name(Model::Supervised), "Supervised");
}

TEST(FastTextConfig, MetadataTable) {
  // The fifth value, neg, is the largest 32-bit number: it must be widened to TOML's signed 64-bit
  // integer without turning into -1.
  Config c{300,     5, 7, 1,   0xFFFFFFFF, 1, Loss::NegativeSampling, Model::SkipGram,
           2000000, 3, 6, 100, 1e-4};
  Metadata m = config_metadata(c);
  const toml::table& t = m.table();
  EXPECT_EQ(t.size(), 13u);
  EXPECT_EQ(t["dims"].value<int64_t>(), 300);
  EXPECT_EQ(t["window_size"].value<int64_t>(), 5);
  EXPECT_EQ(t["epoch"].value<int64_t>(), 7);
  EXPECT_EQ(t["min_count"].value<int64_t>(), 1);
  EXPECT_EQ(t["neg"].value<int64_t>(), 4294967295);
  EXPECT_EQ(t["word_ngrams"].value<int64_t>(), 1);
  EXPECT_EQ(t["loss"].value<std::string>(), "NegativeSampling");
  EXPECT_EQ(t["model"].value<std::string>(), "SkipGram");
  EXPECT_EQ(t["bucket"].value<int64_t>(), 2000000);
  EXPECT_EQ(t["min_n"].value<int64_t>(), 3);
  EXPECT_EQ(t["max_n"].value<int64_t>(), 6);
  EXPECT_EQ(t["lr_update_rate"].value<int64_t>(), 100);
  // Checked apart from the value, because value<double>() could also be satisfied by an integer
  // node.
  ASSERT_TRUE(t["sampling_threshold"].is_floating_point());
  EXPECT_EQ(t["sampling_threshold"].value<double>(), 1e-4);

  // Written sorted by key, one key/value line each.
  std::vector<std::string> keys;
  std::string text = m.to_toml();
  // Takes the text apart by hand, since parsing it back into a table would lose the order being
  // checked. Each line gives the part before " = "; empty lines are skipped, and a last line
  // without a newline ends the loop.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    if (!line.empty()) keys.push_back(line.substr(0, line.find(" = ")));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  const std::vector<std::string> order = {
      "bucket",     "dims",  "epoch", "loss", "lr_update_rate",     "max_n",
      "min_count",  "min_n", "model", "neg",  "sampling_threshold", "window_size",
      "word_ngrams"};
  // Plain byte order decides close names: min_count comes before min_n because 'c' sorts before
  // 'n'.
  EXPECT_EQ(keys, order) << text;
}

TEST(DelimitedString, ReadsUpToTheDelimiter) {
  struct Case {
    std::string bytes;
    bool lossy;
    std::string expected;  // the word, or the error display
    bool ok;
    size_t position;
  };
  using namespace std::string_literals;
  // The s suffix keeps the 0 bytes inside the literals, which a plain C string would end at. The
  // position includes the delimiter: "abc" and its 0 byte make 4. In the refused cases the
  // position is a filler that is not compared. Lossy reading replaces only the bad byte: in C3 28
  // the C3 becomes U+FFFD and the 28 stays as "(".
  const Case cases[] = {
      {"abc\0rest"s, false, "abc", true, 4},
      {"\0"s, false, "", true, 1},
      {"w\xc3\xb6rld\0"s, false, "w\xc3\xb6rld", true, 7},
      // At the end of the data the last byte is dropped like a delimiter.
      {"abc"s, false, "ab", true, 3},
      {""s, false, "", true, 0},
      {"\xc3\x28\0"s, false,
       "Invalid file format Token contains invalid UTF-8: invalid utf-8 sequence of 1 bytes from "
       "index 0",
       false, 0},
      {"ab\xe6\x97\0"s, false,
       "Invalid file format Token contains invalid UTF-8: incomplete utf-8 byte sequence from "
       "index 2",
       false, 0},
      {"\xc3\x28\0"s, true, "\xef\xbf\xbd(", true, 3},
      {"a\xff"
       "b\0"s,
       true,
       "a\xef\xbf\xbd"
       "b",
       true, 4},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    ReaderOver r(bytes);
    auto s = read_delimited_string(*r, 0, c.lossy);
    ASSERT_EQ(s.ok(), c.ok) << c.expected;
    if (c.ok) {
      EXPECT_EQ(s.value(), c.expected);
      EXPECT_EQ(r->position(), c.position);
    } else {
      EXPECT_EQ(display(s.error()), c.expected);
    }
  }
}

TEST(FastTextVocab, ReadsWordsInFileOrder) {
  // The 0x55 after the last entry is a marker: reading it back below shows that the vocabulary
  // reader stopped exactly at its end. The empty word must be kept as an entry, or later words
  // would no longer line up with their matrix rows.
  ReaderOver r(vocab_bytes({"</s>", "the", "über", ""}).u8(0x55).take());
  auto words = read_vocab_words(*r, false);
  ASSERT_TRUE(words.ok()) << words.error().debug();
  ASSERT_EQ(words.value().size(), 4u);
  EXPECT_EQ(words.value()[0], "</s>");
  EXPECT_EQ(words.value()[2], "über");
  EXPECT_EQ(words.value()[3], "");
  uint8_t next;
  ASSERT_TRUE(r->read_exact(&next, 1).ok());
  EXPECT_EQ(next, 0x55);
}

TEST(FastTextVocab, EmptyVocabulary) {
  ReaderOver r(vocab_bytes({}).take());
  auto words = read_vocab_words(*r, false);
  ASSERT_TRUE(words.ok());
  EXPECT_EQ(words.value().size(), 0u);
}

TEST(FastTextVocab, Refusals) {
  using namespace std::string_literals;
  struct Case {
    std::vector<uint8_t> bytes;
    const char* error;
    Error::Kind kind;
  };
  // 28 bytes of counts and two entries of 13 make 54. The cuts at 43 and 44 leave "tw" and "two"
  // with no 0 byte; a string that meets the end of the data is still accepted, so the error comes
  // from the frequency after it.
  std::vector<uint8_t> good = vocab_bytes({"one", "two"}).take();
  auto prefix = [&](size_t n) {
    return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(n));
  };
  // The first five cuts fall inside the five counts, which start at bytes 0, 4, 8, 12 and 20. The
  // case with a label ends right after the label count, so it gets its message only if the refusal
  // comes before the token count is read.
  std::vector<Case> cases = {
      {prefix(2), "Cannot read vocabulary size", Error::Kind::Read},
      {prefix(6), "Cannot read number of words", Error::Kind::Read},
      {prefix(10), "Cannot read number of labels", Error::Kind::Read},
      {prefix(16), "Cannot read number of tokens", Error::Kind::Read},
      {prefix(24), "Cannot read pruned vocabulary size", Error::Kind::Read},
      // Ends inside the last word, after its 0 byte, inside its frequency,
      // before its type.
      {prefix(good.size() - 11), "Cannot read word frequency", Error::Kind::Read},
      {prefix(good.size() - 10), "Cannot read word frequency", Error::Kind::Read},
      {prefix(good.size() - 5), "Cannot read word frequency", Error::Kind::Read},
      {prefix(good.size() - 1), "Cannot read entry type", Error::Kind::Read},
      // A label is refused before any entry is read.
      {Bytes().u32(5).u32(4).u32(1).take(),
       "Invalid file format fastText prediction models are not supported", Error::Kind::Format},
      {vocab_bytes({"a"}, 0, 0).take(), "Invalid file format Pruned vocabularies are not supported",
       Error::Kind::Format},
      {vocab_bytes({"a"}, 0, 7).take(), "Invalid file format Pruned vocabularies are not supported",
       Error::Kind::Format},
      {vocab_bytes({"a"}, 0, -1, 1).take(), "Invalid file format Non-word entry",
       Error::Kind::Format},
      {vocab_bytes({"ok", "\xc3\x28"}).take(),
       "Invalid file format Token contains invalid UTF-8: invalid utf-8 sequence of 1 bytes from "
       "index 0",
       Error::Kind::Format},
  };
  for (const auto& c : cases) {
    ReaderOver r(c.bytes);
    auto words = read_vocab_words(*r, false);
    ASSERT_FALSE(words.ok()) << c.error;
    EXPECT_EQ(display(words.error()), c.error);
    EXPECT_EQ(words.error().kind(), c.kind);
  }
  // A pruned size of -1 is the unpruned vocabulary; other negatives too.
  for (int64_t pruned : {int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    ReaderOver r(vocab_bytes({"a"}, 0, pruned).take());
    EXPECT_TRUE(read_vocab_words(*r, false).ok());
  }
}

TEST(FastTextVocab, LossyReplacesInvalidWords) {
  ReaderOver r(vocab_bytes({"ok", "\xc3\x28"}).take());
  auto words = read_vocab_words(*r, true);
  ASSERT_TRUE(words.ok());
  // The second byte, 0x28, is valid on its own and survives as "(".
  EXPECT_EQ(words.value()[1], "\xef\xbf\xbd(");
}

TEST(FastTextVocab, HugeSizeFailsAtTheEndOfTheData) {
  // A damaged size of 2^32 - 1 entries with two present fails as a read
  // error at the end of the data, without reserving for the announced size.
  Bytes b;
  b.u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(0).u64(0).i64(-1);
  b.str("a").u8(0).u64(1).u8(0).str("b").u8(0).u64(1).u8(0);
  ReaderOver r(b.take());
  auto words = read_vocab_words(*r, false);
  ASSERT_FALSE(words.ok());
  // The third entry starts at the end of the data, where reading a string gives an empty word
  // rather than an error, so the frequency is the first read to fail.
  EXPECT_EQ(display(words.error()), "Cannot read word frequency");
}

TEST(FastTextQuantization, Flag) {
  // Only the value 1 means quantized; other nonzero bytes are let through, so testing the flag for
  // nonzero would refuse models accepted today.
  for (uint8_t flag : {0, 2, 255}) {
    ReaderOver r(Bytes().u8(flag).take());
    EXPECT_TRUE(read_quantization_flag(*r).ok()) << int(flag);
  }
  ReaderOver quantized(Bytes().u8(1).take());
  Status st = read_quantization_flag(*quantized);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(display(st.error()), "Invalid file format Quantized fastText models are not supported");
  ReaderOver empty(Bytes().take());
  st = read_quantization_flag(*empty);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(display(st.error()), "Cannot read quantization information");
}

TEST(FastTextMatrix, ReadsRowMajor) {
  Bytes b;
  b.u64(2).u64(3);
  // The values run from -2.5 to 2.5 in steps of 1. By rows, the fourth value, 0.5, opens row 1,
  // and the third, -0.5, closes row 0; read by columns, row 1 would open with -1.5.
  for (int i = 0; i < 6; ++i) b.f32(static_cast<float>(i) - 2.5f);
  b.u8(0x77);  // what follows the matrix is not read
  ReaderOver r(b.take());
  auto m = read_embeddings(*r);
  ASSERT_TRUE(m.ok()) << m.error().debug();
  EXPECT_EQ(m.value().shape().rows, 2u);
  EXPECT_EQ(m.value().shape().dims, 3u);
  EXPECT_EQ(m.value().view().row(1)[0], 0.5f);
  EXPECT_EQ(m.value().view().row(0)[2], -0.5f);
  // Two 8-byte sizes and six 4-byte floats.
  EXPECT_EQ(r->position(), 16u + 24u);
}

TEST(FastTextMatrix, EmptyShapes) {
  // A zero on either side means no values follow, so even 2^62 rows are accepted. The shape must
  // be kept as written rather than reduced to 0 by 0.
  for (auto [rows, cols] : {std::pair<uint64_t, uint64_t>{0, 5}, {4, 0}, {uint64_t{1} << 62, 0}}) {
    ReaderOver r(Bytes().u64(rows).u64(cols).take());
    auto m = read_embeddings(*r);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value().shape().rows, rows);
    EXPECT_EQ(m.value().shape().dims, cols);
  }
}

TEST(FastTextMatrix, Refusals) {
  struct Case {
    Bytes bytes;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({Bytes().u32(2), "Cannot read number of embedding matrix rows"});
  cases.push_back({Bytes().u64(2).u32(3), "Cannot read number of embedding matrix columns"});
  // Data ends early.
  cases.push_back(
      {Bytes().u64(2).u64(3).f32(1).f32(2).f32(3).f32(4).f32(5), "Cannot read embeddings"});
  // Damaged shapes: far more than the file holds, and products that
  // overflow 64 bits; refused before anything is allocated.
  cases.push_back({Bytes().u64(uint64_t{1} << 40).u64(300).f32(1), "Cannot read embeddings"});
  // 2^62 * 4 is 2^64, which wraps to 0 in 64 bits: multiplied without an overflow check, this
  // shape would pass for an empty matrix.
  cases.push_back({Bytes().u64(uint64_t{1} << 62).u64(4).f32(1), "Cannot read embeddings"});
  cases.push_back(
      {Bytes().u64(uint64_t{1} << 62).u64(uint64_t{1} << 62), "Cannot read embeddings"});
  // This product wraps to 1 rather than 0, so looking for a zero result would not be enough to
  // catch an overflow.
  cases.push_back({Bytes().u64(~uint64_t{0}).u64(~uint64_t{0}), "Cannot read embeddings"});
  for (auto& c : cases) {
    ReaderOver r(c.bytes.data());
    auto m = read_embeddings(*r);
    ASSERT_FALSE(m.ok()) << c.error;
    // A damaged shape is reported as data that ended early, the same kind and message as a matrix
    // that is really cut short.
    EXPECT_EQ(m.error().kind(), Error::Kind::Read);
    EXPECT_EQ(display(m.error()), c.error);
  }
}

}  // namespace
}  // namespace varn
