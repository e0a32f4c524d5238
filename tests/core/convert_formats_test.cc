// The input formats of a conversion: detection from the first bytes, the
// fastText family's three layouts (current, older, floret), classifiers,
// models without subwords, floret's hashing and its text export, and the
// failures of malformed input. The real files of the tools are the inputs
// of the Python tests (tests/python/test_formats.py); here the layouts are
// built byte by byte, so that each case is exactly what it names.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "compat/convert.h"
#include "compat/detect.h"
#include "compat/fasttext/convert.h"
#include "compat/fasttext/family.h"
#include "compat/fasttext/import.h"
#include "compat/floret/model.h"
#include "compat/floret/text.h"
#include "embeddings/mmap/mmap_embeddings.h"
#include "test_support.h"
#include "util/utf8.h"

namespace varn {
namespace {

using testing::Bytes;
using testing::ReaderOver;
using testing::TempDir;

// A model of the given layout. Entries are (word, type) pairs; the matrix
// has words + bucket rows of `cols` values, row r filled with r + 1 + j/10.
struct ModelRecipe {
  ModelLayout layout = ModelLayout::Current;
  std::vector<std::pair<std::string, uint8_t>> entries = {{"ab", 0}, {"cd", 0}, {"e", 0}};
  uint32_t bucket = 5, min_n = 3, max_n = 4, model = 2;
  uint32_t floret_mode = kFloretModeFastText, hashes = 1;
  uint64_t cols = 2;
  int64_t rows_delta = 0;        // added to the matrix's row count in the file
  std::optional<uint32_t> dims;  // the configuration's, when not `cols`

  uint64_t words() const {
    uint64_t n = 0;
    for (const auto& e : entries) n += e.second == 0;
    return n;
  }
  std::vector<float> values() const {
    std::vector<float> v;
    for (uint64_t r = 0; r < words() + bucket; ++r) {
      for (uint64_t j = 0; j < cols; ++j) v.push_back(static_cast<float>(r + 1) + 0.1f * j);
    }
    return v;
  }
  std::vector<uint8_t> bytes() const {
    Bytes b;
    if (layout != ModelLayout::Older) b.u32(kFastTextMagic).u32(12);
    b.u32(dims.value_or(static_cast<uint32_t>(cols))).u32(5).u32(5).u32(1).u32(5).u32(1).u32(2);
    b.u32(model);
    b.u32(bucket).u32(min_n).u32(max_n);
    if (layout == ModelLayout::Floret) b.u32(floret_mode).u32(hashes);
    b.u32(100).f64(1e-4);
    const auto n = static_cast<uint32_t>(entries.size());
    const auto w = static_cast<uint32_t>(words());
    b.u32(n).u32(w).u32(n - w).u64(99);
    if (layout != ModelLayout::Older) b.i64(-1);
    for (const auto& [word, type] : entries) b.str(word).u8(0).u64(3).u8(type);
    if (layout != ModelLayout::Older) b.u8(0);
    b.u64(words() + bucket + rows_delta).u64(cols);
    for (float v : values()) b.f32(v);
    if (layout != ModelLayout::Older) b.u8(0);
    b.u64(0).u64(cols);  // the output matrix, never read
    return b.take();
  }
};

Result<ImportedEmbeddings> read_as(const std::string& format, const std::vector<uint8_t>& bytes,
                                   bool supervised = false) {
  ReaderOver r(bytes);
  return find_input_format(format)->read(*r, ConvertOptions{.supervised = supervised}, nullptr);
}

const Metadata& metadata_of(const ImportedEmbeddings& e) { return *e.metadata(); }

// The container an importer read, which must be an `E`.
template <class E>
const E& held(const ImportedEmbeddings& e) {
  const E* held = e.get_if<E>();
  if (!held) throw std::logic_error("the importer read another kind of container");
  return *held;
}

std::string detected(const std::vector<uint8_t>& bytes) {
  std::string_view head(reinterpret_cast<const char*>(bytes.data()),
                        std::min(bytes.size(), kSniffBytes));
  auto format = detect_input_format(head);
  return format.ok() ? std::string(format.value()->name) : "none";
}

TEST(Utf8Decoding, DecodesAsPythonsErrorHandlers) {
  // Expected values: bytes.decode("utf-8", errors=...) with "backslashreplace",
  // "replace" and "ignore".
  struct Case {
    std::string in, backslashreplace, replace, ignore;
  };
  const Case cases[] = {
      {"plain", "plain", "plain", "plain"},
      {"kter\xec", "kter\\xec", "kter\xef\xbf\xbd", "kter"},
      {"\xe2\x82\xac", "\xe2\x82\xac", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xe2\x82", "\\xe2\\x82", "\xef\xbf\xbd", ""},
      {"\xe2\x82\xe2\x82\xac!", "\\xe2\\x82\xe2\x82\xac!", "\xef\xbf\xbd\xe2\x82\xac!",
       "\xe2\x82\xac!"},
      {"\xc3(", "\\xc3(", "\xef\xbf\xbd(", "("},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", ""},
      {"\xc0\xaf", "\\xc0\\xaf", "\xef\xbf\xbd\xef\xbf\xbd", ""},
      {"\xf0\x9f\x98", "\\xf0\\x9f\\x98", "\xef\xbf\xbd", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_backslash_escaped(c.in), c.backslashreplace) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.replace) << c.in;
    EXPECT_EQ(utf8_dropping_faults(c.in), c.ignore) << c.in;
  }
}

TEST(BufReaderPeek, LooksAheadOnAPipeWithoutConsuming) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  File read_end(fds[0]);
  const std::string text = "hello, peeking world";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  BufReader r(read_end.fd(), 8);
  auto first = r.peek(5);
  ASSERT_EQ(first.value(), "hello");
  char word[7];
  ASSERT_TRUE(r.read_exact(word, 7).ok());
  EXPECT_EQ(std::string(word, 7), "hello, ");
  // Beyond the buffer's capacity: what it holds; beyond the data: what is left.
  EXPECT_EQ(r.peek(100).value(), "peeking ");
  std::string rest;
  ASSERT_TRUE(r.read_until('\n', rest).ok());
  EXPECT_EQ(rest, "peeking world");
  EXPECT_EQ(r.peek(4).value(), "");
}

TEST(DetectInputFormat, TellsEachFormatFromItsFirstBytes) {
  ModelRecipe current, older, floret, floret_fasttext;
  older.layout = ModelLayout::Older;
  floret.layout = floret_fasttext.layout = ModelLayout::Floret;
  floret.floret_mode = kFloretModeFloret;
  floret.hashes = 2;
  const std::string text = "5 2 3 4 2 2166136261 < >\n0 0.5 1\n";
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {current.bytes(), "fasttext"},
      {older.bytes(), "fasttext"},
      {floret.bytes(), "floret"},
      {floret_fasttext.bytes(), "floret"},
      {std::vector<uint8_t>(text.begin(), text.end()), "floret-text"},
      {std::vector<uint8_t>(100, 0), "none"},
      {std::vector<uint8_t>(), "none"},
  };
  for (const auto& [bytes, format] : cases) EXPECT_EQ(detected(bytes), format) << format;

  // A current model whose LR update rate is 1 is still fastText's.
  auto lr_one = current.bytes();
  lr_one[52] = 1;
  EXPECT_EQ(detected(lr_one), "fasttext");

  auto none = detect_input_format("hello world\n");
  ASSERT_FALSE(none.ok());
  const std::string why = none.error().io_error().display();
  for (const InputFormat* format : input_formats()) {
    EXPECT_NE(why.find(std::string(format->name) + " ("), std::string::npos) << why;
  }
}

TEST(FastTextFamily, TheThreeLayoutsGiveTheSameVectors) {
  ModelRecipe current, older, floret;
  older.layout = ModelLayout::Older;
  floret.layout = ModelLayout::Floret;  // in fastText mode: fastText's n-grams
  auto a = read_as("fasttext", current.bytes());
  auto b = read_as("fasttext", older.bytes());
  auto c = read_as("floret", floret.bytes());
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  using FT = Embeddings<FastTextSubwordVocab, NdArray>;
  const FT& x = held<FT>(a.value());
  for (const auto* other : {&b.value(), &c.value()}) {
    const FT& y = held<FT>(*other);
    ASSERT_EQ(y.vocab().words().to_strings(), x.vocab().words().to_strings());
    ASSERT_EQ(y.storage().view().rows(), x.storage().view().rows());
    for (size_t i = 0; i < x.storage().view().rows(); ++i) {
      for (size_t j = 0; j < 2; ++j)
        EXPECT_EQ(y.storage().view().row(i)[j], x.storage().view().row(i)[j]);
    }
    EXPECT_EQ(y.norms()->values(), x.norms()->values());
  }
  // A current model keeps build_model's 13 keys; the others say where they
  // come from.
  EXPECT_FALSE(metadata_of(a.value()).table().contains("source_format"));
  EXPECT_EQ(metadata_of(b.value()).table()["source_format"].value_or(""), std::string("fasttext"));
  EXPECT_EQ(metadata_of(c.value()).table()["source_format"].value_or(""), std::string("floret"));
  EXPECT_EQ(metadata_of(c.value()).table()["mode"].value_or(""), std::string("fasttext"));
  EXPECT_EQ(metadata_of(c.value()).table()["hash_count"].value_or(0), 1);
}

// fastText gives its end-of-sentence token "</s>" no n-grams: its vector
// is its own row. varn.convert does the same whichever way it reads the
// model (into memory, from a mapping, floret's layout in fastText mode);
// build_model keeps averaging it with its n-grams, as it always has.
TEST(FastTextFamily, EndOfSentenceGetsItsOwnRow) {
  using FT = Embeddings<FastTextSubwordVocab, NdArray>;
  ModelRecipe recipe;
  recipe.entries = {{"ab", 0}, {"</s>", 0}, {"cd", 0}};
  // Row 1, "</s>"'s own: (2, 2.1) in the file.
  const float norm = std::hypot(2.0f, 2.1f);
  ReaderOver r(recipe.bytes());
  auto built = read_fasttext_private(*r, false);
  ASSERT_TRUE(built.ok()) << built.error().debug();
  const FT& averaged = built.value();
  EXPECT_NE(averaged.norms()->values()[1], norm);

  // Each way of converting gives fastText's vector to "</s>" and
  // build_model's to the other words.
  auto expect_fasttexts = [&](const auto& e, const char* how) {
    SCOPED_TRACE(how);
    auto eos = e.embedding("</s>");
    ASSERT_TRUE(eos.has_value());
    EXPECT_FLOAT_EQ((*eos)[0], 2.0f / norm);
    EXPECT_FLOAT_EQ((*eos)[1], 2.1f / norm);
    EXPECT_FLOAT_EQ(e.norms()->values()[1], norm);
    for (const char* word : {"ab", "cd"}) {
      auto row = e.embedding(word);
      ASSERT_TRUE(row.has_value());
      EXPECT_EQ((*row)[0], (*averaged.embedding(word))[0]) << word;
      EXPECT_EQ((*row)[1], (*averaged.embedding(word))[1]) << word;
    }
  };
  auto read = read_as("fasttext", recipe.bytes());
  ASSERT_TRUE(read.ok()) << read.error().debug();
  expect_fasttexts(held<FT>(read.value()), "into memory");
  ModelRecipe floret = recipe;
  floret.layout = ModelLayout::Floret;
  auto read_floret = read_as("floret", floret.bytes());
  ASSERT_TRUE(read_floret.ok()) << read_floret.error().debug();
  expect_fasttexts(held<FT>(read_floret.value()), "floret in fastText mode");

  TempDir dir;
  testing::TempFile input(recipe.bytes());
  auto failure = convert_file(input.path(), dir / "out.lw", "", ConvertOptions{}, nullptr);
  ASSERT_FALSE(failure.has_value()) << failure->display();
  File file = File::open_read(dir / "out.lw").value();
  BufReader reader(file.fd());
  auto loaded = mmap_embeddings(reader, RowCheck::kOnLoad);
  ASSERT_TRUE(loaded.ok());
  expect_fasttexts(loaded.value(), "from a mapping");
}

TEST(FastTextFamily, ModelsWithoutSubwordsKeepTheirWordRows) {
  // max_n 0, and max_n below min_n: fastText computes no n-grams for either.
  for (auto [min_n, max_n] : {std::pair{0u, 0u}, std::pair{3u, 0u}, std::pair{5u, 4u}}) {
    ModelRecipe shape;
    shape.min_n = min_n;
    shape.max_n = max_n;
    auto read = read_as("fasttext", shape.bytes());
    ASSERT_TRUE(read.ok()) << read.error().debug();
    const auto& e = held<Embeddings<SimpleVocab, NdArray>>(read.value());
    ASSERT_EQ(e.storage().shape().rows, 3u);  // the bucket rows are left out
    const float n0 = std::hypot(1.0f, 1.1f);
    EXPECT_FLOAT_EQ(e.norms()->values()[0], n0);
    EXPECT_FLOAT_EQ(e.storage().view().row(0)[1], 1.1f / n0);
    EXPECT_FALSE(e.embedding("unknown").has_value());
  }
}

TEST(FastTextFamily, SupervisedModelsOnlyWhenAsked) {
  ModelRecipe shape;
  shape.model = 3;
  shape.entries = {{"ab", 0}, {"cd", 0}, {"__label__x", 1}, {"__label__y", 1}};
  auto refused = read_as("fasttext", shape.bytes());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().io_error().display().find("--supervised"), std::string::npos);
  auto read = read_as("fasttext", shape.bytes(), /*supervised=*/true);
  ASSERT_TRUE(read.ok()) << read.error().debug();
  const auto& e = held<Embeddings<FastTextSubwordVocab, NdArray>>(read.value());
  EXPECT_EQ(e.vocab().words().to_strings(), (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(metadata_of(read.value()).table()["model"].value_or(""), std::string("Supervised"));

  shape.entries = {{"ab", 0}, {"__label__x", 1}, {"cd", 0}};
  auto misplaced = read_as("fasttext", shape.bytes(), true);
  ASSERT_FALSE(misplaced.ok());
  EXPECT_EQ(misplaced.error().display(),
            "Invalid file format: A word follows the labels in the vocabulary");
}

TEST(FastTextFamily, RefusesWhatItCannotConvertWithoutFaulting) {
  ModelRecipe min_zero, no_buckets, twice, rows;
  min_zero.min_n = 0;
  no_buckets.bucket = 0;
  twice.entries = {{"ab", 0}, {"cd", 0}, {"ab", 0}};
  const std::pair<ModelRecipe*, std::string> cases[] = {
      {&min_zero, "its n-grams are 0 to 4 characters long"},
      {&no_buckets, "no buckets"},
      {&twice, "The word 'ab' is listed twice, as words 0 and 2"},
  };
  for (auto& [shape, text] : cases) {
    for (ModelLayout layout : {ModelLayout::Current, ModelLayout::Older}) {
      shape->layout = layout;
      auto read = read_as("fasttext", shape->bytes());
      ASSERT_FALSE(read.ok()) << text;
      const Error& e = read.error();
      const std::string shown =
          e.kind() == Error::Kind::Read ? e.io_error().display() : e.display();
      EXPECT_NE(shown.find(text), std::string::npos) << shown;
    }
  }
  // One row short of words + buckets.
  rows.rows_delta = -1;
  auto read = read_as("fasttext", rows.bytes());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), Error::Kind::MatrixShape);

  // A configuration whose dimension is not the matrix's columns (2), in
  // every layout (the older one is told by a plausible dimension).
  for (auto [layout, dims] : {std::pair{ModelLayout::Current, 0u},
                              {ModelLayout::Current, 7u},
                              {ModelLayout::Current, 0xFFFFFFFFu},
                              {ModelLayout::Older, 7u},
                              {ModelLayout::Floret, 7u}}) {
    ModelRecipe recipe;
    recipe.layout = layout;
    recipe.dims = dims;
    auto wrong = read_as(layout == ModelLayout::Floret ? "floret" : "fasttext", recipe.bytes());
    ASSERT_FALSE(wrong.ok()) << dims;
    EXPECT_EQ(wrong.error().debug(),
              "MatrixShape(incompatible shape: the matrix has 2 columns, the "
              "model's configuration gives " +
                  std::to_string(dims) + " dimensions)");
  }
}

// varn.convert's wording: a quantized model (.ftz, a classifier) not asked
// for as one is refused as a classifier, and malformed content reads
// "Invalid file format: ..."; build_model's wording of the same files is
// fasttext_reader_test's.
TEST(FastTextFamily, RefusalsInConvertsWording) {
  auto patched = [](ModelRecipe recipe, size_t offset, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> file = recipe.bytes();
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<long>(offset));
    return file;
  };
  ModelRecipe plain, classifier, floret;
  classifier.model = 3;
  classifier.entries = {{"ab", 0}, {"cd", 0}, {"__label__x", 1}};
  floret.layout = ModelLayout::Floret;
  // Offsets in a current model: the loss at 32, the pruned size at 84, the
  // entries from 92 ("ab", "cd", "e": 35 bytes; the classifier's "ab", "cd",
  // "__label__x": 47), then the quantization flag.
  constexpr size_t kLoss = 32, kPruned = 84, kFlag = 92 + 35, kFirstType = 92 + 3 + 8;
  constexpr size_t kClassifierFlag = 92 + 47;
  const std::vector<uint8_t> zero(8, 0);
  const std::string classifier_refusal =
      "Cannot convert this model: it is a supervised fastText model (a classifier with 1 labels)";
  const struct {
    std::string format;
    std::vector<uint8_t> bytes;
    bool supervised;
    std::string shown;  // the start of what is shown
  } cases[] = {
      // fastText prunes dictionaries only when it quantizes.
      {"fasttext", patched(plain, kPruned, zero), false,
       "Invalid file format: A pruned vocabulary in a model that is not quantized"},
      // What follows the flag is read as a quantized matrix: a dense one's
      // rows are not one.
      {"fasttext", patched(plain, kFlag, {1}), false, "Invalid file format: "},
      {"fasttext", patched(classifier, kClassifierFlag, {1}), false, classifier_refusal},
      {"fasttext", patched(plain, kLoss, {9, 0, 0, 0}), false,
       "Invalid file format: Unknown loss: 9"},
      {"fasttext", patched(plain, kFirstType, {2}), false, "Invalid file format: Non-word entry"},
      {"floret", patched(floret, 52, {7, 0, 0, 0}), false,
       "Invalid file format: Unknown floret mode: 7"},
  };
  for (const auto& c : cases) {
    auto read = read_as(c.format, c.bytes, c.supervised);
    ASSERT_FALSE(read.ok()) << c.shown;
    const Error& e = read.error();
    const std::string shown =
        e.kind() == Error::Kind::Read ? e.display() + ": " + e.io_error().display() : e.display();
    EXPECT_EQ(shown.rfind(c.shown, 0), 0u) << shown;
  }
}

TEST(Floret, ModelsInFloretModeBecomeAFloretVocabulary) {
  ModelRecipe shape;
  shape.layout = ModelLayout::Floret;
  shape.floret_mode = kFloretModeFloret;
  shape.hashes = 3;
  auto read = read_as("floret", shape.bytes());
  ASSERT_TRUE(read.ok()) << read.error().debug();
  const auto& e = held<Embeddings<FloretSubwordVocab, NdArray>>(read.value());
  EXPECT_EQ(e.vocab().words_len(), 0u);
  EXPECT_EQ(e.vocab().indexer().hashes(), 3u);
  EXPECT_EQ(e.vocab().indexer().seed(), kFloretSeed);
  // The bucket rows only: row k of the file's bucket k, unchanged.
  ASSERT_EQ(e.storage().shape().rows, 5u);
  EXPECT_EQ(e.storage().view().row(0)[0], 4.0f);
  EXPECT_FALSE(e.norms().has_value());
  // Every word, the model's own too, gets the unit sum of its hashed rows.
  auto rows = e.vocab().subword_indices("ab");
  ASSERT_TRUE(rows.has_value());
  std::vector<float> sum(2, 0.0f);
  for (uint64_t row : *rows) e.storage().add_row_to(row, sum.data());
  const float norm = std::hypot(sum[0], sum[1]);
  auto vector = e.embedding("ab");
  ASSERT_TRUE(vector.has_value());
  EXPECT_FLOAT_EQ(vector->data()[0], sum[0] / norm);
  EXPECT_EQ(metadata_of(read.value()).table()["mode"].value_or(""), std::string("floret"));
}

std::vector<uint8_t> bytes_of(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(FloretText, ReadsTheTableAndRefusesMalformedLines) {
  auto read = read_as("floret-text", bytes_of("3 2 3 4 2 7 [ ]\n0 0.5 -1 \n1 2e-1 3\r\n2 4 5\n\n"));
  ASSERT_TRUE(read.ok()) << read.error().debug();
  const auto& e = held<Embeddings<FloretSubwordVocab, NdArray>>(read.value());
  EXPECT_EQ(e.vocab().bow(), "[");
  EXPECT_EQ(e.vocab().eow(), "]");
  EXPECT_EQ(e.vocab().indexer().seed(), 7u);
  EXPECT_EQ(e.vocab().indexer().buckets(), 3u);
  EXPECT_EQ(e.storage().view().row(1)[0], 0.2f);
  EXPECT_EQ(e.storage().view().row(2)[1], 5.0f);
  EXPECT_EQ(metadata_of(read.value()).table()["source_format"].value_or(""),
            std::string("floret-text"));

  const std::pair<std::string, std::string> bad[] = {
      {"2 2 3 4 2 7 < >\n0 1 2\n2 1 2\n", "at line 3: expected the row index 1"},
      {"2 2 3 4 2 7 < >\n0 1  \n1 1 2\n",
       "at line 2: expected the row index 0 and 2 numbers, found 1 value"},
      // The count is the line's, whichever of its values is not a number.
      {"2 2 3 4 2 7 < >\n0 1 x\n1 1 2\n",
       "at line 2: expected the row index 0 and 2 numbers, but 'x' is not a number"},
      {"2 2 3 4 2 7 < >\n0 x 1\n1 1 2\n",
       "at line 2: expected the row index 0 and 2 numbers, but 'x' is not a number"},
      {"2 2 3 4 2 7 < >\n0 1 2 3\n1 1 2\n",
       "at line 2: expected the row index 0 and 2 numbers, found 3 values"},
      // Values are separated by spaces, as spaCy splits them: a tab is not one.
      {"2 2 3 4 2 7 < >\n0 1\t2\n1 1 2\n",
       "at line 2: expected the row index 0 and 2 numbers, found 1 value"},
      {"2 2 3 4 2 7 < >\n0 1 2\n1 1 2\n2 1 2\n",
       "at line 4: more rows than the 2 the header announces"},
      {"2 2 3 4 2 7 < >\n0 1.000000 2.000000\n",
       "at line 3: the file ends after 1 rows, the header announces 2"},
      {"2 2 3 4 2 7 < >\n0 1 1e99\n1 1 2\n",
       "at line 2: expected the row index 0 and 2 numbers, but '1e99' is out of the range of a "
       "32-bit float"},
      {"2 2 3 4 5 7 < >\n0 1 1\n1 1 2\n", "hashes each n-gram to 5 rows"},
      {"2 2 0 4 2 7 < >\n0 1 1\n1 1 2\n", "its n-grams are 0 to 4"},
      {"2 x 3 4 2 7 < >\n", "at line 1: expected the header"},
  };
  for (const auto& [text, message] : bad) {
    auto r = read_as("floret-text", bytes_of(text));
    ASSERT_FALSE(r.ok()) << text;
    const Error& e = r.error();
    const std::string shown = e.kind() == Error::Kind::Read ? e.io_error().display() : e.display();
    EXPECT_NE(shown.find(message), std::string::npos) << shown;
  }
}

// A line that never ends (a pipe that sends digits for ever) is refused at
// the bound every text reader keeps, not held until memory runs out.
TEST(FloretText, ALineWithoutEndIsRefusedAtTheBound) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto* old_handler = std::signal(SIGPIPE, SIG_IGN);  // the writer learns of the end by EPIPE
  std::thread writer([fd = fds[1]] {
    const std::string header = "2 2 3 4 2 7 < >\n0 ";
    const std::string digits(1 << 16, '1');
    if (::write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size())) {
      while (::write(fd, digits.data(), digits.size()) > 0) {
      }
    }
    ::close(fd);
  });
  std::optional<Result<ImportedEmbeddings>> read;
  {
    File read_end(fds[0]);
    BufReader r(read_end.fd());
    read.emplace(find_input_format("floret-text")->read(r, ConvertOptions{}, nullptr));
  }
  writer.join();
  std::signal(SIGPIPE, old_handler);
  ASSERT_FALSE(read->ok());
  EXPECT_EQ(read->error().display(), "Invalid file format at line 2: the line is longer than " +
                                         std::to_string(kMaxTextLine) + " bytes");
}

// A reader over the bytes in an anonymous in-memory file (quicker than a
// file on disk, for the many prefixes below).
class MemoryReader {
 public:
  explicit MemoryReader(const std::vector<uint8_t>& bytes)
      : file_(::memfd_create("varn-test", MFD_CLOEXEC)) {
    if (!bytes.empty() &&
        ::write(file_.fd(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("writing an in-memory file failed");
    }
    ::lseek(file_.fd(), 0, SEEK_SET);
    reader_.emplace(file_.fd());
  }
  BufReader& operator*() { return *reader_; }
  BufReader* operator->() { return &*reader_; }

 private:
  File file_;
  std::optional<BufReader> reader_;
};

// Word vectors beside the fastText family: the header "N D" of the word2vec
// formats, a GloVe line, and binary vectors whose bytes may look like text.
TEST(DetectInputFormat, TellsWordVectorFormatsApart) {
  auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  Bytes gensim, numeric_word, ascii_values, line_end_first;
  gensim.str("2 3\nthe ").f32(0.25f).f32(-1).f32(3e7f).str("river ").f32(1).f32(2).f32(3);
  numeric_word.str("1 3\n1.5 ").f32(0.25f).f32(-1).f32(3e7f).str("\n");
  // The values 1.5e-19 ("1 2 " in ASCII) and 1 ("\0\0\x80?"): one byte text cannot hold.
  ascii_values.str("1 2\nthe ").u32(0x20322031).f32(1).str("\n");
  // A value whose first byte is a line end: the "line" before it is no row.
  line_end_first.str("1 2\nthe ").u32(0x3f80000a).f32(1);
  ModelRecipe older;
  older.layout = ModelLayout::Older;
  older.cols = 0x20;  // the first byte a space, as in "N D"
  const std::string kByteOrderMark = "\xEF\xBB\xBF";
  auto nul_in_value = text("2 3\nw0 0.1#0.2 0.3\nw1 0.4 0.5 0.6\n");
  nul_in_value[10] = 0;
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {gensim.take(), "word2vec-binary"},
      {numeric_word.take(), "word2vec-binary"},
      {ascii_values.take(), "word2vec-binary"},
      {line_end_first.take(), "word2vec-binary"},
      {text("2 3\nthe 0.25 -1 3e7\nriver 1 2 3\n"), "word2vec-text"},
      {text("2 3\r\nthe 0.25 -1 3e7 \r\nriver 1 2 3 \r\n"), "word2vec-text"},  // .vec, CRLF
      // A header, then a row it does not announce: its reader names the line.
      {text("1 2\nnew york 1 2\n"), "none"},  // named, its reader refuses the spaced word
      {text("3 5\nw0 0.1 0.2 0.3\n"), "word2vec-text"},
      {text("3 3\nw0 0,1 0.2 0.3\n"), "word2vec-text"},
      {nul_in_value, "word2vec-text"},                    // not binary for a byte text cannot hold
      {text("+3 3\nw0 0.1 0.2 0.3\n"), "word2vec-text"},  // gensim reads the '+' too
      {text("2 3\nthe 0.25 -1"), "word2vec-text"},        // the head cuts the first row
      {text("0 300\n"), "word2vec-text"},                 // no words: both formats hold it so
      {text("the 0.25 -1 3e7\nriver 1 2 3\n"), "glove"},
      {text("2 0.1 0.2 0.3\n"), "glove"},       // a number as the first word
      {text("1 2\nx 0.5\n"), "word2vec-text"},  // "1 2" is a header, never a word
      {text("caf\xe9 0.1 0.2\n"), "glove"},     // not UTF-8: the reader names the line
      {text("1 2\nhello\n"), "none"},
      {text("new york 1 2\n"), "none"},  // the first line gives the dimension
      // GloVe: lines of one field count, more than two.
      {text("the 0.1\nriver 0.2\n"), "none"},
      {text("the 0.1 0.2\nnew york 0.3 0.4\n"), "none"},  // named, it is read as GloVe
      {text("the 0.1 0.2\nw0 0.1 0.2 0.3\n"), "none"},
      {text(kByteOrderMark + "3 3\nw0 0.1 0.2 0.3\n"), "none"},
      {text("-3 3\nw0 0.1 0.2 0.3\n"), "none"},
      {text("123456789012345678901 3\nw0 0.1 0.2 0.3\n"), "none"},
      {text("hello world\n"), "none"},
      {older.bytes(), "fasttext"},
      {text(""), "none"},
  };
  for (const auto& [bytes, format] : cases) {
    EXPECT_EQ(detected(bytes), format)
        << std::string(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 12));
  }
}

// Every prefix of every format ends in an Error placed inside the file,
// never in a fault or an exception.
TEST(ConvertFormats, EveryTruncationIsAReadError) {
  ModelRecipe current, older, floret;
  current.entries = older.entries = {{"ab", 0}, {"__label__x", 1}};
  current.model = older.model = 3;
  older.layout = ModelLayout::Older;
  floret.layout = ModelLayout::Floret;
  floret.floret_mode = kFloretModeFloret;
  const std::pair<std::string, std::vector<uint8_t>> files[] = {
      {"fasttext", current.bytes()},
      {"fasttext", older.bytes()},
      {"floret", floret.bytes()},
      {"floret-text", bytes_of("2 2 3 4 2 7 < >\n0 0.5 -1\n1 2 3\n")},
  };
  for (const auto& [format, bytes] : files) {
    // The whole matrix must be there; the output matrix after it is not read.
    const size_t needed = format == "floret-text" ? bytes.size() - 1 : bytes.size() - 17;
    for (size_t n = 0; n < needed; ++n) {
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
      MemoryReader r(cut);
      auto read = find_input_format(format)->read(*r, ConvertOptions{.supervised = true}, nullptr);
      ASSERT_FALSE(read.ok()) << format << " cut to " << n;
      EXPECT_LE(r->item_start(), n) << format << " cut to " << n;
    }
  }
}

class Stages final : public Observer {
 public:
  void stage(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(ConvertFile, DetectsReadsAndWritesOrLeavesTheOutputAlone) {
  TempDir dir;
  ModelRecipe older;
  older.layout = ModelLayout::Older;
  testing::TempFile input(older.bytes());
  Stages stages;
  auto failure = convert_file(input.path(), dir / "out.lw", "", ConvertOptions{}, &stages);
  ASSERT_FALSE(failure.has_value()) << failure->display();
  EXPECT_EQ(stages.lines, (std::vector<std::string>{"Reading fasttext embeddings\n",
                                                    "Writing fasttext embeddings\n", "Done\n"}));
  {
    File file = File::open_read(dir / "out.lw").value();
    BufReader reader(file.fd());
    auto loaded = mmap_embeddings(reader, RowCheck::kOnLoad);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.value().vocab().words_len(), 3u);
  }

  testing::write_text(dir / "junk", std::string(200, 'j'));
  failure = convert_file(dir / "junk", dir / "junk.lw", "", ConvertOptions{}, nullptr);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, ConvertFailure::Kind::Input);
  EXPECT_EQ(failure->offset, 0u);
  failure = convert_file(input.path(), dir / "x.lw", "word3vec", ConvertOptions{}, nullptr);
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->display().find("Unknown input format 'word3vec'"), std::string::npos);

  // A file cut short fails where its data ends, and the output stays away.
  auto cut = older.bytes();
  cut.resize(100);
  testing::TempFile short_input(cut);
  failure =
      convert_file(short_input.path(), dir / "short.lw", "fasttext", ConvertOptions{}, nullptr);
  ASSERT_TRUE(failure.has_value());
  EXPECT_LE(failure->offset.value_or(999), 100u);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"junk", "out.lw"}));
}

}  // namespace
}  // namespace varn
