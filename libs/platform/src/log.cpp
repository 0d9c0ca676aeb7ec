/*
 * Routes log records to one process-wide logger, dropping them while none is set.
 */
#include "ostrel/platform/log.hpp"

#include <atomic>

namespace ostrel::platform {

namespace {
std::atomic<Logger*> g_logger{nullptr};
}

bool set_logger(Logger* logger) {
  Logger* expected = nullptr;
  // Succeeds only while the slot is null, so a logger once set is never replaced.
  return g_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel);
}

Logger* current_logger() { return g_logger.load(std::memory_order_acquire); }

void log(LogLevel level, std::string_view target, std::string_view message) {
  Logger* l = current_logger();
  if (l != nullptr && l->enabled(level, target)) l->log(LogRecord{level, target, message});
}

}  // namespace ostrel::platform
