// UTF-8 validation with the position and length of the first fault.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varn {

struct Utf8Fault {
  // Number of bytes before the first ill-formed sequence.
  size_t valid_up_to;
  // Length of the maximal subpart at `valid_up_to` (1 to 3), or 0 when the
  // text ends inside a sequence that is well-formed so far.
  size_t error_len;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string describe() const;
};

// Checks well-formedness in the sense of the Unicode Standard: no overlong
// forms, no surrogates, nothing above U+10FFFF. Returns the first fault.
std::optional<Utf8Fault> validate_utf8(std::string_view bytes);

// Decodes `bytes`, replacing every maximal ill-formed subpart with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
size_t utf8_char_count(std::string_view text);

}  // namespace varn
