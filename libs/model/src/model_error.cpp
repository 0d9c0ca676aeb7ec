/*
 * Builds the model's error texts and the check that yields a finite double unchanged or, for NaN
 * and infinity, an error carrying the field name for the message.
 */
#include "ostrel/model/model_error.hpp"

#include <cmath>

#include <fmt/format.h>

namespace ostrel::model {

std::string ModelError::message() const {
  switch (kind) {
    case Kind::IdSpaceExhausted:
      return "the session id space is exhausted";
    case Kind::NotFinite:
      return fmt::format("`{}` must be a finite number", field);
  }
  return {};
}

tl::expected<double, ModelError> require_finite(double value, std::string_view field) {
  if (!std::isfinite(value)) return tl::unexpected(ModelError{ModelError::Kind::NotFinite, std::string(field)});
  return value;
}

}  // namespace ostrel::model
