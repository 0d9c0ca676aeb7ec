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
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::vector<std::string> filter_file_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--")) continue;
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
  if (it != args.end() && it + 1 != args.end()) cl.control_port = parse_port(*(it + 1));
  if (!cl.control_port && env_port != nullptr) cl.control_port = parse_port(env_port);
  cl.files = filter_file_arguments(args);
  return cl;
}

std::array<float, 2> initial_window_size(std::array<float, 2> saved) {
  const float w = saved[0], h = saved[1];
  if (std::isfinite(w) && std::isfinite(h) && w >= 960.0f && h >= 600.0f)
    return {std::min(w, ui_shell::kMaxWindowSide), std::min(h, ui_shell::kMaxWindowSide)};
  return {1600.0f, 1000.0f};
}

std::array<float, 2> fit_to_usable_area(std::array<float, 2> size, std::array<int, 2> usable) {
  for (int i = 0; i < 2; ++i)
    if (usable[i] > 0) size[i] = std::min(size[i], static_cast<float>(usable[i]));
  return size;
}

ScreenRect place_second_window(std::array<int, 2> size, const ScreenRect& main, int main_display,
                               const std::vector<ScreenRect>& displays) {
  const int n = static_cast<int>(displays.size());
  if (n == 0) return ScreenRect{main.x, main.y, std::max(size[0], 1), std::max(size[1], 1)};
  const int home = main_display >= 0 && main_display < n ? main_display : 0;
  auto inside = [&](const ScreenRect& area, int x, int y) {
    ScreenRect r{x, y, std::clamp(size[0], 1, std::max(area.w, 1)), std::clamp(size[1], 1, std::max(area.h, 1))};
    r.x = std::clamp(r.x, area.x, area.x + std::max(area.w - r.w, 0));
    r.y = std::clamp(r.y, area.y, area.y + std::max(area.h - r.h, 0));
    return r;
  };
  auto centred = [&](const ScreenRect& area) {
    return inside(area, area.x + (area.w - size[0]) / 2, area.y + (area.h - size[1]) / 2);
  };
  const ScreenRect& area = displays[home];
  // Level with the main window's top, when that keeps it on the display.
  const int y = std::clamp(main.y, area.y, area.y + std::max(area.h - size[1], 0));
  if (size[0] <= area.w && size[1] <= area.h) {
    if (main.x + main.w + size[0] <= area.x + area.w) return inside(area, main.x + main.w, y);
    if (main.x - size[0] >= area.x) return inside(area, main.x - size[0], y);
  }
  for (int step = 1; step < n; ++step) {
    const ScreenRect& next = displays[(home + step) % n];
    if (next.w > 0 && next.h > 0) return centred(next);
  }
  return centred(area);
}

ScreenRect keep_frame_inside(const ScreenRect& inner, const FrameExtents& frame, const ScreenRect& usable,
                             std::array<int, 2> min_inner) {
  if (usable.w <= 0 || usable.h <= 0) return inner;
  ScreenRect r = inner;
  r.w = std::max(std::min(r.w, usable.w - frame.left - frame.right), std::min(min_inner[0], r.w));
  r.h = std::max(std::min(r.h, usable.h - frame.top - frame.bottom), std::min(min_inner[1], r.h));
  r.x = std::clamp(r.x, usable.x + frame.left, std::max(usable.x + usable.w - frame.right - r.w, usable.x + frame.left));
  r.y = std::clamp(r.y, usable.y + frame.top, std::max(usable.y + usable.h - frame.bottom - r.h, usable.y + frame.top));
  return r;
}

}  // namespace ostrel::app
