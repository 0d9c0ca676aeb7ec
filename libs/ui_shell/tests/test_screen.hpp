#pragma once
// The window side of frames that tests drive: the shell's requests are
// dropped, the next frame's input is what the test puts in `events`, and
// the drawing area is `size` points.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel/ui_shell/input_events.hpp"

namespace ostrel::ui_shell::test {

// `Context` is GuiContext, or ViewportContext for a window of its own.
template <class Context>
class TestScreen : public Context {
 public:
  explicit TestScreen(std::array<float, 2> screen = {1600, 1000}) : size(screen) {}
  void request_repaint() override {}
  void request_repaint_after(std::chrono::milliseconds) override {}
  void request_screenshot(std::uint64_t) override {}
  const std::vector<InputEvent>& frame_events() const override { return events; }
  std::optional<std::array<float, 2>> screen_size() const override { return size; }

  std::vector<InputEvent> events;
  std::array<float, 2> size;
};

}  // namespace ostrel::ui_shell::test
