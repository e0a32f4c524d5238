/*
 * Builds fault messages and throws them as InternalFault; the two checks compare first and format
 * only on failure, so a passing check builds no message.
 */
#include "util/fault.h"

namespace varn {

void fault(std::string message, std::source_location where) {
  throw InternalFault(std::move(message), where);
}

namespace {

[[noreturn]] void assertion_fault(std::string_view op, uint64_t left, uint64_t right,
                                  std::string_view text, std::source_location where) {
  std::string message = "assertion `left ";
  message += op;
  message += " right` failed: ";
  message += text;
  // Two spaces before "left" and one before "right" line up the colons.
  message += "\n  left: " + std::to_string(left);
  message += "\n right: " + std::to_string(right);
  throw InternalFault(std::move(message), where);
}

}  // namespace

void fault_unless_equal(uint64_t left, uint64_t right, std::string_view text,
                        std::source_location where) {
  // `where` is handed on explicitly, since a location taken here would name this line and not the
  // caller's.
  if (left != right) assertion_fault("==", left, right, text, where);
}

void fault_unless_not_equal(uint64_t left, uint64_t right, std::string_view text,
                            std::source_location where) {
  if (left == right) assertion_fault("!=", left, right, text, where);
}

}  // namespace varn
