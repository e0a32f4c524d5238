#include "chunks/vocab/strings.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "io/coding.h"
#include "util/fault.h"
#include "util/utf8.h"

namespace varn {

namespace {

// Reads a u32 length and that many bytes, appended to `words` as one word,
// checking the UTF-8 of what was read.
Status read_item_into(BufReader& r, WordList& words) {
  uint32_t len;
  if (const char* at = r.take_buffered(sizeof len)) {
    std::memcpy(&len, at, sizeof len);
  } else {
    VARN_TRY_ASSIGN(len, read_le<uint32_t>(r, "Cannot read string length"));
  }
  // Nearly every word of a vocabulary is in the reader's buffer already: it
  // is checked there and copied once, into the list.
  if (const char* at = r.take_buffered(len)) {
    std::string_view word(at, len);
    if (!is_ascii(word)) {
      if (auto bad = validate_utf8(word)) {
        return Error::format("Item contains invalid UTF-8: " + bad->describe());
      }
    }
    words.push_back(word);
    return Status::success();
  }
  VARN_TRY(ensure_remaining(r, len, "Cannot read item"));
  char* dst = words.push_uninitialized(len);
  if (auto read = r.read_exact(dst, len); !read.ok()) {
    words.pop_back();
    return Error::read_error("Cannot read item", std::move(read).error());
  }
  if (auto bad = validate_utf8(std::string_view(dst, len))) {
    words.pop_back();
    return Error::format("Item contains invalid UTF-8: " + bad->describe());
  }
  return Status::success();
}

}  // namespace

Result<std::string> read_string(BufReader& r) {
  WordList one;
  VARN_TRY(read_item_into(r, one));
  return std::string(one[0]);
}

namespace {

// Compares the words of a chunk, one after another, with a word table's.
class TableMatch {
 public:
  explicit TableMatch(const WordTable* table) : table_(table) {}
  bool active() const { return table_ != nullptr; }
  uint64_t matched() const { return matched_; }
  // Whether `word` is the table's next word; the first that is not ends
  // the comparison.
  bool next(std::string_view word) {
    if (matched_ < table_->words()) {
      const std::optional<std::string_view> mine = table_->word(matched_);
      if (mine && *mine == word) {
        ++matched_;
        return true;
      }
    }
    table_ = nullptr;
    return false;
  }

 private:
  const WordTable* table_;
  uint64_t matched_ = 0;
};

// The reservation of read_vocab_items for `n` words at the reader's
// position.
void reserve_words(WordList& words, const BufReader& r, uint64_t n) {
  // Every string takes at least its 4-byte length field. The bytes are
  // reserved for words of ordinary length, so that the list is not moved as
  // it grows, but never more than the rest of the file could hold.
  const size_t reserved = bounded_reservation(r, n, 4);
  constexpr uint64_t kBytesPerWord = 16;
  const uint64_t room =
      r.file_size() ? r.remaining() - std::min<uint64_t>(r.remaining(), 4 * reserved) : 0;
  words.reserve(reserved, static_cast<size_t>(std::min<uint64_t>(reserved * kBytesPerWord, room)));
}

// The first `count` words of `table`, in memory of their own.
void copy_table_words(WordList& words, const WordTable& table, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) words.push_back(*table.word(i));
}

// Reads `n` items into `words`; while `match` is active, a word that
// matches the table is compared, not copied. The first that does not
// match ends the comparison: the words matched so far are copied from the
// table (they are the same bytes) and the rest read as without one.
Status read_items(BufReader& r, uint64_t n, WordList& words, TableMatch& match,
                  const WordTable* table) {
  auto keep = [&](std::string_view word) {
    if (match.active()) {
      if (match.next(word)) return;
      reserve_words(words, r, n);
      copy_table_words(words, *table, match.matched());
    }
    words.push_back(word);
  };
  uint64_t i = 0;
  while (i < n) {
    // The items wholly in the reader's buffer, checked and copied in place.
    const std::string_view buffered = r.buffered();
    const char* at = buffered.data();
    const char* const end = at + buffered.size();
    for (; i < n && end - at >= 4; ++i) {
      uint32_t len;
      std::memcpy(&len, at, sizeof len);
      if (static_cast<size_t>(end - at - 4) < len) break;
      const std::string_view word(at + 4, len);
      at += 4 + static_cast<size_t>(len);
      if (!is_ascii(word)) {
        if (auto bad = validate_utf8(word)) {
          r.consume(static_cast<size_t>(at - buffered.data()));
          return Error::format("Item contains invalid UTF-8: " + bad->describe());
        }
      }
      keep(word);
    }
    r.consume(static_cast<size_t>(at - buffered.data()));
    // An item that runs past the buffer's end: read it on its own, which
    // refills the buffer.
    if (i < n) {
      if (match.active()) {
        WordList one;
        VARN_TRY(read_item_into(r, one));
        keep(one[0]);
      } else {
        VARN_TRY(read_item_into(r, words));
      }
      ++i;
    }
  }
  return Status::success();
}

}  // namespace

Result<WordList> read_vocab_items(BufReader& r, uint64_t n) {
  WordList words;
  reserve_words(words, r, n);
  TableMatch none(nullptr);
  VARN_TRY(read_items(r, n, words, none, nullptr));
  return words;
}

Result<VocabWords> read_vocab_words(BufReader& r, uint64_t n, WordTableUse* use) {
  const WordTable* table = use ? use->table : nullptr;
  if (!table) {
    VARN_TRY_ASSIGN(WordList words, read_vocab_items(r, n));
    return VocabWords{std::move(words), std::nullopt};
  }
  const char* const mismatch = "the word table does not match the vocabulary";
  WordList words;
  TableMatch match(table->words() == n ? table : nullptr);
  if (!match.active()) {
    use->problem = mismatch;
    reserve_words(words, r, n);
  }
  VARN_TRY(read_items(r, n, words, match, table));
  if (!match.active()) {
    if (use->problem.empty()) use->problem = mismatch;
    return VocabWords{std::move(words), std::nullopt};
  }
  // Every word matched: the table's list, and its map if that is sound.
  WordList mapped = table->word_list();
  std::string why;
  std::optional<WordMap> index = table->word_map(mapped, &why);
  if (!index) {
    use->problem = "the word table is damaged: " + why;
    words.reserve(static_cast<size_t>(n), static_cast<size_t>(table->word_bytes()));
    copy_table_words(words, *table, n);
    return VocabWords{std::move(words), std::nullopt};
  }
  use->used = true;
  return VocabWords{std::move(mapped), std::move(index)};
}

Status write_vocab_items(BufWriter& w, const WordList& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word.size() > std::numeric_limits<uint32_t>::max()) {
      return Error::write_error(
          "Cannot write string length",
          IoError::custom(IoError::Kind::InvalidInput, "string is longer than 4294967295 bytes"));
    }
    VARN_TRY(
        write_le<uint32_t>(w, static_cast<uint32_t>(word.size()), "Cannot write string length"));
    VARN_TRY(write_bytes(w, word.data(), word.size(), "Cannot write string"));
  }
  return Status::success();
}

uint64_t vocab_items_size(const WordList& words) {
  uint64_t total = 0;
  for (size_t i = 0; i < words.size(); ++i) total += 4 + words[i].size();
  return total;
}

WordMap create_indices_checked(const WordList& words) {
  WordMap map(words);
  fault_unless_equal(words.size(), map.size(), "words contained duplicate entries.");
  return map;
}

WordMap create_indices_checked(const WordList& words, std::optional<WordMap> index) {
  if (index) return std::move(*index);
  return create_indices_checked(words);
}

}  // namespace varn
