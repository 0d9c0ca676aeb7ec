/*
 * Charges the time between successive marks to the later one's name, leaving no gaps.
 */
#include "start_steps.hpp"

#include <fmt/format.h>

namespace ostrel::app {

void StartSteps::mark(std::string_view name) {
  const auto now = std::chrono::steady_clock::now();
  steps_.emplace_back(std::string(name), std::chrono::duration<double, std::milli>(now - last_).count());
  last_ = now;
}

std::string StartSteps::text() const {
  std::string out;
  double total = 0.0;
  for (const auto& [name, ms] : steps_) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {:.0f} ms", name, ms);
    // Summed before rounding: two steps of 1.4 ms print as 1 ms each, total 3 ms.
    total += ms;
  }
  return fmt::format("{} (total {:.0f} ms)", out, total);
}

}  // namespace ostrel::app
