/*
 * Builds quantized matrix chunks in memory, with sizes, codes and padding the tests choose, and
 * checks what the loader, the product quantizer and the storage wrappers make of them. Most tests
 * start from one small chunk, change a field or two, write it to bytes, and load it through a
 * reader. Rebuilt rows are compared with an independent double-precision calculation or with
 * values worked out by hand. Damaged input is expected to fail in one of two ways: a file that is
 * cut short or malformed gives an error value, while a bad lookup or an unusable quantizer throws
 * InternalFault.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "chunks/norms/norms.h"
#include "chunks/storage/quantized/mmap/mmap_quantized_array.h"
#include "chunks/storage/quantized/product_quantizer.h"
#include "chunks/storage/quantized/quantized_array.h"
#include "chunks/storage/wrappers/storage_wrap.h"
#include "test_support.h"
#include "util/fault.h"

namespace varn {
namespace {

using testing::Bytes;
using testing::ReaderOver;

// A QuantizedArray chunk built field by field, with the offsets of each part
// so that tests can cut the chunk anywhere.
struct QuantChunk {
  uint32_t q = 2;
  uint32_t r = 4;
  uint32_t k = 3;
  uint64_t n = 0;  // 0: taken from codes.size() / q
  uint32_t code_type = 1;
  uint32_t value_type = 10;
  // Being present sets the flag in the header, whatever the vector holds: an empty vector still
  // announces a projection but writes no values, which is how a chunk can promise more than it
  // carries. The same goes for norms.
  std::optional<std::vector<float>> projection;
  std::vector<float> codebooks;  // q * k * (r / q)
  std::optional<std::vector<float>> norms;
  std::vector<uint8_t> codes;

  // With n at 0 this divides by q, so a chunk with q = 0 must set n.
  uint64_t rows() const { return n ? n : codes.size() / q; }

  // The chunk as it sits at absolute file offset `at` (padding depends on it).
  Bytes bytes(size_t at = 0) const {
    // The header is 48 bytes, so the values start at at + 48 + pad, which this makes a multiple of
    // 4. The padding is 1 to 4 bytes and never 0: at = 0 gives 4, at = 1 gives 3, at = 3 gives 1.
    uint64_t pad = 4 - (at + 4) % 4;
    // The length counts the values really held, not those that n, r or k claim, so a test that
    // inflates one of these fields changes neither the length nor the data after the header.
    uint64_t parts = 4 * ((projection ? projection->size() : 0) + codebooks.size() +
                          (norms ? norms->size() : 0)) +
                     codes.size();
    Bytes b;
    b.u32(4).u64(36 + pad + parts);
    b.u32(projection ? 1 : 0).u32(norms ? 1 : 0).u32(q).u32(r).u32(k).u64(rows());
    b.u32(code_type).u32(value_type).zeros(pad);
    if (projection)
      for (float v : *projection) b.f32(v);
    for (float v : codebooks) b.f32(v);
    if (norms)
      for (float v : *norms) b.f32(v);
    b.raw(codes.data(), codes.size());
    return b;
  }
};

// Two subquantizers of three centroids of length 2: centroid c of
// subquantizer i is (10 i + c, -(10 i + c) / 4).
QuantChunk small_chunk() {
  QuantChunk c;
  for (int i = 0; i < 2; ++i) {
    for (int cen = 0; cen < 3; ++cen) {
      float v = static_cast<float>(10 * i + cen);
      c.codebooks.push_back(v);
      c.codebooks.push_back(-v / 4);
    }
  }
  // Codes lie row after row, q to a row: row 1 is (2, 1) and row 3 is (0, 2). Each is below k = 3,
  // so every row can be rebuilt.
  c.codes = {0, 0, 2, 1, 1, 2, 0, 2, 2, 0, 1, 1};  // six rows
  return c;
}

// small_chunk() after `change`.
template <class F>
QuantChunk with(F change) {
  // Each call works on its own copy, so cases in a table cannot affect one another. `change` must
  // take its argument by reference, or its edits are lost.
  QuantChunk c = small_chunk();
  change(c);
  return c;
}

// Copies the components into a vector, which gtest can compare and print whole, and which outlives
// a temporary row.
std::vector<float> values(const EmbeddingRow& row) {
  return std::vector<float>(row.span().begin(), row.span().end());
}

// Reference reconstruction in double precision: concatenation, then P r,
// then the norm.
std::vector<double> reference_row(const QuantChunk& c, uint64_t row) {
  size_t d = c.r / c.q;
  std::vector<double> concat(c.r);
  for (size_t i = 0; i < c.q; ++i) {
    uint8_t code = c.codes[row * c.q + i];
    // Centroids are stored subquantizer by subquantizer. For row 1 of small_chunk() and i = 1 the
    // code is 1, so the centroid starts at (1 * 3 + 1) * 2 = 8, where 11 and -2.75 lie. The loop's
    // k is a component and hides nothing of c.k, the centroid count.
    for (size_t k = 0; k < d; ++k) concat[i * d + k] = c.codebooks[(i * c.k + code) * d + k];
  }
  // The projection reads concat while it writes v; a single vector would feed components already
  // projected into later sums.
  std::vector<double> v = concat;
  if (c.projection) {
    for (size_t j = 0; j < c.r; ++j) {
      double sum = 0;
      // Row j of the matrix gives component j, so the matrix is read row-major.
      for (size_t i = 0; i < c.r; ++i) sum += (*c.projection)[j * c.r + i] * concat[i];
      v[j] = sum;
    }
  }
  if (c.norms)
    for (double& x : v) x *= (*c.norms)[row];
  return v;
}

// Runs the four combinations of projection and norms, and checks the single, batch and adding
// lookups against the same reference.
TEST(QuantizedLoader, ReconstructsWithAndWithoutProjectionAndNorms) {
  for (bool with_projection : {false, true}) {
    for (bool with_norms : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "projection " << with_projection << " norms " << with_norms);
      QuantChunk c = small_chunk();
      if (with_projection) {
        // The matrix is not symmetric, so applying its transpose would give other rows.
        c.projection =
            std::vector<float>{0.5f, -1, 2, 0.25f, 1, 0, -3, 0.5f, 0, 2, 1, -1, 1.5f, 0, 0, 1};
      }
      // A zero, a fraction and a negative norm show that the norm is a plain factor, sign
      // included.
      if (with_norms) c.norms = std::vector<float>{1, 2, 0, 0.5f, 3, -1};
      ReaderOver r(c.bytes().take());
      auto loaded = MmapQuantizedArray::mmap_chunk(*r);
      ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
      const MmapQuantizedArray& a = loaded.value();
      EXPECT_EQ(a.shape().rows, 6u);
      EXPECT_EQ(a.shape().dims, 4u);

      // Out of order and with row 3 twice: the batch must answer in the order asked, with one
      // result per request.
      std::vector<uint64_t> order = {5, 0, 3, 3, 1};
      Matrix batch = a.embeddings(order);
      ASSERT_EQ(batch.rows(), order.size());
      ASSERT_EQ(batch.cols(), 4u);
      for (uint64_t row = 0; row < 6; ++row) {
        auto expected = reference_row(c, row);
        EmbeddingRow got = a.embedding(row);
        ASSERT_EQ(got.size(), 4u);
        // Starting from ones tells adding from overwriting.
        std::vector<float> acc = {1, 1, 1, 1};
        a.add_row_to(row, acc.data());
        for (size_t j = 0; j < 4; ++j) {
          EXPECT_NEAR(got[j], expected[j], 1e-5) << "row " << row << " component " << j;
          EXPECT_NEAR(acc[j], 1 + expected[j], 1e-5);
        }
      }
      for (size_t kth = 0; kth < order.size(); ++kth) {
        auto expected = reference_row(c, order[kth]);
        for (size_t j = 0; j < 4; ++j) EXPECT_NEAR(batch.row(kth)[j], expected[j], 1e-5);
      }
    }
  }
}

// Compares exactly, which works because all the values here are multiples of a quarter and have
// exact floats.
TEST(QuantizedLoader, WithoutProjectionRowsAreExactConcatenations) {
  QuantChunk c = small_chunk();
  // Row 2 has codes (1, 2) and would be (1, -0.25, 12, -3) with a norm of 1, so its zeros come
  // from the norm alone. The negative zeros this produces compare equal to 0.
  c.norms = std::vector<float>{1, 2, 0, 1, 1, 1};
  ReaderOver r(c.bytes().take());
  auto loaded = MmapQuantizedArray::mmap_chunk(*r);
  ASSERT_TRUE(loaded.ok());
  const auto& a = loaded.value();
  // Row 1 has codes (2, 1): centroids (2, -0.5) and (11, -2.75), doubled.
  EXPECT_EQ(values(a.embedding(1)), (std::vector<float>{4, -1, 22, -5.5f}));
  // A zero norm gives zeros.
  EXPECT_EQ(values(a.embedding(2)), (std::vector<float>{0, 0, 0, 0}));
}

TEST(ProductQuantizer, ProjectionIsAppliedRowMajor) {
  // One subquantizer with one centroid (1, 0); P = [[0, 1], [2, 3]] gives
  // P r = (0, 2), not the transposed (0, 1).
  ProductQuantizer pq(1, 1, 2, {1, 0}, std::vector<float>{0, 1, 2, 3});
  uint8_t code = 0;
  EXPECT_EQ(pq.reconstruct(std::span<const uint8_t>(&code, 1)), (std::vector<float>{0, 2}));
  Matrix batch = pq.reconstruct_batch(std::span<const uint8_t>(&code, 1));
  EXPECT_EQ(batch.row(0)[0], 0.0f);
  EXPECT_EQ(batch.row(0)[1], 2.0f);

  // The identity projection leaves the concatenation as it is.
  ProductQuantizer id(2, 2, 1, {1, 2, 3, 4}, std::vector<float>{1, 0, 0, 1});
  // The codebooks are {1, 2} and {3, 4}, so code 1 picks 2 from the first and code 0 picks 3 from
  // the second.
  uint8_t codes[] = {1, 0};
  EXPECT_EQ(id.reconstruct(codes), (std::vector<float>{2, 3}));
}

// Sizes are checked on construction, codes on use.
TEST(ProductQuantizer, RefusesUnusableShapesAndCodes) {
  // Each of the three sizes is zero in turn, and all three give the same message.
  for (auto [q, k, d] : {std::tuple{0, 1, 1}, {1, 0, 1}, {1, 1, 0}}) {
    try {
      ProductQuantizer pq(q, k, d, {}, std::nullopt);
      ADD_FAILURE() << "no fault for " << q << " " << k << " " << d;
    } catch (const InternalFault& f) {
      EXPECT_EQ(f.message(), "Attempted to construct a product quantizer without quantizers.");
    }
  }
  // One subquantizer with two centroids of length 2 needs 4 codebook values, and a projection for
  // rows of length 2 needs 4 as well; each constructor here gets 3.
  EXPECT_THROW(ProductQuantizer(1, 2, 2, {1, 2, 3}, std::nullopt), InternalFault);
  EXPECT_THROW(ProductQuantizer(1, 1, 2, {1, 2}, std::vector<float>{1, 2, 3}), InternalFault);

  ProductQuantizer pq(2, 2, 1, {1, 2, 3, 4}, std::nullopt);
  // Code 2 is the first one out of range for two centroids. It sits in the second place, so
  // checking just the first code of a row would miss it.
  uint8_t bad[] = {0, 2};
  EXPECT_THROW(pq.reconstruct(bad), InternalFault);
  EXPECT_THROW(pq.reconstruct_batch(bad), InternalFault);
  uint8_t short_row[] = {0};
  EXPECT_THROW(pq.reconstruct(short_row), InternalFault);
}

TEST(QuantizedLoader, LookupsBeyondRowsOrWithBadCodesFault) {
  QuantChunk c = small_chunk();
  // Unchecked, this code would lead to value (1 * 3 + 3) * 2 = 12, just past the 12 codebook
  // values. In the first subquantizer it would silently read a centroid of the second.
  c.codes[3 * 2 + 1] = 3;  // row 3 chooses centroid 3 of 3
  ReaderOver r(c.bytes().take());
  auto loaded = MmapQuantizedArray::mmap_chunk(*r);
  ASSERT_TRUE(loaded.ok());  // codes are checked when used, not at load time
  const auto& a = loaded.value();
  std::vector<float> acc(4);
  // A row with a bad code, the first row past the end, and one far past it.
  for (uint64_t row : {3ull, 6ull, 1ull << 40}) {
    // The good row 0 comes first, so one bad row must fail the whole batch.
    std::vector<uint64_t> rows = {0, row};
    EXPECT_THROW(a.embedding(row), InternalFault) << row;
    EXPECT_THROW(a.embeddings(rows), InternalFault) << row;
    EXPECT_THROW(a.add_row_to(row, acc.data()), InternalFault) << row;
  }
  // A bad code in row 3 leaves the other rows usable.
  EXPECT_NO_THROW(a.embedding(2));
}

// An empty request still yields a matrix with the right number of columns, and a repeated row is
// rebuilt equally in both places.
TEST(QuantizedLoader, BatchEdgeCases) {
  QuantChunk c = small_chunk();
  c.projection = std::vector<float>(16, 0.5f);
  ReaderOver r(c.bytes().take());
  auto loaded = MmapQuantizedArray::mmap_chunk(*r);
  ASSERT_TRUE(loaded.ok());
  Matrix none = loaded.value().embeddings({});
  EXPECT_EQ(none.rows(), 0u);
  EXPECT_EQ(none.cols(), 4u);
  std::vector<uint64_t> twice = {5, 5};
  Matrix m = loaded.value().embeddings(twice);
  for (size_t j = 0; j < 4; ++j) EXPECT_EQ(m.row(0)[j], m.row(1)[j]);
}

// Field layout of the chunk at offset 0 (padding 4, since 4 % 4 == 0).
TEST(QuantizedLoader, TruncationAtEveryByteNamesTheField) {
  QuantChunk c = small_chunk();
  c.projection = std::vector<float>(16, 1.0f);
  c.norms = std::vector<float>(6, 1.0f);
  std::vector<uint8_t> full = c.bytes().take();
  // `end` is the offset just past the field. A file cut exactly there holds the field whole, so
  // the failure belongs to the next entry.
  struct Field {
    size_t end;
    std::string display;
  };
  // Each field's end offset and the error of a file that ends inside it. A
  // cut inside the padding is met by the first read after it.
  const std::vector<Field> fields = {
      {4, "Cannot read chunk identifier"},
      {12, "Cannot read quantized embedding matrix chunk length"},
      {16, "Cannot read quantized embedding matrix projection"},
      {20, "Cannot read quantized embedding matrix norms"},
      {24, "Cannot read quantized embedding length"},
      {28, "Cannot read reconstructed embedding length"},
      {32, "Cannot read number of subquantizers"},
      {40, "Cannot read number of quantized embeddings"},
      {48, "Cannot read type identifier"},
      {52 + 64, "Cannot read projection matrix"},
      {116 + 48, "Cannot read subquantizer"},
      {164 + 24, "Cannot read norms"},
      {188 + 12, "Cannot memory map quantized embedding matrix"},
  };
  // Ties the table to the builder: 48 bytes of header, 4 of padding, 64 of projection, 48 of
  // codebooks, 24 of norms and 12 codes make 200. A change of layout fails here first.
  ASSERT_EQ(full.size(), fields.back().end);
  // Cuts only grow, so the index moves forward and never has to be searched again.
  size_t field = 0;
  for (size_t cut = 0; cut < full.size(); ++cut) {
    while (cut >= fields[field].end) ++field;
    ReaderOver r(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(cut)));
    auto loaded = MmapQuantizedArray::mmap_chunk(*r);
    ASSERT_FALSE(loaded.ok()) << "cut " << cut;
    EXPECT_EQ(loaded.error().kind(), Error::Kind::Read) << "cut " << cut;
    EXPECT_EQ(loaded.error().display(), fields[field].display) << "cut " << cut;
  }
  ReaderOver r(full);
  EXPECT_TRUE(MmapQuantizedArray::mmap_chunk(*r).ok());
}

TEST(QuantizedLoader, PaddingFollowsTheAbsoluteOffset) {
  QuantChunk c = small_chunk();
  c.norms = std::vector<float>(6, 2.0f);
  // Padding shrinks as the offset grows, 4, 3, 2, 1, so the values start at byte 52 of the file in
  // every round. A loader that padded from the chunk's own start would get this right at offset 0
  // alone.
  for (size_t at = 0; at < 4; ++at) {
    Bytes file;
    file.zeros(at);
    std::vector<uint8_t> chunk = c.bytes(at).take();
    file.raw(chunk.data(), chunk.size());
    ReaderOver r(file.take());
    // The reader has to stand at the chunk's first byte, with the leading zeros counted in its
    // position.
    ASSERT_TRUE(r->skip(at).ok());
    auto loaded = MmapQuantizedArray::mmap_chunk(*r);
    ASSERT_TRUE(loaded.ok()) << "offset " << at << ": " << loaded.error().debug();
    // Row 1 has 11 as its third component, doubled by the norm.
    EXPECT_EQ(loaded.value().embedding(1)[2], 22.0f);
    EXPECT_EQ(r->position(), at + chunk.size());
  }
}

TEST(QuantizedLoader, ReaderEndsAfterCodesSoANormsChunkCanFollow) {
  QuantChunk c = small_chunk();
  Bytes file = c.bytes();
  // Taken before the norms chunk is appended, so it marks where the codes end.
  size_t chunk_end = file.size();
  // NdNorms: id, length, n, type id, padding to a multiple of 4, values.
  file.u32(6).u64(0).u64(1).u32(10);
  file.pad4().f32(7.5f);
  ReaderOver r(file.take());
  auto loaded = MmapQuantizedArray::mmap_chunk(*r);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(r->position(), chunk_end);
  // Reads on from the same reader without a seek, so it works just if the loader left the position
  // after the codes.
  auto norms = NdNorms::read_chunk(*r);
  ASSERT_TRUE(norms.ok()) << norms.error().debug();
  EXPECT_EQ(norms.value().values(), std::vector<float>{7.5f});
}

TEST(QuantizedLoader, NoRowsLoads) {
  QuantChunk c = small_chunk();
  // With no codes and n at 0, the header says zero rows; the codebooks stay, so the row length is
  // still known.
  c.codes.clear();
  c.norms = std::vector<float>{};
  Bytes file = c.bytes();
  size_t end = file.size();
  // Bytes after the chunk show that loading stops at its end and does not run on to the end of the
  // file.
  file.u32(0xABCD);
  ReaderOver r(file.take());
  auto loaded = MmapQuantizedArray::mmap_chunk(*r);
  ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
  EXPECT_EQ(loaded.value().shape().rows, 0u);
  EXPECT_EQ(loaded.value().shape().dims, 4u);
  EXPECT_EQ(loaded.value().embeddings({}).rows(), 0u);
  // Without rows, even row 0 is past the end.
  EXPECT_THROW(loaded.value().embedding(0), InternalFault);
  EXPECT_EQ(r->position(), end);  // just after the codebooks
}

TEST(QuantizedLoader, FormatErrors) {
  // One wrong field per case, the rest valid, so the message can come from that field alone.
  struct Case {
    QuantChunk chunk;
    std::string display;
  };
  const std::vector<Case> cases = {
      {with([](QuantChunk& c) { c.r = 10, c.q = 4; }),
       "Invalid file format Reconstructed embedding length (10) not a multiple of the quantized "
       "embedding length: (4)"},
      {with([](QuantChunk& c) { c.code_type = 10; }),
       "Invalid file format Invalid type, expected: 1, got: 10"},
      {with([](QuantChunk& c) { c.value_type = 1; }),
       "Invalid file format Invalid type, expected: 10, got: 1"},
  };
  for (const auto& c : cases) {
    ReaderOver r(c.chunk.bytes().take());
    auto loaded = MmapQuantizedArray::mmap_chunk(*r);
    ASSERT_FALSE(loaded.ok()) << c.display;
    // Contents that are present but wrong are Format errors; missing bytes are Read errors.
    EXPECT_EQ(loaded.error().kind(), Error::Kind::Format);
    EXPECT_EQ(loaded.error().display(), c.display);
  }
  // The file ends after the identifier, so the identifier must be judged before the length is
  // read, or this would be a read error.
  ReaderOver other(Bytes().u32(2).take());
  EXPECT_EQ(MmapQuantizedArray::mmap_chunk(*other).error().display(),
            "Invalid file format Invalid chunk identifier, expected: QuantizedArray, got: NdArray");

  EXPECT_TRUE(check_quantizer_invariants(3, 3).ok());
  EXPECT_EQ(check_quantizer_invariants(4, 10).error().display(),
            "Invalid file format Reconstructed embedding length (10) not a multiple of the "
            "quantized embedding length: (4)");
}

// Here r equals q, so each code adds one component. The codebooks are {1, 2}, {3, 4} and {5, 6},
// and codes (1, 0, 1) pick 2, 3 and 6.
TEST(QuantizedLoader, SubvectorLengthOneIsValid) {
  QuantChunk c;
  c.q = c.r = 3;
  c.k = 2;
  c.codebooks = {1, 2, 3, 4, 5, 6};
  c.codes = {1, 0, 1};
  ReaderOver r(c.bytes().take());
  auto loaded = MmapQuantizedArray::mmap_chunk(*r);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(values(loaded.value().embedding(0)), (std::vector<float>{2, 3, 6}));
}

// The zero q is reported ahead of zeros in the other sizes, as the case with all three at 0 shows.
// A zero k, or a zero r with its subvectors of length 0, gives the other message.
TEST(QuantizedLoader, UnusableQuantizerIsAnInternalFault) {
  struct Case {
    uint32_t q, r, k;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, 4, 2,
       "Attempted to construct a product quantizer with a quantized embedding length of 0."},
      {0, 0, 0,
       "Attempted to construct a product quantizer with a quantized embedding length of 0."},
      {2, 4, 0, "Attempted to construct a product quantizer without quantizers."},
      {2, 0, 3, "Attempted to construct a product quantizer without quantizers."},
  };
  for (const auto& c : cases) {
    QuantChunk chunk;
    // n is set because rows() would otherwise divide by q, which is 0 in two cases.
    chunk.q = c.q, chunk.r = c.r, chunk.k = c.k, chunk.n = 1;
    Bytes file = chunk.bytes();
    // The chunk carries no codes, though one row with q = 2 calls for two. The spare zeros keep a
    // read error from hiding the fault.
    file.zeros(64);
    ReaderOver r(file.take());
    try {
      auto loaded = MmapQuantizedArray::mmap_chunk(*r);
      ADD_FAILURE() << "no fault for " << c.q << " " << c.r << " " << c.k << ": "
                    << (loaded.ok() ? std::string("loaded") : loaded.error().debug());
    } catch (const InternalFault& f) {
      EXPECT_EQ(f.message(), c.message);
    }
  }
}

// Sizes that a damaged file may carry: each must fail as a read error before
// anything of that size is allocated or mapped.
TEST(QuantizedLoader, DamagedSizesFailCleanly) {
  struct Case {
    const char* what;
    QuantChunk chunk;
    std::string display;
  };
  // As r, this makes r * r fit in 64 bits but not the byte count r * r * 4, so a check has to
  // cover the last factor too.
  const uint32_t big = UINT32_MAX;
  // Row counts overflow as well: n = 2^63 with q = 2 wraps to exactly 0 bytes of codes, which
  // unchecked would pass for an empty matrix. The near miss matters too: n = 7 asks for 14 codes
  // where 12 exist. The empty projections and norms set their flags without adding data.
  const std::vector<Case> cases = {
      {"R x R beyond the file",
       with([&](QuantChunk& c) { c.q = 1, c.r = 1u << 20, c.projection = std::vector<float>{}; }),
       "Cannot read projection matrix"},
      {"R x R x 4 overflows",
       with([&](QuantChunk& c) { c.q = 1, c.r = big, c.projection = std::vector<float>{}; }),
       "Cannot read projection matrix"},
      {"Q x K x d beyond the file", with([&](QuantChunk& c) { c.k = 1u << 30; }),
       "Cannot read subquantizer"},
      {"Q x K x d overflows", with([&](QuantChunk& c) { c.q = c.r = c.k = big; }),
       "Cannot read subquantizer"},
      {"N norms beyond the file",
       with([&](QuantChunk& c) { c.n = 1ull << 40, c.norms = std::vector<float>{}; }),
       "Cannot read norms"},
      {"N x 4 overflows",
       with([&](QuantChunk& c) { c.n = UINT64_MAX / 2, c.norms = std::vector<float>{}; }),
       "Cannot read norms"},
      {"codes beyond the file", with([&](QuantChunk& c) { c.n = 7; }),
       "Cannot memory map quantized embedding matrix"},
      {"N x Q overflows", with([&](QuantChunk& c) { c.n = UINT64_MAX / 2 + 1; }),
       "Cannot memory map quantized embedding matrix"},
  };
  for (const auto& c : cases) {
    ReaderOver r(c.chunk.bytes().take());
    auto loaded = MmapQuantizedArray::mmap_chunk(*r);
    ASSERT_FALSE(loaded.ok()) << c.what;
    EXPECT_EQ(loaded.error().kind(), Error::Kind::Read) << c.what;
    EXPECT_EQ(loaded.error().display(), c.display) << c.what;
  }
}

// The wrapper must pick the quantized loader from the chunk and pass lookups through to it, for
// the mapped and the in-memory kind alike.
TEST(QuantizedStorageWrap, DispatchesQuantizedChunksAndHoldsEveryKind) {
  QuantChunk c = small_chunk();
  c.norms = std::vector<float>(6, 2.0f);
  ReaderOver r(c.bytes().take());
  auto wrapped = StorageWrap::mmap_chunk(*r);
  ASSERT_TRUE(wrapped.ok()) << wrapped.error().debug();
  const StorageWrap& s = wrapped.value();
  EXPECT_TRUE(std::holds_alternative<MmapQuantizedArray>(s.variant()));
  // Fixes the place of this kind in the variant; reordering the alternatives breaks this check and
  // the one for the in-memory kind.
  EXPECT_EQ(s.variant().index(), 3u);
  EXPECT_EQ(s.shape().rows, 6u);
  EXPECT_EQ(s.shape().dims, 4u);
  EXPECT_EQ(s.embedding(1)[2], 22.0f);
  std::vector<float> acc(4);
  s.add_row_to(1, acc.data());
  EXPECT_EQ(acc[2], 22.0f);

  // Errors of the quantized loader come through unchanged.
  QuantChunk bad = small_chunk();
  bad.value_type = 1;
  ReaderOver rb(bad.bytes().take());
  EXPECT_EQ(StorageWrap::mmap_chunk(*rb).error().display(),
            "Invalid file format Invalid type, expected: 10, got: 1");

  // The in-memory kind is held through a pointer and answers the same way.
  ProductQuantizer pq(2, 3, 2, small_chunk().codebooks, std::nullopt);
  StorageWrap mem(QuantizedArray(std::move(pq), small_chunk().codes, std::vector<float>(6, 2.0f)));
  EXPECT_EQ(mem.variant().index(), 1u);
  EXPECT_EQ(mem.shape().rows, 6u);
  EXPECT_EQ(mem.shape().dims, 4u);
  EXPECT_EQ(mem.embedding(1)[2], 22.0f);
  // Row 1 is asked for first, so it is row 0 of the result, and its last component is -2.75 * 2.
  std::vector<uint64_t> rows = {1, 0};
  EXPECT_EQ(mem.embeddings(rows).row(0)[3], -5.5f);
  EXPECT_THROW(mem.embedding(6), InternalFault);
}

// Quantized rows are rebuilt on every lookup: neither kind lends a matrix.
TEST(QuantizedStorageWrap, NamesItsKindAndLendsNoDenseRows) {
  ReaderOver r(small_chunk().bytes().take());
  auto mapped = StorageWrap::mmap_chunk(*r);
  ASSERT_TRUE(mapped.ok()) << mapped.error().debug();
  EXPECT_EQ(mapped.value().kind_name(), "MmapQuantizedArray");
  EXPECT_FALSE(mapped.value().dense_rows());

  ProductQuantizer pq(2, 3, 2, small_chunk().codebooks, std::nullopt);
  StorageWrap in_memory(QuantizedArray(std::move(pq), small_chunk().codes, std::nullopt));
  EXPECT_EQ(in_memory.kind_name(), "QuantizedArray");
  EXPECT_FALSE(in_memory.dense_rows());
}

TEST(QuantizedArray, RefusesMismatchedSizes) {
  // Makes a new quantizer for each attempt, with q = 2: three codes are no whole number of rows,
  // and two codes are one row, which takes one norm and not two.
  auto pq = [] { return ProductQuantizer(2, 1, 1, {1, 2}, std::nullopt); };
  EXPECT_THROW(QuantizedArray(pq(), {0, 0, 0}, std::nullopt), InternalFault);
  EXPECT_THROW(QuantizedArray(pq(), {0, 0}, std::vector<float>{1, 2}), InternalFault);
  EXPECT_NO_THROW(QuantizedArray(pq(), {0, 0}, std::vector<float>{1}));
}

}  // namespace
}  // namespace varn

namespace varn {
namespace {

// An unknown word's rows summed a subquantizer at a time (with the vector
// kernel where the processor has one) equal the rows added one after another,
// bit for bit, whatever the subvector length, the number of subquantizers
// (steps of sixteen, eight and four, and a tail short of them), of centroids
// (256: the codebooks' size known to the kernel) and of rows (more than one
// block).
TEST(QuantizedRows, RowsSummedTogetherEqualRowsAddedOneByOne) {
  // The counts reach each step width and its leftovers: 27 is 16 + 8 + 3, 75 is four sixteens + 8
  // + 3, and 6 is 4 + 2.
  for (uint64_t d : {1u, 4u, 5u, 7u}) {
    for (uint64_t q : {1u, 3u, 4u, 6u, 12u, 16u, 27u, 75u}) {
      for (uint64_t k : {16u, 256u}) {
        const uint64_t rows = 150;
        std::vector<float> books(q * k * d);
        // Sines give values whose sums round, so adding them in another order would probably
        // change the last bits.
        for (size_t i = 0; i < books.size(); ++i) books[i] = std::sin(0.37f * float(i)) * 3.0f;
        ProductQuantizer pq(q, k, d, books, std::nullopt);
        std::vector<uint8_t> codes(rows * q);
        for (size_t i = 0; i < codes.size(); ++i)
          codes[i] = static_cast<uint8_t>((i * 7 + i / 5) % k);
        std::vector<float> norms(rows);
        for (size_t r = 0; r < rows; ++r) norms[r] = 0.5f + 0.013f * float(r);
        // Codes and norms go in as bare pointers, so `rows` must match both: rows * q codes and
        // one norm per row.
        QuantizedRows storage(pq, codes.data(), rows, norms.data());
        std::vector<uint64_t> picked;
        // 31 and 150 share no factor, so the 130 picks are distinct rows in scattered order.
        for (uint64_t r = 0; r < 130; ++r) picked.push_back((r * 31) % rows);

        // Both sums start from the same nonzero value, so the rows must be added to what is there.
        std::vector<float> one_by_one(q * d, 0.25f), together(q * d, 0.25f);
        for (uint64_t r : picked)
          pq.add_centroids(codes.data() + r * q, norms[r], one_by_one.data());
        storage.add_rows_to(picked, together.data());
        // Float addition depends on order. The results can match exactly because a subquantizer
        // touches just its own d components, so going through them one at a time can still add the
        // rows to each component in the order picked.
        EXPECT_EQ(together, one_by_one) << "d " << d << ", q " << q << ", k " << k;
      }
    }
  }
}

}  // namespace
}  // namespace varn
