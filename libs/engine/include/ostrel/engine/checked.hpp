#pragma once
// Checked indexing for command handlers. An index that comes from parameters
// or from a lookup in the model must never reach operator[]: with the
// standard library's assertions on, a bad one would abort the program, with
// no chance to roll the session back. These throw instead; the engine's
// command guard turns the throw into an `Internal` error, restores the
// session and the program goes on.
#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace ostrel::engine {

// An index outside its container inside a command: an internal error.
class IndexError : public std::out_of_range {
 public:
  IndexError(std::string_view what, std::size_t index, std::size_t size);
};

// c[i], or IndexError naming `what` when i is not below c.size().
template <class Container>
decltype(auto) checked_at(Container& c, std::size_t i, std::string_view what = "a list") {
  if (i >= c.size()) throw IndexError(what, i, c.size());
  return c[i];
}

// The first and last elements, or IndexError when `c` is empty.
template <class Container>
decltype(auto) checked_front(Container& c, std::string_view what = "a list") {
  if (c.empty()) throw IndexError(what, 0, 0);
  return c.front();
}

template <class Container>
decltype(auto) checked_back(Container& c, std::string_view what = "a list") {
  if (c.empty()) throw IndexError(what, 0, 0);
  return c.back();
}

}  // namespace ostrel::engine
