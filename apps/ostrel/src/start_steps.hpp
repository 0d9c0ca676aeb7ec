#pragma once
// How long each step of the start took, for one log line after the first
// frame: where a slow start goes, seen in the user's own log.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::app {

class StartSteps {
 public:
  StartSteps() : last_(std::chrono::steady_clock::now()) {}
  // Ends the step `name` now; the next step starts.
  void mark(std::string_view name);
  // "name N ms, ..." over the steps so far.
  std::string text() const;

 private:
  std::chrono::steady_clock::time_point last_;
  std::vector<std::pair<std::string, double>> steps_;
};

}  // namespace ostrel::app
