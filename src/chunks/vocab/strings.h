// Vocabulary strings (u32 byte length, then UTF-8 bytes) and the checks every
// vocabulary makes when it is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "chunks/vocab/word_table.h"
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

// The words of a vocabulary chunk, and their map when a word table gave it.
struct VocabWords {
  WordList words;
  std::optional<WordMap> index;  // sound for `words`: no word listed twice
};

// read_vocab_items, the words compared with those of `table->table` when
// one is offered: when all of them match and the table's map is sound, the
// words and their map are the table's (mapped, not copied); otherwise the
// words are read into memory as without a table and `table->problem` says
// why the table was not used.
Result<VocabWords> read_vocab_words(BufReader& r, uint64_t n, WordTableUse* table);

// Writes each word as a vocabulary string.
Status write_vocab_items(BufWriter& w, const WordList& words);

// Sum over the words of (4 + byte length): their size on disk.
uint64_t vocab_items_size(const WordList& words);

// Builds the word map and faults when a word is listed twice.
WordMap create_indices_checked(const WordList& words);
// `index` when given (a word table's map, sound for `words`), else
// create_indices_checked(words).
WordMap create_indices_checked(const WordList& words, std::optional<WordMap> index);

}  // namespace varn
