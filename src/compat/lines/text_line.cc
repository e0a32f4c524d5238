/*
 * Splits lines, reads numbers and words errors for the text readers. next_line fills a buffer the
 * caller owns, and trim_end and blank_fields return views into the text they are given, so those
 * views end with the next read into that buffer. The number checks demand that a field is consumed
 * whole.
 */
#include "compat/lines/text_line.h"

#include <charconv>

#include "util/utf8.h"

namespace varn {

std::string_view trim_end(std::string_view line) {
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> blank_fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // Blanks at the end of the line leave `i` at `start`, so they add no empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

size_t count_fields(const char* b, const char* e) {
  size_t fields = 0;
  for (const char* p = b; p < e;) {
    while (p < e && *p == ' ') ++p;
    // Spaces at the end are no field: "1 2 " counts 2.
    if (p == e) break;
    ++fields;
    while (p < e && *p != ' ') ++p;
  }
  return fields;
}

bool is_number(const char* b, const char* e) {
  float value;
  const char* p = b;
  // A number out of range still counts as one: "1e50" gives true, while "1x" gives false because
  // reading stops at the x.
  return b < e && read_float(p, e, value) != Number::NotANumber && p == e;
}

namespace {

template <class T>
bool read_whole(std::string_view text, T& out) {
  // std::from_chars takes no '+', so one is removed: "+5" reads as 5. "++5", "+-5" and a lone "+"
  // keep theirs and fail.
  if (text.size() > 1 && text[0] == '+' && text[1] != '+' && text[1] != '-') {
    text.remove_prefix(1);
  }
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && stop == end;
}

}  // namespace

bool read_count(std::string_view text, uint64_t& out) { return read_whole(text, out); }
bool read_count(std::string_view text, uint32_t& out) { return read_whole(text, out); }

std::string number_fault(std::string_view field, Number got) {
  if (got == Number::OutOfRange) {
    return quote_excerpt(field) + " is out of the range of a 32-bit float";
  }
  return quote_excerpt(field) + " is not a number";
}

std::string quote_excerpt(std::string_view bytes, size_t max) {
  const bool cut = bytes.size() > max;
  // The cut counts bytes and may split a character, whose leading bytes then appear as \xNN.
  std::string text = utf8_backslash_escaped(bytes.substr(0, max));
  return "'" + text + (cut ? "...'" : "'");
}

std::string decode_word(std::string_view word, UnicodeErrors policy) {
  // Strict must be handled by the caller: here it would act as Replace.
  return policy == UnicodeErrors::Ignore ? utf8_dropping_faults(word) : utf8_lossy(word);
}

Error at_line(uint64_t line, const std::string& what) {
  return Error::format("at line " + std::to_string(line) + ": " + what);
}

Error line_too_long(uint64_t line, size_t max) {
  return at_line(line, "the line is longer than " + std::to_string(max) + " bytes");
}

Result<bool> next_line(BufReader& r, std::string& line, uint64_t number) {
  line.clear();
  // The extra byte leaves room for the line end of a line of exactly kMaxTextLine bytes. If the
  // limit is reached without one, the line is too long.
  VARN_TRY_READ(r.read_until('\n', line, kMaxTextLine + 1), "Cannot read line");
  // Tested before the line end is removed, so a blank line is still a line and only the end of the
  // data gives false.
  if (line.empty()) return false;
  if (line.back() == '\n') {
    line.pop_back();
  } else if (line.size() > kMaxTextLine) {
    return line_too_long(number, kMaxTextLine);
  }
  return true;
}

}  // namespace varn
