// Word vectors as text, one word per line: the word, then its values as
// decimal numbers, separated by spaces.
//
// - word2vec text and fastText's .vec start with a header line "N D" (the
//   number of words and of values per word);
// - GloVe has no header: D is the number of fields of the first line less
//   one (its word).
//
// In word2vec text a line is a word and exactly D numbers, as the header
// says (gensim's reader refuses any other count of fields). In GloVe the
// values of a line are its last D fields and the word is what comes before
// them, so words that contain spaces (as in large GloVe releases) are read
// whole; such a word never ends in a number, which would make the line one
// of more values than the first row. White space at the end of a line
// (fastText ends every line with a space; CRLF line ends) is ignored, and so
// are blank lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "compat/format.h"
#include "compat/vectors/word_vectors.h"
#include "error/error.h"
#include "io/observer.h"
#include "io/reader.h"

namespace varn {

enum class TextHeader {
  Present,  // word2vec text, fastText .vec: the first line is "N D"
  Absent,   // GloVe: every line is a word and its values
  Auto,     // a header when the first line is two whole numbers
};

struct TextReadOptions {
  // Threads that parse lines (0: one per core the process may run on).
  size_t threads = 0;
  // Bytes read and parsed by each thread at a time. Lines may be longer:
  // the piece grows to hold one, up to max_line. The input is read in
  // blocks of a piece per thread, at most 32 MB (or one piece when it is
  // larger), the next one read on a thread of its own while the lines of
  // the last one are parsed (blocks under a megabyte are read in turn).
  size_t piece_bytes = size_t{8} << 20;
  // Longest line taken (and so at most max_line / 2 values a word): a pipe
  // that never sends a line end must not grow the buffer forever.
  size_t max_line = kMaxTextLine;
  // A word that is not UTF-8: refused, or decoded as gensim decodes it.
  UnicodeErrors unicode_errors = UnicodeErrors::Strict;
};

// Reads text vectors from the start of `r`: the words in file order (a word
// listed again is kept, for drop_repeated_words), their rows scaled to unit
// length with their norms, and the metadata source_format = "word2vec-text" (with
// a header) or "glove", words = the header's N or the number of rows, and
// dims = D. Lines are split and numbers read as every text reader reads
// them (compat/lines/text_line.h): as the C locale writes them, whatever the
// process's locale, rounded to the nearest f32 ("nan", "inf" and exponents
// included); a number beyond the range of an f32 is refused.
//
// Refused with a Format error that gives the line number: a header that is
// not "N D" with D at least 1 (when one is expected), or N rows of D values
// that the rest of a regular file cannot hold (before anything is
// allocated); without a header, a first line "N D" (word2vec text's header)
// or of fewer than 3 fields; a line without a word and D numbers (exactly,
// with a header); a number out of range; a word that is not UTF-8 (unless
// options.unicode_errors decodes it); a line
// longer than options.max_line; fewer or more rows than the header
// announces. Rows are allocated as their lines arrive, never more than
// their lines can hold.
// `observer` is asked as the data is read, also by the thread that reads
// ahead.
Result<WordVectors> read_text_vectors(BufReader& r, TextHeader header, Observer* observer = nullptr,
                                      const TextReadOptions& options = {});

// Whether `head`, the first bytes of a file, look like text vectors with a
// header: a line "N D", then (unless N is 0) a line of a word and exactly D
// numbers, or of a word and a number when `head` cuts the line.
bool sniff_text_vectors_with_header(std::string_view head);

// Whether `head` looks like GloVe: a first line of a word and at least two
// numbers that is not a header "N D", and every other whole line of `head`
// (blank lines aside) of as many fields, a word and numbers.
bool sniff_glove(std::string_view head);

// Whether `head` is a header "N D" and a whole second line whose bytes after
// its first space are at least three in four the characters of decimal
// numbers and the spaces between them: text vectors whose second line is
// not the row the header announces, which detection leaves to the reader of
// word2vec text, so that it names the line that is wrong.
bool looks_like_damaged_text_vectors(std::string_view head);

}  // namespace varn
