// The single error value of the file format, container and import layers.
//
// Malformed or unreadable data is reported as an `Error` returned to the
// caller (never thrown). Each variant has a fixed display text, shown to users
// by the conversion, and a debug form, shown inside internal-fault messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "error/io_error.h"
#include "error/result.h"

namespace varn {

class Error {
 public:
  // In declaration order; the names are those of the debug form.
  enum class Kind {
    Context,
    Format,
    NGramConversion,
    MatrixShape,
    Read,
    UnknownChunkIdentifier,
    Overflow,
    Conversion,
    Quantization,
    Write,
  };

  static Error context(Error inner, std::string text);
  static Error format(std::string text);
  static Error ngram_conversion(std::string text);
  // `shape_error` describes the incompatible shape (shown in the debug form).
  static Error matrix_shape(std::string shape_error);
  static Error read_error(std::string_view desc, IoError error);
  static Error unknown_chunk_identifier(uint32_t identifier);
  static Error overflow();
  static Error conversion(std::string from, std::string to);
  static Error quantization(std::string quantizer_error);
  static Error write_error(std::string_view desc, IoError error);

  Kind kind() const { return kind_; }
  // Context text, Format/NGramConversion text, Read/Write description.
  const std::string& text() const { return text_; }
  // The I/O cause of a Read or Write error.
  const IoError& io_error() const { return *io_; }
  // The wrapped error of a Context error.
  const Error& inner() const { return *inner_; }
  uint32_t identifier() const { return identifier_; }

  // The user-facing text; never includes a wrapped cause.
  std::string display() const;
  // Variant name and payload, e.g. Format("Unknown lexiweave version: 3").
  std::string debug() const;

 private:
  explicit Error(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::string text2_;  // Conversion: the target type.
  std::shared_ptr<const IoError> io_;
  std::shared_ptr<const Error> inner_;
  uint32_t identifier_ = 0;
};

// The failure of an operation on a whole file: the IoError of opening or
// creating it (nothing was read or written), or the Error of reading or
// writing it.
using FileError = std::variant<IoError, Error>;

// An I/O error met reading (writing) as the Error of this level, described
// by `desc`: what VARN_TRY_READ (VARN_TRY_WRITE) returns, and a mapping for
// map_error, e.g. `r.peek(n).map_error(as_read_error("Cannot read header"))`.
// Out of line, so that the failure path costs the caller only a call.
struct AsReadError {
  std::string_view desc;
  [[gnu::noinline, gnu::cold]] Error operator()(IoError&& error) const;
};
struct AsWriteError {
  std::string_view desc;
  [[gnu::noinline, gnu::cold]] Error operator()(IoError&& error) const;
};
inline AsReadError as_read_error(std::string_view desc) { return {desc}; }
inline AsWriteError as_write_error(std::string_view desc) { return {desc}; }

}  // namespace varn

// Returns the read (write) Error described by `desc` for the I/O error of a
// failed IoResult or IoStatus.
#define VARN_TRY_READ(expr, desc) VARN_TRY_MAP(expr, ::varn::as_read_error(desc))
#define VARN_TRY_WRITE(expr, desc) VARN_TRY_MAP(expr, ::varn::as_write_error(desc))
// Declares `decl` from the value of an IoResult, or returns the read Error
// described by `desc`.
#define VARN_TRY_ASSIGN_READ(decl, expr, desc) \
  VARN_TRY_ASSIGN_MAP(decl, expr, ::varn::as_read_error(desc))
