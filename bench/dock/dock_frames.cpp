// Frame time of the dock area alone: the toolkit's new-frame and render with
// an empty host window are measured too and subtracted, so the figure is the
// dock's own work. There is no peer program to compare with ("n/a").
#include <chrono>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

#include "ostrel/ui_shell/dock_draw.hpp"
#include "ostrel/ui_shell/workspace.hpp"

using namespace ostrel;
using ui::Node;
using ui::Panel;
using ui::SplitAxis;
using ui::SplitSize;

namespace {

// Panel bodies left empty and the dock's texts as they are.
struct EmptyViewer final : ui_shell::TabViewer {
  // Drawing nothing here keeps panel contents out of the measured time.
  void ui(const ui::DockRect&, Panel) override {}
  std::string title(const ui::DockRect&, Panel, std::string_view given, const ui_shell::DockStyle&,
                    std::uint32_t) override {
    return std::string(given);
  }
  std::string label(const ui::DockRect&, std::string_view given, const ui_shell::DockStyle&, std::uint32_t) override {
    return std::string(given);
  }
  void context_menu(const ui::DockRect&, Panel) override {}
  float header_width(std::span<const Panel>, std::size_t, bool) override { return 0.0f; }
  void header_ui(const ui::DockRect&, std::span<const Panel>, std::size_t, bool) override {}
};

// Returns the mean wall time of one frame in milliseconds. The empty baseline and the dock runs
// share this loop, so the toolkit's cost cancels when one is subtracted from the other.
double frames_ms(int n, const std::function<void()>& body) {
  ImGuiIO& io = ImGui::GetIO();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    // Moves the pointer through x 300 to 349 so that hover handling sees a changing position. It
    // is set before NewFrame, which is where ImGui takes in the mouse state.
    io.MousePos = ImVec2(300.0f + static_cast<float>(i % 50), 300.0f);
    ImGui::NewFrame();
    // Position and size apply to the next Begin only, so they are set again in every frame.
    ImGui::SetNextWindowPos(ImVec2(0, 24));
    ImGui::SetNextWindowSize(ImVec2(1600, 950));
    ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
    body();
    ImGui::End();
    ImGui::Render();
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace

int main() {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Stops ImGui from loading or saving its ini file, so window state from an earlier run cannot
  // affect the figures.
  io.IniFilename = nullptr;
  // There is no platform backend to supply the display size and time step, so both are filled in
  // by hand before the first frame.
  io.DisplaySize = ImVec2(1600, 1000);
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // Called for its side effect of building the font atlas, which no renderer backend does here;
  // the pixels are not used.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);

  // Lives outside the frame loop and is passed to every dock call, so state carries over between
  // frames and from the first layout to the second.
  ui_shell::WidgetMemory memory;
  ui_shell::DockAreaSettings settings;
  settings.dock_id = 1;
  ui_shell::DockStyle style;
  style.min_panel_size = 96;
  EmptyViewer viewer;
  // The area starts at the host window's top, 24, and 974 is 24 + 950, its bottom edge.
  const ui::DockRect area{0, 24, 1600, 974};

  ui::Layout full;  // every panel: splits, a stack and two floating windows
  full.root = Node::split(
      SplitAxis::Horizontal, SplitSize::fixed_first(220),
      Node::stack({{Panel::tracks, true, {}}, {Panel::memory, false, {}}}),
      Node::split(SplitAxis::Vertical, SplitSize::ratio(0.7f), Node::tabs({Panel::canvas}), Node::tabs({Panel::midi})));
  full.floating = {ui::Floating{{Panel::clips}, 0, {300, 120, 400, 300}},
                   ui::Floating{{Panel::history}, 0, {600, 200, 300, 300}}};
  const ui::Layout default_layout = ui_shell::default_edit_workspace().layout;

  const int n = 2000;
  // Measured with the same frame count as the layouts, before either of them is shown.
  const double empty = frames_ms(n, [] {});
  auto dock = [&](const ui::Layout& l) {
    return frames_ms(n,
                     [&] { (void)ui_shell::dock_area_show(settings, area, l, style, {}, {}, {}, viewer, {}, memory); });
  };
  const double def = dock(default_layout) - empty;
  const double all = dock(full) - empty;
  std::printf("dock frame (toolkit frame subtracted, %d frames each)\n", n);
  std::printf("  default Edit layout : %.4f ms   peer: n/a\n", def);
  std::printf("  every panel placed  : %.4f ms   peer: n/a\n", all);
  ImGui::DestroyContext();
  return 0;
}
