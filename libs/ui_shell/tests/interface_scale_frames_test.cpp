// Whole frames of the application at each interface scale, set up as the
// program's window sets up its frame: every control keeps its size in
// points, so it measures its point size times the scale in pixels (the Edit
// toolbar, a track header, a Mix strip and the menu bar alike), every text
// draws with its own glyphs at its own size times the scale, the Appearance
// and tool windows open showing their texts whole, dialog
// text fields take their columns, and the Edit toolbar scrolls in a band of
// its own when the window is narrower than its row.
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
#include "ostrel/ui_shell/modal_dialog.hpp"
#include "ostrel/ui_shell/spot.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/tool_rules.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "ostrel/ui_shell/window_frame.hpp"
#include "../src/edit/edit_internal.hpp"
#include "drawn_glyphs.hpp"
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
        if (c.fixed_height) {
          EXPECT_NEAR(px[1], at_one[i][1] * scale, 1.0f) << c.name << " height";
        }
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


TEST_F(ScaledFrames, VideoPanoramaHoldsItsStripWholeAtItsDefaultSize) {
  app_->ui_state.show_video_panorama = true;
  for (float scale : {1.0f, 1.5f}) {
    SCOPED_TRACE(testing::Message() << "scale " << scale);
    set_scale(scale);
    frame();
    const ImGuiWindow* window = ImGui::FindWindowByName("Video Panorama");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Size.x, 640.0f);
    EXPECT_EQ(window->Size.y, 90.0f);
    EXPECT_FALSE(window->ScrollbarX || window->ScrollbarY);
    const auto strip = rect("video_panorama_strip", WidgetKind::Image);
    ASSERT_TRUE(strip);
    EXPECT_EQ(strip->bottom - strip->top, 64.0f);
    EXPECT_LE(strip->bottom, window->InnerRect.Max.y) << "the strip's bottom line shows";
    EXPECT_GE(strip->top, window->InnerRect.Min.y);
  }
}

constexpr float kThreeScales[] = {0.75f, 1.0f, 1.5f};

// The widgets of the last frame of one kind that start inside a window.
std::vector<DescribedWidget> widgets_in(const std::vector<DescribedWidget>& all, const ImGuiWindow& w, WidgetKind kind) {
  std::vector<DescribedWidget> out;
  for (const auto& d : all)
    if (d.description.kind == kind && d.rect.left >= w.Pos.x && d.rect.left < w.Pos.x + w.Size.x &&
        d.rect.top >= w.Pos.y && d.rect.top < w.Pos.y + w.Size.y)
      out.push_back(d);
  return out;
}

// The text a window shows whole: its glyphs that lie inside what it shows.
std::string shown_text(const ImGuiWindow& w) {
  const ImRect& clip = w.InnerClipRect;
  return test::text_of(test::glyphs_inside(test::glyphs_of(*w.DrawList),
                                           WidgetRect{clip.Min.x, clip.Min.y, clip.Max.x, clip.Max.y}));
}

// The command palette's shortcut texts stand at the right of their rows,
// whole: placed by the width of the font they are drawn in.
TEST_F(ScaledFrames, ThePalettesShortcutsShowWhole) {
  for (float scale : kThreeScales) {
    SCOPED_TRACE(testing::Message() << "scale " << scale);
    set_scale(scale);
    ASSERT_TRUE(app_->run_command("window.search", json{{"value", true}}).has_value());
    frame();
    app_->palette_query = "Move to New Folder";  // the longest shortcut of all
    settle();
    frame();
    const ImGuiWindow* palette = test::window_named("Search###command_palette");
    ASSERT_NE(palette, nullptr);
    EXPECT_NE(shown_text(*palette).find(test::without_blanks("Ctrl+Alt+Shift+N")), std::string::npos)
        << shown_text(*palette);
    ASSERT_TRUE(app_->run_command("window.search", json{{"value", false}}).has_value());
    frame();
  }
}

TEST_F(ScaledFrames, TheToolbarScrollsInABandOfItsOwnAndReachesItsLastCluster) {
  for (float scale : kThreeScales) {
    SCOPED_TRACE(testing::Message() << "scale " << scale);
    set_scale(scale);
    settle();
    const float width = ImGui::GetIO().DisplaySize.x;
    ImGuiWindow* bar = test::window_named("edit_toolbar_scroll");
    ASSERT_NE(bar, nullptr);
    const bool narrower = edit_toolbar_row_width() > width;
    EXPECT_EQ(bar->ScrollbarX, narrower);
    EXPECT_FALSE(bar->ScrollbarY);
    const auto mute = rect("Mute", WidgetKind::Button);  // a track header's, in the row below
    ASSERT_TRUE(mute);
    const float row_bottom = bar->Pos.y + kEditToolbarHeight;
    EXPECT_GE(mute->top, bar->Pos.y + bar->Size.y) << "the panels below start under the toolbar";
    if (!narrower) {
      EXPECT_NEAR(bar->Size.y, kEditToolbarHeight, 0.01f);
      continue;
    }
    const ImRect track = ImGui::GetWindowScrollbarRect(bar, ImGuiAxis_X);
    EXPECT_GE(track.Min.y, row_bottom - 0.01f) << "the scroll bar lies under the row, not over it";
    // Every control of the row is above the scroll bar.
    for (const auto& w : widgets_) {
      if (w.rect.top >= bar->Pos.y && w.rect.bottom <= bar->Pos.y + bar->Size.y) {
        EXPECT_LE(w.rect.bottom, track.Min.y + 0.01f) << w.description.label;
      }
    }
    // Scrolled to its end, the row shows its last cluster whole.
    // Off the window before scrolling, so not listed.
    EXPECT_FALSE(rect("Click", WidgetKind::Button));
    bar->Scroll.x = bar->ScrollMax.x;
    frame();
    auto click = rect("Click", WidgetKind::Button);
    ASSERT_TRUE(click);
    EXPECT_LE(click->right, width);
    EXPECT_GE(click->left, 0.0f);
    bar->Scroll.x = 0.0f;
    frame();
  }
}

TEST_F(ScaledFrames, DialogTextFieldsTakeTheirColumnsAndShowWhatIsTyped) {
  const std::string typed = "Sonata for Strings";
  struct Dialog {
    const char* name;
    ModalDialog fields;
    std::size_t text_fields;
  };
  const auto source_clip = [&]() -> std::uint64_t {
    for (const auto& t : app_->engine().session().tracks)
      for (const auto& c : t.playlists.front().clips) return c.id;
    return 0;
  }();
  auto spot = spot_dialog_for_clips(app_->engine().session(), {source_clip}, SpotKind::MoveClips, 0, 0);
  ASSERT_TRUE(spot);
  const Dialog dialogs[] = {
      {"Score Setup", modal::ScoreSetup{typed, typed, 4, true}, 2},
      {"New Session", modal::NewSession{typed, 48000, false}, 1},
      {"Bounce Mix", modal::Bounce{"/tmp/" + typed + ".wav"}, 1},
      {"New Tracks", modal::NewTracks{}, 1},
      {"Rename Track", modal::RenameTrack{typed, 1}, 1},
      {"Group", modal::Group{false, 0, typed, {}, true, true}, 1},
      {"Save As", modal::Path{"session.save_as", "Save Session As", "/tmp/" + typed, "path"}, 1},
      {"Spot", modal::Spot{*spot}, 3},
  };
  for (float scale : kThreeScales) {
    set_scale(scale);
    for (const Dialog& d : dialogs) {
      SCOPED_TRACE(testing::Message() << d.name << " at scale " << scale);
      app_->dialog = d.fields;
      settle();
      frame();
      const ImGuiWindow* window = test::window_named("###ostrel_dialog");
      ASSERT_NE(window, nullptr);
      const auto fields = widgets_in(widgets_, *window, WidgetKind::TextEdit);
      EXPECT_EQ(fields.size(), d.text_fields);
      for (const auto& f : fields) {
        EXPECT_GE(f.rect.right - f.rect.left, 120.0f);
        EXPECT_LE(f.rect.right, window->InnerRect.Max.x + 0.5f);
      }
      // Score Setup's title and composer read whole in their fields.
      if (std::holds_alternative<modal::ScoreSetup>(d.fields.as_variant())) {
        const auto glyphs = test::glyphs_of(*window->DrawList);
        for (const auto& f : fields) EXPECT_EQ(test::text_of(test::glyphs_inside(glyphs, f.rect)), test::without_blanks(typed));
      }
      app_->dialog.reset();
      frame();
    }
  }
}

TEST_F(ScaledFrames, SpotTimesAreThirteenPointsAndTheirLabelsFifteenTimesTheScale) {
  std::uint64_t clip = 0;
  for (const auto& t : app_->engine().session().tracks)
    if (!t.playlists.empty() && !t.playlists.front().clips.empty() && clip == 0) clip = t.playlists.front().clips.front().id;
  auto spot = spot_dialog_for_clips(app_->engine().session(), {clip}, SpotKind::MoveClips, 0, 0);
  ASSERT_TRUE(spot);
  for (float scale : kThreeScales) {
    SCOPED_TRACE(testing::Message() << "scale " << scale);
    set_scale(scale);
    app_->dialog = modal::Spot{*spot};
    settle();
    frame();
    const ImGuiWindow* window = test::window_named("###ostrel_dialog");
    ASSERT_NE(window, nullptr);
    const auto fields = widgets_in(widgets_, *window, WidgetKind::TextEdit);
    ASSERT_EQ(fields.size(), 3u);
    const auto glyphs = test::glyphs_of(*window->DrawList);
    std::size_t labels = 0, times = 0;
    for (const auto& f : fields) {
      for (const auto& g : glyphs) {
        const bool on_row = g.cy() > f.rect.top && g.cy() < f.rect.bottom;
        const bool in_field = g.lo.x >= f.rect.left && g.hi.x <= f.rect.right;
        const bool label = g.hi.x <= f.rect.left;
        if (!on_row || !(in_field || label)) continue;
        const auto size = test::drawn_size(g);
        ASSERT_TRUE(size);
        // In pixels: the size times the scale, from a face baked at that
        // size (to the half pixel the atlas keeps sizes at).
        const float want = (label ? 15.0f : 13.0f) * scale;
        EXPECT_NEAR(size->size * scale, want, 0.5f) << (label ? "label" : "time");
        EXPECT_NEAR(size->baked, want, 0.5f) << (label ? "label" : "time");
        ++(label ? labels : times);
      }
    }
    EXPECT_GT(labels, 10u);
    EXPECT_GT(times, 10u);
    app_->dialog.reset();
    frame();
  }
}

TEST_F(ScaledFrames, ToolWindowsOpenShowingTheirTextsWhole) {
  struct Window {
    const char* title;
    bool UiState::*flag;
    std::vector<std::string> texts;
  };
  std::vector<std::string> disk = disk_usage_lines(disk_usage(app_->engine().session()));
  const Window windows[] = {
      {"Automation", &UiState::show_automation,
       {"Write automation for the selected tracks:", "touch/latch", "volume", "plugin", "Write to Current", "Thin All"}},
      {"Color Palette", &UiState::show_color_palette,
       {"Apply to selected tracks (Shift: selected clips)", "Track tint in the Edit window"}},
      {"Disk Usage", &UiState::show_disk_usage, disk},
      {"Beat Mapper", &UiState::show_beat_mapper,
       {"Analyses the edit selection on the selected tracks.", "Separate clips at detected beats",
        "Set the session tempo from the beats", "Identify Beat: selection is", "bar(s)", "Set Tempo"}},
      {"MIDI Operations", &UiState::show_midi_ops,
       {"quantize", "Strength %", "Swing %", "Applies to the selected MIDI clips (or those under the selection).",
        "Apply"}},
      {"MIDI Real-Time Properties", &UiState::show_rtp,
       {"Non-destructive, applied at playback to the selected MIDI tracks.", "Velocity +", "Delay (ticks)",
        "Write to Notes", "Clear"}},
  };
  for (float scale : kThreeScales) {
    set_scale(scale);
    for (const Window& w : windows) {
      SCOPED_TRACE(testing::Message() << w.title << " at scale " << scale);
      app_->ui_state.*w.flag = true;
      settle();
      for (int i = 0; i < 3; ++i) frame();  // measured, grown, laid out at its new size
      ImGuiWindow* window = ImGui::FindWindowByName(w.title);
      ASSERT_NE(window, nullptr);
      // It opens showing all it holds: taller than its default height, it
      // grows to its content.
      EXPECT_EQ(window->ScrollMax.y, 0.0f);
      EXPECT_FALSE(window->ScrollbarX || window->ScrollbarY);
      const std::string shown = shown_text(*window);
      std::vector<DescribedWidget> controls;
      for (WidgetKind kind : {WidgetKind::Button, WidgetKind::Slider, WidgetKind::CheckBox, WidgetKind::ComboBox})
        for (const auto& c : widgets_in(widgets_, *window, kind)) controls.push_back(c);
      for (const std::string& text : w.texts)
        EXPECT_NE(shown.find(test::without_blanks(text)), std::string::npos) << "\"" << text << "\" is cut";
      // Its buttons and sliders lie inside it, their texts whole.
      for (const auto& c : controls) {
        if (std::find(w.texts.begin(), w.texts.end(), c.description.label) != w.texts.end()) {
          EXPECT_LE(c.rect.right, window->InnerClipRect.Max.x + 0.5f) << c.description.label;
        }
      }
      app_->ui_state.*w.flag = false;
      frame();
    }
  }
}

TEST_F(ScaledFrames, TheMidiEditorsButtonsShowWholeBesideItsScrollBars) {
  std::uint64_t clip = 0;
  for (const auto& t : app_->engine().session().tracks)
    if (t.name == "Keys") clip = t.playlists.front().clips.front().id;
  ASSERT_TRUE(app_->run_command("edit.select", json{{"clips", json::array({clip})}}));
  app_->ui_state.show_midi_editor = true;
  for (float scale : kThreeScales) {
    SCOPED_TRACE(testing::Message() << "scale " << scale);
    set_scale(scale);
    settle();
    frame();
    for (const char* label : {"Legato", "Vel \u221210", "Vel +10", "Quantize"}) {
      const auto button = rect(label, WidgetKind::Button);
      ASSERT_TRUE(button) << label;
      // The innermost window holding the button shows all of it.
      const auto depth = [](const ImGuiWindow* w) {
        int d = 0;
        for (; w->ParentWindow != nullptr; w = w->ParentWindow) ++d;
        return d;
      };
      const ImGuiWindow* holder = nullptr;
      for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (w->Active && !w->Hidden && w->Pos.x <= button->left && w->Pos.y <= button->top &&
            w->Pos.x + w->Size.x > button->left && w->Pos.y + w->Size.y > button->top &&
            (holder == nullptr || depth(w) >= depth(holder)))
          holder = w;
      ASSERT_NE(holder, nullptr);
      EXPECT_LE(button->right, holder->InnerClipRect.Max.x + 0.5f) << label << " in " << holder->Name;
      EXPECT_GE(button->left, holder->InnerClipRect.Min.x - 0.5f) << label << " in " << holder->Name;
    }
  }
}

}  // namespace
}  // namespace interface_scale_frames_test
}  // namespace ostrel::ui_shell
