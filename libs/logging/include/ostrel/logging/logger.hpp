#pragma once
// The process logger behind the platform logging facade: a filter read from
// OSTREL_LOG, one text line per record on standard error and in ostrel.log
// (two older runs kept, 16 MiB cap), early lines held until the file opens,
// and a one-record slot for real-time threads that never blocks or allocates.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/platform/log.hpp"

namespace ostrel::logging {

using platform::LogLevel;

// Filter levels: Off admits nothing, Trace everything.
enum class FilterLevel { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct LogDirective {
  std::string name;  // a trailing "*" matches every target with that prefix
  FilterLevel level = FilterLevel::Trace;
  bool operator==(const LogDirective&) const = default;
};

struct LogFilter {
  FilterLevel default_level = FilterLevel::Error;
  std::vector<LogDirective> directives;

  // Builds a filter from its text form ("warn,ostrel*=info"); unknown pieces
  // are skipped without a message.
  static LogFilter parse(std::string_view text);
  // The filter for the environment variable's value: unset, blank or not
  // UTF-8 gives the default text.
  static LogFilter from_env_value(const char* value);
  bool enabled(LogLevel level, std::string_view target) const;
  // The most verbose level any part of the filter admits.
  FilterLevel max_level() const;
};

inline constexpr std::string_view kDefaultFilter = "warn,ostrel*=info";
inline constexpr std::string_view kFilterVariable = "OSTREL_LOG";
inline constexpr std::size_t kMaxEarlyLines = 512;
inline constexpr std::uint64_t kLogFileCap = 16777216;
inline constexpr std::size_t kRealtimeTargetBytes = 96;
inline constexpr std::size_t kRealtimeMessageBytes = 480;
// No line of the log is longer than this (a text a request sent, quoted
// whole by some message, is cut and marked with "…").
inline constexpr std::size_t kLogLineMessageBytes = 4096;

std::string_view level_name(LogLevel level);
// "2025-03-04T05:06:07.089Z"; times before 1970 show the epoch.
std::string format_log_time(std::chrono::system_clock::time_point t);
// One line: "{time} {level:<5} [{thread}] {target}: {message}\n", one
// trailing line feed of the message removed and every line of the message
// cut to kLogLineMessageBytes.
std::string format_log_line(std::chrono::system_clock::time_point t, LogLevel level,
                            std::string_view thread, std::string_view target,
                            std::string_view message);
std::filesystem::path numbered_log_path(const std::filesystem::path& folder, unsigned generation);

// Marks the calling thread as a real-time audio thread: its records go to the
// one-record slot instead of being written.
void set_current_thread_realtime(bool realtime);
bool current_thread_is_realtime();

class ProcessLogger final : public platform::Logger {
 public:
  using Echo = std::function<void(std::string_view)>;
  // `echo` receives every finished text; the default writes to standard error.
  explicit ProcessLogger(LogFilter filter, Echo echo = {});
  ProcessLogger(const ProcessLogger&) = delete;
  ProcessLogger& operator=(const ProcessLogger&) = delete;
  ~ProcessLogger() override;

  bool enabled(LogLevel level, std::string_view target) const override;
  void log(const platform::LogRecord& record) override;

  // Rotates ostrel.log -> ostrel.1.log -> ostrel.2.log in `folder`, opens a
  // fresh ostrel.log and writes the held lines into it. Errors are
  // "{folder}: {system error}"; the file sink is then closed.
  tl::expected<std::filesystem::path, std::string> open_log_file(const std::filesystem::path& folder);
  // No log file in this run: held lines are dropped, later lines go to
  // standard error only.
  void disable_log_file();
  // Writes the pending real-time record and the count of lost ones.
  void drain_realtime_log();

  const LogFilter& filter() const { return filter_; }

 private:
  struct RealtimeRecord {
    LogLevel level = LogLevel::Info;
    std::array<char, kRealtimeTargetBytes> target{};
    std::size_t target_len = 0;
    std::array<char, kRealtimeMessageBytes> message{};
    std::size_t message_len = 0;
    bool truncated = false;
    std::chrono::system_clock::time_point time{};
  };

  void log_realtime(const platform::LogRecord& record) noexcept;
  void write_log_line(std::string_view text);
  void append_to_log_file(std::string_view text);  // file lock held

  LogFilter filter_;
  FilterLevel max_level_;
  Echo echo_;

  std::mutex file_mutex_;
  int fd_ = -1;
  std::vector<std::string> early_lines_;
  std::uint64_t dropped_early_ = 0;
  std::uint64_t bytes_written_ = 0;
  bool closed_ = false;

  std::atomic<std::uint64_t> realtime_count_{0};
  std::mutex slot_mutex_;
  bool slot_full_ = false;
  RealtimeRecord slot_;
};

// Builds the process logger from OSTREL_LOG and installs it behind the
// facade. Returns null when a logger was already installed (nothing changes).
ProcessLogger* init_logging();

}  // namespace ostrel::logging
