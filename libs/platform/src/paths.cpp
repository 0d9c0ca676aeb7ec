/*
 * Finds the running program's file through the /proc/self/exe link, giving nullopt when that
 * fails.
 */
#include "ostrel/platform/paths.hpp"

#include <system_error>

namespace ostrel::platform {

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace ostrel::platform
