#include "compat/word2vec/binary.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "util/normalize.h"
#include "util/utf8.h"

namespace varn {

namespace {

constexpr size_t kMaxHeader = 256;
constexpr uint64_t kWordsPerPoll = 4096;
constexpr uint64_t kMaxPipeDims = uint64_t{1} << 22;

Error at_byte(uint64_t offset, const std::string& what) {
  return Error::format("at byte " + std::to_string(offset) + ": " + what);
}

std::string nth_word(uint64_t i, uint64_t n) {
  return "word " + std::to_string(i + 1) + " of " + std::to_string(n);
}

}  // namespace

Result<WordVectors> read_word2vec_binary(BufReader& r, Observer* observer,
                                         UnicodeErrors unicode_errors) {
  std::string line;
  VARN_TRY_READ(r.read_until('\n', line, kMaxHeader), "Cannot read the word2vec header");
  auto header = parse_vectors_header(line);
  if (!header || line.empty() || line.back() != '\n') {
    return at_byte(
        0, "expected the header 'WORDS DIMENSIONS' and a line end, found " + quote_excerpt(line));
  }
  const uint64_t n = header->words, dims = header->dims;
  if (dims == 0) return at_byte(0, "the header announces vectors of 0 values");
  if (dims > std::numeric_limits<uint32_t>::max()) {
    return at_byte(0, "the header announces vectors of " + std::to_string(dims) +
                          " values, more than 4294967295");
  }
  const bool sized = r.file_size().has_value();
  // The rows of a pipe are allocated before they arrive, a block at a time:
  // a vector wider than a block is refused there.
  if (!sized && dims > kMaxPipeDims) {
    return at_byte(0, "the header announces vectors of " + std::to_string(dims) +
                          " values, more than the " + std::to_string(kMaxPipeDims) +
                          " read from a pipe");
  }
  const uint64_t row_bytes = dims * sizeof(float);
  // Every word takes at least its space and its vector: a count the rest
  // of the file cannot hold is refused before anything is allocated.
  if (sized && n > r.remaining() / (row_bytes + 1)) {
    return at_byte(0, "the header announces " + std::to_string(n) + " words of " +
                          std::to_string(dims) + " values, more than the " +
                          std::to_string(r.remaining()) + " bytes after it can hold");
  }

  WordVectors vectors(dims);
  if (sized) vectors.norms.reserve(static_cast<size_t>(n));
  const uint64_t block_rows = rows_per_block(dims);
  float* row = nullptr;
  uint64_t left_in_block = 0;
  std::string word, decoded;
  for (uint64_t i = 0; i < n; ++i) {
    if (i % kWordsPerPoll == 0 && observer && !observer->keep_going()) {
      return Error::read_error("Cannot read word2vec vectors", cancelled());
    }
    const uint64_t start = r.position();
    word.clear();
    VARN_TRY_READ(r.read_until(' ', word, kMaxBinaryWord + 1), "Cannot read word2vec vectors");
    if (word.empty() || word.back() != ' ') {
      if (word.size() > kMaxBinaryWord) {
        return at_byte(start, nth_word(i, n) + " has no space within " +
                                  std::to_string(kMaxBinaryWord) +
                                  " bytes: not a word2vec binary file of " + std::to_string(dims) +
                                  " values per word");
      }
      return at_byte(start, "the file ends inside " + nth_word(i, n));
    }
    word.pop_back();
    // The line end after the previous vector, where the writer put one.
    const size_t skip = std::min(word.find_first_not_of('\n'), word.size());
    std::string_view text = std::string_view(word).substr(skip);
    if (auto bad = validate_utf8(text)) {
      if (unicode_errors == UnicodeErrors::Strict) {
        return at_byte(start + skip + bad->valid_up_to,
                       nth_word(i, n) + ", " + quote_excerpt(text) + ", is not UTF-8 (" +
                           bad->describe() + ")");
      }
      // Decoded, then stripped of the line ends it starts with, as gensim
      // strips them: bytes dropped may have been all that came before one.
      decoded = decode_word(text, unicode_errors);
      text = decoded;
      text.remove_prefix(std::min(text.find_first_not_of('\n'), text.size()));
    }
    if (left_in_block == 0) {
      left_in_block = std::min(block_rows, n - i);
      row = vectors.rows.append_block(left_in_block);
    }
    if (auto read = r.read_exact(row, static_cast<size_t>(row_bytes)); !read.ok()) {
      if (read.error().kind() != IoError::Kind::UnexpectedEof) {
        return Error::read_error("Cannot read word2vec vectors", std::move(read).error());
      }
      return at_byte(start + word.size() + 1, "the file ends inside the vector of " +
                                                  nth_word(i, n) + ", " + quote_excerpt(text));
    }
    vectors.norms.push_back(l2_normalize(row, static_cast<size_t>(dims)));
    vectors.words.push_back(text);
    row += dims;
    --left_in_block;
  }

  // White space may follow the last vector (the C tool ends it with a line
  // end); anything else means the header's count is not the file's.
  for (;;) {
    const uint64_t at = r.position();
    char c;
    VARN_TRY_ASSIGN_READ(const size_t got, r.read_up_to(&c, 1), "Cannot read word2vec vectors");
    if (got == 0) break;
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') {
      return at_byte(at,
                     "more data after the " + std::to_string(n) + " words the header announces");
    }
  }

  vectors.metadata.insert("source_format", "word2vec-binary");
  vectors.metadata.insert("words", static_cast<int64_t>(n));
  vectors.metadata.insert("dims", static_cast<int64_t>(dims));
  return vectors;
}

bool sniff_word2vec_binary(std::string_view head) {
  const size_t nl = head.find('\n');
  if (nl == std::string_view::npos || nl > kMaxHeader) return false;
  auto header = parse_vectors_header(head.substr(0, nl + 1));
  if (!header || header->dims == 0 || header->words == 0) return false;
  const std::string_view rest = head.substr(nl + 1);
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos) return false;
  // The first vectors' bytes, as far as `head` goes: text vectors hold
  // decimal numbers there (and the words of the next lines), and nothing
  // but text; binary vectors hold a byte text cannot hold, in the first
  // vector or, for a vector of few values, in the next ones. A file of 0
  // words is the same in both formats, and is text's.
  const std::string_view after = rest.substr(space + 1, kMaxHeader * sizeof(float));
  if (after.empty() || could_be_text(after)) return false;
  // Nor is the first vector decimal numbers with a stray byte among them (a
  // NUL in a line of text vectors): binary values are mostly other bytes.
  const std::string_view values =
      after.substr(0, std::min<uint64_t>(header->dims, kMaxHeader) * sizeof(float));
  size_t numeric = 0;
  for (const char c : values) {
    numeric += (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E' ||
               c == ' ' || c == '\n' || c == '\r';
  }
  return numeric * 4 <= values.size() * 3;
}

}  // namespace varn
