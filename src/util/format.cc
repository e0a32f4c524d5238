/*
 * Writes floats as text by letting std::to_chars find the shortest digits that read back to the
 * same value, then placing the decimal point itself. NaN, infinity, the sign and zero are settled
 * first, so the digit code sees only positive finite values.
 */
#include "util/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace varn {

std::string format_f32(float x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // signbit also catches -0.0, for which x < 0 is false.
  std::string out = std::signbit(x) ? "-" : "";
  float a = std::fabs(x);
  if (a == 0.0f) return out + "0.0";

  // Shortest digits and decimal exponent, from the scientific form d.ddde±XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // atoi needs a terminated string, hence the copy; it reads "-05" as -5 and "+16" as 16.
  int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  if (a >= 1e16f || a < 1e-4f) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp);
    return out;
  }
  if (exp >= 0) {
    // 1500 has digits "15" and exp 3, so two zeros are padded: "1500.0". 12.5 has "125" and exp 1,
    // so it splits after two digits.
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    // 0.0025 has digits "25" and exp -3, giving two zeros after the point.
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  return out;
}

std::string format_vector_debug(std::span<const float> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += format_f32(values[i]);
  }
  out += "], shape=[" + std::to_string(values.size()) + "], strides=[";
  out += values.empty() ? "0" : "1";
  out += "], layout=CFcf (0xf), const ndim=1";
  return out;
}

}  // namespace varn
