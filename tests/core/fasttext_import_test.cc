#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "compat/fasttext/import.h"
#include "compat/fasttext/model_reader.h"
#include "test_support.h"
#include "util/fault.h"

namespace varn {
namespace {

using testing::Bytes;
using testing::ReaderOver;

FastTextSubwordVocab vocab_of(std::vector<std::string> words, uint32_t min_n, uint32_t max_n,
                              uint64_t buckets) {
  WordList list;
  for (const auto& w : words) list.push_back(w);
  return FastTextSubwordVocab(std::move(list), min_n, max_n, FastTextIndexer(buckets), "<", ">");
}

// A whole model file: skip-gram, negative sampling, the given n-gram
// lengths, bucket count and input matrix (rows x cols values).
Bytes model_bytes(const std::vector<std::string>& words, uint32_t bucket, uint32_t min_n,
                  uint32_t max_n, uint64_t rows, uint64_t cols, const std::vector<float>& values) {
  Bytes b;
  b.u32(kFastTextMagic).u32(12);
  // The configured dimension follows the 4-byte magic and the 4-byte version, so it starts at byte
  // 8, where a later test patches it.
  b.u32(static_cast<uint32_t>(cols)).u32(5).u32(5).u32(1).u32(5).u32(1).u32(2).u32(2);
  b.u32(bucket).u32(min_n).u32(max_n).u32(100).f64(1e-4);
  b.u32(static_cast<uint32_t>(words.size())).u32(static_cast<uint32_t>(words.size()));
  b.u32(0).u64(99).i64(-1);
  for (const auto& w : words) b.str(w).u8(0).u64(3).u8(0);
  // Rows and columns are written as given, with no check against the words, buckets or values, so
  // that tests can build inconsistent models.
  b.u8(0).u64(rows).u64(cols);
  for (float v : values) b.f32(v);
  b.u8(0).u64(0).u64(cols);  // output matrix, never read
  return b;
}

TEST(FastTextWordVectors, WorkedExampleSumsInEnumerationOrder) {
  // "ab" -> "<ab>", "<ab", "ab>" (buckets 621742, 209508, 1241756 of
  // 2000000); "a" -> "<a>" (bucket 1087600).
  const uint64_t B = 2000000, W = 2;
  auto vocab = vocab_of({"ab", "a"}, 3, 6, B);
  Matrix m(W + B, 2);
  // Column 0 exposes the order of summation: adding -1e8 straight after 1e8 would leave 1 + 1 = 2
  // and give 0.5 instead of 0.25.
  m.row(0)[0] = 1e8f;
  m.row(W + 621742)[0] = 1.0f;
  m.row(W + 209508)[0] = -1e8f;
  m.row(W + 1241756)[0] = 1.0f;
  // Distinct powers of two, so that leaving out any one row changes the sum 2 + 4 + 8 + 16 = 30.
  m.row(0)[1] = 2.0f;
  m.row(W + 621742)[1] = 4.0f;
  m.row(W + 209508)[1] = 8.0f;
  m.row(W + 1241756)[1] = 16.0f;
  m.row(1)[0] = 3.0f;
  m.row(W + 1087600)[0] = 5.0f;
  // The bucket row of "<a>" is not set in this column, so the result is (-1 + 0) / 2 = -0.5, which
  // relies on a new Matrix holding zeros.
  m.row(1)[1] = -1.0f;
  NdArray matrix(std::move(m));
  add_subword_embeddings(vocab, matrix);
  const Matrix& out = matrix.view();
  // ((1e8 + 1) - 1e8) + 1 = 1 in f32 (1e8 + 1 rounds to 1e8); then / 4.
  EXPECT_EQ(out.row(0)[0], 0.25f);
  EXPECT_EQ(out.row(0)[1], 30.0f / 4.0f);
  EXPECT_EQ(out.row(1)[0], 4.0f);
  EXPECT_EQ(out.row(1)[1], -0.5f);
  // Bucket rows are only read.
  EXPECT_EQ(out.row(W + 209508)[0], -1e8f);
  EXPECT_EQ(out.row(W + 1087600)[0], 5.0f);
}

TEST(FastTextWordVectors, TrueDivisionAndWordsWithoutNgrams) {
  // min_n = max_n = 3 with 7 buckets: "ab" -> "<ab" (5), "ab>" (2): three
  // rows, a division by 3 (which a multiplication by 1/3 would round to
  // 1.1000001). "x" -> "<x>" alone. With min_n 4, "a" has no n-gram.
  auto vocab = vocab_of({"ab", "x"}, 3, 3, 7);
  Matrix m(2 + 7, 1);
  m.row(0)[0] = 3.3000002f;
  m.row(1)[0] = 1.0f;
  NdArray matrix(std::move(m));
  add_subword_embeddings(vocab, matrix);
  EXPECT_EQ(matrix.view().row(0)[0], 3.3000002f / 3.0f);
  EXPECT_EQ(matrix.view().row(0)[0], 1.1f);
  EXPECT_EQ(matrix.view().row(1)[0], 0.5f);  // "<x>" hashes to an empty row

  auto no_ngrams = vocab_of({"a"}, 4, 6, 3);
  Matrix m2(1 + 3, 1);
  m2.row(0)[0] = 7.0f;
  // The 100s would show up if a bucket row were added; with no n-grams the word's row must stay as
  // it is.
  m2.row(1)[0] = m2.row(2)[0] = m2.row(3)[0] = 100.0f;
  NdArray matrix2(std::move(m2));
  add_subword_embeddings(no_ngrams, matrix2);
  EXPECT_EQ(matrix2.view().row(0)[0], 7.0f);
}

TEST(FastTextImport, ReadsAWholeModel) {
  // Two words, 3 buckets, 2 columns. "a" -> "<a>"; "bc" -> "<bc>", "<bc",
  // "bc>"; every bucket row is (1, 1).
  std::vector<float> values = {3, 4, 0, 0, 1, 1, 1, 1, 1, 1};
  // All bucket rows are equal, so the expected values do not depend on which buckets the n-grams
  // hash to.
  ReaderOver r(model_bytes({"a", "bc"}, 3, 3, 6, 5, 2, values).take());
  auto result = read_fasttext_private(*r, false);
  ASSERT_TRUE(result.ok()) << result.error().debug();
  const FastTextEmbeddings& e = result.value();
  EXPECT_EQ(e.vocab().words_len(), 2u);
  EXPECT_EQ(e.vocab().vocab_len(), 5u);
  EXPECT_EQ(e.vocab().min_n(), 3u);
  EXPECT_EQ(e.vocab().max_n(), 6u);
  EXPECT_EQ(e.vocab().indexer().bucket_setting(), 3u);
  EXPECT_EQ(e.storage().shape().rows, 5u);
  EXPECT_EQ(e.storage().shape().dims, 2u);
  // "a": (3,4)+(1,1) / 2 = (2, 2.5), norm sqrt(10.25); "bc": 3 x (1,1) / 4.
  const auto& norms = e.norms()->values();
  ASSERT_EQ(norms.size(), 2u);
  // Norms are taken after averaging and before scaling: 2 * 2 + 2.5 * 2.5 = 10.25.
  EXPECT_FLOAT_EQ(norms[0], std::sqrt(10.25f));
  EXPECT_FLOAT_EQ(norms[1], std::sqrt(2 * 0.75f * 0.75f));
  const Matrix& m = e.storage().view();
  EXPECT_FLOAT_EQ(m.row(0)[0], 2.0f / std::sqrt(10.25f));
  EXPECT_FLOAT_EQ(m.row(1)[0], std::sqrt(0.5f));
  EXPECT_EQ(m.row(2)[0], 1.0f);  // bucket rows are not scaled
  const toml::table& meta = e.metadata()->table();
  EXPECT_EQ(meta.size(), 13u);
  EXPECT_EQ(meta["model"].value<std::string>(), "SkipGram");
  EXPECT_EQ(meta["loss"].value<std::string>(), "NegativeSampling");
  EXPECT_EQ(meta["bucket"].value<int64_t>(), 3);
  EXPECT_EQ(meta["dims"].value<int64_t>(), 2);
}

// The configuration's dimension must be the matrix's columns: a model that
// says otherwise is refused by both readers (the one that reads the matrix
// and the one that maps it) with the message of a matrix of the wrong shape,
// instead of recording the bogus dimension in the metadata.
TEST(FastTextImport, DimsMustBeTheColumns) {
  for (uint32_t dims : {0u, 2u, 100u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(dims);
    auto bytes = model_bytes({"a"}, 1, 3, 6, 2, 3, {1, 2, 3, 4, 5, 6}).take();
    std::memcpy(&bytes[8], &dims, sizeof dims);  // configured dims
    const std::string debug =
        "MatrixShape(incompatible shape: the matrix has 3 columns, the "
        "model's configuration gives " +
        std::to_string(dims) + " dimensions)";
    ReaderOver r(bytes);
    auto result = read_fasttext_private(*r, false);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "Cannot construct matrix with the given shape");
    EXPECT_EQ(result.error().debug(), debug);
    ReaderOver again(bytes);
    auto prefix = read_fasttext_prefix(*again, false);
    ASSERT_FALSE(prefix.ok());
    EXPECT_EQ(prefix.error().debug(), debug);
  }
}

TEST(FastTextImport, RowCountMustBeWordsPlusBuckets) {
  for (uint64_t rows : {4u, 6u, 0u}) {
    // The data matches the announced row count, so only the mismatch with 2 + 3 = 5 is left to
    // report, not a short read.
    std::vector<float> values(rows * 2, 1.0f);
    ReaderOver r(model_bytes({"a", "bc"}, 3, 3, 6, rows, 2, values).take());
    auto result = read_fasttext_private(*r, false);
    ASSERT_FALSE(result.ok()) << rows;
    EXPECT_EQ(result.error().kind(), Error::Kind::MatrixShape);
    EXPECT_EQ(result.error().display(), "Cannot construct matrix with the given shape");
  }
}

TEST(FastTextImport, FaultsOnImpossibleVocabularies) {
  {
    // One above the limit. The row count of 0 does not fit either, so the fault has to come before
    // the shape error.
    ReaderOver r(model_bytes({"a"}, 2147483648u, 3, 6, 0, 2, {}).take());
    try {
      (void)read_fasttext_private(*r, false);
      FAIL() << "no fault";
    } catch (const InternalFault& f) {
      EXPECT_EQ(f.message(), "The largest possible number of buckets is: 2147483647");
    }
  }
  {
    ReaderOver r(model_bytes({"a", "a"}, 1, 3, 6, 3, 1, {1, 2, 3}).take());
    EXPECT_THROW((void)read_fasttext_private(*r, false), InternalFault);
  }
}

TEST(FastTextImport, LossyModeKeepsInvalidWords) {
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is a plain "(" and cannot continue it.
  auto bytes = model_bytes({"a", "\xc3\x28"}, 1, 3, 6, 3, 1, {1, 2, 3}).take();
  {
    ReaderOver r(bytes);
    auto strict = read_fasttext_private(*r, false);
    ASSERT_FALSE(strict.ok());
    EXPECT_EQ(strict.error().kind(), Error::Kind::Format);
  }
  ReaderOver r(bytes);
  auto lossy = read_fasttext_private(*r, true);
  ASSERT_TRUE(lossy.ok());
  // Only the stray byte becomes U+FFFD; the "(" survives and the word keeps its index.
  EXPECT_EQ(lossy.value().vocab().words()[1], "\xef\xbf\xbd(");
}

}  // namespace
}  // namespace varn
