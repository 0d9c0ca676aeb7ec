#include "ostrel/model/model_error.hpp"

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

}  // namespace ostrel::model
