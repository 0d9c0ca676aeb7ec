#pragma once
// The log lines of a test binary, kept for the tests to read: the binary's
// process-wide logger, installed on first use.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/platform/log.hpp"

namespace ostrel::test {

class CapturedLog final : public platform::Logger {
 public:
  using Filter = std::function<bool(platform::LogLevel, std::string_view target)>;
  using Format = std::function<std::string(const platform::LogRecord&)>;

  CapturedLog(Filter filter, Format format) : filter_(std::move(filter)), format_(std::move(format)) {}

  bool enabled(platform::LogLevel level, std::string_view target) const override { return filter_(level, target); }
  void log(const platform::LogRecord& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(format_(record));
  }
  // The lines since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  Filter filter_;
  Format format_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Makes a CapturedLog the process's logger; it lives as long as the process
// (the logger may be called until the end).
inline CapturedLog& install_captured_log(CapturedLog::Filter filter, CapturedLog::Format format) {
  auto* made = new CapturedLog(std::move(filter), std::move(format));
  platform::set_logger(made);
  return *made;
}

// The messages of the binary's warnings and errors, for every test of the
// binary that reads them: a process has one logger, so tests that each
// installed their own would find another's there, depending on their order.
inline CapturedLog& warnings_log() {
  static CapturedLog& log = install_captured_log(
      [](platform::LogLevel level, std::string_view) { return level <= platform::LogLevel::Warn; },
      [](const platform::LogRecord& r) { return std::string(r.message); });
  return log;
}

}  // namespace ostrel::test
