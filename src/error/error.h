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

// Either a value or an `Error`.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  // The value of another result converted, or its error.
  template <class U>
    requires(!std::is_same_v<T, U> && std::is_constructible_v<T, U &&>)
  Result(Result<U>&& other)
      : v_(other.ok() ? std::variant<T, Error>(std::in_place_index<0>, std::move(other).value())
                      : std::variant<T, Error>(std::in_place_index<1>, std::move(other).error())) {}

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success or an `Error`.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::make_unique<Error>(std::move(error))) {}

  static Status success() { return Status(); }
  bool ok() const { return !error_; }
  Error& error() & { return *error_; }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::unique_ptr<Error> error_;
};

}  // namespace varn

#define VARN_CONCAT_INNER(a, b) a##b
#define VARN_CONCAT(a, b) VARN_CONCAT_INNER(a, b)

// Returns the error of a failed Result or Status from the enclosing function.
#define VARN_TRY(expr)                                                    \
  do {                                                                    \
    auto&& varn_try_result = (expr);                                      \
    if (!varn_try_result.ok()) return std::move(varn_try_result).error(); \
  } while (0)

// Declares `decl` from the value of a Result, or returns its error.
#define VARN_TRY_ASSIGN(decl, expr) \
  VARN_TRY_ASSIGN_IMPL(VARN_CONCAT(varn_try_, __LINE__), decl, expr)
#define VARN_TRY_ASSIGN_IMPL(tmp, decl, expr)   \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
