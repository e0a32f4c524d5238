// UTF-8: validation with the position and length of the first fault, and
// the decoding of one character at a time.
#pragma once

#include <cstddef>
#include <cstdint>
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

// True when every byte is below 0x80: plain ASCII, valid UTF-8 without
// further checks. Words are short, so this reads them in at most two
// overlapping loads instead of a loop.
inline bool is_ascii(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  auto load64 = [](const unsigned char* p) {
    uint64_t v;
    __builtin_memcpy(&v, p, 8);
    return v;
  };
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  if (n >= 8) {
    uint64_t any = load64(s + n - 8);
    for (size_t i = 0; i + 8 < n; i += 8) any |= load64(s + i);
    return (any & kHigh) == 0;
  }
  if (n >= 4) {
    uint32_t a, b;
    __builtin_memcpy(&a, s, 4);
    __builtin_memcpy(&b, s + n - 4, 4);
    return ((a | b) & 0x80808080u) == 0;
  }
  unsigned char any = 0;
  for (size_t i = 0; i < n; ++i) any |= s[i];
  return (any & 0x80) == 0;
}

// Checks well-formedness in the sense of the Unicode Standard: no overlong
// forms, no surrogates, nothing above U+10FFFF. Returns the first fault.
std::optional<Utf8Fault> validate_utf8(std::string_view bytes);

// Decodes `bytes`, replacing every maximal ill-formed subpart with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes `bytes`, dropping every maximal ill-formed subpart, as Python's
// bytes.decode("utf-8", errors="ignore") does.
std::string utf8_dropping_faults(std::string_view bytes);

// Decodes `bytes`, writing every byte that is not part of a well-formed
// sequence as the four characters \xNN (lower-case hex), as Python's
// bytes.decode("utf-8", errors="backslashreplace") does.
std::string utf8_backslash_escaped(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
size_t utf8_char_count(std::string_view text);

// True for the bytes that continue a multi-byte sequence (10xxxxxx); every
// other byte starts a character.
inline bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the character that starts at text[pos] (pos < text.size()) and
// moves `pos` past it. Well-formed UTF-8 decodes exactly. Anything else still
// gives a value and never reads outside the text: a lead byte takes the
// continuation bytes that follow it, up to the length it announces, and any
// other byte stands for itself.
inline char32_t next_utf8_char(std::string_view text, size_t& pos) {
  auto s = reinterpret_cast<const unsigned char*>(text.data());
  char32_t cp = s[pos];
  size_t len = 1;
  if (cp >= 0xF0) {
    cp &= 0x07;
    len = 4;
  } else if (cp >= 0xE0) {
    cp &= 0x0F;
    len = 3;
  } else if (cp >= 0xC0) {
    cp &= 0x1F;
    len = 2;
  }
  const size_t end = pos + len < text.size() ? pos + len : text.size();
  size_t j = pos + 1;
  while (j < end && is_utf8_continuation(s[j])) {
    cp = (cp << 6) | (s[j] & 0x3F);
    ++j;
  }
  pos = j;
  return cp;
}

}  // namespace varn
