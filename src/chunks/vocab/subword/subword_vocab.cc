/*
 * Maps words to embedding rows through their n-grams, and reads and writes the chunks that store
 * such vocabularies. Whole words take the first rows, and the indexer's n-gram indices follow,
 * shifted by the number of words. The indexer type picks the chunk layout at compile time:
 * explicit n-grams, floret settings or hash buckets. Each reader takes the fields in the order
 * write_chunk puts them out and passes them to the one constructor, which builds or adopts the
 * word map and checks that the total row count fits.
 */
#include "chunks/vocab/subword/subword_vocab.h"

#include <algorithm>
#include <limits>

#include "chunks/vocab/strings.h"
#include "io/coding.h"
#include "subword/ngrams.h"
#include "util/fault.h"
#include "util/utf8.h"

namespace varn {

namespace {

// Serves both ways the count can fail: an index bound that does not fit in 64 bits, and a sum with
// the words that does not.
[[noreturn]] void size_overflow() {
  fault("The vocab + subword vocab size cannot be represented by the native word size");
}

// An indexer with checked_index_bound() may have no representable bound, which faults here; the
// others give a plain number. Which case applies is settled at compile time by the methods the
// indexer has.
template <class I>
uint64_t index_bound_of(const I& indexer) {
  if constexpr (requires { indexer.checked_index_bound(); }) {
    // 2^64 hash buckets cannot be counted at all.
    auto bound = indexer.checked_index_bound();
    if (!bound) size_overflow();
    return *bound;
  } else {
    return indexer.index_bound();
  }
}

// Appends one n-gram and its index to two parallel lists. The string is pushed before its bytes
// are read, so after an error `ngrams` can hold one entry more than `indices`, and the caller must
// drop both, as read_ngrams_with_indices does.
Status read_ngram_entry(BufReader& r, NGramEntries& entries) {
  VARN_TRY_ASSIGN(uint32_t len, read_le<uint32_t>(r, "Cannot read item length"));
  // Comes before push_uninitialized takes memory, because a damaged length field can claim almost
  // 4 GiB.
  VARN_TRY(ensure_remaining(r, len, "Cannot read item"));
  char* dst = entries.ngrams.push_uninitialized(len);
  VARN_TRY_READ(r.read_exact(dst, len), "Cannot read item");
  if (auto bad = validate_utf8(std::string_view(dst, len))) {
    return Error::format("Item contains invalid UTF-8: " + bad->describe());
  }
  VARN_TRY_ASSIGN(uint64_t index, read_le<uint64_t>(r, "Cannot read ngram index."));
  entries.indices.push_back(index);
  return Status::success();
}

// A marker as a vocabulary string, each failure with `desc`.
Status write_marker(BufWriter& w, std::string_view marker, std::string_view desc) {
  // The length field has 32 bits: the cast below would cut a longer size, and a reader would then
  // lose its place in the chunk.
  if (marker.size() > std::numeric_limits<uint32_t>::max()) {
    return Error::write_error(desc, IoError::custom(IoError::Kind::InvalidInput,
                                                    "string is longer than 4294967295 bytes"));
  }
  VARN_TRY(write_le<uint32_t>(w, static_cast<uint32_t>(marker.size()), desc));
  return write_bytes(w, marker.data(), marker.size(), desc);
}

}  // namespace

// The map is made from `words_`, as the parameter is already moved from, so `words_` must stay
// declared before `indices_`. A map passed in is taken as it is, without the duplicate check, so
// it must be sound for these words.
template <class I>
SubwordVocab<I>::SubwordVocab(WordList words, uint32_t min_n, uint32_t max_n, I indexer,
                              std::string bow, std::string eow, std::optional<WordMap> index)
    : words_(std::move(words)),
      indices_(create_indices_checked(words_, std::move(index))),
      min_n_(min_n),
      max_n_(max_n),
      indexer_(std::move(indexer)),
      bow_(std::move(bow)),
      eow_(std::move(eow)) {
  uint64_t bound = index_bound_of(indexer_);
  // 1000 words and a bound of 2^21 give 2098152 rows. A sum past 2^64 - 1 would wrap to a small
  // count, so it faults instead.
  if (__builtin_add_overflow(static_cast<uint64_t>(words_.size()), bound, &vocab_len_)) {
    size_overflow();
  }
}

template <class I>
Result<SubwordVocab<I>> SubwordVocab<I>::read_chunk(BufReader& r, WordTableUse* table) {
  // The readers carry requires clauses, so a call to the wrong one would not compile; `if
  // constexpr` discards the branches of the other indexers.
  if constexpr (std::is_same_v<I, ExplicitIndexer>) {
    return read_ngram_chunk(r, chunk_identifier(), table);
  } else if constexpr (std::is_same_v<I, FloretIndexer>) {
    // A floret vocabulary has no words: nothing for a table to hold.
    if (table && table->table) table->problem = "the vocabulary has no words";
    return read_floret_chunk(r, chunk_identifier());
  } else {
    return read_bucketed_chunk(r, chunk_identifier(), table);
  }
}

// Adds to whatever `rows` already holds and returns how many were added, 0 when the indexer yields
// nothing for the word. `scratch` is overwritten; passing the same buffers again saves allocations
// over many words.
template <class I>
size_t SubwordVocab<I>::append_subword_indices(std::string_view word, std::string& scratch,
                                               std::vector<uint64_t>& rows) const {
  scratch.clear();
  // The markers set n-grams at a word's edges apart from the same letters inside it: with ^ and $
  // as markers, cat becomes ^cat$, whose n-grams of length 3 are ^ca, cat and at$.
  scratch.append(bow_).append(word).append(eow_);
  auto indices = varn::subword_indices(scratch, min_n_, max_n_, indexer_);
  // Room for the n-grams of any ordinary word up front. The bound grows with
  // the word's length times the n-gram length range, both possibly huge (a
  // 20000-character word of a model with a maximum n-gram length of 100000
  // bounds 200 million rows); beyond the cap the list grows as it fills.
  constexpr size_t kReservedRowsCap = 4096;
  const size_t before = rows.size();
  rows.reserve(before + std::min(indices.size_bound(), kReservedRowsCap));
  // Word rows come first: with 1000 words, n-gram index 7 is row 1007.
  const uint64_t offset = words_len();
  while (std::optional<uint64_t> index = indices.next()) rows.push_back(offset + *index);
  return rows.size() - before;
}

// Returns nothing instead of an empty list, so a present result holds at least one row.
template <class I>
std::optional<std::vector<uint64_t>> SubwordVocab<I>::subword_indices(std::string_view word) const {
  std::string bracketed;
  std::vector<uint64_t> rows;
  if (append_subword_indices(word, bracketed, rows) == 0) return std::nullopt;
  return rows;
}

template <class I>
Result<SubwordVocab<I>> SubwordVocab<I>::read_bucketed_chunk(BufReader& r,
                                                             ChunkIdentifier identifier,
                                                             WordTableUse* table)
  requires BucketIndexer<I>
{
  VARN_TRY(ensure_chunk_type(r, identifier));
  // Read only to step past it; the counts that follow decide how much is read.
  VARN_TRY(read_le<uint64_t>(r, "Cannot read vocabulary chunk length"));
  VARN_TRY_ASSIGN(uint64_t n, read_le<uint64_t>(r, "Cannot read vocabulary length"));
  VARN_TRY_ASSIGN(uint32_t min_n, read_le<uint32_t>(r, "Cannot read minimum n-gram length"));
  VARN_TRY_ASSIGN(uint32_t max_n, read_le<uint32_t>(r, "Cannot read maximum n-gram length"));
  VARN_TRY_ASSIGN(uint32_t buckets, read_le<uint32_t>(r, "Cannot read number of buckets"));
  VARN_TRY_ASSIGN(VocabWords words, read_vocab_words(r, n, table));
  // The meaning of the field belongs to the indexer: 21 stands for 2^21 buckets in a HashIndexer
  // but for 21 buckets in a FastTextIndexer.
  I indexer(buckets);
  // The layout has no field for the markers, so the reader supplies them. Another pair here would
  // change the n-grams, and so the rows, of vocabularies already written.
  return SubwordVocab(std::move(words.words), min_n, max_n, std::move(indexer), "<", ">",
                      std::move(words.index));
}

template <class I>
Result<SubwordVocab<I>> SubwordVocab<I>::read_ngram_chunk(BufReader& r, ChunkIdentifier identifier,
                                                          WordTableUse* table)
  requires std::is_same_v<I, ExplicitIndexer>
{
  VARN_TRY(ensure_chunk_type(r, identifier));
  VARN_TRY(read_le<uint64_t>(r, "Cannot read vocabulary chunk length"));
  VARN_TRY_ASSIGN(uint64_t n, read_le<uint64_t>(r, "Cannot read number of words"));
  VARN_TRY_ASSIGN(uint64_t m, read_le<uint64_t>(r, "Cannot read number of ngrams"));
  VARN_TRY_ASSIGN(uint32_t min_n, read_le<uint32_t>(r, "Cannot read minimum n-gram length"));
  VARN_TRY_ASSIGN(uint32_t max_n, read_le<uint32_t>(r, "Cannot read maximum n-gram length"));
  // The words must be read before the n-grams: no offsets are stored, so the n-grams are found
  // only by reading through all `n` words.
  VARN_TRY_ASSIGN(VocabWords words, read_vocab_words(r, n, table));
  VARN_TRY_ASSIGN(NGramEntries entries, read_ngrams_with_indices(r, m));
  ExplicitIndexer indexer(std::move(entries.ngrams), entries.indices);
  return SubwordVocab(std::move(words.words), min_n, max_n, std::move(indexer), "<", ">",
                      std::move(words.index));
}

// The chunk holds settings and markers but no words, so the word list is empty and n-gram rows
// start at 0.
template <class I>
Result<SubwordVocab<I>> SubwordVocab<I>::read_floret_chunk(BufReader& r, ChunkIdentifier identifier)
  requires std::is_same_v<I, FloretIndexer>
{
  VARN_TRY(ensure_chunk_type(r, identifier));
  VARN_TRY(read_le<uint64_t>(r, "Cannot read vocabulary chunk length"));
  VARN_TRY_ASSIGN(uint32_t min_n, read_le<uint32_t>(r, "Cannot read minimum n-gram length"));
  VARN_TRY_ASSIGN(uint32_t max_n, read_le<uint32_t>(r, "Cannot read maximum n-gram length"));
  VARN_TRY_ASSIGN(uint64_t buckets, read_le<uint64_t>(r, "Cannot read number of buckets"));
  VARN_TRY_ASSIGN(uint32_t hashes, read_le<uint32_t>(r, "Cannot read number of hashes"));
  // Counts of 1 to 4 pass; 0 or 5 is refused before an indexer is built with it.
  if (hashes == 0 || hashes > 4) {
    std::string desc = "Number of hashes should be in be more than 0 and less than 5, was: " +
                       std::to_string(hashes);
    return Error::read_error(desc, IoError::custom(IoError::Kind::InvalidData, desc));
  }
  VARN_TRY_ASSIGN(uint32_t seed, read_le<uint32_t>(r, "Cannot read hasher seed"));
  // Kept as a Result, not unwrapped by VARN_TRY_ASSIGN, so that the error can say which of the two
  // markers failed.
  auto bow = read_string(r);
  if (!bow.ok()) return Error::context(std::move(bow).error(), "Cannot read begin of word marker");
  auto eow = read_string(r);
  if (!eow.ok()) return Error::context(std::move(eow).error(), "Cannot read end of word marker");
  FloretIndexer indexer(buckets, hashes, seed);
  return SubwordVocab(WordList(), min_n, max_n, indexer, std::move(bow).value(),
                      std::move(eow).value());
}

// The chunk length precedes the data, so it is computed first, without counting the identifier or
// itself. A field added to a layout must also go into its length sum and, at the same place, into
// its reader.
template <class I>
Status SubwordVocab<I>::write_chunk(BufWriter& w) const {
  if constexpr (std::is_same_v<I, FloretIndexer>) {
    // Checked before the first byte is written. The layout has no place for words, and leaving
    // them out would shift the n-gram rows down by their number.
    if (!words_.empty()) fault("A floret vocabulary chunk cannot store words");
  }
  VARN_TRY(write_le<uint32_t>(w, static_cast<uint32_t>(chunk_identifier()),
                              "Cannot write subword vocabulary chunk identifier"));
  if constexpr (std::is_same_v<I, FloretIndexer>) {
    // u32 min_n and max_n, u64 buckets, u32 hashes and seed, two strings.
    const uint64_t chunk_len = 4 + 4 + 8 + 4 + 4 + 4 + bow_.size() + 4 + eow_.size();
    // With two markers of one byte each, the length is 24 + 5 + 5 = 34.
    VARN_TRY(write_le<uint64_t>(w, chunk_len, "Cannot write subword vocabulary chunk length"));
    VARN_TRY(write_le<uint32_t>(w, min_n_, "Cannot write minimum n-gram length"));
    VARN_TRY(write_le<uint32_t>(w, max_n_, "Cannot write maximum n-gram length"));
    VARN_TRY(write_le<uint64_t>(w, indexer_.buckets(), "Cannot write number of buckets"));
    VARN_TRY(write_le<uint32_t>(w, indexer_.hashes(), "Cannot write number of hashes"));
    VARN_TRY(write_le<uint32_t>(w, indexer_.seed(), "Cannot write hasher seed"));
    VARN_TRY(write_marker(w, bow_, "Cannot write begin of word marker"));
    return write_marker(w, eow_, "Cannot write end of word marker");
  } else if constexpr (std::is_same_v<I, ExplicitIndexer>) {
    const WordList& ngrams = indexer_.ngrams();
    // u64 word and n-gram counts, u32 min_n and max_n, the words, then per
    // n-gram its string and a u64 index.
    const uint64_t chunk_len =
        8 + 8 + 4 + 4 + vocab_items_size(words_) + vocab_items_size(ngrams) + 8 * ngrams.size();
    // One word of 3 bytes and two n-grams of 3 bytes give 24 + 7 + 14 + 16 = 61.
    VARN_TRY(write_le<uint64_t>(w, chunk_len, "Cannot write subword vocabulary chunk length"));
    VARN_TRY(write_le<uint64_t>(w, words_.size(), "Cannot write number of words"));
    VARN_TRY(write_le<uint64_t>(w, ngrams.size(), "Cannot write number of ngrams"));
    VARN_TRY(write_le<uint32_t>(w, min_n_, "Cannot write minimum n-gram length"));
    VARN_TRY(write_le<uint32_t>(w, max_n_, "Cannot write maximum n-gram length"));
    VARN_TRY(write_vocab_items(w, words_));
    // Each string is followed at once by its index, so write_vocab_items, which writes strings
    // back to back, cannot serve here.
    for (size_t i = 0; i < ngrams.size(); ++i) {
      std::string_view ngram = ngrams[i];
      if (ngram.size() > std::numeric_limits<uint32_t>::max()) {
        return Error::write_error(
            "Cannot write item length",
            IoError::custom(IoError::Kind::InvalidInput, "string is longer than 4294967295 bytes"));
      }
      VARN_TRY(
          write_le<uint32_t>(w, static_cast<uint32_t>(ngram.size()), "Cannot write item length"));
      VARN_TRY(write_bytes(w, ngram.data(), ngram.size(), "Cannot write item"));
      VARN_TRY(write_le<uint64_t>(w, indexer_.stored_index(i), "Cannot write ngram index."));
    }
    return Status::success();
  } else {
    // u64 word count, u32 min_n, max_n and the bucket field, then the
    // strings. The bucket field is the exponent of a HashIndexer (at most
    // 64) or the bucket count of a FastTextIndexer (below 2^31): both fit.
    const uint64_t chunk_len = 8 + 3 * 4 + vocab_items_size(words_);
    // Words of 1 and 3 bytes give 20 + 5 + 7 = 32.
    VARN_TRY(write_le<uint64_t>(w, chunk_len, "Cannot write subword vocabulary chunk length"));
    VARN_TRY(write_le<uint64_t>(w, words_.size(), "Cannot write vocabulary length"));
    VARN_TRY(write_le<uint32_t>(w, min_n_, "Cannot write minimum n-gram length"));
    VARN_TRY(write_le<uint32_t>(w, max_n_, "Cannot write maximum n-gram length"));
    VARN_TRY(write_le<uint32_t>(w, static_cast<uint32_t>(indexer_.bucket_setting()),
                                "Cannot write number of buckets"));
    return write_vocab_items(w, words_);
  }
}

// `m` comes from the file and is not relied on for memory: with 120 bytes left, at most 10 entries
// can follow. A count too large fails at the first entry that cannot be read, and the entries read
// so far are dropped.
Result<NGramEntries> read_ngrams_with_indices(BufReader& r, uint64_t m) {
  NGramEntries entries;
  // Every entry takes at least its 4-byte length and 8-byte index.
  size_t room = bounded_reservation(r, m, 12);
  // No bytes are reserved for the strings, whose lengths are not known yet.
  entries.ngrams.reserve(room, 0);
  entries.indices.reserve(room);
  for (uint64_t i = 0; i < m; ++i) VARN_TRY(read_ngram_entry(r, entries));
  return entries;
}

// The templates are defined in this file, so other files can link only to the kinds instantiated
// here. A new indexer needs a line of its own, and its own branches in read_chunk and write_chunk
// unless the bucketed layout suits it.
template class SubwordVocab<HashIndexer>;
template class SubwordVocab<FastTextIndexer>;
template class SubwordVocab<ExplicitIndexer>;
template class SubwordVocab<FloretIndexer>;

}  // namespace varn
