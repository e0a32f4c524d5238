/*
 * Pins the framing that surrounds chunk data: alignment padding, the file header, the identifier
 * and data type checks, and the table of chunk kinds. Hand-built bytes go through a reader into
 * the parsing functions, and each failure is compared by its full display text, so a changed
 * message breaks these tests as surely as a changed layout. The last part reads no bytes: it
 * compares sets of identifiers taken from the wrappers' variant types with sets filtered from the
 * table.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <variant>

#include "chunks/chunk.h"
#include "chunks/storage/wrappers/storage_wrap.h"
#include "chunks/vocab/wrappers/vocab_wrap.h"
#include "test_support.h"

namespace varn {
namespace {

using testing::Bytes;
using testing::FullWriter;
using testing::ReaderOver;
using testing::written_bytes;

// The result is size - position % size, so it is never 0: position 16 with size 4 gives 4 - 0 = 4,
// and 19 gives 4 - 3 = 1. With one-byte elements it is 1 at each position.
TEST(Padding, AlwaysOneToElementSize) {
  EXPECT_EQ(padding(16, 4), 4u);
  EXPECT_EQ(padding(17, 4), 3u);
  EXPECT_EQ(padding(18, 4), 2u);
  EXPECT_EQ(padding(19, 4), 1u);
  EXPECT_EQ(padding(7, 1), 1u);
}

TEST(Header, WritesExactBytes) {
  Header h({ChunkIdentifier::Metadata, ChunkIdentifier::FastTextSubwordVocab,
            ChunkIdentifier::NdArray, ChunkIdentifier::NdNorms});
  auto bytes = written_bytes([&](BufWriter& w) { return h.write_chunk(w); });
  // Magic, version 0, a count of 4, then one u32 per identifier in the order given: 4 + 4 + 4 + 4
  // x 4 = 28 bytes.
  auto expected = Bytes().str("LxWv").u32(0).u32(4).u32(5).u32(7).u32(2).u32(6).take();
  EXPECT_EQ(bytes, expected);
  ASSERT_EQ(bytes.size(), 28u);

  ReaderOver r(bytes);
  auto read = Header::read_chunk(*r);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().chunk_identifiers(), h.chunk_identifiers());
}

TEST(Header, ReadErrors) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string display;
  };
  // The inputs fail at successive fields: magic, version, count, identifiers. Magic that is not
  // UTF-8 is shown with U+FFFD for each bad byte. Its literals are split before "d" because a hex
  // escape would otherwise take in that letter as a digit.
  const std::vector<Case> cases = {
      {Bytes().str("LxW").take(), "Cannot read magic"},
      {Bytes().str("abcd").take(), "Invalid file format Expected 'LxWv' as magic, got: abcd"},
      {Bytes()
           .str("a\xFF\xFE"
                "d")
           .take(),
       "Invalid file format Expected 'LxWv' as magic, got: a\xEF\xBF\xBD\xEF\xBF\xBD"
       "d"},
      {Bytes().str("LxWv").u32(1).u32(0).take(),
       "Invalid file format Unknown lexiweave version: 1"},
      {Bytes().str("LxWv").u8(0).u8(0).take(), "Cannot read model version"},
      {Bytes().str("LxWv").u32(0).take(), "Cannot read chunk identifiers length"},
      {Bytes().str("LxWv").u32(0).u32(2).u32(1).take(), "Cannot read chunk identifier"},
      {Bytes().str("LxWv").u32(0).u32(1).u32(0).take(), "Unknown chunk identifier 0"},
      {Bytes().str("LxWv").u32(0).u32(1).u32(10).take(), "Unknown chunk identifier 10"},
      // A count far beyond the file ends at the end of the data, not in an allocation.
      {Bytes().str("LxWv").u32(0).u32(0xFFFFFFFF).u32(1).take(), "Cannot read chunk identifier"},
  };
  for (const auto& c : cases) {
    ReaderOver r(c.bytes);
    auto read = Header::read_chunk(*r);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().display(), c.display);
  }
}

// A count of 0 is a valid header, not an error.
TEST(Header, EmptyListReads) {
  ReaderOver r(Bytes().str("LxWv").u32(0).u32(0).take());
  auto read = Header::read_chunk(*r);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read.value().chunk_identifiers().empty());
}

TEST(Header, WriteErrors) {
  FullWriter w;
  // The very first write fails, so the message must name the magic, the first field written.
  Status st = Header({ChunkIdentifier::NdArray}).write_chunk(*w);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "Cannot write magic");
  EXPECT_EQ(st.error().kind(), Error::Kind::Write);
}

TEST(ChunkType, EnsureChunkType) {
  ReaderOver ok(Bytes().u32(1).take());
  EXPECT_TRUE(ensure_chunk_type(*ok, ChunkIdentifier::SimpleVocab).ok());

  ReaderOver other(Bytes().u32(2).take());
  Status st = ensure_chunk_type(*other, ChunkIdentifier::SimpleVocab);
  EXPECT_EQ(st.error().display(),
            "Invalid file format Invalid chunk identifier, expected: SimpleVocab, got: NdArray");

  // The number 0 fails while being turned into an identifier, before any comparison with the
  // expected kind, so the message names no expected chunk.
  ReaderOver unknown(Bytes().u32(0).take());
  EXPECT_EQ(ensure_chunk_type(*unknown, ChunkIdentifier::SimpleVocab).error().display(),
            "Unknown chunk identifier 0");

  ReaderOver empty(Bytes().take());
  EXPECT_EQ(ensure_chunk_type(*empty, ChunkIdentifier::SimpleVocab).error().display(),
            "Cannot read chunk identifier");
}

// The same u32 of 1 is refused for float, whose type number is 10, and accepted for uint8_t.
TEST(ChunkType, EnsureDataType) {
  ReaderOver wrong(Bytes().u32(1).take());
  EXPECT_EQ(ensure_data_type<float>(*wrong).error().display(),
            "Invalid file format Invalid type, expected: 10, got: 1");
  ReaderOver empty(Bytes().take());
  EXPECT_EQ(ensure_data_type<uint8_t>(*empty).error().display(), "Cannot read type identifier");
  ReaderOver right(Bytes().u32(1).take());
  EXPECT_TRUE(ensure_data_type<uint8_t>(*right).ok());
}

TEST(ChunkIdentifier, NamesAndRange) {
  EXPECT_FALSE(chunk_identifier_from(0));
  EXPECT_FALSE(chunk_identifier_from(10));
  const char* names[] = {
      "SimpleVocab",       "NdArray", "BucketSubwordVocab",   "QuantizedArray",
      "Metadata",          "NdNorms", "FastTextSubwordVocab", "ExplicitSubwordVocab",
      "FloretSubwordVocab"};
  // Identifiers start at 1, so identifier i has its name at index i - 1; the array must stay in
  // identifier order.
  for (uint32_t i = 1; i <= 9; ++i) EXPECT_EQ(chunk_name(*chunk_identifier_from(i)), names[i - 1]);
}

// The kinds a wrapper's variant holds (an in-memory kind may be held
// through a pointer), by chunk identifier.
template <class T>
struct Held {
  using type = T;
};
// Without this unwrapping, Kind would be the pointer type, which has no chunk_identifier().
template <class T>
struct Held<std::unique_ptr<T>> {
  using type = T;
};

template <class Variant, class Pick>
std::set<ChunkIdentifier> held_kinds(Pick pick) {
  std::set<ChunkIdentifier> ids;
  // The null pointer only lets the compiler deduce the variant's alternatives; it is never
  // dereferenced and no variant is built. The fold then runs the inner lambda once per
  // alternative, and those sharing an identifier collapse into one set entry.
  [&]<class... V>(std::variant<V...>*) {
    (
        [&] {
          using Kind = typename Held<V>::type;
          if (pick.template operator()<Kind>()) ids.insert(Kind::chunk_identifier());
        }(),
        ...);
  }(static_cast<Variant*>(nullptr));
  return ids;
}

std::set<ChunkIdentifier> table_kinds(bool (*pick)(const ChunkKind&)) {
  std::set<ChunkIdentifier> ids;
  for (const ChunkKind& kind : kChunkKinds) {
    if (pick(kind)) ids.insert(kind.id);
  }
  return ids;
}

// The table of kinds is the one list: the wrappers read and write exactly
// its vocabulary and storage kinds, and its quantized kinds are those
// without rows to read in place.
TEST(ChunkKinds, AreTheKindsTheWrappersHold) {
  const auto all = []<class>() { return true; };
  EXPECT_EQ(held_kinds<VocabWrap::Variant>(all),
            table_kinds([](const ChunkKind& k) { return k.role == ChunkRole::Vocab; }));
  EXPECT_EQ(held_kinds<StorageWrap::Variant>(all),
            table_kinds([](const ChunkKind& k) { return k.role == ChunkRole::Storage; }));
  // The requires expression must depend on a template parameter: a kind lacking dense_rows() then
  // yields true here instead of failing to compile.
  const auto without_dense_rows = []<class S>() {
    return !requires(const S& s) { s.dense_rows(); };
  };
  EXPECT_EQ(held_kinds<StorageWrap::Variant>(without_dense_rows),
            table_kinds([](const ChunkKind& k) { return k.quantized; }));
  // An identifier outside the table throws, whereas chunk_identifier_from gives an empty result
  // for an unknown number.
  EXPECT_THROW(chunk_kind(static_cast<ChunkIdentifier>(kMaxChunkIdentifier + 1)), InternalFault);
}

}  // namespace
}  // namespace varn
