#include "chunks/metadata/metadata.h"

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>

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
        const bool opens = quote && (last == '\n' || last == '=' || last == '[' || last == ',' ||
                                     last == '{' ||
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
        if (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' ||
                                text[i] == '\n')) {
          // A line-ending backslash: what follows up to the next
          // non-whitespace character is dropped.
          while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) advance();
          if (non_ascii(i)) {
            return refuse("line-ending backslash followed by a non-ASCII character");
          }
          while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' ||
                                     text[i] == '\n')) {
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

}  // namespace

Result<Metadata> Metadata::read_chunk(BufReader& r) {
  VARN_TRY(ensure_chunk_type(r, ChunkIdentifier::Metadata));
  VARN_TRY_ASSIGN(uint64_t n, read_le<uint64_t>(r, "Cannot read chunk length"));
  VARN_TRY(ensure_remaining(r, n, "Cannot read TOML metadata"));
  std::string text(static_cast<size_t>(n), '\0');
  if (auto err = r.read_exact(text.data(), text.size())) {
    return Error::read_error("Cannot read TOML metadata", *err);
  }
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
  std::ostringstream out;
  out << toml::toml_formatter(table_, toml::toml_formatter::default_flags &
                                          ~toml::format_flags::indentation);
  std::string text = out.str();
  if (!text.empty() && text.back() != '\n') text += '\n';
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
