// Text forms of floats and vectors as `eval` prints them.
#pragma once

#include <span>
#include <string>

namespace varn {

// Shortest round-trip form of an f32: "1.0", "-0.25", "-0.0"; exponent form
// for |x| >= 1e16 and for non-zero |x| < 1e-4 ("1e-5", "1.5e-7", "2e16");
// "NaN", "inf", "-inf".
std::string format_f32(float x);

// "[a, b, c], shape=[3], strides=[1], layout=CFcf (0xf), const ndim=1"
std::string format_vector_debug(std::span<const float> values);

}  // namespace varn
