// The one shape of what an operation that can fail returns, at every level.
//
// Failures are returned, never thrown: a `Result<T, E>` holds a value or an
// error, a `BasicStatus<E>` nothing or an error. `E` is the level's error:
// `Error` (error.h, the default) for the file format, container and import
// layers; `IoError` (io_error.h) for what an operating-system call or a
// short read reported, as `IoStatus` and `IoResult<T>`. Both shapes answer
// ok(), value() and error() alike, so that VARN_TRY and VARN_TRY_ASSIGN
// pass a failure up at either level; error.h's VARN_TRY_READ and
// VARN_TRY_WRITE turn an I/O failure into the read or write Error of the
// level above.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace varn {

class Error;
class IoError;

// Either a value or an error.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // A value: anything T is made from and E is not.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Result> && std::is_constructible_v<T, U &&> &&
             !std::is_constructible_v<E, U &&>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // An error; or anything else E is made from and T is not (an Error for a
  // result whose error is a FileError).
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class G>
    requires(!std::is_same_v<std::remove_cvref_t<G>, Result> &&
             !std::is_same_v<std::remove_cvref_t<G>, E> && std::is_constructible_v<E, G &&> &&
             !std::is_constructible_v<T, G &&>)
  Result(G&& error) : v_(std::in_place_index<1>, std::forward<G>(error)) {}
  // The value of another result converted, or its error (of this level, or
  // one this level's error holds, as FileError holds an Error).
  template <class U, class G>
    requires((!std::is_same_v<T, U> || !std::is_same_v<E, G>) && std::is_constructible_v<T, U &&> &&
             std::is_constructible_v<E, G &&>)
  Result(Result<U, G>&& other)
      : v_(other.ok() ? std::variant<T, E>(std::in_place_index<0>, std::move(other).value())
                      : std::variant<T, E>(std::in_place_index<1>, std::move(other).error())) {}

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  // This result with its error made into another (`f(E&&)`): the error of
  // another level.
  template <class F>
  auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    if (ok()) return std::move(*this).value();
    return std::forward<F>(f)(std::move(*this).error());
  }

 private:
  std::variant<T, E> v_;
};

// Success or an error. Success holds only a null pointer: as cheap to make,
// return and test as an empty optional, and never allocates.
template <class E = Error>
class [[nodiscard]] BasicStatus {
 public:
  using error_type = E;

  BasicStatus() = default;
  // An error: anything E is made from.
  template <class G>
    requires(!std::is_same_v<std::remove_cvref_t<G>, BasicStatus> &&
             std::is_constructible_v<E, G &&>)
  BasicStatus(G&& error) : error_(std::make_unique<E>(std::forward<G>(error))) {}

  static BasicStatus success() { return BasicStatus(); }
  bool ok() const { return !error_; }
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

  // This status with its error made into another (`f(E&&)`).
  template <class F>
  auto map_error(F&& f) && -> BasicStatus<std::invoke_result_t<F, E&&>> {
    if (ok()) return {};
    return std::forward<F>(f)(std::move(*this).error());
  }

 private:
  std::unique_ptr<E> error_;
};

using Status = BasicStatus<Error>;
// The shapes of the I/O level.
using IoStatus = BasicStatus<IoError>;
template <class T>
using IoResult = Result<T, IoError>;

}  // namespace varn

#define VARN_CONCAT_INNER(a, b) a##b
#define VARN_CONCAT(a, b) VARN_CONCAT_INNER(a, b)

// Returns the error of a failed Result or status from the enclosing function
// (whose own result or status has an error made from it).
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

// Returns `make(error)` for the error of a failed Result or status: the
// error of the enclosing function's level made from one of another level.
#define VARN_TRY_MAP(expr, make)                                                  \
  do {                                                                            \
    auto&& varn_try_result = (expr);                                              \
    if (!varn_try_result.ok()) return (make)(std::move(varn_try_result).error()); \
  } while (0)

// Declares `decl` from the value of a Result, or returns `make(error)`.
#define VARN_TRY_ASSIGN_MAP(decl, expr, make) \
  VARN_TRY_ASSIGN_MAP_IMPL(VARN_CONCAT(varn_try_, __LINE__), decl, expr, make)
#define VARN_TRY_ASSIGN_MAP_IMPL(tmp, decl, expr, make) \
  auto tmp = (expr);                                    \
  if (!tmp.ok()) return (make)(std::move(tmp).error()); \
  decl = std::move(tmp).value()
