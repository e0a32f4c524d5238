// Little-endian fields, read and written through the buffered reader and
// writer, each failure wrapped in an Error carrying the field's description.
//
// The host is little-endian (x86-64), so values are copied as they are; the
// static_assert keeps a big-endian build from silently misreading files.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "error/error.h"
#include "io/reader.h"
#include "io/writer.h"

namespace varn {

static_assert(std::endian::native == std::endian::little,
              "the file formats are little-endian and are used in place");

template <class T>
Result<T> read_le(BufReader& r, std::string_view desc) {
  static_assert(std::is_arithmetic_v<T>);
  T value;
  VARN_TRY_READ(r.read_exact(&value, sizeof value), desc);
  return value;
}

template <class T>
Status write_le(BufWriter& w, T value, std::string_view desc) {
  static_assert(std::is_arithmetic_v<T>);
  VARN_TRY_WRITE(w.write_all(&value, sizeof value), desc);
  return Status::success();
}

inline Status write_bytes(BufWriter& w, const void* data, size_t n, std::string_view desc) {
  VARN_TRY_WRITE(w.write_all(data, n), desc);
  return Status::success();
}

inline Result<uint64_t> writer_position(BufWriter& w, std::string_view desc) {
  return w.position().map_error(as_write_error(desc));
}

inline Status seek_to(BufReader& r, uint64_t offset, std::string_view desc) {
  VARN_TRY_READ(r.seek(offset), desc);
  return Status::success();
}

inline Status skip_bytes(BufReader& r, uint64_t n, std::string_view desc) {
  VARN_TRY_READ(r.skip(n), desc);
  return Status::success();
}

// Fails with a read error unless the file still holds `n` bytes; used before
// allocating or mapping for a size taken from the file.
inline Status ensure_remaining(BufReader& r, uint64_t n, std::string_view desc) {
  r.mark_item();
  if (n > r.remaining()) return Error::read_error(desc, IoError::unexpected_eof());
  return Status::success();
}

// How many of `n` announced items (each taking at least `min_item_bytes` in
// the file) to reserve room for: no more than the rest of the file can hold,
// and a bounded start when the input's size is unknown (a pipe). A damaged
// count then fails at the end of the data instead of in an allocation.
inline size_t bounded_reservation(const BufReader& r, uint64_t n, uint64_t min_item_bytes) {
  constexpr uint64_t kUnknownSizeStart = 1 << 16;
  uint64_t room = r.file_size() ? r.remaining() / min_item_bytes : kUnknownSizeStart;
  return static_cast<size_t>(n < room ? n : room);
}

// Product of sizes taken from a file, or nullopt-like failure on overflow.
inline bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace varn
