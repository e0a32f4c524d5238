// The writers of the chunk kinds that had only readers, byte for byte, and
// whole files written again after loading them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chunks/metadata/metadata.h"
#include "chunks/norms/norms.h"
#include "chunks/storage/array/mmap/mmap_array.h"
#include "chunks/storage/quantized/mmap/mmap_quantized_array.h"
#include "chunks/storage/quantized/quantized_array.h"
#include "chunks/storage/wrappers/storage_wrap.h"
#include "chunks/vocab/simple/simple_vocab.h"
#include "chunks/vocab/subword/subword_vocab.h"
#include "chunks/vocab/wrappers/vocab_wrap.h"
#include "embeddings/load_file.h"
#include "embeddings/write_file.h"
#include "test_support.h"
#include "util/fault.h"

namespace varn {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::fault_message;
using testing::FullWriter;
using testing::ReaderOver;
using testing::TempDir;
using testing::written_bytes;

WordList word_list(const std::vector<std::string>& words) {
  WordList list;
  for (const auto& w : words) list.push_back(w);
  return list;
}

// The prefix is the number of bytes already written before the chunk. It is not part of the
// result, but it moves the writer's position, on which the padding of the matrix chunks depends.
template <class C>
std::vector<uint8_t> chunk_bytes(const C& chunk, size_t prefix = 0) {
  return written_bytes([&](BufWriter& w) { return chunk.write_chunk(w); }, prefix);
}

// Every write to a FullWriter fails, so the text names the first field a chunk writes. A chunk
// that wrongly succeeds yields "<ok>", which shows up in the failed comparison.
template <class C>
std::string first_write_error(const C& chunk) {
  FullWriter full;
  Status st = chunk.write_chunk(*full);
  return st.ok() ? "<ok>" : st.error().display();
}

// The lengths below are counted by hand: the bytes after the length field.

TEST(ChunkWriters, SimpleVocab) {
  // The empty word is kept, and takes up only its 4-byte length.
  SimpleVocab vocab(word_list({"a", "bc", ""}));
  // 8 (count) + (4 + 1) + (4 + 2) + (4 + 0) = 23
  EXPECT_EQ(chunk_bytes(vocab), Bytes().u32(1).u64(23).u64(3).vstr("a").vstr("bc").vstr("").take());
  EXPECT_EQ(first_write_error(vocab), "Cannot write vocabulary chunk identifier");
}

TEST(ChunkWriters, BucketSubwordVocabStoresItsExponent) {
  // The chunk holds 21 itself and not the bucket count 2^21. The "<" and ">" given here do not
  // appear in the expected bytes: this kind of chunk does not store its markers.
  BucketSubwordVocab vocab(word_list({"über"}), 3, 6, HashIndexer(21), "<", ">");
  // 8 + 3 x 4 + (4 + 5) = 29; "über" is 5 bytes.
  EXPECT_EQ(chunk_bytes(vocab),
            Bytes().u32(3).u64(29).u64(1).u32(3).u32(6).u32(21).vstr("über").take());
  EXPECT_EQ(first_write_error(vocab), "Cannot write subword vocabulary chunk identifier");
}

TEST(ChunkWriters, ExplicitSubwordVocabStoresTheIndicesItWasGiven) {
  // Two n-grams share index 7 and index 3 comes last, so a writer that renumbered, sorted or
  // merged the indices would be caught.
  ExplicitSubwordVocab vocab(word_list({"ab"}), 3, 4,
                             ExplicitIndexer::new_with_indices({{"<ab", 7}, {"ab>", 7}, {"日", 3}}),
                             "<", ">");
  // 8 + 8 + 4 + 4 + (4 + 2) + 3 x (4 + 8) + 3 + 3 + 3 = 75; "日" is 3 bytes.
  EXPECT_EQ(chunk_bytes(vocab), Bytes()
                                    .u32(8)
                                    .u64(75)
                                    .u64(1)
                                    .u64(3)
                                    .u32(3)
                                    .u32(4)
                                    .vstr("ab")
                                    .vstr("<ab")
                                    .u64(7)
                                    .vstr("ab>")
                                    .u64(7)
                                    .vstr("日")
                                    .u64(3)
                                    .take());
  EXPECT_EQ(first_write_error(vocab), "Cannot write subword vocabulary chunk identifier");
}

TEST(ChunkWriters, FloretSubwordVocabStoresItsHashingAndMarkers) {
  // Unlike the bucket vocabulary, this chunk carries its markers, after the bucket count, hash
  // count and seed; it has no word count at all.
  FloretSubwordVocab vocab(WordList(), 4, 5, FloretIndexer(50000, 2, 2166136261u), "[", "»");
  // 4 + 4 + 8 + 4 + 4 + (4 + 1) + (4 + 2) = 35; "»" is 2 bytes.
  EXPECT_EQ(chunk_bytes(vocab), Bytes()
                                    .u32(9)
                                    .u64(35)
                                    .u32(4)
                                    .u32(5)
                                    .u64(50000)
                                    .u32(2)
                                    .u32(2166136261u)
                                    .vstr("[")
                                    .vstr("»")
                                    .take());
  EXPECT_EQ(first_write_error(vocab), "Cannot write subword vocabulary chunk identifier");
  // Its chunk has no room for words.
  FloretSubwordVocab with_words(word_list({"a"}), 4, 5, FloretIndexer(10, 1, 0), "<", ">");
  // Words passed in are refused with a fault rather than a Status, since writing the chunk without
  // them would lose them silently.
  EXPECT_EQ(fault_message([&] { (void)chunk_bytes(with_words); }),
            "A floret vocabulary chunk cannot store words");
}

TEST(ChunkWriters, EveryVocabularyKindReadsBackTheSame) {
  // Each kind gets a small instance with different n-gram lengths or indices; the explicit one
  // again has two n-grams on index 5, so sharing must survive reading too.
  std::vector<std::vector<uint8_t>> chunks = {
      chunk_bytes(SimpleVocab(word_list({"x", "yz"}))),
      chunk_bytes(BucketSubwordVocab(word_list({"x", "yz"}), 2, 3, HashIndexer(4), "<", ">")),
      chunk_bytes(ExplicitSubwordVocab(
          word_list({"x", "yz"}), 2, 3,
          ExplicitIndexer::new_with_indices({{"<y", 5}, {"yz", 1}, {"z>", 5}}), "<", ">")),
      chunk_bytes(FloretSubwordVocab(WordList(), 2, 3, FloretIndexer(9, 3, 7), "<", ">")),
  };
  for (const auto& bytes : chunks) {
    ReaderOver r(bytes);
    // The wrapper chooses the vocabulary type from the identifier at the start of the chunk, so
    // one call serves all four.
    auto read = VocabWrap::read_chunk(*r);
    ASSERT_TRUE(read.ok()) << read.error().debug();
    // The reader must stop exactly at the end of the chunk, because in a file the next chunk's
    // identifier follows there.
    EXPECT_EQ(r->position(), bytes.size());
    // Written again through the wrapper: the same bytes.
    EXPECT_EQ(chunk_bytes(read.value()), bytes) << read.value().kind_name();
  }
}

// Every value is different, so a swapped or shifted one changes the bytes, and small numbers
// ending in .25 are exact in a float.
Matrix counting_matrix(size_t rows, size_t cols) {
  Matrix m(rows, cols);
  for (size_t i = 0; i < rows * cols; ++i) m.data()[i] = static_cast<float>(i) + 0.25f;
  return m;
}

TEST(ChunkWriters, DenseRowsFromMemoryOrAMapping) {
  const Matrix m = counting_matrix(3, 2);
  // Written at prefix 0, therefore with 4 bytes of padding; it is the source for the mapping
  // below.
  const auto chunk = chunk_bytes(NdArray(counting_matrix(3, 2)));
  // Four prefixes cover every position relative to a 4-byte float.
  for (size_t prefix = 0; prefix < 4; ++prefix) {
    // After the identifier the writer stands at prefix + 4: padding 4 - prefix % 4.
    const uint64_t pad = 4 - prefix % 4;
    Bytes expected;
    // 16 is the row count (8), column count (4) and type (4); 24 is six floats. At prefix 1 the
    // padding is 3 and the length 43. The values then start at 1 + 4 + 8 + 16 + 3 = 32, a multiple
    // of 4.
    expected.u32(2).u64(16 + pad + 24).u64(3).u32(2).u32(10).zeros(pad);
    for (size_t i = 0; i < 6; ++i) expected.f32(m.data()[i]);
    const auto want = expected.take();
    EXPECT_EQ(chunk_bytes(DenseRows(m.data(), 3, 2), prefix), want) << prefix;
    ReaderOver r(chunk);
    auto mapped = StorageWrap::mmap_chunk(*r);
    ASSERT_TRUE(mapped.ok()) << mapped.error().debug();
    EXPECT_EQ(mapped.value().kind_name(), "MmapArray");
    // The mapped chunk has 4 bytes of padding, yet must come out with the padding of its new
    // position: it is computed again on writing, not copied from the source.
    EXPECT_EQ(chunk_bytes(mapped.value(), prefix), want) << prefix;
  }
  EXPECT_EQ(first_write_error(DenseRows(m.data(), 3, 2)),
            "Cannot write embedding matrix chunk identifier");
}

// Q = 2 subquantizers of K = 2 centroids of d = 1 value (R = 2), N = 3 rows.
QuantizedArray small_quantized(bool projection, bool norms) {
  std::optional<std::vector<float>> p;
  // The projection is an R x R matrix, so R = 2 needs 4 values.
  if (projection) p = std::vector<float>{0, 1, 2, 3};
  // Q x K x d = 4 centroid values, which also fixes the 16 bytes of codebooks counted in the test.
  ProductQuantizer pq(2, 2, 1, {1, 2, 3, 4}, std::move(p));
  std::optional<std::vector<float>> n;
  if (norms) n = std::vector<float>{0.5f, 1, 2};
  // Three rows of two codes, each below K = 2 so that it names an existing centroid.
  return QuantizedArray(std::move(pq), {0, 1, 1, 0, 1, 1}, std::move(n));
}

TEST(ChunkWriters, QuantizedArrayWithEveryOptionalPart) {
  for (bool projection : {false, true}) {
    for (bool norms : {false, true}) {
      const QuantizedArray array = small_quantized(projection, norms);
      for (size_t prefix = 0; prefix < 4; ++prefix) {
        const uint64_t pad = 4 - prefix % 4;
        // 36 fixed + pad + 16 (projection) + 16 (codebooks) + 12 (norms) + 6 (codes)
        const uint64_t len = 36 + pad + (projection ? 16 : 0) + 16 + (norms ? 12 : 0) + 6;
        Bytes b;
        // Both flags come first and tell a reader which optional parts follow. The closing 1 and
        // 10 are the type identifiers of the uint8_t codes and the float values.
        b.u32(4).u64(len).u32(projection).u32(norms).u32(2).u32(2).u32(2).u64(3).u32(1).u32(10);
        b.zeros(pad);
        if (projection) b.f32(0).f32(1).f32(2).f32(3);
        b.f32(1).f32(2).f32(3).f32(4);
        if (norms) b.f32(0.5f).f32(1).f32(2);
        b.u8(0).u8(1).u8(1).u8(0).u8(1).u8(1);
        EXPECT_EQ(chunk_bytes(array, prefix), b.take()) << projection << norms << prefix;
      }
      // Loaded and written again from the mapping: the same chunk.
      const auto bytes = chunk_bytes(array);
      ReaderOver r(bytes);
      auto loaded = MmapQuantizedArray::mmap_chunk(*r);
      ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
      EXPECT_EQ(chunk_bytes(loaded.value()), bytes);
      // Exact equality is right here: both arrays rebuild row 2 from the same codes, centroids
      // and, where present, projection.
      EXPECT_EQ(loaded.value().embedding(2).span()[1], array.embedding(2).span()[1]);
    }
  }
  EXPECT_EQ(first_write_error(small_quantized(true, true)),
            "Cannot write quantized embedding matrix chunk identifier");
}

// A whole file: the header lists the chunks in the order they follow.
TEST(WriteEmbeddings, HeaderListsTheChunksInTheirOrder) {
  SimpleVocab vocab(word_list({"a", "b"}));
  NdArray matrix(counting_matrix(2, 1));
  NdNorms norms({1.0f, 2.0f});
  toml::table table;
  table.insert("k", 1);
  Metadata metadata(std::move(table));
  auto bytes = written_bytes([&](BufWriter& w) {
    // The parts go in by name; the order in the file is metadata, vocabulary, matrix, norms, and
    // the header has to announce the same order.
    return write_embeddings(
        w, {.metadata = metadata, .vocab = vocab, .storage = matrix, .norms = norms});
  });
  Bytes expected;
  expected.str("LxWv").u32(0).u32(4).u32(5).u32(1).u32(2).u32(6);
  expected.u32(5).u64(6).str("k = 1\n");
  // The vocabulary chunk has no padding, so it can be produced without its position. Both
  // temporaries last until the end of the statement.
  expected.raw(chunk_bytes(vocab).data(), chunk_bytes(vocab).size());
  // The matrix needs its real offset for the padding: 28 bytes of header, 18 of metadata and 30 of
  // vocabulary put it at 76. The size must be taken after the earlier chunks are appended and
  // before this one is.
  const auto matrix_bytes = chunk_bytes(matrix, expected.size());
  expected.raw(matrix_bytes.data(), matrix_bytes.size());
  const auto norms_bytes = chunk_bytes(norms, expected.size());
  expected.raw(norms_bytes.data(), norms_bytes.size());
  EXPECT_EQ(bytes, expected.take());

  // Parts that are left out vanish from the header too: the count is 2, and 4 + 4 + 4 + 2 x 4 = 20
  // bytes hold all of it.
  auto bare = written_bytes(
      [&](BufWriter& w) { return write_embeddings(w, {.vocab = vocab, .storage = matrix}); });
  EXPECT_EQ(std::vector<uint8_t>(bare.begin(), bare.begin() + 20),
            Bytes().str("LxWv").u32(0).u32(2).u32(1).u32(2).take());
}

TEST(WriteEmbeddings, RefusesPartsThatDoNotFitTogether) {
  SimpleVocab vocab(word_list({"a", "b", "c"}));
  NdArray two_rows(counting_matrix(2, 1));
  NdArray three_rows(counting_matrix(3, 1));
  NdNorms two_norms({1.0f, 2.0f});
  FullWriter full;  // nothing may be written: every write would fail
  // Three words need three rows. The checks have to run before the header is written, or a write
  // error would come back in place of the shape error.
  Status st = write_embeddings(*full, {.vocab = vocab, .storage = two_rows});
  EXPECT_EQ(st.error().kind(), Error::Kind::MatrixShape);
  EXPECT_EQ(st.error().debug(), "MatrixShape(the vocabulary addresses 3 rows, the matrix has 2)");
  // Now vocabulary and matrix agree, so the norms are the only part that does not fit.
  st = write_embeddings(*full, {.vocab = vocab, .storage = three_rows, .norms = two_norms});
  EXPECT_EQ(st.error().display(), "Invalid file format The norms chunk holds 2 norms for 3 words");
  // A matrix is accepted as the vocabulary by the compiler, so the kind can only be checked at run
  // time; this misuse by the caller is a fault, not a Status.
  EXPECT_EQ(fault_message([&] {
              (void)write_embeddings(*full, {.vocab = three_rows, .storage = three_rows});
            }),
            "A chunk of kind NdArray cannot be the vocabulary of an embeddings file");
}

// A count read from a file is checked against what it indexes when the file
// is loaded: with RowCheck::kOnLoad (varn's loads) a file that fails a check
// is refused; with kOnLookup (_varn's) it loads, never keeping norms that
// are not one per word, and its bad rows and codes fault on lookup.
TEST(LoadEmbeddings, ChecksEveryCountAgainstWhatItIndexes) {
  SimpleVocab three_words(word_list({"a", "b", "c"}));
  NdArray two_rows(counting_matrix(2, 1)), three_rows(counting_matrix(3, 1));
  const QuantizedArray quantized = small_quantized(false, false);  // 3 rows, 2 codes, 2 centroids
  // The bytes of a file of the parts given, with the byte at `at` set to
  // `value` (`at` counts from the end when negative): a file written from
  // parts that fit, then one byte changed.
  auto file = [&](const ChunkRef& storage, std::optional<NdNorms> norms, ptrdiff_t at,
                  uint8_t value) {
    auto bytes = written_bytes([&](BufWriter& w) {
      return write_embeddings(
          w, {.vocab = three_words, .storage = storage, .norms = optional_part(norms)});
    });
    bytes[at < 0 ? bytes.size() + at : static_cast<size_t>(at)] = value;
    return bytes;
  };
  // The matrix's row count follows the header (20 bytes), the vocabulary,
  // and the matrix's identifier and length. The norms chunk ends a file of
  // whole f32 values, so its padding is 4 bytes: its count n stands before
  // the type, the padding and 3 values, 28 bytes from the end.
  const ptrdiff_t rows_at = 20 + static_cast<ptrdiff_t>(chunk_bytes(three_words).size()) + 12;
  const ptrdiff_t norms_count_at = -28;
  const NdNorms norms({1.0f, 2.0f, 3.0f});
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string refusal;  // kOnLoad's, empty when the file loads
    bool lookup_faults;   // kOnLookup: a lookup of "c" faults
  };
  const std::vector<Case> cases = {
      {"one norm per word", file(three_rows, norms, -1, 0x40), "", false},
      // The count says 2 or 0: a reader of one norm per word would pass its end.
      {"fewer norms than words", file(three_rows, norms, norms_count_at, 2),
       "The norms chunk holds 2 norms for 3 words", false},
      {"no norms for 3 words", file(three_rows, norms, norms_count_at, 0),
       "The norms chunk holds 0 norms for 3 words", false},
      {"fewer rows than words", file(three_rows, std::nullopt, rows_at, 2),
       "The vocabulary addresses 3 rows (3 words), but the matrix has 2", true},
      // The last code says 2 of a codebook of 2 centroids.
      {"a code beyond its codebook", file(quantized.rows(), std::nullopt, -1, 2),
       "Code 2 of row 2, subquantizer 1, chooses no centroid of a codebook of 2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReaderOver strict(c.bytes);
    auto checked = mmap_embeddings(*strict, RowCheck::kOnLoad);
    if (c.refusal.empty()) {
      ASSERT_TRUE(checked.ok()) << checked.error().debug();
      ASSERT_TRUE(checked.value().norms().has_value());
      EXPECT_EQ(checked.value().norms()->size(), 3u);
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().display(), "Invalid file format " + c.refusal);
    }
    ReaderOver lenient(c.bytes);
    auto loaded = mmap_embeddings(*lenient, RowCheck::kOnLookup);
    ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
    const LoadedEmbeddings& e = loaded.value();
    EXPECT_EQ(e.norms().has_value(), c.refusal.empty());
    EXPECT_TRUE(e.embedding("a").has_value());
    if (c.lookup_faults) {
      EXPECT_NE(fault_message([&] { (void)e.embedding("c"); }), "<no fault>");
    } else {
      EXPECT_TRUE(e.embedding("c").has_value());
    }
  }
}

// The files of the fuzzers' seed corpus were written by the test suite's
// own writer (tests/python/lwfile*.py, through fuzz/make_seeds.py): one per
// vocabulary kind and storage kind, with and without metadata and norms.
// Loaded and written again they must come out byte for byte, and load to
// the same lookups.
const fs::path kSeeds = fs::path(VARN_FUZZ_REGRESSIONS_DIR).parent_path() / "seeds" / "embeddings";

// The file's own words come first, then fixed probes: the empty string, plain words and multi-byte
// ones. For a floret vocabulary, which stores no words, the fixed probes are the only ones.
std::vector<std::string> probe_words(const LoadedEmbeddings& e) {
  std::vector<std::string> words = e.vocab().words().to_strings();
  for (const char* w : {"", "a", "river", "rivers", "日本語", "xyzzy", "é"}) words.emplace_back(w);
  return words;
}

TEST(WriteEmbeddings, LoadedFilesComeOutByteForByte) {
  TempDir dir;
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(kSeeds)) {
    const std::string name = entry.path().filename();
    SCOPED_TRACE(name);
    ++files;
    auto loaded = load_embeddings_file(entry.path(), RowCheck::kOnLoad);
    ASSERT_TRUE(loaded.ok());
    const LoadedEmbeddings& original = loaded.value();
    const std::string out = dir / name;
    // The first through the atomic output path, which flushes each file to
    // disk; the others straight to a file, since that flush is slow.
    if (files == 1) {
      auto written = write_embeddings_file(out, original, nullptr);
      ASSERT_TRUE(written.ok());
    } else {
      testing::write_text(out, testing::written_bytes_string([&](BufWriter& w) {
                            return write_embeddings(w, original.file_parts());
                          }));
    }
    EXPECT_EQ(testing::read_text(out), testing::read_text(entry.path()));

    auto again = load_embeddings_file(out, RowCheck::kOnLoad);
    ASSERT_TRUE(again.ok());
    const LoadedEmbeddings& reloaded = again.value();
    EXPECT_EQ(reloaded.vocab().kind_name(), original.vocab().kind_name());
    EXPECT_EQ(reloaded.storage().kind_name(), original.storage().kind_name());
    for (const std::string& word : probe_words(original)) {
      auto want = original.embedding(word);
      auto got = reloaded.embedding(word);
      ASSERT_EQ(want.has_value(), got.has_value()) << word;
      if (want) {
        EXPECT_EQ(std::vector<float>(got->span().begin(), got->span().end()),
                  std::vector<float>(want->span().begin(), want->span().end()))
            << word;
      }
    }
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace varn
