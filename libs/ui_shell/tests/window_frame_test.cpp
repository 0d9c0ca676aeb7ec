// A window's frame in points: the units the toolkit is told (the picture
// covers the drawable to the last pixel at every scale and density), and
// one font atlas shared by two contexts, baked at the scale and drawn at
// the point size, staying valid for both as it is built again.
#include <cmath>
#include <set>
#include <utility>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ostrel/test_support/fallback_glyphs.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/window_frame.hpp"
#include "headless_context.hpp"

namespace ostrel::ui_shell {
namespace window_frame_test {
namespace {

TEST(WindowFrame, UnitsMapPointsOntoEveryPixel) {
  struct Case {
    WindowPixels window;
    float scale;
    float points_w, pixels_per_point;
  } cases[] = {
      {{1600, 1000, 1600, 1000}, 1.0f, 1600.0f, 1.0f},
      {{1600, 1000, 1600, 1000}, 1.5f, 1600.0f / 1.5f, 1.5f},
      {{1600, 1000, 1600, 1000}, 0.75f, 1600.0f / 0.75f, 0.75f},
      {{1600, 1000, 3200, 2000}, 1.25f, 1280.0f, 2.5f},  // a display of two pixels a window unit
      {{1600, 1000, 1600, 1000}, 0.0f, 1600.0f, 1.0f},   // no scale: 1
  };
  for (const Case& c : cases) {
    const FrameUnits u = frame_units(c.window, c.scale);
    EXPECT_FLOAT_EQ(u.display_width, c.points_w) << c.scale;
    EXPECT_FLOAT_EQ(u.framebuffer_scale_x, c.pixels_per_point) << c.scale;
    EXPECT_FLOAT_EQ(u.pointer_scale, c.scale > 0.0f ? c.scale : 1.0f) << c.scale;
  }
  EXPECT_EQ(frame_units({1600, 1000, 1600, 1000}, 1.0f).framebuffer_scale_x, 1.0f) << "exactly one pixel a point";
  // The renderer's viewport, the truncated product, is the drawable at every
  // step of the scale and every width.
  for (int step = 0; step <= 15; ++step) {
    const float scale = 0.75f + 0.05f * static_cast<float>(step);
    for (int w = 960; w <= 3840; w += 7) {
      const int h = w * 5 / 8;
      for (int density : {1, 2}) {
        const FrameUnits u = frame_units({w, h, w * density, h * density}, scale);
        ASSERT_EQ(static_cast<int>(u.display_width * u.framebuffer_scale_x), w * density) << w << " at " << scale;
        ASSERT_EQ(static_cast<int>(u.display_height * u.framebuffer_scale_y), h * density) << h << " at " << scale;
      }
    }
  }
  const FrameUnits none = frame_units({0, 0, 0, 0}, 1.5f);  // a minimised window
  EXPECT_EQ(none.display_width, 0.0f);
  EXPECT_EQ(none.framebuffer_scale_x, 1.5f);
}

class SharedAtlas : public ::testing::Test {
 protected:
  void SetUp() override {
    defs_ = load_system_fonts();
    if (!defs_.font_data.contains("system-regular"))
      OSTREL_SKIP_WITHOUT_ORACLE("DejaVu (fonts-dejavu-core) is not installed");
    main_ = test::create_headless_context(1600, 1000);
    install_font_definitions(defs_);
  }
  void TearDown() override {
    if (second_ != nullptr) ImGui::DestroyContext(second_);
    ImGui::SetCurrentContext(main_);
    if (main_ != nullptr) ImGui::DestroyContext(main_);
    set_interface_font_scale(1.0f);  // the atlas's settings outlive the test
  }
  // Builds the atlas again with the main context current, as the window does.
  void rebuild() {
    ImGui::SetCurrentContext(main_);
    build_font_atlas(*ImGui::GetIO().Fonts);
  }
  // One frame of `ctx` drawing `text`; the vertices carrying a fallback glyph.
  static int frame_fallbacks(ImGuiContext* ctx, float scale, const char* text) {
    ImGui::SetCurrentContext(ctx);
    begin_window_frame(*ctx, {1200, 800, 1200, 800}, scale);
    ImGui::NewFrame();
    ImGui::Begin("w");
    ImGui::TextUnformatted(text);
    ImGui::End();
    ImGui::Render();
    return ostrel::test::fallback_vertices(*ImGui::GetDrawData());
  }

  FontDefinitions defs_;
  ImGuiContext* main_ = nullptr;
  ImGuiContext* second_ = nullptr;
};

TEST_F(SharedAtlas, BakedAtTheScaleDrawnInPointsValidForBothContexts) {
  set_interface_font_scale(1.5f);
  rebuild();
  (void)sized_font(FontFamily::Bold, 9.0f);  // a size the atlas lacks goes into the next
  rebuild();
  // 9 points are baked at 13.5 pixels and drawn at 9 points; the widgets'
  // face at 22.5 pixels and 15 points.
  const SizedFont nine = sized_font(FontFamily::Bold, 9.0f);
  EXPECT_EQ(nine.font->FontSize, 13.5f);
  EXPECT_FLOAT_EQ(nine.size, 9.0f);
  ImFont* widgets = font_of(FontFamily::Proportional);
  ASSERT_NE(widgets, nullptr);
  EXPECT_EQ(widgets->FontSize, 22.5f);
  EXPECT_FLOAT_EQ(widgets->FontSize * widgets->Scale, 15.0f);

  second_ = ImGui::CreateContext(ImGui::GetIO().Fonts);
  (void)frame_fallbacks(second_, 1.5f, "Mix · 믹스");
  EXPECT_EQ(second_->IO.FontDefault, widgets);
  EXPECT_FLOAT_EQ(second_->FontBaseSize, 15.0f) << "the second context draws in points";
  EXPECT_EQ(font_of(FontFamily::Proportional), widgets) << "the second context finds the shared faces";
  EXPECT_TRUE(font_atlas_stale()) << "믹스, drawn by the second context, is new to the widgets' face";

  // The atlas is built again (the characters, then a new scale); each
  // context's next frame draws with the new fonts.
  rebuild();
  EXPECT_EQ(frame_fallbacks(second_, 1.5f, "Mix · 믹스"), 0);
  EXPECT_EQ(frame_fallbacks(main_, 1.5f, "Edit · 믹스"), 0);
  set_interface_font_scale(1.0f);
  rebuild();
  EXPECT_EQ(frame_fallbacks(second_, 1.0f, "Mix · 믹스"), 0);
  EXPECT_EQ(second_->IO.FontDefault, font_of(FontFamily::Proportional));
  EXPECT_EQ(second_->IO.FontDefault->FontSize, 15.0f);

  // The second window closes: the atlas stays with the main context.
  ImGui::DestroyContext(second_);
  second_ = nullptr;
  ImGui::SetCurrentContext(main_);
  EXPECT_NE(font_of(FontFamily::Proportional), nullptr);
  EXPECT_EQ(frame_fallbacks(main_, 1.0f, "Edit · 믹스"), 0);
}

}  // namespace
}  // namespace window_frame_test
}  // namespace ostrel::ui_shell
