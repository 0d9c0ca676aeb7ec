// The error of model operations that refuse a change which would leave a
// session that saves but cannot be read back.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ostrel::model {

struct ModelError {
  enum class Kind {
    // The id counter would reach the largest uint64, which no session file
    // may hold.
    IdSpaceExhausted,
    // A number that must be finite (the field is named in `field`).
    NotFinite,
  };

  Kind kind = Kind::IdSpaceExhausted;
  std::string field;

  // "the session id space is exhausted", "`{}` must be a finite number".
  std::string message() const;

  friend bool operator==(const ModelError&, const ModelError&) = default;
};

// The value itself when it is finite; NaN and infinities are refused with
// the field's name, where a command would store them into a session.
tl::expected<double, ModelError> require_finite(double value, std::string_view field);

}  // namespace ostrel::model
