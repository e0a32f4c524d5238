// What the fuzz targets do with one input, shared with the regression test
// that replays the inputs the fuzzers found (tests/core/fuzz_regressions_test.cc).
//
// Each function puts the bytes in an anonymous in-memory file, runs a reader
// over it the way the Python module does, and returns normally when the
// reader ends in an Error or an internal fault (both reach Python as an
// exception). Anything else - another exception type escaping, a crash, an
// out-of-bounds access caught by a sanitizer - is a bug in the reader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varn::fuzz {

// Loads the bytes as an embeddings file with the matrix mapped, as the
// _varn module does, then looks up known words, unknown words (ASCII and
// not) and the empty word through embedding() and embedding_into(). Then
// loads them as the varn package does (every count checked) and, when that
// succeeds, exports the words in both word2vec formats.
void run_embeddings_file(const uint8_t* data, size_t size);

// Reads the bytes as a fastText model (strict UTF-8) and, when that
// succeeds, writes the result as an embeddings file and loads it back. The
// conversion from a mapping of the file (compat/fasttext/mapped.h) must
// give the same bytes, or fail with the same message.
void run_fasttext_model(const uint8_t* data, size_t size);

// Reads the bytes as a word2vec binary file and, when that succeeds, writes
// the result as an embeddings file, loads it back and queries it; the
// known words exported to the binary format again must read back as the
// same words.
void run_word2vec_binary(const uint8_t* data, size_t size);

// Reads the bytes as text vectors (header told from the first line) on one
// thread in small pieces and on two threads in others: both must give the
// same words, rows and norms, or fail with the same message. A result is
// written as an embeddings file, loaded back and queried.
void run_text_vectors(const uint8_t* data, size_t size);

// Tells the bytes' format from their start (compat/detect.h) and, when one
// says yes, reads them with it into memory (as a classifier's word vectors
// for inputs of odd length), checks that what was read is what the file
// says (the dimension recorded is the rows'; no word of word2vec text with a
// space; GloVe rows of 2 values or more under words that do not end in a
// number), writes the result as an embeddings file and loads it back. Detection and every reader
// must end in success or an Error, never an internal fault: each checks what it would fault on.
void run_any_input(const uint8_t* data, size_t size);

// Reads the bytes as a conversion does (compat/unpack.h): through the
// compressed streams and the archive they are wrapped in (as a file that may
// be seeked in for odd sizes, as a stream for even ones), then as the format
// told from the data inside, to the end of every layer. Each layer must end
// in the data, or an Error, never an internal fault.
void run_wrapped_input(const uint8_t* data, size_t size);

}  // namespace varn::fuzz
