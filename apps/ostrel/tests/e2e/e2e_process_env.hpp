#pragma once
// A running program's environment as the X tools a test runs need it.
#include <sys/types.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "ostrel/test_support/test_support.hpp"

namespace ostrel::e2e {

// One variable of a running process's environment.
inline std::optional<std::string> process_env(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    const std::string entry = all.substr(at, end - at);
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    at = end + 1;
  }
  return std::nullopt;
}

// "DISPLAY=… XAUTHORITY=…" of the process `pid`, quoted for the shell, for
// the X tools a test runs on the program's X server; none without a DISPLAY.
inline std::optional<std::string> x_display_env(pid_t pid) {
  const auto display = process_env(pid, "DISPLAY");
  if (!display) return std::nullopt;
  std::string env = "DISPLAY=" + test::shell_quote(*display);
  if (const auto auth = process_env(pid, "XAUTHORITY")) env += " XAUTHORITY=" + test::shell_quote(*auth);
  return env;
}

}  // namespace ostrel::e2e
