/*
 * Checks two message texts of ModelError and the guard require_finite, which hands a finite number
 * back unchanged, up to the largest double, and turns NaN and both infinities into an error that
 * quotes the given field name in backticks.
 */
#include "ostrel/model/model_error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrel::model {
namespace model_error_test {
namespace {

TEST(ModelError, Messages) {
  EXPECT_EQ((ModelError{ModelError::Kind::IdSpaceExhausted, {}}).message(), "the session id space is exhausted");
  EXPECT_EQ((ModelError{ModelError::Kind::NotFinite, "volume_db"}).message(), "`volume_db` must be a finite number");
}

TEST(ModelError, RequireFinite) {
  EXPECT_EQ(require_finite(-144.0, "level").value(), -144.0);
  EXPECT_EQ(require_finite(std::numeric_limits<double>::max(), "level").value(), std::numeric_limits<double>::max());
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    auto r = require_finite(bad, "level");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "`level` must be a finite number");
  }
}

}  // namespace
}  // namespace model_error_test
}  // namespace ostrel::model
