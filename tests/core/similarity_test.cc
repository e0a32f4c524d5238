// Batches of cosine queries over loaded whole-word files: one pass answers
// them all, as one query at a time would, over rows of any scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "embeddings/load_file.h"
#include "embeddings/similarity.h"
#include "test_embeddings.h"
#include "test_support.h"
#include "util/fault.h"

namespace varn {
namespace {

using testing::Bytes;
using testing::normal_values;
using testing::simple_file;
using testing::TempFile;

LoadedEmbeddings load(const TempFile& file) { return testing::load_or_throw(file.path()); }

std::vector<std::string> names(size_t n) {
  std::vector<std::string> words(n);
  for (size_t i = 0; i < n; ++i) words[i] = "w" + std::to_string(i);
  return words;
}

// Cosine in double.
double cosine(const float* a, const float* b, size_t d) {
  double dot = 0, na = 0, nb = 0;
  for (size_t j = 0; j < d; ++j) {
    dot += double(a[j]) * b[j];
    na += double(a[j]) * a[j];
    nb += double(b[j]) * b[j];
  }
  return na == 0 || nb == 0 ? 0.0 : dot / std::sqrt(na * nb);
}

TEST(MostSimilarBatch, EqualsOneQueryAtATimeAndBruteForce) {
  // More queries than one tile and enough rows for several blocks (and
  // several worker threads where there are cores).
  const uint32_t dims = 32;
  const size_t rows = 4000, count = 70;
  std::vector<float> matrix = normal_values(rows * dims, 11);
  TempFile file(simple_file(names(rows), matrix, dims));
  LoadedEmbeddings e = load(file);
  std::vector<float> values = normal_values(count * dims, 12);
  QueryBatch batch = vector_queries(e, values.data(), count);
  for (size_t q = 0; q < count; ++q) batch.skip.push_back({q * 7, q * 7 + 1});

  const RowRange range{100, 3500};
  auto answers = most_similar(e, batch, 5, range);
  ASSERT_EQ(answers.size(), count);
  for (size_t q = 0; q < count; ++q) {
    SimilarityQuery one = vector_query(e, {values.data() + q * dims, dims});
    one.skip = batch.skip[q];
    auto single = most_similar(e, one, 5, range);
    ASSERT_EQ(answers[q].size(), 5u);
    ASSERT_EQ(single.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(answers[q][i].row, single[i].row) << q;
      EXPECT_NEAR(answers[q][i].score, single[i].score, 1e-6) << q;
      const uint64_t row = answers[q][i].row;
      EXPECT_TRUE(row >= range.begin && row < range.end);
      EXPECT_NE(row, q * 7);
      EXPECT_NE(row, q * 7 + 1);
      EXPECT_NEAR(answers[q][i].score, cosine(&matrix[row * dims], &values[q * dims], dims), 1e-5);
    }
    // Nothing better was passed over.
    double worst = answers[q].back().score;
    for (uint64_t row = range.begin; row < range.end; ++row) {
      if (row == q * 7 || row == q * 7 + 1) continue;
      bool kept = false;
      for (const auto& n : answers[q]) kept |= n.row == row;
      if (!kept) ASSERT_LE(cosine(&matrix[row * dims], &values[q * dims], dims), worst + 1e-6);
    }
  }

  // All the scores of a range, as the top k scored them.
  Matrix two(2, dims);
  std::copy(batch.vectors.row(3), batch.vectors.row(3) + dims, two.row(0));
  std::copy(batch.vectors.row(9), batch.vectors.row(9) + dims, two.row(1));
  std::vector<float> all(2 * 700);
  cosine_scores(e, two, {300, 1000}, all.data());
  for (size_t q = 0; q < 2; ++q) {
    for (size_t i = 0; i < 700; ++i) {
      ASSERT_NEAR(all[q * 700 + i], cosine(&matrix[(300 + i) * dims], two.row(q), dims), 1e-5);
    }
  }
  for (const auto& n : answers[3]) {
    if (n.row >= 300 && n.row < 1000) EXPECT_EQ(all[n.row - 300], n.score);
  }
}

TEST(MostSimilarBatch, ALargeAnswerIsWrittenInPlaceAGroupOfQueriesAtATime) {
  // 4,100 queries keeping 1,100 rows each: more best-k heaps than one group
  // of queries may hold, so they are answered in several passes, whose
  // answers must be those of one query at a time.
  const uint32_t dims = 4;
  const size_t rows = 1200, count = 4100, k = 2000;
  TempFile file(simple_file(names(rows), normal_values(rows * dims, 21), dims));
  LoadedEmbeddings e = load(file);
  std::vector<float> values = normal_values(count * dims, 22);
  QueryBatch batch = vector_queries(e, values.data(), count);
  for (size_t q = 0; q < count; ++q) batch.skip.push_back({q % 1100});
  const RowRange range{0, 1100};  // 1,100 rows, one of them left out of each answer

  std::vector<int64_t> found(count * 1100, 7);
  std::vector<float> scores(count * 1100, 7.0f);
  ASSERT_EQ(most_similar_into(e, batch, k, range, found.data(), scores.data()), 1100u);
  auto answers = most_similar(e, batch, k, range);
  ASSERT_EQ(answers.size(), count);
  for (size_t q = 0; q < count; ++q) {
    ASSERT_EQ(answers[q].size(), 1099u) << q;
    for (size_t i = 0; i < 1099; ++i) {
      ASSERT_EQ(found[q * 1100 + i], static_cast<int64_t>(answers[q][i].row)) << q;
      ASSERT_EQ(scores[q * 1100 + i], answers[q][i].score) << q;
    }
    ASSERT_EQ(found[q * 1100 + 1099], -1) << q;
    ASSERT_TRUE(std::isnan(scores[q * 1100 + 1099])) << q;
  }
  // Every row but the skipped one is in each answer, in the order of its
  // score for that query (a single product may round the last bit apart).
  std::vector<size_t> sample;
  for (size_t q = 0; q < count; q += 37) sample.push_back(q);
  sample.push_back(count - 1);
  for (size_t q : sample) {
    SimilarityQuery one = vector_query(e, {values.data() + q * dims, dims});
    one.skip = batch.skip[q];
    auto single = most_similar(e, one, k, range);
    ASSERT_EQ(single.size(), 1099u);
    std::vector<float> score_of(rows, NAN);
    for (const auto& n : single) score_of[n.row] = n.score;
    for (size_t i = 0; i < 1099; ++i) {
      EXPECT_NEAR(answers[q][i].score, score_of[answers[q][i].row], 1e-6) << q;
      if (i > 0) EXPECT_LE(answers[q][i].score, answers[q][i - 1].score) << q;
    }
  }
}

TEST(MostSimilarBatch, RangesAndCounts) {
  TempFile file(simple_file(names(4), {1, 0, 0, 1, 1, 0, 0, 1}, 2));
  LoadedEmbeddings e = load(file);
  std::vector<float> q = {1, 0, 0, 1};
  QueryBatch batch = vector_queries(e, q.data(), 2);
  auto answers = most_similar(e, batch, 10, {1, 100});  // cut to rows [1, 4)
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_EQ(answers[0].size(), 3u);
  EXPECT_EQ(answers[0][0].row, 2u);
  EXPECT_EQ(answers[1][0].row, 1u);  // rows 1 and 3 tie: row order
  EXPECT_EQ(answers[1][1].row, 3u);
  EXPECT_TRUE(most_similar(e, batch, 10, {3, 2})[0].empty());
  EXPECT_TRUE(most_similar(e, batch, 0)[1].empty());
  EXPECT_TRUE(most_similar(e, QueryBatch{Matrix(0, 2), {}}, 3).empty());
  EXPECT_EQ(word_range(e, {5, 9}).begin, 4u);
  batch.skip = {{}};
  EXPECT_THROW(most_similar(e, batch, 1), InternalFault);
  EXPECT_THROW(cosine_scores(e, Matrix(1, 3), {}, nullptr), InternalFault);
}

TEST(MostSimilarBatch, RowsAndQueriesOfAnyScale) {
  // Rows whose f32 sums of squares overflow or vanish are scored in double:
  // the same cosine as their unscaled copies. The zero row scores 0, the NaN
  // row is left out.
  const float base[] = {3, 4, 0, -1};
  std::vector<float> matrix;
  for (double scale : {1.0, 1e25, 1e-25, 1e38 / 8, 1e-38, 0.0}) {
    for (float v : base) matrix.push_back(static_cast<float>(v * scale));
  }
  for (float v : {NAN, 1.0f, 0.0f, 0.0f}) matrix.push_back(v);
  TempFile file(simple_file(names(7), matrix, 4));
  LoadedEmbeddings e = load(file);

  for (double scale : {1.0, 1e30, 1e-30, 1e-38}) {
    SCOPED_TRACE(scale);
    std::vector<float> q = {static_cast<float>(3 * scale), static_cast<float>(4.5 * scale), 0,
                            static_cast<float>(-1 * scale)};
    auto found = most_similar(e, vector_query(e, q), 10);
    ASSERT_EQ(found.size(), 6u);
    const double expected = cosine(base, q.data(), 4);
    std::vector<uint64_t> rows;
    for (size_t i = 0; i < 5; ++i) {
      rows.push_back(found[i].row);
      EXPECT_NEAR(found[i].score, expected, scale < 1e-37 ? 1e-5 : 1e-6);
    }
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(found[5].row, 5u);
    EXPECT_EQ(found[5].score, 0.0f);
  }
}

}  // namespace
}  // namespace varn
