/*
 * Renders an error as its bare message, adding line and column when known.
 */
#include "ostrel/json/error.hpp"

#include <fmt/format.h>

namespace ostrel::json {

std::string Error::display() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace ostrel::json
