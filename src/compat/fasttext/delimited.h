// Delimiter-terminated strings, as fastText stores its vocabulary words.
//
// Unlike the vocabulary strings of embeddings files (a u32 length, then the
// bytes), a fastText word is its bytes followed by a 0 byte.
#pragma once

#include <cstdint>
#include <string>

#include "error/error.h"
#include "io/reader.h"

namespace varn {

// What to do with bytes that are not valid UTF-8.
enum class InvalidUtf8 {
  Refuse,   // a Format error
  Replace,  // every ill-formed sequence becomes U+FFFD
  Escape,   // every byte of one becomes \xNN, as gensim decodes fastText words
};

// Reads the bytes up to the next `delim` byte and returns them without the
// delimiter. When the data ends before a delimiter, the last byte read is
// dropped all the same (the string is cut short; the caller fails on its
// next field anyway). Refusing gives "Token contains invalid UTF-8: ...".
Result<std::string> read_delimited_string(BufReader& r, uint8_t delim, InvalidUtf8 invalid);

// The same, refusing (strict) or replacing (lossy) ill-formed UTF-8.
inline Result<std::string> read_delimited_string(BufReader& r, uint8_t delim, bool lossy) {
  return read_delimited_string(r, delim, lossy ? InvalidUtf8::Replace : InvalidUtf8::Refuse);
}

}  // namespace varn
