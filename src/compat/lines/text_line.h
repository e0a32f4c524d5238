// The pieces every reader of a text format is made of, so that they split,
// read numbers and word their errors alike:
//
// - blank characters: the six ASCII white-space characters (Python's
//   bytes.isspace()), stripped where a line ends;
// - fields: a header line is split at runs of blanks (as Python's split()
//   splits it); the rows of values at runs of spaces (as gensim and spaCy
//   split them, at " "), so a tab is part of a word or a value;
// - numbers: read as the C locale writes them whatever the process's locale
//   (std::from_chars), a leading '+' allowed as Python's float() and int()
//   allow it; a number a 32-bit float cannot hold ("1e50", "1e-50") is
//   refused, not rounded to infinity or zero, which would change the vector
//   without a word (an infinity turns the whole row into NaN once it is
//   scaled to unit length);
// - errors: a Format error "at line N: what", lines numbered from 1;
// - lines: none longer than kMaxTextLine, so that an input that never ends
//   its line does not grow a buffer without bound.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compat/format.h"
#include "error/error.h"
#include "io/reader.h"

namespace varn {

// Whether `c` is one of the six ASCII white-space characters.
constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `line` without the blanks it ends with.
std::string_view trim_end(std::string_view line);

// The fields of a header line: split at runs of blanks, blanks around them
// ignored.
std::vector<std::string_view> blank_fields(std::string_view line);

// The number of fields of [b, e) separated by runs of spaces.
size_t count_fields(const char* b, const char* e);

// What reading a number gave.
enum class Number {
  Ok,          // the value is read
  NotANumber,  // no number starts there
  OutOfRange,  // a number, beyond what a 32-bit float holds: refused
};

// Reads the number that starts at `p` into `out` and moves `p` past it
// (also past a number that is out of range, so that a caller can tell it is
// a whole field). `p` does not move when there is none. Inline: the text
// readers call it for every value.
inline Number read_float(const char*& p, const char* end, float& out) {
  const char* s = p;
  // One '+' before the digits (Python's float("+1")), never "+-1" or "++1".
  if (s < end && *s == '+' && s + 1 < end && s[1] != '+' && s[1] != '-') ++s;
  auto [stop, ec] = std::from_chars(s, end, out);
  if (ec == std::errc::result_out_of_range) {
    p = stop;
    return Number::OutOfRange;
  }
  if (ec != std::errc()) return Number::NotANumber;
  p = stop;
  return Number::Ok;
}

// Whether the field [b, e) is one number, in range or not.
bool is_number(const char* b, const char* e);

// Reads the whole of `text`, a decimal number (a leading '+' allowed),
// into `out`. False when it is not one or does not fit.
bool read_count(std::string_view text, uint64_t& out);
bool read_count(std::string_view text, uint32_t& out);

// What is wrong with the field `field` that read_float did not read as
// `got`: "'x' is not a number" or "'1e50' is out of the range of a 32-bit
// float".
std::string number_fault(std::string_view field, Number got);

// A piece of a file quoted in an error message: at most `max` bytes, each
// byte that is not part of UTF-8 text written \xNN, in single quotes
// ('abc', 'caf\xe9', 'abcdef...').
std::string quote_excerpt(std::string_view bytes, size_t max = 40);

// `word`, which is not UTF-8, as `policy` (Replace or Ignore) decodes it.
std::string decode_word(std::string_view word, UnicodeErrors policy);

// The Format error of line `line`: "at line N: what".
Error at_line(uint64_t line, const std::string& what);

// "at line N: the line is longer than MAX bytes".
Error line_too_long(uint64_t line, size_t max);

// Reads the next line, number `number`, from `r` into `line`, without its
// line end; false at the end of the data. A line longer than kMaxTextLine
// is refused (line_too_long) before more of it is held.
Result<bool> next_line(BufReader& r, std::string& line, uint64_t number);

}  // namespace varn
