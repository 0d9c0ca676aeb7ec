/*
 * Draws small ImGui scenes without a window and checks when DrawnFrame reports a frame as
 * different from the last one kept. The toolkit turns a Scene into draw data, the test passes that
 * with a clear colour to differs(), and keep() then makes the frame just compared the new
 * reference. That order matters, since keep() takes no frame of its own.
 */
#include "ostrel/ui_shell/drawn_frame.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include "headless_context.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace ostrel::ui_shell {
namespace drawn_frame_test {
namespace {

// A headless toolkit whose frames draw one filled rect, one clipped line
// and a picture.
struct DrawnFrameToolkit {
  DrawnFrameToolkit() {
    test::create_headless_context(640, 480);
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  }
  ~DrawnFrameToolkit() { ImGui::DestroyContext(); }

  struct Scene {
    ImVec2 display{640, 480};
    ImU32 fill = IM_COL32(40, 40, 40, 255);
    ImVec4 clip{0, 0, 300, 300};
    ImTextureID picture = reinterpret_cast<ImTextureID>(std::uintptr_t{5});
    bool callback = false;
  };

  // Returns a reference to ImGui's own draw data, which the next NewFrame() invalidates, so
  // compare each frame before building another.
  const ImDrawData& frame(const Scene& s) {
    ImGui::GetIO().DisplaySize = s.display;
    ImGui::NewFrame();
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    dl->AddRectFilled(ImVec2(10, 10), ImVec2(200, 100), s.fill);
    dl->PushClipRect(ImVec2(s.clip.x, s.clip.y), ImVec2(s.clip.z, s.clip.w));
    // The line runs past the default 300-point clip. Clipping leaves its vertices as they are, so
    // moving the clip edge to 299 alters only the draw command's clip rect.
    dl->AddLine(ImVec2(0, 0), ImVec2(400, 400), IM_COL32(200, 200, 200, 255));
    dl->PopClipRect();
    // A callback adds a draw command but no vertices or indices.
    if (s.callback) dl->AddCallback(&blend, nullptr);
    dl->AddImage(s.picture, ImVec2(20, 20), ImVec2(60, 60));
    ImGui::Render();
    return *ImGui::GetDrawData();
  }
  static void blend(const ImDrawList*, const ImDrawCmd*) {}
};

TEST(DrawnFrame, SameFrameIsUnchangedAndEachVisibleDifferenceIsAChange) {
  DrawnFrameToolkit tk;
  using Scene = DrawnFrameToolkit::Scene;
  const std::array<float, 4> dark{0.1f, 0.1f, 0.1f, 1.0f};
  struct Case {
    std::string what;
    std::function<void(Scene&)> change;
  } cases[] = {
      {"vertex colour", [](Scene& s) { s.fill = IM_COL32(41, 40, 40, 255); }},
      {"clip rect", [](Scene& s) { s.clip.w = 299; }},
      {"texture", [](Scene& s) { s.picture = reinterpret_cast<ImTextureID>(std::uintptr_t{7}); }},
      {"display size", [](Scene& s) { s.display.y = 481; }},
      {"draw callback", [](Scene& s) { s.callback = true; }},
  };
  // Presents a frame when it differs from the one on screen.
  auto present_if_new = [&](DrawnFrame& drawn, const Scene& s, const std::array<float, 4>& clear) {
    const bool differs = drawn.differs(tk.frame(s), clear);
    if (differs) drawn.keep();
    return differs;
  };
  // Each case starts with a fresh DrawnFrame, so nothing kept by an earlier case can affect it.
  for (const auto& c : cases) {
    DrawnFrame drawn;
    Scene base;
    EXPECT_TRUE(present_if_new(drawn, base, dark)) << "the first frame is always new";
    EXPECT_FALSE(present_if_new(drawn, base, dark)) << c.what;
    Scene other = base;
    c.change(other);
    EXPECT_TRUE(present_if_new(drawn, other, dark)) << c.what;
    EXPECT_FALSE(present_if_new(drawn, other, dark)) << c.what;
    // Going back to base must count as a change too, because the reference is now the altered
    // scene.
    EXPECT_TRUE(present_if_new(drawn, base, dark)) << c.what << " undone";
  }
  DrawnFrame drawn;
  Scene base;
  EXPECT_TRUE(present_if_new(drawn, base, dark));
  EXPECT_TRUE(present_if_new(drawn, base, {0.9f, 0.9f, 0.9f, 1.0f})) << "clear colour";
  // A frame left unpresented is compared again with the one on screen, not
  // with the one skipped.
  Scene other = base;
  other.fill = IM_COL32(0, 0, 0, 255);
  EXPECT_TRUE(drawn.differs(tk.frame(other), dark));
  EXPECT_TRUE(drawn.differs(tk.frame(other), dark));
  // Keeps the frame from the last differs() call, so the same scene and clear colour then compare
  // as unchanged.
  drawn.keep();
  EXPECT_FALSE(drawn.differs(tk.frame(other), dark));
}

}  // namespace
}  // namespace drawn_frame_test
}  // namespace ostrel::ui_shell
