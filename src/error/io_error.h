// I/O errors: what an operating-system call or a short read reported.
#pragma once

#include <optional>
#include <string>

#include "error/result.h"

namespace varn {

class IoError {
 public:
  enum class Kind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    WriteZero,
    Interrupted,
    OutOfMemory,
    Unsupported,
    Other,
  };

  // An error reported by the operating system through errno.
  static IoError from_errno(int code);
  // An error raised by this library with a message of its own.
  static IoError custom(Kind kind, std::string message);
  // A read that met the end of the data before it was filled.
  static IoError unexpected_eof();

  Kind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }

  // "No such file or directory (os error 2)" for OS errors, else the message.
  std::string display() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" } or
  // Custom { kind: UnexpectedEof, error: "failed to fill whole buffer" }.
  std::string debug() const;

 private:
  IoError(Kind kind, std::optional<int> code, std::string message)
      : kind_(kind), os_code_(code), message_(std::move(message)) {}

  Kind kind_;
  std::optional<int> os_code_;
  std::string message_;
};

const char* kind_name(IoError::Kind kind);

// `text` in double quotes with backslash escapes, as debug forms show texts.
std::string debug_quote(const std::string& text);

}  // namespace varn
