/*
 * Turns the argument list and the environment's port text into a CommandLine, and picks a window
 * size from saved and usable dimensions. Bad input raises no error here: a bad port becomes
 * nullopt and a bad saved size gives way to a default.
 */
#include "options.hpp"

#include <algorithm>
#include <cmath>

#include "ostrel/ui_shell/ui_state.hpp"

namespace ostrel::app {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and
    // cannot overflow, however long the text.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::vector<std::string> filter_file_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--")) continue;
    // The port's text is no file, even when it does not parse.
    if (i > 0 && args[i - 1] == "--control") continue;
    files.push_back(args[i]);
  }
  return files;
}

CommandLine parse_command_line(const std::vector<std::string>& args, const char* env_port) {
  CommandLine cl;
  auto has = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  cl.version = has("-V") || has("--version");
  if (cl.version) return cl;
  cl.demo = has("--demo") || has("--sample");
  cl.no_audio = has("--no-audio");
  auto it = std::find(args.begin(), args.end(), "--control");
  // Only the first "--control" counts; a missing or unreadable port falls through to env_port.
  if (it != args.end() && it + 1 != args.end()) cl.control_port = parse_port(*(it + 1));
  if (!cl.control_port && env_port != nullptr) cl.control_port = parse_port(env_port);
  cl.files = filter_file_arguments(args);
  return cl;
}

std::array<float, 2> initial_window_size(std::array<float, 2> saved) {
  const float w = saved[0], h = saved[1];
  // One short side discards both: 1200 x 500 opens at 1600 x 1000.
  if (std::isfinite(w) && std::isfinite(h) && w >= 960.0f && h >= 600.0f)
    return {std::min(w, ui_shell::kMaxWindowSide), std::min(h, ui_shell::kMaxWindowSide)};
  return {1600.0f, 1000.0f};
}

std::array<float, 2> fit_to_usable_area(std::array<float, 2> size, std::array<int, 2> usable) {
  for (int i = 0; i < 2; ++i)
    if (usable[i] > 0) size[i] = std::min(size[i], static_cast<float>(usable[i]));
  return size;
}

}  // namespace ostrel::app
