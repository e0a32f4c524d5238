/*
 * Turns errno values and library-raised failures into IoError values and renders them as text.
 * Whether an OS code is stored decides the rendering: both display() and debug() test it, and
 * from_errno() sets it while custom() leaves it empty. Message text is quoted only in the debug
 * form, through debug_quote().
 */
#include "error/io_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace varn {

namespace {

// Codes without a case, such as EISDIR, become Other; from_errno() keeps the number as well, so
// the texts still tell them apart.
IoError::Kind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoError::Kind::NotFound;
    case EACCES:
    case EPERM: return IoError::Kind::PermissionDenied;
    case EEXIST: return IoError::Kind::AlreadyExists;
    case EINVAL: return IoError::Kind::InvalidInput;
    case EINTR: return IoError::Kind::Interrupted;
    case ENOMEM: return IoError::Kind::OutOfMemory;
    case ENOSYS:
    case EOPNOTSUPP: return IoError::Kind::Unsupported;
    default: return IoError::Kind::Other;
  }
}

}  // namespace

IoError IoError::from_errno(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer (possibly not `buf`).
  const char* msg = strerror_r(code, buf, sizeof buf);
  // `msg` may point into `buf`, so it must be copied into the error's string before this function
  // returns.
  return IoError(kind_of_errno(code), code, msg);
}

IoError IoError::custom(Kind kind, std::string message) {
  return IoError(kind, std::nullopt, std::move(message));
}

IoError IoError::unexpected_eof() {
  return custom(Kind::UnexpectedEof, "failed to fill whole buffer");
}

std::string IoError::display() const {
  if (os_code_) return message_ + " (os error " + std::to_string(*os_code_) + ")";
  return message_;
}

std::string IoError::debug() const {
  if (os_code_) {
    return "Os { code: " + std::to_string(*os_code_) + ", kind: " + kind_name(kind_) +
           ", message: " + debug_quote(message_) + " }";
  }
  return std::string("Custom { kind: ") + kind_name(kind_) + ", error: " + debug_quote(message_) +
         " }";
}

const char* kind_name(IoError::Kind kind) {
  switch (kind) {
    case IoError::Kind::NotFound: return "NotFound";
    case IoError::Kind::PermissionDenied: return "PermissionDenied";
    case IoError::Kind::AlreadyExists: return "AlreadyExists";
    case IoError::Kind::InvalidInput: return "InvalidInput";
    case IoError::Kind::InvalidData: return "InvalidData";
    case IoError::Kind::UnexpectedEof: return "UnexpectedEof";
    case IoError::Kind::WriteZero: return "WriteZero";
    case IoError::Kind::Interrupted: return "Interrupted";
    case IoError::Kind::OutOfMemory: return "OutOfMemory";
    case IoError::Kind::Unsupported: return "Unsupported";
    case IoError::Kind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators; with no default above, compilers can warn
  // when a new kind lacks a name.
  return "Other";
}

std::string debug_quote(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, don't compare as negative and get
  // escaped as control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace varn
