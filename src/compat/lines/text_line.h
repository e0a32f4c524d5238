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
#include <iterator>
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

namespace detail {

// The short decimals most vector files hold ("-0.01234", "0.5", "12"): at
// most 2^24 as an integer of their digits and at most 10 digits after the
// point. Such a number is that integer, exact in a float, over a power of
// ten that is exact in a float too, and one division rounds the quotient
// correctly: the same float std::from_chars gives, in a fraction of its
// time. Anything else (exponents, more digits, "inf", ".5", "5.") is left
// to std::from_chars: false, `p` and `out` untouched.
inline bool read_short_decimal(const char*& p, const char* end, float& out) {
  static constexpr float kPow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                     1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
  constexpr uint32_t kExact = uint32_t{1} << 24;
  const char* s = p;
  const bool negative = s < end && *s == '-';
  if (negative) ++s;
  uint32_t digits = 0;
  const char* int_start = s;
  while (s < end && static_cast<unsigned>(*s - '0') < 10) {
    digits = digits * 10 + static_cast<uint32_t>(*s - '0');
    if (digits > kExact) return false;
    ++s;
  }
  if (s == int_start) return false;
  size_t scale = 0;
  if (s < end && *s == '.') {
    const char* frac_start = ++s;
    while (s < end && static_cast<unsigned>(*s - '0') < 10) {
      digits = digits * 10 + static_cast<uint32_t>(*s - '0');
      if (digits > kExact) return false;
      ++s;
    }
    scale = static_cast<size_t>(s - frac_start);
    if (scale == 0 || scale >= std::size(kPow10)) return false;
  }
  if (s < end && (*s == 'e' || *s == 'E')) return false;
  const float value = static_cast<float>(digits) / kPow10[scale];
  out = negative ? -value : value;
  p = s;
  return true;
}

}  // namespace detail

// Reads the number that starts at `p` into `out` and moves `p` past it
// (also past a number that is out of range, so that a caller can tell it is
// a whole field). `p` does not move when there is none. Inline: the text
// readers call it for every value.
inline Number read_float(const char*& p, const char* end, float& out) {
  const char* s = p;
  // One '+' before the digits (Python's float("+1")), never "+-1" or "++1".
  if (s < end && *s == '+' && s + 1 < end && s[1] != '+' && s[1] != '-') ++s;
  if (detail::read_short_decimal(s, end, out)) {
    p = s;
    return Number::Ok;
  }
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
