#pragma once
// A logger for the tests: the admitted level is set per test; records from
// real-time threads go through the process logger's real-time slot, others
// are kept as text.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/logging/logger.hpp"
#include "ostrel/platform/log.hpp"

namespace ostrel::clap_host::test {

class TestLogger final : public platform::Logger {
 public:
  static TestLogger& installed() {
    static TestLogger* logger = [] {
      auto* l = new TestLogger();
      platform::set_logger(l);
      return l;
    }();
    return *logger;
  }

  // Admits records up to `level` (targets starting with "ostrel_clap_host").
  void admit(platform::LogLevel level) { level_.store(static_cast<int>(level)); }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  // Writes what real-time threads left in the slot (into take()).
  void drain_realtime() { inner_->drain_realtime_log(); }

  bool enabled(platform::LogLevel level, std::string_view target) const override {
    return target.rfind("ostrel_clap_host", 0) == 0 && static_cast<int>(level) <= level_.load();
  }
  void log(const platform::LogRecord& record) override {
    if (logging::current_thread_is_realtime()) {
      inner_->log(record);
      return;
    }
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(logging::level_name(record.level)) + " " + std::string(record.target) + ": " +
                     std::string(record.message));
  }

 private:
  TestLogger() {
    inner_ = std::make_unique<logging::ProcessLogger>(logging::LogFilter::parse("trace"), [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    });
    inner_->disable_log_file();
  }
  std::atomic<int> level_{static_cast<int>(platform::LogLevel::Warn)};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::unique_ptr<logging::ProcessLogger> inner_;
};

}  // namespace ostrel::clap_host::test
