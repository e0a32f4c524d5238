// Similarity over product-quantized files: a few queries are scored from the
// codes (lookup tables), larger batches by rebuilding the rows; both give
// the cosines of the rebuilt rows, whatever the projection. Unknown words
// sum their rows in the centroids' space and rotate once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "embeddings/load_file.h"
#include "embeddings/quantized_scan.h"
#include "embeddings/similarity.h"
#include "test_embeddings.h"
#include "test_support.h"
#include "util/fault.h"

namespace varn {
namespace {

using testing::Bytes;
using testing::normal_values;
using testing::TempFile;

// 256 centroids: 3,000 random rows of 4 codes then hardly ever share all
// four, which would tie their scores.
constexpr uint32_t kQ = 4, kK = 256, kSub = 3, kDims = kQ * kSub;

enum class Projection { kNone, kRotation, kScaledRotation, kSkewed };

// An R x R projection of the kind asked for: a rotation from Gram-Schmidt
// over random vectors, the same times 2, or a random matrix.
std::vector<float> projection(Projection kind) {
  std::vector<float> p = normal_values(kDims * kDims, 3);
  if (kind == Projection::kSkewed) return p;
  for (uint32_t i = 0; i < kDims; ++i) {
    float* row = p.data() + i * kDims;
    for (uint32_t j = 0; j < i; ++j) {
      const float* other = p.data() + j * kDims;
      double dot = 0;
      for (uint32_t k = 0; k < kDims; ++k) dot += double(row[k]) * other[k];
      for (uint32_t k = 0; k < kDims; ++k) row[k] -= static_cast<float>(dot) * other[k];
    }
    double norm = 0;
    for (uint32_t k = 0; k < kDims; ++k) norm += double(row[k]) * row[k];
    for (uint32_t k = 0; k < kDims; ++k) row[k] /= static_cast<float>(std::sqrt(norm));
  }
  if (kind == Projection::kScaledRotation) {
    for (float& v : p) v *= 2.0f;
  }
  return p;
}

// A file with a SimpleVocab of `words` words and a QuantizedArray of those
// rows, with norms: some zero, one negative, one NaN; subvectors of `sub`
// values (kSub for a projection).
TempFile quantized_file(size_t words, Projection kind, uint32_t centroids = kK,
                        uint32_t sub = kSub) {
  std::mt19937 rng(5);
  Bytes b;
  b.str("LxWv").u32(0).u32(2).u32(1).u32(4);
  b.u32(1).u64(0).u64(words);
  for (size_t i = 0; i < words; ++i) b.vstr("w" + std::to_string(i));
  b.u32(4).u64(0).u32(kind == Projection::kNone ? 0 : 1).u32(1);
  b.u32(kQ).u32(kQ * sub).u32(centroids).u64(words).u32(1).u32(10).pad4();
  if (kind != Projection::kNone) {
    for (float v : projection(kind)) b.f32(v);
  }
  for (float v : normal_values(size_t{kQ} * centroids * sub, 4)) b.f32(v);
  std::uniform_real_distribution<float> length(0.5f, 3.0f);
  for (size_t i = 0; i < words; ++i) {
    float norm = length(rng);
    if (i % 97 == 5) norm = 0.0f;
    if (i == 7) norm = -1.5f;
    if (i == 11) norm = std::nanf("");
    b.f32(norm);
  }
  for (size_t i = 0; i < words * kQ; ++i) b.u8(static_cast<uint8_t>(rng() % centroids));
  return TempFile(b.take());
}

LoadedEmbeddings load(const TempFile& file) { return testing::load_or_throw(file.path()); }

// Cosine in double; 0 for a zero vector, NaN when a value is not a number.
double cosine(const float* a, const float* b, size_t d) {
  double dot = 0, na = 0, nb = 0;
  for (size_t j = 0; j < d; ++j) {
    dot += double(a[j]) * b[j];
    na += double(a[j]) * a[j];
    nb += double(b[j]) * b[j];
  }
  if (std::isnan(dot) || std::isnan(nb)) return std::nan("");
  return na == 0 || nb == 0 ? 0.0 : dot / std::sqrt(na * nb);
}

class QuantizedScan : public ::testing::TestWithParam<Projection> {};

TEST_P(QuantizedScan, CodesAndRebuiltRowsGiveTheCosinesOfTheRebuiltRows) {
  const size_t words = 3000, count = CodeTables::kMaxQueries + 1;
  TempFile file = quantized_file(words, GetParam());
  LoadedEmbeddings e = load(file);
  std::vector<uint64_t> all(words);
  for (size_t i = 0; i < words; ++i) all[i] = i;
  const Matrix rebuilt = e.storage().embeddings(all);

  std::vector<float> values = normal_values(count * kDims, 9);
  QueryBatch big = vector_queries(e, values.data(), count);      // rebuilt rows
  QueryBatch few = vector_queries(e, values.data(), count - 1);  // from the codes
  EXPECT_EQ(CodeTables::make(e.storage(), few.vectors).has_value(),
            GetParam() != Projection::kSkewed);
  EXPECT_FALSE(CodeTables::make(e.storage(), big.vectors).has_value());
  auto from_big = most_similar(e, big, 25);
  auto from_few = most_similar(e, few, 25);
  std::vector<float> scores(count * words);
  cosine_scores(e, few.vectors, {}, scores.data());
  for (size_t q = 0; q + 1 < count; ++q) {
    ASSERT_EQ(from_few[q].size(), 25u);
    for (size_t i = 0; i < 25; ++i) {
      EXPECT_EQ(from_few[q][i].row, from_big[q][i].row) << q << " " << i;
      EXPECT_NEAR(from_few[q][i].score, from_big[q][i].score, 1e-5);
      EXPECT_NEAR(from_few[q][i].score,
                  cosine(big.vectors.row(q), rebuilt.row(from_few[q][i].row), kDims), 1e-5);
    }
    for (size_t row = 0; row < words; ++row) {
      const double want = cosine(few.vectors.row(q), rebuilt.row(row), kDims);
      const float got = scores[q * words + row];
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << row;
      } else {
        EXPECT_NEAR(got, want, 1e-5) << "query " << q << " row " << row;
      }
    }
  }

  // One query alone (its own pass over the codes): the same answers, and
  // every row's score, zero, negative and NaN norms included.
  for (size_t q = 0; q < 3; ++q) {
    Matrix one(1, kDims);
    std::copy(few.vectors.row(q), few.vectors.row(q) + kDims, one.row(0));
    std::vector<float> single(words);
    cosine_scores(e, one, {}, single.data());
    for (size_t row = 0; row < words; ++row) {
      const float batch = scores[q * words + row];
      if (std::isnan(batch)) {
        EXPECT_TRUE(std::isnan(single[row])) << row;
      } else {
        EXPECT_NEAR(single[row], batch, 1e-6) << "query " << q << " row " << row;
      }
    }
    auto answer = most_similar(e, vector_query(e, {values.data() + q * kDims, kDims}), 25);
    ASSERT_EQ(answer.size(), 25u);
    for (size_t i = 0; i < 25; ++i) {
      EXPECT_EQ(answer[i].row, from_few[q][i].row) << q << " " << i;
      EXPECT_NEAR(answer[i].score, from_few[q][i].score, 1e-6);
    }
  }
}

TEST_P(QuantizedScan, UnknownWordsSumTheirRowsThenRotateOnce) {
  TempFile file = quantized_file(50, GetParam());
  LoadedEmbeddings e = load(file);
  const std::vector<uint64_t> rows = {3, 17, 3, 40};
  const Matrix rebuilt = e.storage().embeddings(rows);
  std::vector<float> acc(kDims, 1.0f);
  e.storage().add_rows_to(rows, acc.data());
  for (uint32_t j = 0; j < kDims; ++j) {
    double want = 1.0;
    for (size_t k = 0; k < rows.size(); ++k) want += rebuilt.row(k)[j];
    EXPECT_NEAR(acc[j], want, 1e-4 * std::max(1.0, std::abs(want))) << j;
  }
  std::vector<float> one(kDims, 0.0f);
  e.storage().add_row_to(17, one.data());
  for (uint32_t j = 0; j < kDims; ++j) EXPECT_NEAR(one[j], rebuilt.row(1)[j], 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Projections, QuantizedScan,
                         ::testing::Values(Projection::kNone, Projection::kRotation,
                                           Projection::kScaledRotation, Projection::kSkewed));

TEST(QuantizedScanCodes, TablesOfEverySubvectorLengthScoreTheRebuiltRows) {
  // The lookup tables are made by code of its own for 1 to 4 values a
  // subvector, and by a general loop for more.
  const size_t words = 300;
  for (uint32_t sub : {1u, 2u, 4u, 5u}) {
    SCOPED_TRACE(sub);
    const size_t dims = size_t{kQ} * sub;
    TempFile file = quantized_file(words, Projection::kNone, kK, sub);
    LoadedEmbeddings e = load(file);
    std::vector<uint64_t> all(words);
    for (size_t i = 0; i < words; ++i) all[i] = i;
    const Matrix rebuilt = e.storage().embeddings(all);
    std::vector<float> values = normal_values(2 * dims, 9);
    QueryBatch few = vector_queries(e, values.data(), 2);
    ASSERT_TRUE(CodeTables::make(e.storage(), few.vectors).has_value());
    std::vector<float> scores(2 * words);
    cosine_scores(e, few.vectors, {}, scores.data());
    for (size_t q = 0; q < 2; ++q) {
      for (size_t row = 0; row < words; ++row) {
        const double want = cosine(few.vectors.row(q), rebuilt.row(row), dims);
        const float got = scores[q * words + row];
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(got)) << row;
        } else {
          EXPECT_NEAR(got, want, 1e-5) << "query " << q << " row " << row;
        }
      }
    }
  }
}

TEST(QuantizedScanCodes, ACodeBeyondTheCodebookFaults) {
  // 16 centroids, and the codes of row 2 are rewritten to 200.
  TempFile good = quantized_file(8, Projection::kNone, 16);
  std::vector<uint8_t> bytes = good.read();
  for (size_t j = 0; j < kQ; ++j) bytes[bytes.size() - (8 - 2) * kQ + j] = 200;
  TempFile file(bytes);
  // varn refuses the file when it loads it; _varn loads it, and the scan
  // faults on the code.
  auto refused = load_embeddings_file(file.path(), RowCheck::kOnLoad);
  ASSERT_TRUE(!refused.ok() && std::holds_alternative<Error>(refused.error()));
  EXPECT_EQ(std::get<Error>(refused.error()).display(),
            "Invalid file format Code 200 of row 2, subquantizer 0, chooses no centroid of a "
            "codebook of 16");
  LoadedEmbeddings e = testing::load_or_throw(file.path(), RowCheck::kOnLookup);
  std::vector<float> q = normal_values(kDims, 1);
  EXPECT_THROW(most_similar(e, vector_query(e, q), 3), InternalFault);
  std::vector<float> acc(kDims);
  const std::vector<uint64_t> rows = {1, 2};
  EXPECT_THROW(e.storage().add_rows_to(rows, acc.data()), InternalFault);
}

// The best k of `scores` (rows range.begin + i) as the scan keeps them:
// higher score first, then lower row; no NaN, no row of `skip`.
std::vector<Neighbour> reference_best(const std::vector<float>& scores, RowRange range, size_t k,
                                      const std::vector<uint64_t>& skip) {
  std::vector<Neighbour> all;
  for (size_t i = 0; i < scores.size(); ++i) {
    const uint64_t row = range.begin + i;
    if (std::isnan(scores[i]) || std::count(skip.begin(), skip.end(), row)) continue;
    all.push_back({row, scores[i]});
  }
  std::sort(all.begin(), all.end(), [](const Neighbour& a, const Neighbour& b) {
    return a.score > b.score || (a.score == b.score && a.row < b.row);
  });
  all.resize(std::min(all.size(), k));
  return all;
}

TEST(QuantizedScanBlocks, EveryKernelSumsTheBytesOfItsBlock) {
  // Each kernel this processor runs against the portable one, from one
  // subquantizer to the most that 16-bit sums hold (257 x 255).
  std::mt19937 rng(3);
  const std::vector<BlockKernel> kernels = block_kernels();
  ASSERT_STREQ(kernels.back().name, "plain");
  for (size_t q : {1u, 3u, 8u, 75u, 257u}) {
    std::vector<uint8_t> block(q * kBlockRows), table(q * 256);
    for (auto& c : block) c = static_cast<uint8_t>(rng());
    for (auto& t : table) t = static_cast<uint8_t>(rng());
    for (size_t r = 0; r < kBlockRows; ++r) block[r] = static_cast<uint8_t>(r * 4);  // every slice
    if (q > 1) std::fill(table.begin() + 256, table.begin() + 512, 255);             // large sums
    std::vector<uint16_t> want(kBlockRows);
    kernels.back().sums(block.data(), table.data(), q, want.data());
    for (size_t r = 0; r < kBlockRows; ++r) {
      uint32_t sum = 0;
      for (size_t i = 0; i < q; ++i) sum += table[i * 256 + block[i * kBlockRows + r]];
      ASSERT_EQ(want[r], sum) << q << " " << r;
    }
    for (const BlockKernel& kernel : kernels) {
      std::vector<uint16_t> got(kBlockRows, 1);
      kernel.sums(block.data(), table.data(), q, got.data());
      EXPECT_EQ(got, want) << kernel.name << ", " << q << " subquantizers";
    }
  }
}

TEST(QuantizedScanBlocks, EveryKernelKeepsEveryRowWhoseBoundReachesTheFloor) {
  // A kernel's f32 bounds may let through a row that the exact bound rules
  // out, never the reverse: the rows whose bound in double, with a margin
  // narrower by the widening that covers the f32 rounding, reaches the floor
  // all pass. A NaN inverse norm never passes. Negative, zero and NaN
  // inverse norms.
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> spread(-1.0f, 1.0f);
  const BoundTerms terms{0.0031f, -0.37f, 0.004f, 0.0f};
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<uint16_t> sums(kBlockRows);
    std::vector<float> inverse(kBlockRows);
    for (size_t r = 0; r < kBlockRows; ++r) {
      sums[r] = static_cast<uint16_t>(rng() % 240);
      inverse[r] = r % 17 == 3 ? 0.0f : r % 29 == 5 ? std::nanf("") : spread(rng) * 4.0f;
    }
    BoundTerms t = terms;
    t.floor = spread(rng) * 0.5f;
    uint64_t want = 0;
    for (size_t r = 0; r < kBlockRows; ++r) {
      const double v = inverse[r];
      const double bound =
          double{t.scale} * sums[r] * v + double{t.bias} * v + (t.margin - 0.001) * std::fabs(v);
      if (bound >= t.floor) want |= uint64_t{1} << r;
    }
    for (const BlockKernel& kernel : block_kernels()) {
      const uint64_t got = kernel.bounds(sums.data(), inverse.data(), t);
      EXPECT_EQ(got & want, want) << kernel.name << ", trial " << trial;
      for (size_t r = 0; r < kBlockRows; ++r) {
        if (std::isnan(inverse[r])) EXPECT_FALSE(got >> r & 1) << kernel.name << " " << r;
      }
    }
  }
}

TEST(QuantizedScanBlocks, TheBoundedScanKeepsTheAnswersOfTheFloatTable) {
  // most_similar of one query skips the rows that the byte bound rules out;
  // cosine_scores scores every row from the float table. The best rows and
  // their scores are the same, bit for bit: ranges that end inside a block
  // of 64 rows, rows left out, k from 1 to more than the range holds,
  // codebooks of 256 and of 16 centroids, subvectors of 1 to 5 values, a
  // rotation and a scaled rotation, zero, negative and NaN norms
  // (quantized_file).
  struct Case {
    uint32_t centroids, sub;
    RowRange range;
    Projection projection = Projection::kNone;
  };
  const size_t words = 2000;
  for (const Case& c : {Case{kK, kSub, {}}, Case{kK, kSub, {5, 1000}}, Case{16, 1, {0, 130}},
                        Case{kK, 5, {64, 1999}}, Case{kK, 2, {0, 63}},
                        Case{kK, kSub, {0, 1500}, Projection::kRotation},
                        Case{kK, kSub, {3, 700}, Projection::kScaledRotation}}) {
    SCOPED_TRACE(std::to_string(c.centroids) + " centroids, subvectors of " +
                 std::to_string(c.sub) + ", rows " + std::to_string(c.range.begin) +
                 ", projection " + std::to_string(static_cast<int>(c.projection)));
    TempFile file = quantized_file(words, c.projection, c.centroids, c.sub);
    LoadedEmbeddings e = load(file);
    const size_t dims = size_t{kQ} * c.sub;
    const RowRange range{c.range.begin, std::min<uint64_t>(c.range.end, words)};
    for (uint64_t seed = 0; seed < 4; ++seed) {
      std::vector<float> values = normal_values(dims, 20 + seed);
      SimilarityQuery query = vector_query(e, values);
      if (seed % 2) query.skip = {range.begin + 1, range.begin + 40, 7, 11};
      Matrix one(1, dims);
      std::copy(query.vector.begin(), query.vector.end(), one.row(0));
      std::vector<float> scores(range.end - range.begin);
      cosine_scores(e, one, range, scores.data());
      for (size_t k : {1u, 10u, 100u, 5000u}) {
        const std::vector<Neighbour> got = most_similar(e, query, k, range);
        const std::vector<Neighbour> want = reference_best(scores, range, k, query.skip);
        ASSERT_EQ(got.size(), want.size()) << k;
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].row, want[i].row) << k << " " << i;
          EXPECT_EQ(got[i].score, want[i].score) << k << " " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace varn
