// The binary format of the word2vec tool, as it and gensim's
// save_word2vec_format(binary=True) write it:
//
//   "N D\n"                     ASCII: the number of words and of values per word
//   N times:
//     the word's bytes, ' '     the word ends at the first space
//     D little-endian f32
//     optionally '\n'           the C tool writes one, gensim does not
//
// The newline that may follow a vector is skipped as the start of the next
// word, as gensim's reader does (it strips newlines that begin a word).
#pragma once

#include <optional>
#include <string_view>

#include "compat/format.h"
#include "compat/vectors/word_vectors.h"
#include "error/error.h"
#include "io/observer.h"
#include "io/reader.h"

namespace varn {

// Longest word the reader takes: a space must come within this many bytes
// after a word starts, else the file is not what its header says.
inline constexpr size_t kMaxBinaryWord = size_t{1} << 20;

// Reads a word2vec binary file from the start of `r`: the words in file
// order (a word listed again is kept, for drop_repeated_words), their rows
// scaled to unit length with their norms, and the metadata source_format =
// "word2vec-binary", words = N, dims = D.
//
// Refused with a Format error that gives the byte offset: a header that is
// not "N D" with D at least 1; N words of D values that the rest of a
// regular file cannot hold (before anything is allocated; a pipe's rows are
// allocated as they arrive, in blocks of at least one row, so a pipe's
// vectors may have at most 4194304 values); a word that is not UTF-8
// (unless `unicode_errors` decodes it), has no space within
// kMaxBinaryWord bytes, or is cut short by the end of the file; a vector
// cut short; anything but white space after the N-th vector. `observer` is
// asked every few thousand words; a stop fails with cancelled().
Result<WordVectors> read_word2vec_binary(BufReader& r, Observer* observer = nullptr,
                                         UnicodeErrors unicode_errors = UnicodeErrors::Strict);

// Whether `head`, the first bytes of a file, look like a word2vec binary
// file: a header line "N D" with N > 0, then a word, a space and, among
// the next 1024 bytes, one that text cannot hold (could_be_text), and no
// more than three in four of the first vector's bytes the characters of
// decimal numbers (a line of text vectors with a NUL in it is not binary).
bool sniff_word2vec_binary(std::string_view head);

}  // namespace varn
