#pragma once
// The command line: options, the control port and the files to open.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::app {

inline constexpr std::string_view kVersionLine = "Ostrel 0.12.1";

struct CommandLine {
  bool version = false;
  bool demo = false;
  bool no_audio = false;
  std::optional<std::uint16_t> control_port;
  std::vector<std::string> files;
};

// Decimal text of a port: one leading "+" allowed, nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text);
// Arguments without the program path; `env_port` is OSTREL_CONTROL_PORT's
// value (none when unset or not UTF-8).
CommandLine parse_command_line(const std::vector<std::string>& args, const char* env_port);
std::vector<std::string> filter_file_arguments(const std::vector<std::string>& args);
// The window's inner size from the saved one: both finite and at least
// 960 x 600, capped at 16384 a side, else 1600 x 1000.
std::array<float, 2> initial_window_size(std::array<float, 2> saved);
// A size within the display's usable area (its width and height in the same
// pixels), so that a saved size from a larger screen, or a hand-edited one,
// opens on the screen.
std::array<float, 2> fit_to_usable_area(std::array<float, 2> size, std::array<int, 2> usable);

}  // namespace ostrel::app
