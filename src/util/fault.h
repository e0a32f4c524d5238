// Internal faults: a violated precondition or construction rule.
//
// Data errors travel as `Error` values (error/error.h). A fault is different:
// it means a caller broke a rule the code relies on (a word listed twice, an
// indexer parameter out of range, a target of the wrong length). Faults are
// thrown as `InternalFault` and caught at the Python boundary, which raises
// them as the Python `InternalFault` exception; they never abort the process.
#pragma once

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace varn {

class InternalFault : public std::exception {
 public:
  InternalFault(std::string message, std::source_location where)
      : message_(std::move(message)), where_(where) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Stops the current operation with an internal fault carrying `message`.
[[noreturn]] void fault(std::string message,
                        std::source_location where = std::source_location::current());

// Faults unless left == right. The message has the equality-assertion form:
//   assertion `left == right` failed: <text>
//     left: <left>
//    right: <right>
void fault_unless_equal(uint64_t left, uint64_t right, std::string_view text,
                        std::source_location where = std::source_location::current());

// Faults unless left != right, with the matching inequality-assertion form.
void fault_unless_not_equal(uint64_t left, uint64_t right, std::string_view text,
                            std::source_location where = std::source_location::current());

}  // namespace varn
