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

Result<WordList> read_vocab_items(BufReader& r, uint64_t n) {
  WordList words;
  // Every string takes at least its 4-byte length field. The bytes are
  // reserved for words of ordinary length, so that the list is not moved as
  // it grows, but never more than the rest of the file could hold.
  const size_t reserved = bounded_reservation(r, n, 4);
  constexpr uint64_t kBytesPerWord = 16;
  const uint64_t room =
      r.file_size() ? r.remaining() - std::min<uint64_t>(r.remaining(), 4 * reserved) : 0;
  words.reserve(reserved, static_cast<size_t>(std::min<uint64_t>(reserved * kBytesPerWord, room)));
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
      words.push_back(word);
    }
    r.consume(static_cast<size_t>(at - buffered.data()));
    // An item that runs past the buffer's end: read it on its own, which
    // refills the buffer.
    if (i < n) {
      VARN_TRY(read_item_into(r, words));
      ++i;
    }
  }
  return words;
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

}  // namespace varn
