#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "chunks/metadata/metadata.h"
#include "chunks/norms/norms.h"
#include "chunks/storage/array/mmap/mmap_array.h"
#include "chunks/storage/array/ndarray.h"
#include "chunks/storage/wrappers/storage_wrap.h"
#include "test_support.h"
#include "util/fault.h"

namespace varn {
namespace {

using testing::Bytes;
using testing::FullWriter;
using testing::ReaderOver;
using testing::written_bytes;

// Element i in row order holds i + 0.5, so an expected value names its place: with 2 columns, row
// 2 column 1 is element 5 and holds 5.5.
Matrix counting_matrix(size_t rows, size_t cols) {
  Matrix m(rows, cols);
  for (size_t i = 0; i < rows * cols; ++i) m.data()[i] = static_cast<float>(i) + 0.5f;
  return m;
}

// The NdArray chunk as a writer at absolute offset `prefix` must produce it.
Bytes ndarray_chunk(size_t prefix, const Matrix& m) {
  Bytes b;
  b.u32(2);
  uint64_t pad = 4 - (prefix + 4) % 4;
  b.u64(16 + pad + m.rows() * m.cols() * 4)
      .u64(m.rows())
      .u32(static_cast<uint32_t>(m.cols()))
      .u32(10);
  b.zeros(pad);
  for (size_t i = 0; i < m.rows() * m.cols(); ++i) b.f32(m.data()[i]);
  return b;
}

TEST(NdArray, WritesPaddingForEveryResidue) {
  Matrix m = counting_matrix(2, 3);
  for (size_t prefix = 0; prefix < 4; ++prefix) {
    NdArray a(counting_matrix(2, 3));
    // The prefix shifts the writer's offset but is not part of the returned bytes, which are
    // compared with the chunk alone.
    auto bytes = written_bytes([&](BufWriter& w) { return a.write_chunk(w); }, prefix);
    EXPECT_EQ(bytes, ndarray_chunk(prefix, m).take()) << "prefix " << prefix;
  }
}

TEST(MmapArray, RoundTripsAndLeavesReaderAfterData) {
  NdArray a(counting_matrix(3, 2));
  // Header-sized prefix so the chunk starts at a realistic offset.
  auto bytes = written_bytes([&](BufWriter& w) { return a.write_chunk(w); });
  Bytes file;
  // Four foreign bytes after the chunk show that mapping stops at the end of the matrix and does
  // not run to the end of the file.
  file.raw(bytes.data(), bytes.size()).u32(0xDEAD);
  ReaderOver r(file.take());
  auto mapped = MmapArray::mmap_chunk(*r);
  ASSERT_TRUE(mapped.ok()) << mapped.error().debug();
  const MmapArray& m = mapped.value();
  EXPECT_EQ(m.shape().rows, 3u);
  EXPECT_EQ(m.shape().dims, 2u);
  EXPECT_EQ(m.embedding(2)[1], 5.5f);
  // Rows may repeat and come in any order; the result keeps the order of the request. Its row 1 is
  // source row 2, starting at 4.5, and its row 2 is source row 0, whose second value is 1.5.
  uint64_t rows[] = {2, 2, 0};
  Matrix sel = m.embeddings(rows);
  EXPECT_EQ(sel.rows(), 3u);
  EXPECT_EQ(sel.row(1)[0], 4.5f);
  EXPECT_EQ(sel.row(2)[1], 1.5f);
  EXPECT_EQ(m.embeddings({}).rows(), 0u);
  EXPECT_EQ(r->position(), bytes.size());
  // Row 3 is the first one past the end of a three-row matrix.
  EXPECT_THROW(m.embedding(3), InternalFault);
  // The row has to be checked before the destination is used, as the null pointer here could not
  // be written to.
  EXPECT_THROW(m.add_row_to(7, nullptr), InternalFault);
}

TEST(MmapArray, ZeroRows) {
  NdArray a(Matrix(0, 5));
  auto bytes = written_bytes([&](BufWriter& w) { return a.write_chunk(w); });
  // Identifier, length, rows, columns, type and padding: 32 bytes. The padding is written even
  // though no data follows it.
  EXPECT_EQ(bytes.size(), 4u + 8 + 8 + 4 + 4 + 4);
  ReaderOver r(bytes);
  auto mapped = MmapArray::mmap_chunk(*r);
  ASSERT_TRUE(mapped.ok());
  EXPECT_EQ(mapped.value().shape().rows, 0u);
  EXPECT_EQ(mapped.value().shape().dims, 5u);
  EXPECT_EQ(r->position(), bytes.size());
}

TEST(MmapArray, ReadErrorsAndHostileShapes) {
  auto head = [] { return Bytes().u32(2).u64(999); };
  struct Case {
    std::vector<uint8_t> bytes;
    std::string display;
  };
  const std::vector<Case> cases = {
      {Bytes().u32(2).u32(0).take(), "Cannot read embedding matrix chunk length"},
      {head().u32(1).take(), "Cannot read number of rows of the embedding matrix"},
      {head().u64(1).u8(1).take(), "Cannot read number of columns of the embedding matrix"},
      {head().u64(1).u32(1).take(), "Cannot read type identifier"},
      {head().u64(1).u32(1).u32(1).take(),
       "Invalid file format Invalid type, expected: 10, got: 1"},
      // Data shorter than rows x dims: refused at load time, not when touched.
      {head().u64(2).u32(2).u32(10).zeros(4).f32(1).f32(2).f32(3).take(),
       "Cannot memory map embedding matrix"},
      // rows x dims x 4 overflows 64 bits.
      {head().u64(UINT64_MAX / 2).u32(4).u32(10).zeros(4).take(),
       "Cannot memory map embedding matrix"},
  };
  for (const auto& c : cases) {
    ReaderOver r(c.bytes);
    auto read = MmapArray::mmap_chunk(*r);
    ASSERT_FALSE(read.ok()) << c.display;
    EXPECT_EQ(read.error().display(), c.display);
  }
}

TEST(NdArray, WriteErrors) {
  FullWriter w;
  NdArray a(counting_matrix(1, 1));
  // The message names the identifier because that is the first field written.
  EXPECT_EQ(a.write_chunk(*w).error().display(), "Cannot write embedding matrix chunk identifier");
}

TEST(StorageWrap, DispatchesByIdentifier) {
  ReaderOver vocab(Bytes().u32(1).u64(0).take());
  EXPECT_EQ(StorageWrap::mmap_chunk(*vocab).error().display(),
            "Invalid file format Invalid chunk identifier, expected: NdArray, got: SimpleVocab");
  // Neither number is a known chunk, unlike the vocabulary identifier above, which is recognised
  // and then refused by name.
  for (uint32_t id : {0u, 10u}) {
    ReaderOver r(Bytes().u32(id).take());
    EXPECT_EQ(StorageWrap::mmap_chunk(*r).error().display(),
              "Unknown chunk identifier " + std::to_string(id));
  }
  ReaderOver empty(Bytes().take());
  EXPECT_EQ(StorageWrap::mmap_chunk(*empty).error().display(),
            "Cannot read storage chunk identifier");
}

// Both dense kinds lend their matrix: the rows read in place are the very
// memory their lookups borrow, for the file's mapping and for memory alike.
TEST(StorageWrap, DenseKindsLendTheirMatrixInPlace) {
  NdArray a(counting_matrix(3, 2));
  auto bytes = written_bytes([&](BufWriter& w) { return a.write_chunk(w); });
  ReaderOver r(bytes);
  auto mapped = StorageWrap::mmap_chunk(*r);
  ASSERT_TRUE(mapped.ok()) << mapped.error().debug();
  const StorageWrap in_memory(NdArray(counting_matrix(3, 2)));
  // Holds a reference, so the storages are looked at where they are; copying one could move its
  // matrix and spoil the address comparison below.
  struct Case {
    const StorageWrap& storage;
    std::string_view kind;
  };
  for (const Case& c : {Case{mapped.value(), "MmapArray"}, Case{in_memory, "NdArray"}}) {
    EXPECT_EQ(c.storage.kind_name(), c.kind);
    auto dense = c.storage.dense_rows();
    ASSERT_TRUE(dense) << c.kind;
    EXPECT_EQ(dense->shape().rows, 3u) << c.kind;
    EXPECT_EQ(dense->shape().dims, 2u) << c.kind;
    // Compares addresses, not values: equality here means that neither access path made a copy.
    EXPECT_EQ(dense->row(2), c.storage.embedding(2).data()) << c.kind;
    // Rows lie back to back with no gap, so the next row starts exactly dims floats further on.
    EXPECT_EQ(dense->row(1) + 2, dense->row(2)) << c.kind;
    EXPECT_EQ(dense->row(2)[1], 5.5f) << c.kind;
    EXPECT_THROW(dense->row(3), InternalFault) << c.kind;
  }
}

TEST(NdNorms, WritesExactBytesAndReadsBack) {
  for (size_t prefix = 0; prefix < 4; ++prefix) {
    NdNorms norms({1.5f, 2.0f});
    auto bytes = written_bytes([&](BufWriter& w) { return norms.write_chunk(w); }, prefix);
    uint64_t pad = 4 - (prefix + 4) % 4;
    auto expected =
        Bytes().u32(6).u64(12 + pad + 8).u64(2).u32(10).zeros(pad).f32(1.5f).f32(2.0f).take();
    EXPECT_EQ(bytes, expected);
  }
  NdNorms empty({});
  auto bytes = written_bytes([&](BufWriter& w) { return empty.write_chunk(w); });
  ReaderOver r(bytes);
  auto read = NdNorms::read_chunk(*r);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().size(), 0u);
}

TEST(NdNorms, ReadErrors) {
  auto head = [] { return Bytes().u32(6).u64(0); };
  struct Case {
    std::vector<uint8_t> bytes;
    std::string display;
  };
  const std::vector<Case> cases = {
      {Bytes().u32(5).take(),
       "Invalid file format Invalid chunk identifier, expected: NdNorms, got: Metadata"},
      {Bytes().u32(6).u8(0).take(), "Cannot read norms chunk length"},
      {head().u32(0).take(), "Cannot read norms vector length"},
      {head().u64(1).u32(1).take(), "Invalid file format Invalid type, expected: 10, got: 1"},
      {head().u64(2).u32(10).zeros(4).f32(1).take(), "Cannot read norms"},
      {head().u64(UINT64_MAX).u32(10).zeros(4).f32(1).take(), "Cannot read norms"},
      {head().u64(1ULL << 40).u32(10).zeros(4).f32(1).take(), "Cannot read norms"},
  };
  for (const auto& c : cases) {
    ReaderOver r(c.bytes);
    auto read = NdNorms::read_chunk(*r);
    ASSERT_FALSE(read.ok()) << c.display;
    EXPECT_EQ(read.error().display(), c.display);
  }
  FullWriter w;
  EXPECT_EQ(NdNorms({1.0f}).write_chunk(*w).error().display(),
            "Cannot write norms chunk identifier");
}

TEST(Metadata, WritesSortedKeysAndRoundTrips) {
  // Inserted out of alphabetical order on purpose, so the position checks on the text show that
  // the output is sorted and not in insertion order.
  toml::table t;
  t.insert("model", "SkipGram");
  t.insert("dims", 300);
  t.insert("bucket", 2000000);
  t.insert("sampling_threshold", 0.0001);
  Metadata m(t);
  std::string text = m.to_toml();
  EXPECT_LT(text.find("bucket"), text.find("dims"));
  EXPECT_LT(text.find("dims"), text.find("model"));
  auto bytes = written_bytes([&](BufWriter& w) { return m.write_chunk(w); });
  ReaderOver r(bytes);
  auto read = Metadata::read_chunk(*r);
  ASSERT_TRUE(read.ok()) << read.error().debug();
  // Compares whole tables, so the string, the integers and the float must survive the trip through
  // text.
  EXPECT_EQ(read.value().table(), t);
  EXPECT_EQ(r->position(), bytes.size());
}

// Strings that the TOML library wrote back in forms that fail to parse
// (three apostrophes in a literal string) or parse as another string (a
// multi-line string that starts with a line break), and their company:
// written and read again, the table is the same, in keys and in values.
TEST(Metadata, StringsOfAnyTextReadBackAsWritten) {
  const std::vector<std::string> texts = {
      "x'''\ny",
      "'''",
      "\nafter a line break",
      "it's\nover '' lines'",
      "\"\"\"three quotes\"\"\" and a back\\slash",
      "tab\there, CR LF\r\n, \x01 \x7f",
      "C:\\path\\'''",
      "\xc3\xbcn\xc3\xaf \xe6\x97\xa5\xe6\x9c\xac \xe2\x80\xa8 \xc2\xa1",
      "",
  };
  toml::table t, keys;
  toml::array values;
  for (size_t i = 0; i < texts.size(); ++i) {
    t.insert("s" + std::to_string(i), texts[i]);
    // The same texts as keys, and in an array.
    keys.insert(texts[i], static_cast<int64_t>(i));
    values.push_back(texts[i]);
  }
  // Keys in every place a key is written: a table's lines, its header, the
  // header of an array of tables, an inline table.
  t.insert("keys", keys);
  values.push_back(keys);
  t.insert("values", values);
  t.insert("nested", toml::table{{texts[0], toml::table{{texts[3], keys}}}});
  t.insert("tables", toml::array{keys, toml::table{{texts[1], toml::table{}}}});
  // A key ending in a digit before a dot in a header.
  t.insert("layer1", toml::table{{texts[7], keys}, {"2", toml::table{{"3", keys}}}});

  const Metadata m(t);
  auto bytes = written_bytes([&](BufWriter& w) { return m.write_chunk(w); });
  ReaderOver r(bytes);
  auto read = Metadata::read_chunk(*r);
  ASSERT_TRUE(read.ok()) << read.error().debug() << "\n" << m.to_toml();
  EXPECT_EQ(read.value().table(), t) << m.to_toml();
}

TEST(Metadata, ReadErrors) {
  auto chunk = [](const std::string& text) {
    return Bytes().u32(5).u64(text.size()).str(text).take();
  };
  struct Case {
    std::vector<uint8_t> bytes;
    std::string display;
  };
  const std::vector<Case> cases = {
      {Bytes().u32(5).u8(1).take(), "Cannot read chunk length"},
      {Bytes().u32(5).u64(10).str("abc").take(), "Cannot read TOML metadata"},
      {Bytes().u32(5).u64(UINT64_MAX).str("abc").take(), "Cannot read TOML metadata"},
      {chunk("a =\x80"),
       "Invalid file format TOML metadata contains invalid UTF-8: invalid utf-8 sequence of 1 "
       "bytes from index 3"},
      {chunk("a = \"\xC3"),
       "Invalid file format TOML metadata contains invalid UTF-8: incomplete utf-8 byte sequence "
       "from index 5"},
  };
  for (const auto& c : cases) {
    ReaderOver r(c.bytes);
    auto read = Metadata::read_chunk(*r);
    ASSERT_FALSE(read.ok()) << c.display;
    EXPECT_EQ(read.error().display(), c.display);
  }
  ReaderOver bad(chunk("x = 1\nnot toml\n"));
  std::string text = Metadata::read_chunk(*bad).error().display();
  EXPECT_EQ(text.rfind("Invalid file format Cannot deserialize TOML metadata: ", 0), 0u) << text;
  EXPECT_NE(text.find(" at line 2 column "), std::string::npos) << text;

  ReaderOver empty(Bytes().u32(5).u64(0).take());
  auto read = Metadata::read_chunk(*empty);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read.value().table().empty());
  FullWriter w;
  EXPECT_EQ(Metadata(toml::table{}).write_chunk(*w).error().display(),
            "Cannot write metadata chunk identifier");
}

// The TOML parser itself, without the metadata reader's guard in front of
// it: a non-ASCII character where it tests for whitespace after a value is a
// parse error, never undefined behaviour (the sanitizer build checks). The
// characters are from each range of the library's whitespace table that
// has whitespace in it, and beside those ranges.
TEST(Metadata, TomlParserRefusesNonAsciiAfterAValue) {
  for (std::string_view ch :
       {"\u00A1", "\u00E9", "\u0499", "\u1681", "\u2001", "\u2ABF", "\u3001", "\uFEFE"}) {
    for (std::string_view before : {"a = 1", "a = true", "a = 1.5", "a = 1979-05-27"}) {
      const std::string text = std::string(before) + std::string(ch) + "\n";
      EXPECT_THROW((void)toml::parse(text), toml::parse_error) << text;
    }
  }
}

}  // namespace
}  // namespace varn
