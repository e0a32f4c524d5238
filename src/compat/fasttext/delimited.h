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

// Reads the bytes up to the next `delim` byte and returns them without the
// delimiter. When the data ends before a delimiter, the last byte read is
// dropped all the same (the string is cut short; the caller fails on its
// next field anyway).
// Strict mode refuses bytes that are not valid UTF-8 with a Format error;
// lossy mode replaces every ill-formed sequence with U+FFFD.
Result<std::string> read_delimited_string(BufReader& r, uint8_t delim, bool lossy);

}  // namespace varn
