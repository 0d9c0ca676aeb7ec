#pragma once
#include <string_view>

namespace ostrel::platform {

// The leveled logging facade every component writes to. Records go to the
// one process-wide logger once the program installs it; before that (and in
// libraries used without the program, such as tests) they are discarded.
enum class LogLevel { Error = 1, Warn, Info, Debug, Trace };

struct LogRecord {
  LogLevel level;
  std::string_view target;   // "ostrel_<component>[::module]"
  std::string_view message;  // finished text
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(LogLevel level, std::string_view target) const = 0;
  virtual void log(const LogRecord& record) = 0;
  virtual void flush() {}
};

// Installs the process-wide logger; only the first call takes effect.
// Returns false when a logger was already installed.
bool set_logger(Logger* logger);
Logger* current_logger();

void log(LogLevel level, std::string_view target, std::string_view message);
inline void log_error(std::string_view target, std::string_view message) { log(LogLevel::Error, target, message); }
inline void log_warn(std::string_view target, std::string_view message) { log(LogLevel::Warn, target, message); }
inline void log_info(std::string_view target, std::string_view message) { log(LogLevel::Info, target, message); }
inline void log_debug(std::string_view target, std::string_view message) { log(LogLevel::Debug, target, message); }

}  // namespace ostrel::platform
