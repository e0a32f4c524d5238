// Batch lookups and cosine top-k over loaded whole-word files.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "embeddings/batch.h"
#include "embeddings/load_file.h"
#include "embeddings/similarity.h"
#include "test_embeddings.h"
#include "test_support.h"
#include "util/fault.h"
#include "util/parallel.h"

namespace varn {
namespace {

using testing::Bytes;
using testing::simple_file;
using testing::TempFile;

LoadedEmbeddings load(const TempFile& file) { return testing::load_or_throw(file.path()); }

// The order matters: the position of a word here is the row the similarity tests expect, so "twin"
// is row 3 and "zero" is row 2.
const std::vector<std::string> kWords = {"a", "b", "zero", "twin", "nan"};
// Row i holds the three values of kWords[i]. "twin" has length 2, which tells the stored vector (a
// lookup gives 2) from its direction (its cosine with "a" is 1).
const std::vector<float> kMatrix = {
    1,   0, 0,  //
    0,   1, 0,  //
    0,   0, 0,  //
    2,   0, 0,  // same direction as "a"
    NAN, 0, 0,
};

TEST(LookupBatch, FillsStridedRowsAndZeroesWordsWithoutVectors) {
  TempFile file(simple_file(kWords, kMatrix, 3));
  LoadedEmbeddings e = load(file);
  std::vector<std::string_view> words = {"b", "nope", "twin"};
  // A 3 x 3 view with every other column of a 3 x 6 buffer.
  std::vector<float> buffer(18, 7.0f);
  // Strides are in bytes: 24 from row to row, 8 from column to column. Element (1, 2) is thus
  // float 6 + 4 = 10 of the buffer, and the odd floats lie outside the view.
  MatView out{reinterpret_cast<char*>(buffer.data()), 6 * sizeof(float), 2 * sizeof(float), 3, 3};
  bool found[3];
  EXPECT_EQ(lookup_batch(e, words, out, found), 2u);
  EXPECT_TRUE(found[0]);
  EXPECT_FALSE(found[1]);
  EXPECT_TRUE(found[2]);
  // The 7s are the columns between, which must keep their marker. The middle row shows that a word
  // without a vector is overwritten with zeros rather than skipped.
  const std::vector<float> expected = {0, 7, 1, 7, 0, 7,  //
                                       0, 7, 0, 7, 0, 7,  //
                                       2, 7, 0, 7, 0, 7};
  EXPECT_EQ(buffer, expected);

  // Two rows for three words: a shape that does not match the batch is a fault, not a partial
  // fill.
  MatView wrong{reinterpret_cast<char*>(buffer.data()), 6 * sizeof(float), sizeof(float), 2, 3};
  EXPECT_THROW(lookup_batch(e, words, wrong, found), InternalFault);
}

TEST(LookupBatch, SplitBatchMatchesSingleLookups) {
  // Enough words for more than one worker thread on a machine with several
  // cores.
  TempFile file(simple_file(kWords, kMatrix, 3));
  LoadedEmbeddings e = load(file);
  // "nan" is left out because the rows are compared with ==, and a NaN never equals itself.
  const std::vector<std::string> names = {"twin", "nope", "a", "b", "zero"};
  std::vector<std::string_view> words;
  // Steps of 7 over 5 names visit the indices 0, 2, 4, 1, 3 and start again, so hits and misses
  // alternate throughout the batch.
  for (size_t i = 0; i < 70001; ++i) words.push_back(names[i * 7 % names.size()]);
  // The 5s would show up in any row the batch failed to write, including those of "nope", which
  // must come back as zeros.
  std::vector<float> buffer(words.size() * 3, 5.0f);
  MatView out{reinterpret_cast<char*>(buffer.data()), 3 * sizeof(float), sizeof(float),
              words.size(), 3};
  // A std::vector<bool> packs its bits and has no bool* to hand over.
  std::unique_ptr<bool[]> found(new bool[words.size()]);
  size_t hits = lookup_batch(e, words, out, found.get());
  size_t expected_hits = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    std::vector<float> one(3, 0.0f);
    bool ok = e.embedding_into(words[i], VecView::contiguous(one.data(), 3));
    expected_hits += ok;
    ASSERT_EQ(found[i], ok) << i;
    ASSERT_EQ(std::vector<float>(buffer.begin() + i * 3, buffer.begin() + i * 3 + 3), one) << i;
  }
  EXPECT_EQ(hits, expected_hits);
}

TEST(MostSimilar, RanksByCosineWithTiesInRowOrder) {
  TempFile file(simple_file(kWords, kMatrix, 3));
  LoadedEmbeddings e = load(file);
  std::vector<float> q = {1, 1, 0};
  // Asking for more than there is gives what there is. The score of "twin" is 2 / (2 * sqrt(2)),
  // the same as 1 / sqrt(2) for "a", so its length does not count.
  auto found = most_similar(e, vector_query(e, q), 10);
  // "a", "b" and "twin" tie, in row order; the zero row scores 0; the NaN
  // row is left out.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].row, 0u);
  EXPECT_EQ(found[1].row, 1u);
  EXPECT_EQ(found[2].row, 3u);
  EXPECT_EQ(found[3].row, 2u);
  EXPECT_FLOAT_EQ(found[0].score, std::sqrt(0.5f));
  EXPECT_EQ(found[3].score, 0.0f);
  EXPECT_TRUE(most_similar(e, vector_query(e, q), 0).empty());

  std::string_view a = "a";
  // The query made from words leaves those words out of the answer: "a" itself would score 1, yet
  // row 3 comes first.
  auto query = std::get<SimilarityQuery>(words_query(e, {&a, 1}, {}));
  auto without_a = most_similar(e, query, 2);
  ASSERT_EQ(without_a.size(), 2u);
  EXPECT_EQ(without_a[0].row, 3u);
  EXPECT_FLOAT_EQ(without_a[0].score, 1.0f);

  std::string_view missing[] = {"a", "nope"};
  // When a word has no vector, the result holds its position in the list instead of a query:
  // "nope" is at 1.
  EXPECT_EQ(std::get<size_t>(words_query(e, missing, {})), 1u);
  // Two values against a matrix of three columns.
  EXPECT_THROW(vector_query(e, std::vector<float>{1, 2}), InternalFault);
}

TEST(MostSimilar, SplitScanOfALargeMatrixMatchesBruteForce) {
  // Enough values for more than one worker thread on a machine with several
  // cores; the answer must not depend on the split.
  const uint32_t dims = 64;
  const size_t rows = 140000;
  const std::vector<float> matrix = testing::normal_values(rows * dims, 5);
  std::vector<std::string> words(rows);
  for (size_t i = 0; i < rows; ++i) words[i] = "w" + std::to_string(i);
  TempFile file(simple_file(words, matrix, dims));
  LoadedEmbeddings e = load(file);

  // The query is a copy of row 17. A vector query excludes no row, so that row is expected among
  // the results with a score of about 1.
  std::vector<float> q(matrix.begin() + 17 * dims, matrix.begin() + 18 * dims);
  // The reference is summed in double precision, independently of the code under test; hence the
  // tolerance on the scores below, while the rows must match exactly.
  std::vector<double> scores(rows);
  double qn = 0;
  for (float v : q) qn += double(v) * v;
  for (size_t i = 0; i < rows; ++i) {
    double dot = 0, n = 0;
    for (size_t j = 0; j < dims; ++j) {
      dot += double(matrix[i * dims + j]) * q[j];
      n += double(matrix[i * dims + j]) * matrix[i * dims + j];
    }
    scores[i] = dot / std::sqrt(n * qn);
  }
  std::vector<size_t> order(rows);
  std::iota(order.begin(), order.end(), 0);
  // Only the first 8 places are sorted; the rest of `order` is in no particular order and is not
  // read.
  std::partial_sort(order.begin(), order.begin() + 8, order.end(),
                    [&](size_t x, size_t y) { return scores[x] > scores[y]; });

  auto found = most_similar(e, vector_query(e, q), 8);
  ASSERT_EQ(found.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(found[i].row, order[i]);
    EXPECT_NEAR(found[i].score, scores[order[i]], 1e-5);
  }
}

// The split both calls share: every index in exactly one range, ranges in
// order, and a failure on a worker thread comes back to the caller.
TEST(SplitAcrossThreads, CoversTheRangeOnceAndRethrowsTheFirstFailure) {
  for (size_t workers : {1u, 3u}) {
    // Sized before the split, so that each range writes only its own element and the threads need
    // no lock.
    std::vector<std::pair<uint64_t, uint64_t>> ranges(workers);
    split_across_threads(10, workers, [&](size_t w, uint64_t begin, uint64_t end) {
      ranges[w] = {begin, end};
    });
    EXPECT_EQ(ranges.front().first, 0u);
    EXPECT_EQ(ranges.back().second, 10u);
    // Each range starts where the previous one ended; with the first at 0 and the last ending at
    // 10, no index is missed or given twice.
    for (size_t w = 1; w < workers; ++w) EXPECT_EQ(ranges[w].first, ranges[w - 1].second);
  }
  try {
    // Ranges 1 and 2 both throw. The one expected back is the first in range order, whichever
    // thread happens to fail earlier.
    split_across_threads(10, 3, [](size_t w, uint64_t, uint64_t) {
      if (w > 0) throw std::runtime_error("range " + std::to_string(w));
    });
    ADD_FAILURE() << "no failure came back";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "range 1");
  }
}

}  // namespace
}  // namespace varn
