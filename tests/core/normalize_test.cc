// Unit scaling: the in-order f32 result for ordinary vectors, and the same
// direction at any scale.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "test_support.h"
#include "util/matrix.h"
#include "util/normalize.h"

namespace varn {
namespace {

using testing::normal_values;

TEST(L2Normalize, OrdinaryVectorsKeepTheInOrderF32Result) {
  // What the fastText conversion has always written: f32 squares summed in
  // order, then one f32 division per value.
  for (uint32_t seed = 0; seed < 20; ++seed) {
    std::vector<float> v = normal_values(300, seed);
    std::vector<float> expected = v;
    float sum = 0.0f;
    for (float x : expected) sum += x * x;
    const float norm = std::sqrt(sum);
    for (float& x : expected) x /= norm;
    EXPECT_EQ(std::bit_cast<uint32_t>(l2_normalize(v.data(), v.size())),
              std::bit_cast<uint32_t>(norm));
    EXPECT_EQ(v, expected);
  }
}

TEST(L2Normalize, TheDirectionDoesNotDependOnTheScale) {
  const std::vector<float> base = normal_values(300, 7);
  std::vector<float> unit = base;
  const float norm = l2_normalize(unit.data(), unit.size());
  // 1e-38 and 1e-44 put the values among the subnormals, which carry fewer
  // bits themselves; 1e-30 squares to below the smallest float.
  for (double scale : {1e30, 1e20, 1e38 / 8, 1e-20, 1e-30, 1e-38, 1e-44}) {
    SCOPED_TRACE(scale);
    std::vector<float> v(base.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(base[i] * scale);
    const double tolerance = scale < 1e-37 ? (scale < 1e-43 ? 0.3 : 1e-4) : 1e-6;
    const float got = l2_normalize(v.data(), v.size());
    EXPECT_NEAR(got / (norm * scale), 1.0, tolerance);
    double length = 0.0;
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_NEAR(v[i], unit[i], tolerance) << i;
      length += static_cast<double>(v[i]) * v[i];
    }
    EXPECT_NEAR(length, 1.0, scale < 1e-43 ? 0.1 : 1e-5);
  }

  // The same through a strided view.
  std::vector<float> strided(2 * base.size(), 5.0f);
  for (size_t i = 0; i < base.size(); ++i) strided[2 * i] = base[i] * 1e30f;
  VecView view{reinterpret_cast<char*>(strided.data()), 2 * sizeof(float), base.size()};
  EXPECT_NEAR(l2_normalize(view) / (norm * 1e30), 1.0, 1e-6);
  for (size_t i = 0; i < base.size(); ++i) {
    EXPECT_NEAR(strided[2 * i], unit[i], 1e-6);
    EXPECT_EQ(strided[2 * i + 1], 5.0f);
  }
}

TEST(L2Normalize, EdgeValues) {
  std::vector<float> zero(4, 0.0f);
  EXPECT_EQ(l2_normalize(zero.data(), 4), 0.0f);
  EXPECT_EQ(zero, std::vector<float>(4, 0.0f));

  // The largest floats: the norm is beyond the f32 range, the direction is not.
  const float max = std::numeric_limits<float>::max();
  std::vector<float> huge = {max, -max, 0.0f, max};
  EXPECT_EQ(l2_normalize(huge.data(), 4), std::numeric_limits<float>::infinity());
  const float third = static_cast<float>(1 / std::sqrt(3.0));
  EXPECT_EQ(huge, (std::vector<float>{third, -third, 0.0f, third}));

  // The smallest subnormal, once: it is its own norm.
  const float tiny = std::numeric_limits<float>::denorm_min();
  std::vector<float> one = {0.0f, -tiny, 0.0f};
  EXPECT_EQ(l2_normalize(one.data(), 3), tiny);
  EXPECT_EQ(one, (std::vector<float>{0.0f, -1.0f, 0.0f}));

  // Values that are not finite spread as f32 division spreads them.
  std::vector<float> nan = {1.0f, NAN};
  EXPECT_TRUE(std::isnan(l2_normalize(nan.data(), 2)));
  EXPECT_TRUE(std::isnan(nan[0]) && std::isnan(nan[1]));
  std::vector<float> inf = {1.0f, INFINITY};
  EXPECT_EQ(l2_normalize(inf.data(), 2), INFINITY);
  EXPECT_EQ(inf[0], 0.0f);
  EXPECT_TRUE(std::isnan(inf[1]));
}

}  // namespace
}  // namespace varn
