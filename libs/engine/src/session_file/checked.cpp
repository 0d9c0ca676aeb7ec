/*
 * Words the out-of-range exception so that it names the container, index and size.
 */
#include "ostrel/engine/checked.hpp"

#include <fmt/format.h>

namespace ostrel::engine {

IndexError::IndexError(std::string_view what, std::size_t index, std::size_t size)
    : std::out_of_range(fmt::format("index {} out of range for {} (size {})", index, what, size)) {}

}  // namespace ostrel::engine
