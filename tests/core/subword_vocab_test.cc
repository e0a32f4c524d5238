/*
 * Checks how subword vocabularies are written to chunks, read back and asked for row indices, and
 * which errors or faults bad data produces. The builders at the top put together chunk bytes by
 * hand, and read_wrap passes them through a temporary file to VocabWrap::read_chunk, whose result
 * as<V> narrows to the concrete vocabulary. Lookups are then compared with n-gram hashes offset by
 * the number of words, since word rows come first. Damaged files are expected to come back as an
 * error in the Result, while broken construction or lookup rules raise an InternalFault, caught by
 * fault_message.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "chunks/vocab/subword/subword_vocab.h"
#include "chunks/vocab/wrappers/vocab_wrap.h"
#include "test_support.h"
#include "util/fault.h"
#include "util/utf8.h"

namespace varn {
namespace {

using testing::fault_message;

using testing::Bytes;
using testing::FullWriter;
using testing::ReaderOver;
using testing::written_bytes;

// Keeps the given order, which is also the order in which a chunk stores the words.
WordList word_list(const std::vector<std::string>& words) {
  WordList list;
  for (const auto& w : words) list.push_back(w);
  return list;
}

// Chunk builders; the length fields are deliberately wrong, since readers
// never use them.
Bytes bucketed_chunk(uint32_t id, const std::vector<std::string>& words, uint32_t min_n,
                     uint32_t max_n, uint32_t buckets) {
  // Ids 3 and 7 share this layout but read the last header field differently: for 7 it is the
  // number of buckets, for 3 the exponent of a power of two. The header takes 32 bytes, with the
  // word count at offset 12, and the words follow it.
  Bytes b;
  b.u32(id).u64(999).u64(words.size()).u32(min_n).u32(max_n).u32(buckets);
  for (const auto& w : words) b.vstr(w);
  return b;
}

Bytes explicit_chunk(const std::vector<std::string>& words,
                     const std::vector<std::pair<std::string, uint64_t>>& ngrams, uint32_t min_n,
                     uint32_t max_n) {
  // The word count sits at offset 12 and the n-gram count at offset 20; tests patch both in place,
  // so moving a field here breaks them. The header is 36 bytes, and each n-gram is a string
  // followed by its u64 index.
  Bytes b;
  b.u32(8).u64(999).u64(words.size()).u64(ngrams.size()).u32(min_n).u32(max_n);
  for (const auto& w : words) b.vstr(w);
  for (const auto& [g, i] : ngrams) b.vstr(g).u64(i);
  return b;
}

Bytes floret_chunk(uint32_t min_n, uint32_t max_n, uint64_t buckets, uint32_t hashes, uint32_t seed,
                   const std::string& bow = "<", const std::string& eow = ">") {
  // No word list and no word count: after the 36 header bytes come only the two markers, and the
  // bucket count is a u64 here, not a u32.
  Bytes b;
  b.u32(9).u64(999).u32(min_n).u32(max_n).u64(buckets).u32(hashes).u32(seed);
  return b.vstr(bow).vstr(eow);
}

// Reads the bytes through the dispatching reader.
Result<VocabWrap> read_wrap(const std::vector<uint8_t>& bytes) {
  // The reader and its temporary file are gone once this returns, so a test that needs the read
  // position has to keep a ReaderOver of its own.
  ReaderOver r(bytes);
  return VocabWrap::read_chunk(*r);
}

// The reference points into `wrap`, so the caller must keep the Result in a variable of its own
// for as long as it uses the vocabulary. A chunk read as another kind makes std::get throw, which
// fails the test.
template <class V>
const V& as(const Result<VocabWrap>& wrap) {
  EXPECT_TRUE(wrap.ok()) << wrap.error().debug();
  return std::get<V>(wrap.value().variant());
}

// Gives "<ok>" for a chunk that loads, so that tables of cases can compare success and failure as
// plain strings.
std::string error_display(const std::vector<uint8_t>& bytes) {
  auto wrap = read_wrap(bytes);
  return wrap.ok() ? "<ok>" : wrap.error().display();
}

// A function that returns a value cannot use the ASSERT macros, so a missing index is recorded as
// a failure and then answered with no rows, which avoids dereferencing an empty optional.
std::vector<uint64_t> rows_of(const std::optional<WordIndex>& index) {
  EXPECT_TRUE(index.has_value());
  if (!index) return {};
  EXPECT_EQ(index->kind, WordIndex::Kind::Subword);
  return index->rows;
}

TEST(FastTextSubwordVocab, WritesTheChunkByteForByte) {
  FastTextSubwordVocab vocab(word_list({"a", "bc"}), 3, 6, FastTextIndexer(2000000), "<", ">");
  auto bytes = written_bytes([&](BufWriter& w) { return vocab.write_chunk(w); });
  // The header is 32 bytes and the words take 5 and 6 (a u32 length plus the text), 43 in all. The
  // length field counts what follows the identifier and itself: 43 - 4 - 8 = 31.
  std::vector<uint8_t> expected =
      Bytes().u32(7).u64(31).u64(2).u32(3).u32(6).u32(2000000).vstr("a").vstr("bc").take();
  ASSERT_EQ(bytes.size(), 43u);
  EXPECT_EQ(bytes, expected);

  // The writer has no buffer, so the very first field already fails and the message must name the
  // chunk identifier.
  FullWriter full;
  Status st = vocab.write_chunk(*full);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "Cannot write subword vocabulary chunk identifier");
}

TEST(FastTextSubwordVocab, RoundTripsThroughTheDispatchingReader) {
  FastTextSubwordVocab written(word_list({"über", "", "café"}), 2, 5, FastTextIndexer(77), "<",
                               ">");
  auto bytes = written_bytes([&](BufWriter& w) { return written.write_chunk(w); });
  bytes.push_back(0xEE);  // whatever follows is left alone
  ReaderOver r(bytes);
  auto wrap = VocabWrap::read_chunk(*r);
  const auto& read = as<FastTextSubwordVocab>(wrap);
  // Only the extra byte may be left: the reader has to stop exactly at the end of its chunk, or
  // the chunk after it in a file would be read from the wrong place.
  EXPECT_EQ(r->position(), bytes.size() - 1);
  EXPECT_EQ(read.words().to_strings(), written.words().to_strings());
  EXPECT_EQ(read.min_n(), 2u);
  EXPECT_EQ(read.max_n(), 5u);
  EXPECT_EQ(read.indexer().bucket_setting(), 77u);
  EXPECT_EQ(read.bow(), "<");
  EXPECT_EQ(read.eow(), ">");
  // Three words, the empty one included, plus 77 buckets.
  EXPECT_EQ(wrap.value().vocab_len(), 80u);
  EXPECT_EQ(FastTextSubwordVocab::chunk_identifier(), ChunkIdentifier::FastTextSubwordVocab);
}

TEST(FastTextSubwordVocab, KnownWordsTheirRowUnknownWordsTheirBuckets) {
  auto wrap = read_wrap(bucketed_chunk(7, {"a", "bc"}, 3, 6, 2000000).take());
  const auto& vocab = as<FastTextSubwordVocab>(wrap);
  EXPECT_EQ(vocab.words_len(), 2u);
  EXPECT_EQ(vocab.vocab_len(), 2000002u);
  auto bc = wrap.value().idx("bc");
  ASSERT_TRUE(bc);
  EXPECT_EQ(bc->kind, WordIndex::Kind::Word);
  EXPECT_EQ(bc->row, 1u);
  EXPECT_EQ(wrap.value().word_row("a"), 0u);

  // N-grams are taken by start position, the longest first, and the rows keep that order. Each row
  // is the hash modulo the bucket count, moved up by 2 so that the buckets start behind the two
  // word rows.
  std::vector<uint64_t> expected;
  for (const char* g : {"<ab>", "<ab", "ab>"}) expected.push_back(2 + fasttext_hash(g) % 2000000);
  EXPECT_EQ(rows_of(wrap.value().idx("ab")), expected);
  // A known word still has subword rows of its own.
  EXPECT_EQ(vocab.subword_indices("a"),
            (std::vector<uint64_t>{2 + fasttext_hash("<a>") % 2000000}));
  // "<x>" is one n-gram; "<>" has none.
  EXPECT_EQ(rows_of(wrap.value().idx("x")).size(), 1u);
  EXPECT_FALSE(wrap.value().idx(""));
  EXPECT_FALSE(vocab.subword_indices(""));
}

TEST(BucketSubwordVocab, HashBucketsBehindTheWords) {
  // Here 21 is an exponent, so there are 2^21 = 2097152 buckets, and the bucket is picked with the
  // mask 2097151 instead of a remainder.
  auto wrap = read_wrap(bucketed_chunk(3, {"a", "b", "c"}, 3, 3, 21).take());
  const auto& vocab = as<BucketSubwordVocab>(wrap);
  EXPECT_EQ(vocab.vocab_len(), 3u + 2097152u);
  EXPECT_EQ(vocab.indexer().bucket_setting(), 21u);
  // "<ab>" with min_n = max_n = 3: "<ab", "ab>".
  auto rows = rows_of(vocab.idx("ab"));
  ASSERT_EQ(rows.size(), 2u);
  // The literal bucket pins the hash function itself: a change to fnv1a64_chars would alter both
  // sides of the next check and go unnoticed there.
  EXPECT_EQ(rows[0], 3u + 543801u);
  EXPECT_EQ(rows[1], 3u + (fnv1a64_chars({"ab>", 3}) & 2097151u));
}

TEST(ExplicitSubwordVocab, DenseRowsForListedNGrams) {
  // Stored indices are renumbered densely in order of first appearance: 7 becomes 0 and 3 becomes
  // 1. Behind the single word these are rows 1 and 2, so the vocabulary has 3 rows, and the two
  // n-grams that share index 7 share row 1.
  auto wrap = read_wrap(explicit_chunk({"w"}, {{"<ab", 7}, {"ab>", 7}, {"abc", 3}}, 3, 3).take());
  const auto& vocab = as<ExplicitSubwordVocab>(wrap);
  EXPECT_EQ(vocab.words_len(), 1u);
  EXPECT_EQ(vocab.vocab_len(), 3u);
  EXPECT_EQ(rows_of(vocab.idx("ab")), (std::vector<uint64_t>{1, 1}));
  // "<abc>": "<ab", "abc", "bc>" (unlisted).
  EXPECT_EQ(rows_of(vocab.idx("abc")), (std::vector<uint64_t>{1, 2}));
  // "<zz" and "zz>" are both unlisted. With no row left to give, the lookup finds nothing instead
  // of returning an empty list.
  EXPECT_FALSE(vocab.idx("zz"));
  EXPECT_EQ(vocab.idx("w")->row, 0u);
}

TEST(FloretSubwordVocab, EveryWordGoesThroughItsHashes) {
  // With no words stored there is no offset, and a lookup always ends in hashed rows, even for the
  // empty word.
  auto wrap = read_wrap(floret_chunk(3, 6, 50000, 2, 0).take());
  const auto& vocab = as<FloretSubwordVocab>(wrap);
  EXPECT_EQ(vocab.words_len(), 0u);
  EXPECT_EQ(vocab.vocab_len(), 50000u);
  EXPECT_EQ(vocab.indexer().hashes(), 2u);
  // "<ab>" whole, then "<ab>", "<ab", "ab>": raw floret indices.
  std::vector<uint64_t> expected;
  // "<ab>" counts twice, once as the whole marked word and once as its own 4-gram, and duplicates
  // are kept. Four strings with 2 hashes each make 8 rows.
  for (const char* g : {"<ab>", "<ab>", "<ab", "ab>"}) {
    auto list = vocab.indexer().index_ngram({g, utf8_char_count(g)});
    expected.insert(expected.end(), list.begin(), list.end());
  }
  EXPECT_EQ(rows_of(vocab.idx("ab")), expected);
  // "<a" with "<", ">" markers of its own would be shorter; the empty word
  // still gets the whole string "<>".
  EXPECT_EQ(rows_of(vocab.idx("")).size(), 2u);

  // Markers come from the chunk.
  auto custom = read_wrap(floret_chunk(1, 1, 10, 1, 3, "[[", "]").take());
  const auto& v = as<FloretSubwordVocab>(custom);
  EXPECT_EQ(v.bow(), "[[");
  EXPECT_EQ(v.eow(), "]");
  // "[[x]" whole, then four 1-grams.
  EXPECT_EQ(rows_of(v.idx("x")).size(), 5u);
}

// Each cut ends inside a field, or right before it, and the error must name that field. The
// lengths follow from the builders' layouts: in the fastText chunk the bucket count fills bytes 28
// to 31, so a prefix of 30 fails there, while 33 ends within the first word's length. A new or
// resized field shifts every cut behind it.
TEST(SubwordVocabReaders, EveryTruncationFailsWithItsFieldsMessage) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // (length of the prefix kept, display of the error)
    std::vector<std::pair<size_t, std::string>> cuts;
  };
  std::vector<Case> cases = {
      {"fastText",
       bucketed_chunk(7, {"ab"}, 3, 6, 10).take(),
       {{2, "Cannot read vocabulary chunk identifier"},
        {10, "Cannot read vocabulary chunk length"},
        {18, "Cannot read vocabulary length"},
        {22, "Cannot read minimum n-gram length"},
        {26, "Cannot read maximum n-gram length"},
        {30, "Cannot read number of buckets"},
        {33, "Cannot read string length"},
        {37, "Cannot read item"}}},
      {"bucket", bucketed_chunk(3, {}, 3, 6, 10).take(), {{29, "Cannot read number of buckets"}}},
      {"explicit",
       explicit_chunk({"w"}, {{"ab", 1}}, 3, 6).take(),
       {{19, "Cannot read number of words"},
        {27, "Cannot read number of ngrams"},
        {31, "Cannot read minimum n-gram length"},
        {35, "Cannot read maximum n-gram length"},
        {39, "Cannot read string length"},
        {41, "Cannot read item length"},
        {46, "Cannot read item"},
        {50, "Cannot read ngram index."}}},
      {"floret",
       floret_chunk(3, 6, 10, 2, 0, "<", ">").take(),
       {{14, "Cannot read minimum n-gram length"},
        {18, "Cannot read maximum n-gram length"},
        {26, "Cannot read number of buckets"},
        {30, "Cannot read number of hashes"},
        {34, "Cannot read hasher seed"},
        {38, "Cannot read begin of word marker"},
        {40, "Cannot read begin of word marker"},
        {43, "Cannot read end of word marker"},
        {45, "Cannot read end of word marker"}}},
  };
  for (const auto& c : cases) {
    // The whole chunk has to load first; otherwise a failure below could come from the chunk and
    // not from the cut.
    EXPECT_EQ(error_display(c.bytes), "<ok>") << c.name;
    for (const auto& [keep, message] : c.cuts) {
      std::vector<uint8_t> cut(c.bytes.begin(), c.bytes.begin() + static_cast<long>(keep));
      EXPECT_EQ(error_display(cut), message) << c.name << " cut at " << keep;
    }
  }
}

// Dropping the last byte removes the text of the end marker but leaves its length. The marker
// message is wrapped around the failed read, which stays available as the inner error; for words
// and n-grams the same "Cannot read item" is reported directly.
TEST(SubwordVocabReaders, FloretMarkerErrorsKeepTheirCause) {
  auto bytes = floret_chunk(3, 6, 10, 2, 0, "<", ">").take();
  bytes.resize(bytes.size() - 1);
  auto wrap = read_wrap(bytes);
  ASSERT_FALSE(wrap.ok());
  EXPECT_EQ(wrap.error().kind(), Error::Kind::Context);
  EXPECT_EQ(wrap.error().inner().display(), "Cannot read item");
}

// 0 and 5 lie just outside the accepted range of 1 to 4. The bytes end at offset 32, where the
// seed would start, so reading the seed before checking the count would give "Cannot read hasher
// seed" instead.
TEST(SubwordVocabReaders, FloretHashCountIsCheckedBeforeTheSeed) {
  for (uint32_t hashes : {0u, 5u}) {
    auto full = floret_chunk(3, 6, 10, hashes, 0).take();
    // Cut right after the hash count: the seed is never read.
    std::vector<uint8_t> cut(full.begin(), full.begin() + 32);
    auto wrap = read_wrap(cut);
    ASSERT_FALSE(wrap.ok());
    EXPECT_EQ(wrap.error().kind(), Error::Kind::Read);
    EXPECT_EQ(wrap.error().display(),
              "Number of hashes should be in be more than 0 and less than 5, was: " +
                  std::to_string(hashes));
    EXPECT_EQ(wrap.error().io_error().kind(), IoError::Kind::InvalidData);
  }
}

// Text that is not UTF-8 is a format error, not a read error, and carries the position within the
// item, not within the file. The last case calls the concrete reader with an identifier that
// differs from the chunk's, a check that the dispatching reader does not show.
TEST(SubwordVocabReaders, ContentErrors) {
  auto bad_ngram = explicit_chunk({}, {{"a\xFF", 1}}, 3, 6).take();
  EXPECT_EQ(error_display(bad_ngram),
            "Invalid file format Item contains invalid UTF-8: invalid utf-8 sequence of 1 bytes "
            "from index 1");
  auto bad_word = bucketed_chunk(3, {"\xE2\x82"}, 3, 6, 4).take();
  EXPECT_EQ(error_display(bad_word),
            "Invalid file format Item contains invalid UTF-8: incomplete utf-8 byte sequence "
            "from index 0");
  ReaderOver r(bucketed_chunk(3, {}, 3, 6, 4).take());
  auto wrong = FastTextSubwordVocab::read_bucketed_chunk(*r, ChunkIdentifier::FastTextSubwordVocab);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().display(),
            "Invalid file format Invalid chunk identifier, expected: FastTextSubwordVocab, got: "
            "BucketSubwordVocab");
}

TEST(SubwordVocabReaders, AbsurdCountsFailAtTheEndOfTheData) {
  // Counts far beyond what the file holds must not reserve memory for them.
  auto words = bucketed_chunk(7, {}, 3, 6, 10);
  std::vector<uint8_t> bytes = words.take();
  uint64_t huge = uint64_t{1} << 60;
  // Offset 12 skips the identifier and the length field and lands on the word count. The data ends
  // after the header, so the first word's length is what fails.
  std::memcpy(bytes.data() + 12, &huge, 8);
  EXPECT_EQ(error_display(bytes), "Cannot read string length");

  auto ngrams = explicit_chunk({}, {}, 3, 6).take();
  // Offset 20 is the n-gram count, behind the word count, which stays 0 here.
  std::memcpy(ngrams.data() + 20, &huge, 8);
  EXPECT_EQ(error_display(ngrams), "Cannot read item length");
  // A string length beyond the file fails as a short read, before allocating.
  auto long_item = Bytes().u32(8).u64(0).u64(0).u64(1).u32(3).u32(6).u32(0xFFFFFFF0u).take();
  EXPECT_EQ(error_display(long_item), "Cannot read item");
}

// These chunks can be read in full, but their values break a rule of the vocabulary or its
// indexer, which raises a fault instead of returning an error. The limits are hit one step beyond:
// 2147483648 is one bucket too many and 65 one exponent too many. Exponent 64 passes the exponent
// check, yet 2^64 rows do not fit a 64-bit size, even with no words.
TEST(SubwordVocabReaders, ConstructionRulesAreFaults) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string fault;
  };
  std::vector<Case> cases = {
      {bucketed_chunk(7, {"a", "b", "a"}, 3, 6, 10).take(),
       "assertion `left == right` failed: words contained duplicate entries.\n  left: 3\n right: "
       "2"},
      {explicit_chunk({}, {{"ab", 1}, {"ab", 2}}, 3, 6).take(),
       "ngrams contains duplicate entries."},
      {bucketed_chunk(7, {}, 3, 6, 2147483648u).take(),
       "The largest possible number of buckets is: 2147483647"},
      {bucketed_chunk(3, {}, 3, 6, 65).take(), "The largest possible buckets exponent is 64."},
      {bucketed_chunk(3, {}, 3, 6, 64).take(),
       "The vocab + subword vocab size cannot be represented by the native word size"},
      {floret_chunk(3, 6, 0, 1, 0).take(),
       "assertion `left != right` failed: Floret needs at least 1 bucket.\n  left: 0\n right: 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault_message([&] { (void)read_wrap(c.bytes); }), c.fault);
  }
  // Words plus subword rows must be countable.
  EXPECT_EQ(fault_message([] {
              FloretSubwordVocab(word_list({"a"}), 3, 6, FloretIndexer(~uint64_t{0}, 1, 0), "<",
                                 ">");
            }),
            "The vocab + subword vocab size cannot be represented by the native word size");
  // Without words the same bucket count is exactly the largest 64-bit value and still fits; the
  // one word above pushed it over.
  EXPECT_EQ(
      FloretSubwordVocab(WordList(), 3, 6, FloretIndexer(~uint64_t{0}, 1, 0), "<", ">").vocab_len(),
      ~uint64_t{0});
}

// N-gram lengths and a fastText bucket count of zero are not checked on loading. A known word is
// answered from the word list without computing n-grams, so such a file works until a word is
// looked up that is not in it.
TEST(SubwordVocabReaders, BadLengthsLoadAndFaultOnTheFirstUnknownWord) {
  auto zero = read_wrap(bucketed_chunk(7, {"known"}, 0, 6, 10).take());
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero.value().idx("known")->row, 0u);
  EXPECT_EQ(fault_message([&] { (void)zero.value().idx("unknown"); }),
            "The minimum n-gram length cannot be zero.");
  auto inverted = read_wrap(bucketed_chunk(3, {}, 4, 3, 10).take());
  ASSERT_TRUE(inverted.ok());
  EXPECT_EQ(fault_message([&] { (void)inverted.value().idx("x"); }),
            "The maximum length should be equal to or greater than the minimum length.");
  // fastText with no buckets: loads, then the first subword lookup faults.
  auto empty = read_wrap(bucketed_chunk(7, {"w"}, 3, 6, 0).take());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().vocab_len(), 1u);
  EXPECT_EQ(fault_message([&] { (void)empty.value().idx("abc"); }),
            "attempt to calculate the remainder with a divisor of zero");
}

// Every kind the dispatching reader gives is named after its chunk.
TEST(VocabWrap, NamesEveryKindAfterItsChunk) {
  struct Case {
    Bytes chunk;
    std::string_view kind;
  };
  const Case cases[] = {
      {Bytes().u32(1).u64(999).u64(1).vstr("a"), "SimpleVocab"},
      {bucketed_chunk(3, {"a"}, 3, 6, 4), "BucketSubwordVocab"},
      {bucketed_chunk(7, {"a"}, 3, 6, 10), "FastTextSubwordVocab"},
      {explicit_chunk({"a"}, {{"<a>", 0}}, 3, 6), "ExplicitSubwordVocab"},
      {floret_chunk(3, 6, 10, 2, 7), "FloretSubwordVocab"},
  };
  for (const auto& c : cases) {
    // take() moves the bytes out and cannot be called on a const case, so it runs on a copy.
    auto wrap = read_wrap(Bytes(c.chunk).take());
    ASSERT_TRUE(wrap.ok()) << c.kind << ": " << wrap.error().debug();
    EXPECT_EQ(wrap.value().kind_name(), c.kind);
  }
}

}  // namespace
}  // namespace varn
