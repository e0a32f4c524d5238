// Vocabulary strings (u32 byte length, then UTF-8 bytes) and the checks every
// vocabulary makes when it is built.
#pragma once

#include <cstdint>
#include <string>

#include "error/error.h"
#include "io/reader.h"
#include "io/writer.h"
#include "util/word_list.h"

namespace varn {

// Reads one vocabulary string.
Result<std::string> read_string(BufReader& r);

// Reads `n` vocabulary strings into one list. A count the rest of the file
// cannot hold fails at the end of the data rather than reserving for it.
Result<WordList> read_vocab_items(BufReader& r, uint64_t n);

// Writes each word as a vocabulary string.
Status write_vocab_items(BufWriter& w, const WordList& words);

// Sum over the words of (4 + byte length): their size on disk.
uint64_t vocab_items_size(const WordList& words);

// Builds the word map and faults when a word is listed twice.
WordMap create_indices_checked(const WordList& words);

}  // namespace varn
