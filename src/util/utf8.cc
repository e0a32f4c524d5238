#include "util/utf8.h"

#include <cstdint>

namespace varn {

namespace {

// What the sequence at `i` is: well-formed (`len` bytes), ill-formed (its
// maximal subpart is `bad_len` bytes; `len` is 0), or cut short by the end
// of the data after bytes that were well-formed so far (`truncated`).
struct Step {
  size_t len;      // bytes consumed when well-formed
  size_t bad_len;  // maximal subpart length when ill-formed
  bool truncated;  // ended inside a sequence that was well-formed so far
};

Step step_at(const unsigned char* s, size_t n, size_t i) {
  unsigned char b0 = s[i];
  if (b0 < 0x80) return {1, 0, false};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (size_t k = 1; k < need; ++k) {
    if (i + k >= n) return {0, 0, true};
    unsigned char b = s[i + k];
    unsigned char l = k == 1 ? lo : 0x80;
    unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {0, k, false};
  }
  return {need, 0, false};
}

}  // namespace

std::string Utf8Fault::describe() const {
  if (error_len == 0) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  }
  return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
         std::to_string(valid_up_to);
}

std::optional<Utf8Fault> validate_utf8(std::string_view bytes) {
  auto s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (s[i] < 0x80) {  // the ASCII tail of a short word
      ++i;
      continue;
    }
    Step st = step_at(s, n, i);
    if (st.truncated) return Utf8Fault{i, 0};
    if (st.len == 0) return Utf8Fault{i, st.bad_len};
    i += st.len;
  }
  return std::nullopt;
}

namespace {

// `bytes` with its well-formed sequences copied as they are; at an
// ill-formed one starting at `at`, `fault(out, at, step)` appends what
// stands for it and returns how many bytes it covers.
template <class Fault>
std::string rebuild_utf8(std::string_view bytes, Fault&& fault) {
  auto s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    Step st = step_at(s, n, i);
    if (st.len > 0) {
      out.append(bytes.substr(i, st.len));
      i += st.len;
    } else {
      i += fault(out, i, st);
    }
  }
  return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  return rebuild_utf8(bytes, [&](std::string& out, size_t at, const Step& st) {
    out += "\xEF\xBF\xBD";
    return st.truncated ? bytes.size() - at : st.bad_len;
  });
}

std::string utf8_dropping_faults(std::string_view bytes) {
  return rebuild_utf8(bytes, [&](std::string&, size_t at, const Step& st) {
    return st.truncated ? bytes.size() - at : st.bad_len;
  });
}

std::string utf8_backslash_escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte of an ill-formed subpart is escaped on its own; none of them
  // can start a well-formed sequence, so going on one byte at a time
  // resumes where Python's decoder does.
  return rebuild_utf8(bytes, [&](std::string& out, size_t at, const Step&) -> size_t {
    const auto c = static_cast<unsigned char>(bytes[at]);
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
    return 1;
  });
}

size_t utf8_char_count(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text) count += !is_utf8_continuation(c);
  return count;
}

}  // namespace varn
