#include "compat/fasttext/delimited.h"

#include "util/utf8.h"

namespace varn {

Result<std::string> read_delimited_string(BufReader& r, uint8_t delim, InvalidUtf8 invalid) {
  std::string bytes;
  VARN_TRY_READ(r.read_until(delim, bytes), "Cannot read string");
  // The last byte is the delimiter, except when the data ended first; it is
  // dropped either way, and the caller's next read then meets the end.
  if (!bytes.empty()) bytes.pop_back();
  switch (invalid) {
    case InvalidUtf8::Replace: return utf8_lossy(bytes);
    case InvalidUtf8::Escape: return utf8_backslash_escaped(bytes);
    case InvalidUtf8::Refuse: break;
  }
  if (auto bad = validate_utf8(bytes)) {
    return Error::format("Token contains invalid UTF-8: " + bad->describe());
  }
  return bytes;
}

}  // namespace varn
