// A word table kept in a section of its own after an embeddings file's
// chunks (and after its graph index, when it has one): the vocabulary's
// words and their map, laid out as WordList and WordMap hold them, so that
// a process loading the file maps them instead of building them in its own
// memory. Processes that load the same file then share those pages.
//
// Readers of the chunks never see the section. A loader that finds one
// compares its words with the vocabulary chunk's as it reads the chunk
// (file pages, not the process's own memory), checks every slot of its map
// and finds every word at its own row; any mismatch, and the vocabulary is
// built in memory as without the section.
//
// Layout, all little-endian:
//
//   magic "LxWvWORD" (8 bytes; read as a chunk identifier it is no known
//     kind)
//   u32 version (1), u32 zero
//   u64 words, u64 word bytes, u64 slots (more than the words), u64 max
//     probe: the most slots a lookup reads (the longest run of full slots
//     and the empty one after it; at most WordMap::kMaxProbe)
//   u64 hash key (2 x u64): the key the map's hash was built with, drawn
//     when the table was written
//   u64 body length
//   zero bytes up to a file offset that is a multiple of 32, then the body:
//     slots   slots x 32 bytes, WordMap's slots
//     ends    words x u64: the end offset of word i in the word bytes
//     bytes   the words back to back
//   (the body length counts the bytes from the first slot to the last byte)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "io/mmap.h"
#include "io/reader.h"
#include "io/writer.h"
#include "util/word_list.h"

namespace varn {

inline constexpr char kWordTableMagic[8] = {'L', 'x', 'W', 'v', 'W', 'O', 'R', 'D'};
inline constexpr uint32_t kWordTableVersion = 1;

// A section read and mapped, its sizes checked against the file; its
// contents are checked against the vocabulary chunk when that is read.
class WordTable {
 public:
  WordTable(std::shared_ptr<const Mapping> mapping, uint64_t words, uint64_t word_bytes,
            uint64_t slots, uint64_t max_probe, WordMap::HashKey key, uint64_t section_bytes);

  uint64_t words() const { return words_; }
  uint64_t word_bytes() const { return word_bytes_; }
  // Bytes of the section in the file (header, padding and body).
  uint64_t section_bytes() const { return section_bytes_; }

  // Word i of the table, or nullopt when its end offsets are out of order
  // or past the word bytes. `i` must be below words().
  std::optional<std::string_view> word(uint64_t i) const {
    const uint64_t begin = i == 0 ? 0 : ends_[i - 1], end = ends_[i];
    if (end < begin || end > word_bytes_) return std::nullopt;
    return std::string_view(bytes_ + begin, end - begin);
  }

  // The table's words as a list over the mapping (all of them checked
  // through word() first), and their map when it is sound for them.
  WordList word_list() const;
  std::optional<WordMap> word_map(const WordList& words, std::string* why) const;

 private:
  std::shared_ptr<const Mapping> mapping_;
  uint64_t words_, word_bytes_, slots_, max_probe_;
  WordMap::HashKey key_;
  uint64_t section_bytes_;
  const uint8_t* slot_data_;
  const uint64_t* ends_;
  const char* bytes_;
};

// What became of a word table offered to a vocabulary reader: used, or not,
// with the reason when it did not fit the vocabulary.
struct WordTableUse {
  const WordTable* table = nullptr;  // the table offered, if any
  bool used = false;
  std::string problem;
};

// The outcome of looking for a table: none (the file ends, or other bytes
// follow), one whose sizes fit the file, or one that cannot be used, with
// the reason.
struct WordTableLookup {
  std::optional<WordTable> table;
  std::string problem;
};

// Reads the section at the reader's position. Never fails: a section that
// cannot be used says why in `problem`.
WordTableLookup read_word_table_section(BufReader& r);

// Writes the table of `words`, mapped by a map built with a key of its own,
// at the writer's position. `words` holds no word twice.
Status write_word_table_section(BufWriter& w, const WordList& words);

}  // namespace varn
