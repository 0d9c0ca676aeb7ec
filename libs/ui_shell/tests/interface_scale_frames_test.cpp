// Whole frames of the application at each interface scale, set up as the
// program's window sets up its frame: every control keeps its size in
// points, so it measures its point size times the scale in pixels (the Edit
// toolbar, a track header, a Mix strip and the menu bar alike), every text
// draws with its own glyphs, and the Appearance window's controls show
// their texts whole in the window's default size.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/demo_session.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/test_support/fallback_glyphs.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "ostrel/ui_shell/window_frame.hpp"
#include "headless_context.hpp"

namespace ostrel::ui_shell {
namespace interface_scale_frames_test {
namespace {

using nlohmann::json;

// The window side: a 1600 x 1000 pixel window whose drawing area is its
// display in points, and the font rebuild the zoom asks for.
class ScaledWindow : public test::ScreenContext {
 public:
  std::optional<std::array<float, 2>> screen_size() const override {
    const ImVec2 s = ImGui::GetIO().DisplaySize;
    return std::array<float, 2>{s.x, s.y};
  }
  void rebuild_fonts(float scale) override { set_interface_font_scale(scale); }
};

constexpr WindowPixels kWindow{1600, 1000, 1600, 1000};

class ScaledFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    fonts_ = load_system_fonts();
    if (!fonts_.font_data.contains("system-regular") || !fonts_.font_data.contains("system-hangul"))
      OSTREL_SKIP_WITHOUT_ORACLE("DejaVu and Noto CJK (fonts-dejavu-core, fonts-noto-cjk) are not installed");
    app_.emplace(std::make_unique<engine::Engine>(engine::build_demo_session()), nullptr, FileDialogs{});
    test::create_headless_context(1600, 1000);
    install_font_definitions(fonts_);
    build_font_atlas(*ImGui::GetIO().Fonts);
    app_->fonts_applied = true;
  }
  void TearDown() override {
    set_zoom_factor(window_, 1.0f);  // the zoom and the atlas's scale outlive the test
    if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
    app_.reset();
  }

  // One frame as the program's window draws it: the atlas built first when
  // the frame before asked for more, then the frame set up in points.
  void frame() {
    if (font_atlas_stale()) build_font_atlas(*ImGui::GetIO().Fonts);
    begin_window_frame(*ImGui::GetCurrentContext(), kWindow, zoom_factor());
    WidgetDescriptionList list;
    ImGui::NewFrame();
    {
      WidgetDescriptionScope scope(list);
      app_->ui(window_);
    }
    ImGui::Render();
    widgets_ = list.take();
  }
  // Frames until one draws with an atlas holding all it asked for (the
  // program shows no other).
  void settle() {
    for (int i = 0; i < 8; ++i) {
      frame();
      if (!font_atlas_stale()) break;
    }
    ASSERT_FALSE(font_atlas_stale());
  }
  // The Appearance window's scale, applied at the end of a frame.
  void set_scale(float scale) {
    app_->interface_scale = scale;
    frame();
    settle();
    ASSERT_EQ(zoom_factor(), scale);
  }
  // Vertices of the last frame that carry any font's replacement glyph.
  static int fallback_vertices() { return ostrel::test::fallback_vertices(*ImGui::GetDrawData()); }
  std::optional<WidgetRect> rect(std::string_view label, WidgetKind kind) const {
    for (const auto& w : widgets_)
      if (w.description.label == label && w.description.kind == kind) return w.rect;
    return std::nullopt;
  }
  // A rectangle of the last frame in the pixels the renderer fills.
  static std::array<float, 2> pixels(const WidgetRect& r) {
    const ImVec2 k = ImGui::GetDrawData()->FramebufferScale;
    return {(r.right - r.left) * k.x, (r.bottom - r.top) * k.y};
  }

  FontDefinitions fonts_;
  std::optional<UiApp> app_;
  ScaledWindow window_;
  std::vector<DescribedWidget> widgets_;
};

TEST_F(ScaledFrames, EveryControlMeasuresItsPointSizeTimesTheScale) {
  // A control sized to fit a text is off by up to half a pixel a glyph at
  // each scale: the faces are hinted, their advances whole pixels.
  struct Control {
    const char* name;
    MainWindow view;
    std::string_view label;
    WidgetKind kind;
    int fitted_glyphs;  // of the text its width fits, 0 for a fixed width
    bool fixed_height;  // false: the height follows the window's
  };
  const Control controls[] = {
      {"Edit toolbar's SHUFFLE", MainWindow::Edit, "SHUFFLE", WidgetKind::RadioButton, 8, true},  // fits "REL GRID"
      {"track header's mute", MainWindow::Edit, "Mute", WidgetKind::Button, 0, true},
      {"menu bar's 窗口 menu", MainWindow::Edit, "窗口", WidgetKind::Button, 2, true},
      {"Mix strip's fader", MainWindow::Mix, "Volume", WidgetKind::Slider, 0, false},
  };
  constexpr float kScales[] = {1.0f, 0.75f, 1.25f, 1.5f};
  std::array<std::array<float, 2>, std::size(controls)> at_one{};
  std::array<float, 2> menu_bar_at_one{};
  for (float scale : kScales) {
    SCOPED_TRACE(testing::Message() << "scale " << scale);
    set_scale(scale);
    EXPECT_FLOAT_EQ(ImGui::GetDrawData()->FramebufferScale.x, scale);
    EXPECT_NEAR(ImGui::GetDrawData()->DisplaySize.x, 1600.0f / scale, 1e-3f);
    for (MainWindow view : {MainWindow::Edit, MainWindow::Mix}) {
      app_->ui_state.window = view;
      settle();
      EXPECT_EQ(fallback_vertices(), 0) << (view == MainWindow::Mix ? "Mix" : "Edit");
      for (std::size_t i = 0; i < std::size(controls); ++i) {
        const Control& c = controls[i];
        if (c.view != view) continue;
        const auto r = rect(c.label, c.kind);
        ASSERT_TRUE(r) << c.name;
        const auto px = pixels(*r);
        if (scale == 1.0f) at_one[i] = px;
        const float glyph_rounding = 0.5f * static_cast<float>(c.fitted_glyphs) * (1.0f + scale);
        EXPECT_NEAR(px[0], at_one[i][0] * scale, 1.0f + glyph_rounding) << c.name << " width";
        if (c.fixed_height) EXPECT_NEAR(px[1], at_one[i][1] * scale, 1.0f) << c.name << " height";
      }
      if (view == MainWindow::Edit) {
        const ImGuiWindow* bar = ImGui::FindWindowByName("menu_bar");
        ASSERT_NE(bar, nullptr);
        const std::array<float, 2> px = pixels(WidgetRect{0, 0, bar->Size.x, bar->Size.y});
        if (scale == 1.0f) menu_bar_at_one = px;
        EXPECT_NEAR(px[0], 1600.0f, 1.0f) << "the menu bar spans the window";
        EXPECT_NEAR(px[1], menu_bar_at_one[1] * scale, 1.0f) << "menu bar height";
      }
    }
    app_->ui_state.window = MainWindow::Edit;
  }
}

TEST_F(ScaledFrames, AppearanceControlsShowTheirTextsWholeInTheDefaultWindow) {
  app_->show_ui_customization = true;
  for (float scale : {1.0f, 1.5f}) {
    SCOPED_TRACE(testing::Message() << "scale " << scale);
    set_scale(scale);
    const ImGuiWindow* window = ImGui::FindWindowByName("Appearance");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Size.x, 320.0f);
    EXPECT_EQ(window->Size.y, 180.0f);
    EXPECT_FALSE(window->ScrollbarX || window->ScrollbarY) << "nothing cut";
    const ImGuiStyle& style = ImGui::GetStyle();
    const auto slider = rect("Interface scale", WidgetKind::Slider);
    const auto combo = rect("Theme", WidgetKind::ComboBox);
    const auto reset = rect("Reset", WidgetKind::Button);
    ASSERT_TRUE(slider && combo && reset);
    for (const WidgetRect* r : {&*slider, &*combo}) {
      EXPECT_GE(r->right - r->left, 100.0f);
      EXPECT_LE(r->right, window->InnerRect.Max.x);
    }
    EXPECT_LE(reset->bottom, window->InnerRect.Max.y);
    // The slider's value text and each theme's label fit inside their frames
    // (the combo's beside its arrow button).
    EXPECT_LE(ImGui::CalcTextSize(scale_percent_text(scale).c_str()).x + 2 * style.FramePadding.x,
              slider->right - slider->left);
    for (const char* theme : {"Dark", "Light", "System"})
      EXPECT_LE(ImGui::CalcTextSize(theme).x + 2 * style.FramePadding.x + ImGui::GetFrameHeight(),
                combo->right - combo->left)
          << theme;
    EXPECT_EQ(fallback_vertices(), 0);
  }
}

}  // namespace
}  // namespace interface_scale_frames_test
}  // namespace ostrel::ui_shell
