#include "chunks/metadata/metadata.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/chunk.h"
#include "io/coding.h"
#include "util/utf8.h"

namespace varn {

namespace {

// Keeps non-ASCII characters away from the places where the TOML parser
// tests them for whitespace: its whitespace test is undefined behaviour for
// many non-ASCII characters (it reaches a point its authors marked
// unreachable). TOML allows non-ASCII characters only inside strings and
// comments, so a character outside them is refused here, with its position.
// Inside multi-line basic strings, an escape of a non-ASCII character is
// refused as well (TOML has no such escape), and a non-ASCII character that
// follows a line-ending backslash is rewritten as its \U escape, which means
// the same. Returns the failure's description, or nothing; `text` may be
// rewritten.
std::optional<std::string> guard_toml_text(std::string& text) {
  enum class State { Normal, Comment, Basic, MultiBasic, Literal, MultiLiteral };
  State state = State::Normal;
  // The last two characters seen in the normal state other than spaces and
  // tabs; a line starts with '\n'.
  char last = '\n', before_last = '\n';
  // Back to the normal state after a string or comment that ended with `end`.
  auto close = [&](char end) {
    state = State::Normal;
    before_last = last;
    last = end;
  };
  size_t line = 1, column = 1;
  auto refuse = [&](std::string_view what) {
    return std::string(what) + " at line " + std::to_string(line) + " column " +
           std::to_string(column);
  };
  auto starts = [&](size_t at, std::string_view s) { return text.compare(at, s.size(), s) == 0; };

  size_t i = 0;
  // Moves past one character, keeping the position up to date.
  auto advance = [&] {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    next_utf8_char(text, i);
  };
  auto non_ascii = [&](size_t at) {
    return at < text.size() && static_cast<unsigned char>(text[at]) >= 0x80;
  };

  while (i < text.size()) {
    const char c = text[i];
    switch (state) {
      case State::Normal: {
        if (non_ascii(i)) return refuse("non-ASCII character outside a string or comment");
        // A quote opens a string only where TOML has one: at the start of a
        // line, after '=', '[', ',', '{', or after the '.' of a dotted key.
        // Elsewhere it is part of a malformed bare value, which the parser
        // scans on, so it stays in this state. A '.' after a digit may be a
        // float's: treated as not opening a string, which refuses non-ASCII
        // text after it.
        const bool quote = c == '"' || c == '\'';
        const bool opens =
            quote && (last == '\n' || last == '=' || last == '[' || last == ',' || last == '{' ||
                      (last == '.' && !(before_last >= '0' && before_last <= '9')));
        if (c == '#') {
          state = State::Comment;
        } else if (opens && starts(i, "\"\"\"")) {
          state = State::MultiBasic;
          i += 2, column += 2;
        } else if (opens && c == '"') {
          state = State::Basic;
        } else if (opens && starts(i, "'''")) {
          state = State::MultiLiteral;
          i += 2, column += 2;
        } else if (opens) {
          state = State::Literal;
        } else if (c != ' ' && c != '\t' && c != '\r') {
          before_last = last;
          last = c;
        }
        advance();
        break;
      }
      case State::Comment:
        if (c == '\n') close('\n');
        advance();
        break;
      case State::Basic:
        if (c == '"' || c == '\n') close(c);
        if (c == '\\' && i + 1 < text.size()) advance();
        advance();
        break;
      case State::Literal:
        if (c == '\'' || c == '\n') close(c);
        advance();
        break;
      case State::MultiLiteral:
        if (starts(i, "'''")) {
          while (i < text.size() && text[i] == '\'') advance();
          close('\'');
        } else {
          advance();
        }
        break;
      case State::MultiBasic:
        if (starts(i, "\"\"\"")) {
          while (i < text.size() && text[i] == '"') advance();
          close('"');
          break;
        }
        if (c != '\\') {
          advance();
          break;
        }
        advance();
        if (non_ascii(i)) return refuse("invalid escape sequence in a multi-line string");
        if (i < text.size() &&
            (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
          // A line-ending backslash: what follows up to the next
          // non-whitespace character is dropped.
          while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) advance();
          if (non_ascii(i)) {
            return refuse("line-ending backslash followed by a non-ASCII character");
          }
          while (i < text.size() &&
                 (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
            advance();
          }
          if (non_ascii(i)) {
            size_t end = i;
            const char32_t cp = next_utf8_char(text, end);
            char escape[11];
            std::snprintf(escape, sizeof escape, "\\U%08X", static_cast<unsigned>(cp));
            text.replace(i, end - i, escape);
            i += 10;
            ++column;
          }
        } else if (i < text.size()) {
          advance();  // the escaped character
        }
        break;
    }
  }
  return std::nullopt;
}

// ---- writing ----------------------------------------------------------------
//
// The document is laid out here and its values are formatted by the TOML
// library, every string as a one-line basic string with escapes. The
// library's own writer (3.3) is not used for the layout: it writes a
// literal string even when the text holds three apostrophes, which TOML
// forbids, a multi-line string even when the text starts with a line break,
// which every reader drops, and a key holding an apostrophe, a tab or a line
// break bare, which is no TOML. A loaded file's metadata written again (by
// varn quantize) must read back as the same table.

constexpr auto kValueFlags =
    toml::toml_formatter::default_flags &
    ~(toml::format_flags::indentation | toml::format_flags::allow_literal_strings |
      toml::format_flags::allow_multi_line_strings);

// A value that is neither a table nor an array, as the TOML library writes
// it.
void write_toml_scalar(std::string& text, const toml::node& value) {
  std::ostringstream out;
  out << toml::toml_formatter(value, kValueFlags);
  text += out.str();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_';
}

// A key: bare when TOML allows it (ASCII letters and digits, '-', '_') and
// `quote_digit_end` does not ask for quotes, else a basic string. Keys of
// headers that a dot follows are quoted when they end in a digit: the
// reader takes such a dot for a float's, after which a quoted key cannot
// start.
void write_toml_key(std::string& text, std::string_view key, bool quote_digit_end = false) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char) &&
                    !(quote_digit_end && is_digit(key.back()));
  if (bare) {
    text += key;
  } else {
    write_toml_scalar(text, toml::value<std::string>(std::string(key)));
  }
}

// A value on one line: arrays as [a, b], tables as { k = v }.
void write_toml_inline(std::string& text, const toml::node& value) {
  if (const toml::table* table = value.as_table()) {
    if (table->empty()) {
      text += "{}";
      return;
    }
    text += "{ ";
    bool first = true;
    for (auto&& [key, item] : *table) {
      if (!first) text += ", ";
      first = false;
      write_toml_key(text, key.str());
      text += " = ";
      write_toml_inline(text, item);
    }
    text += " }";
  } else if (const toml::array* array = value.as_array()) {
    text += '[';
    for (size_t i = 0; i < array->size(); ++i) {
      if (i > 0) text += ", ";
      write_toml_inline(text, *array->get(i));
    }
    text += ']';
  } else {
    write_toml_scalar(text, value);
  }
}

bool is_array_of_tables(const toml::node& value) {
  const toml::array* array = value.as_array();
  return array && !array->empty() && array->is_array_of_tables();
}

// The header of the table (or of an element of the array of tables) at
// `path`, the keys from the top.
void write_toml_header(std::string& text, const std::vector<std::string_view>& path, bool array) {
  if (!text.empty()) text += '\n';
  text += array ? "[[" : "[";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) text += '.';
    write_toml_key(text, path[i], /*quote_digit_end=*/i + 1 < path.size());
  }
  text += array ? "]]\n" : "]\n";
}

// The entries of `table`, whose keys from the top are `path`, in ascending
// key order in three groups: key/value lines, then the arrays of tables,
// then the tables, each under its header.
void write_toml_table(std::string& text, const toml::table& table,
                      std::vector<std::string_view>& path) {
  for (auto&& [key, value] : table) {
    if (value.is_table() || is_array_of_tables(value)) continue;
    write_toml_key(text, key.str());
    text += " = ";
    write_toml_inline(text, value);
    text += '\n';
  }
  for (auto&& [key, value] : table) {
    if (!is_array_of_tables(value)) continue;
    path.push_back(key.str());
    for (const toml::node& element : *value.as_array()) {
      write_toml_header(text, path, true);
      write_toml_table(text, *element.as_table(), path);
    }
    path.pop_back();
  }
  for (auto&& [key, value] : table) {
    if (!value.is_table()) continue;
    const toml::table& sub = *value.as_table();
    path.push_back(key.str());
    // A table of tables only needs no header of its own: theirs define it.
    const bool tables_only = !sub.empty() && std::all_of(sub.begin(), sub.end(), [](const auto& e) {
      return e.second.is_table();
    });
    if (!tables_only) write_toml_header(text, path, false);
    write_toml_table(text, sub, path);
    path.pop_back();
  }
}

}  // namespace

Result<Metadata> Metadata::read_chunk(BufReader& r) {
  VARN_TRY(ensure_chunk_type(r, ChunkIdentifier::Metadata));
  VARN_TRY_ASSIGN(uint64_t n, read_le<uint64_t>(r, "Cannot read chunk length"));
  VARN_TRY(ensure_remaining(r, n, "Cannot read TOML metadata"));
  std::string text(static_cast<size_t>(n), '\0');
  VARN_TRY_READ(r.read_exact(text.data(), text.size()), "Cannot read TOML metadata");
  if (auto bad = validate_utf8(text)) {
    return Error::format("TOML metadata contains invalid UTF-8: " + bad->describe());
  }
  // The guard may rewrite what it parses; the file's own text is kept.
  std::string parsed = text;
  if (auto refused = guard_toml_text(parsed)) {
    return Error::format("Cannot deserialize TOML metadata: " + *refused);
  }
  try {
    Metadata metadata(toml::parse(parsed));
    metadata.text_ = std::move(text);
    return metadata;
  } catch (const toml::parse_error& e) {
    std::string desc(e.description());
    const auto& begin = e.source().begin;
    if (begin.line > 0) {
      desc += " at line " + std::to_string(begin.line) + " column " + std::to_string(begin.column);
    }
    return Error::format("Cannot deserialize TOML metadata: " + desc);
  }
}

std::string Metadata::to_toml() const {
  std::string text;
  std::vector<std::string_view> path;
  write_toml_table(text, table_, path);
  return text;
}

Status Metadata::write_chunk(BufWriter& w) const {
  const std::string text = text_ ? *text_ : to_toml();
  VARN_TRY(write_le<uint32_t>(w, static_cast<uint32_t>(ChunkIdentifier::Metadata),
                              "Cannot write metadata chunk identifier"));
  VARN_TRY(write_le<uint64_t>(w, text.size(), "Cannot write metadata length"));
  VARN_TRY(write_bytes(w, text.data(), text.size(), "Cannot write metadata"));
  return Status::success();
}

}  // namespace varn
