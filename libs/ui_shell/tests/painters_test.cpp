// The shared look and painting rules: theme choice and install, the
// interface scale step, drag-field bindings, button painter rules, glyph
// geometry and meshes, hit tests, list orders, choice lists, row colours and
// waveform columns, recent sessions, palette entries and the menu list.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <tuple>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/button_painters.hpp"
#include "ostrel/ui_shell/choice_lists.hpp"
#include "ostrel/ui_shell/clip_waveform.hpp"
#include "ostrel/ui_shell/drag_fields.hpp"
#include "ostrel/ui_shell/edit_hit_tests.hpp"
#include "ostrel/ui_shell/glyph_geometry.hpp"
#include "ostrel/ui_shell/list_orders.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/point_lists.hpp"
#include "ostrel/ui_shell/shell_pieces.hpp"
#include "ostrel/ui_shell/spot.hpp"
#include "ostrel/ui_shell/spot_rows.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/ui_state.hpp"
#include "mix/paint_util.hpp"
#include "mix/strip_internal.hpp"
#include "painters/mesh_draw.hpp"
#include "painters/pixel_marks.hpp"
#include "test_util.hpp"
#include "headless_context.hpp"
#include "raster_coverage.hpp"

namespace ostrel::ui_shell {
namespace painters_test {
namespace {

using nlohmann::json;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Records the font rebuilds the zoom asks for.
struct FakeGuiContextForZoom : test::FakeGuiContext {
  void rebuild_fonts(float scale) override { font_scales.push_back(scale); }
  std::vector<float> font_scales;
};

// A headless toolkit context for the drawing checks.
struct Toolkit {
  Toolkit() {
    test::create_headless_context(800, 600);
    ImGuiIO& io = ImGui::GetIO();
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  }
  ~Toolkit() { ImGui::DestroyContext(); }
  template <class F>
  void frame(F&& draw) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 600));
    ImGui::Begin("w");
    draw();
    ImGui::End();
    ImGui::Render();
  }
};

// ---- theme ----

TEST(Theme, WantedLookAndWhenToInstall) {
  struct Case {
    ThemeMode mode;
    std::optional<bool> system;
    bool light;
  } cases[] = {
      {ThemeMode::Light, std::nullopt, true},  {ThemeMode::Dark, true, false},
      {ThemeMode::System, true, true},         {ThemeMode::System, false, false},
      {ThemeMode::System, std::nullopt, false},  // no report: dark
  };
  for (const auto& c : cases) EXPECT_EQ(wanted_light(c.mode, c.system), c.light) << static_cast<int>(c.mode);

  EXPECT_TRUE(theme_needs_apply(AppliedLook::None, false, false));  // first frame
  EXPECT_FALSE(theme_needs_apply(AppliedLook::Dark, false, false));
  EXPECT_TRUE(theme_needs_apply(AppliedLook::Dark, true, false));
  EXPECT_TRUE(theme_needs_apply(AppliedLook::Light, true, false));  // the flag disagrees

  EXPECT_EQ(light_from_color_scheme(1), false);
  EXPECT_EQ(light_from_color_scheme(2), true);
  EXPECT_EQ(light_from_color_scheme(0), std::nullopt);
  EXPECT_EQ(light_from_color_scheme(7), std::nullopt);
}

TEST(Theme, InstallSetsFlagColoursAndKeepsTheStyleInPoints) {
  Toolkit tk;
  FakeGuiContextForZoom ctx;
  apply_theme(true);
  EXPECT_TRUE(light_theme());
  const ImVec4 fill = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  EXPECT_EQ(std::lround(fill.x * 255), 216);
  EXPECT_EQ(std::lround(fill.y * 255), 218);
  EXPECT_EQ(std::lround(fill.z * 255), 222);
  EXPECT_EQ(ImGui::GetStyle().WindowRounding, 6.0f);
  EXPECT_EQ(ImGui::GetStyle().PopupRounding, 4.0f);
  EXPECT_EQ(ImGui::GetStyle().ItemSpacing.x, 6.0f);

  // The zoom asks for the fonts at the scale and leaves the style in
  // points: the frame maps points to pixels.
  set_zoom_factor(ctx, 1.5f);
  EXPECT_EQ(zoom_factor(), 1.5f);
  EXPECT_EQ(ctx.font_scales, (std::vector<float>{1.5f}));
  EXPECT_EQ(ImGui::GetStyle().ItemSpacing.x, 6.0f);
  apply_theme(false);
  EXPECT_FALSE(light_theme());
  EXPECT_EQ(ImGui::GetStyle().ItemSpacing.x, 6.0f);
  EXPECT_EQ(std::lround(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x * 255), 44);
  set_zoom_factor(ctx, 1.0f);
  EXPECT_EQ(zoom_factor(), 1.0f);
}

TEST(Theme, ScaleTextAndClamp) {
  EXPECT_EQ(scale_percent_text(1.25), "125 %");
  EXPECT_EQ(scale_percent_text(0.75), "75 %");
  EXPECT_EQ(clamp_interface_scale(2.0f), 1.5f);
  EXPECT_EQ(clamp_interface_scale(0.1f), 0.75f);
  EXPECT_EQ(clamp_interface_scale(kNaN), 1.0f);
}

TEST(Theme, ScaleAndMotionStepWaitsForThePointer) {
  ScaleMotionApplied applied;
  // At start with scale 1: no zoom, but the animation time is written once.
  auto s = scale_motion_step(1.0f, false, false, applied);
  EXPECT_FALSE(s.zoom);
  EXPECT_EQ(s.animation_time, kAnimationTime);
  s = scale_motion_step(1.0f, false, false, applied);
  EXPECT_FALSE(s.zoom || s.animation_time);

  // A drag to 150 % changes the zoom only once the pointer is released.
  s = scale_motion_step(1.5f, false, true, applied);
  EXPECT_FALSE(s.zoom || s.animation_time);
  s = scale_motion_step(1.5f, false, false, applied);
  EXPECT_EQ(s.zoom, 1.5f);
  // Out-of-range scales are clamped; reduced motion stops animations.
  s = scale_motion_step(4.0f, true, false, applied);
  EXPECT_EQ(s.zoom, 1.5f);
  EXPECT_EQ(s.animation_time, 0.0f);

  // A saved 1.25 is applied on the first frame, not while a button is held.
  ScaleMotionApplied fresh;
  EXPECT_FALSE(scale_motion_step(1.25f, false, true, fresh).animation_time);
  EXPECT_EQ(scale_motion_step(1.25f, false, false, fresh).zoom, 1.25f);
}

TEST(Theme, TimedConfigurationUpdate) {
  double last = 0.0;
  EXPECT_FALSE(configuration_update_due(true, false, 10.0, last));  // no configuration
  EXPECT_FALSE(configuration_update_due(false, true, 10.0, last));
  EXPECT_TRUE(configuration_update_due(true, true, 10.0, last));
  EXPECT_FALSE(configuration_update_due(true, true, 11.9, last));
  EXPECT_TRUE(configuration_update_due(true, true, 12.0, last));
  EXPECT_EQ(last, 12.0);
}

// ---- drag fields ----

TEST(DragFields, DefaultsPerBinding) {
  const auto f = drag_field_defaults(DragBinding::Float32);
  EXPECT_EQ(f.speed, 1.0);
  EXPECT_EQ(f.min, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(f.max, std::numeric_limits<double>::infinity());
  EXPECT_FALSE(f.max_decimals);
  const auto u = drag_field_defaults(DragBinding::Uint32);
  EXPECT_EQ(u.speed, 0.25);
  EXPECT_EQ(u.min, 0.0);
  EXPECT_EQ(u.max, 4294967295.0);
  EXPECT_EQ(u.max_decimals, 0);
  const auto i = drag_field_defaults(DragBinding::Int64);
  EXPECT_EQ(i.min, -9223372036854775808.0);
  EXPECT_EQ(i.max, 9223372036854775808.0);
  EXPECT_TRUE(i.prefix.empty() && i.suffix.empty());
}

TEST(DragFields, StoredValuesThroughEachBinding) {
  struct U {
    double in;
    std::uint32_t out;
  } us[] = {{-1.0, 0}, {5e9, 4294967295u}, {3.9, 3}, {kNaN, 0}, {4294967295.7, 4294967295u}};
  for (const auto& c : us) EXPECT_EQ(drag_store_uint32(c.in), c.out) << c.in;
  struct I {
    double in;
    std::int64_t out;
  } is[] = {{1e19, std::numeric_limits<std::int64_t>::max()},
            {-1e19, std::numeric_limits<std::int64_t>::min()},
            {-2.7, -2},
            {kNaN, 0}};
  for (const auto& c : is) EXPECT_EQ(drag_store_int64(c.in), c.out) << c.in;

  // A float32 field keeps what 32 bits hold, and says whether it changed.
  float f = 0.0f;
  DragField field(f);
  EXPECT_TRUE(field.store(0.1));
  EXPECT_EQ(f, 0.1f);
  EXPECT_EQ(field.value(), static_cast<double>(0.1f));
  EXPECT_FALSE(field.store(0.1));
  double d = 0.0;
  EXPECT_TRUE(DragField(d).store(-12345.5));  // no range: any finite value
  EXPECT_EQ(d, -12345.5);
}

TEST(DragFields, FormatAndRangeSetByTheCaller) {
  std::uint32_t bars = 4;
  DragField field(bars);
  EXPECT_EQ(field.binding(), DragBinding::Uint32);
  EXPECT_EQ(field.format(), "%.0f");
  field.range(1, 16).suffix(" %").decimals(1);
  EXPECT_EQ(field.format(), "%.1f %%");
  EXPECT_EQ(field.settings().min, 1.0);
  // Drawn over a toolkit frame, a field that is not touched changes nothing.
  Toolkit tk;
  bool changed = true;
  tk.frame([&] { changed = DragField(bars).range(1, 16).show("##bars"); });
  EXPECT_FALSE(changed);
  EXPECT_EQ(bars, 4u);
}

// A click opens the field for typing at once; a typed value past the range
// is kept within it, and the caller's variable changes when Enter ends the
// entry. A drag still drags.
TEST(DragFields, AClickOpensTheFieldForTyping) {
  Toolkit tk;
  ImGuiIO& io = ImGui::GetIO();
  for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
  std::uint32_t count = 1;
  ImGuiID id = 0;
  bool typing = false;
  const auto draw = [&] {
    ImGui::SetCursorScreenPos(ImVec2(100, 100));
    ImGui::SetNextItemWidth(60);
    (void)DragField(count).range(1, 128).show("##count");
    id = ImGui::GetItemID();
    typing = ImGui::TempInputIsActive(id);
  };
  auto frame = [&](ImVec2 at, bool down, int key = -1, const char* text = "") {
    io.MousePos = at;
    io.MouseDown[0] = down;
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeysDown[k] = k == key;
    for (const char* c = text; *c; ++c) io.AddInputCharacter(static_cast<unsigned char>(*c));
    tk.frame(draw);
  };
  const ImVec2 field(120, 108);
  frame(field, false);
  frame(field, true);
  EXPECT_FALSE(typing) << "pressed: it may still become a drag";
  frame(field, false);
  EXPECT_TRUE(typing) << "released without moving: a text entry";
  frame(field, false, -1, "500");
  frame(field, false, ImGuiKey_Enter);
  frame(field, false);
  EXPECT_FALSE(typing);
  EXPECT_EQ(count, 128u) << "the range holds for a typed value";

  // A drag (not so soon that its press would make a double click) changes
  // the value and opens no text entry.
  const ImVec2 from(150, 108);
  for (int i = 0; i < 40; ++i) frame(from, false);
  frame(from, true);
  for (int i = 1; i <= 4; ++i) frame(ImVec2(from.x - 20.0f * static_cast<float>(i), from.y), true);
  frame(ImVec2(from.x - 80, from.y), false);
  EXPECT_FALSE(typing);
  EXPECT_LT(count, 128u);
}

// A drag counts from the press, also the points the toolkit takes before it
// calls the motion a drag.
TEST(DragFields, ADragCountsFromThePress) {
  Toolkit tk;
  ImGuiIO& io = ImGui::GetIO();
  for (float step : {1.0f, 10.0f}) {
    SCOPED_TRACE(step);
    double bpm = 120.0;
    const auto draw = [&] {
      ImGui::SetCursorScreenPos(ImVec2(100, 100));
      ImGui::SetNextItemWidth(60);
      (void)DragField(bpm).range(5, 1000).speed(0.1).decimals(4).show("##tempo");
    };
    auto frame = [&](float x, bool down) {
      io.MousePos = ImVec2(x, 108);
      io.MouseDown[0] = down;
      tk.frame(draw);
    };
    for (int i = 0; i < 40; ++i) frame(130, false);
    frame(130, true);
    for (float x = 130 + step; x <= 140.0f; x += step) frame(x, true);
    frame(140, false);
    EXPECT_NEAR(bpm, 121.0, 1e-6) << "10 points at 0.1 bpm a point";
  }
}

// ---- button painters ----

TEST(ButtonPainters, SizeStateAndWidthRules) {
  struct Size {
    float w, h;
    bool usable;
  } sizes[] = {{20, 20, true},   {0, 20, false},   {20, -1, false},     {kInf, 10, false},
               {kNaN, 10, false}, {4096, 1, true}, {4096.5f, 10, false}};
  for (const auto& s : sizes) EXPECT_EQ(button_size_usable(s.w, s.h), s.usable) << s.w << "x" << s.h;

  ButtonLook look;
  look.pressed_look = 1;
  EXPECT_EQ(button_state(look, true, true, true), ButtonState::On);  // on wins over pressing
  EXPECT_EQ(button_state(look, false, true, true), ButtonState::Pressed);
  EXPECT_EQ(button_state(look, false, false, true), ButtonState::Hovered);
  EXPECT_EQ(button_state(look, false, false, false), ButtonState::Idle);
  look.pressed_look = 0;
  EXPECT_EQ(button_state(look, false, true, true), ButtonState::Hovered);
  EXPECT_EQ(button_state(look, false, true, false), ButtonState::Idle);

  EXPECT_EQ(frame_stroke_width(30.0f, 40.0f, 20.0f), 10.0f);  // half the smaller side
  EXPECT_EQ(frame_stroke_width(1.5f, 40.0f, 20.0f), 1.5f);
  EXPECT_EQ(frame_stroke_width(-1.0f, 40.0f, 20.0f), 0.0f);
  EXPECT_EQ(frame_stroke_width(kNaN, 40.0f, 20.0f), 0.0f);

  look.focus_width = 2.0f;
  look.focus_colour = mix::rgb(64, 132, 196);
  EXPECT_EQ(focus_ring_width(look, 40, 20, true), 2.0f);
  EXPECT_FALSE(focus_ring_width(look, 40, 20, false));
  EXPECT_FALSE(focus_ring_width(look, 4, 20, true));  // 4 points or less
  EXPECT_EQ(focus_ring_width(look, 40, 6, true), 1.0f);  // half of the shrunk side
  look.focus_colour = mix::Color{0, 0, 0, 0};
  EXPECT_FALSE(focus_ring_width(look, 40, 20, true));

  EXPECT_FLOAT_EQ(icon_glyph_side(36, 26), 0.78f * 26);
  EXPECT_FLOAT_EQ(dot_glyph_radius(20), 4.8f);
}

TEST(ButtonPainters, UnusableSizeDrawsNothingAndSensesNothing) {
  Toolkit tk;
  ButtonLook look;
  look.idle.fill_colour = mix::rgb(58, 58, 60);
  int drawn_ok = 0, drawn_bad = 0;
  ButtonResponse ok, bad;
  tk.frame([&] {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const int before = dl->VtxBuffer.Size;
    bad = dot_button_body(look, 0.0f, 20.0f, "Record enable", false, true, 20.0f, false);
    drawn_bad = dl->VtxBuffer.Size - before;
    ok = dot_button_body(look, 20.0f, 20.0f, "Record enable", false, true, 20.0f, true);
    drawn_ok = dl->VtxBuffer.Size - before;
  });
  EXPECT_EQ(drawn_bad, 0);
  EXPECT_FALSE(bad.clicked || bad.hovered);
  EXPECT_GT(drawn_ok, 0);
  EXPECT_FLOAT_EQ(ok.rect.width(), 20.0f);
}

// ---- glyph geometry ----

TEST(GlyphGeometry, FadeCurves) {
  using model::FadeShape;
  // Linear, no curvature: bottom-left to top-right, or top-left to bottom-right.
  auto in = fade_curve_points(4, 0, 4, 0, 40, 0, 20, true, FadeShape::Linear, 0.0f);
  ASSERT_EQ(in.size(), 5u);
  for (int i = 0; i <= 4; ++i) {
    EXPECT_FLOAT_EQ(in[i].x, 10.0f * i);
    EXPECT_FLOAT_EQ(in[i].y, 20.0f - 5.0f * i);
  }
  auto out = fade_curve_points(4, 0, 4, 0, 40, 0, 20, false, FadeShape::Linear, 0.0f);
  EXPECT_FLOAT_EQ(out.front().y, 0.0f);
  EXPECT_FLOAT_EQ(out.back().y, 20.0f);
  // Curvature: 5 acts as 1, NaN and infinity as 0, the end points stay.
  for (auto shape : {FadeShape::Linear, FadeShape::EqualPower, FadeShape::SCurve, FadeShape::Exponential,
                     FadeShape::Logarithmic}) {
    EXPECT_EQ(fade_gain(0.3, shape, 5.0f), fade_gain(0.3, shape, 1.0f));
    EXPECT_EQ(fade_gain(0.3, shape, kNaN), fade_gain(0.3, shape, 0.0f));
    EXPECT_EQ(fade_gain(0.3, shape, kInf), fade_gain(0.3, shape, 0.0f));
    EXPECT_EQ(fade_gain(0.0, shape, 0.7f), 0.0);
    EXPECT_EQ(fade_gain(1.0, shape, -0.7f), 1.0);
  }
  EXPECT_NEAR(fade_gain(0.5, FadeShape::EqualPower, 0), std::sin(std::numbers::pi / 4), 1e-12);
  EXPECT_NEAR(fade_gain(0.5, FadeShape::Exponential, 0), 0.125, 1e-12);
  EXPECT_NEAR(fade_gain(0.5, FadeShape::Linear, 1.0f), 16.0 * 0.5 / (16.0 * 0.5 + 0.5), 1e-12);
  EXPECT_EQ(fade_gain(kNaN, FadeShape::Linear, 0), 0.0);
}

TEST(GlyphGeometry, KnobAndIconPoints) {
  auto arc = knob_arc_points(50, 50, 10, 0.0f, static_cast<float>(std::numbers::pi), 24, 0, 24);
  ASSERT_EQ(arc.size(), 25u);
  EXPECT_NEAR(arc.front().x, 62.5f, 1e-4);  // 2.5 points outside the body
  EXPECT_NEAR(arc[12].y, 62.5f, 1e-4);      // screen orientation: down at π/2
  EXPECT_NEAR(arc.back().x, 37.5f, 1e-4);
  EXPECT_NEAR(knob_value_angle(-1.0f), 3 * std::numbers::pi / 4, 1e-6);
  EXPECT_NEAR(knob_value_angle(0.0f), 3 * std::numbers::pi / 2, 1e-6);  // straight up
  EXPECT_NEAR(knob_value_angle(1.0f), 9 * std::numbers::pi / 4, 1e-6);

  const ScreenRect icon{10, 20, 30, 40};
  auto sound = icon_arc_points(icon, 0.26f);
  ASSERT_EQ(sound.size(), 9u);
  EXPECT_NEAR(sound[4].x, 10 + 0.46f * 20 + 0.26f * 20, 1e-4);  // angle 0
  EXPECT_NEAR(sound[4].y, 30.0f, 1e-4);
  EXPECT_NEAR(sound[0].y, 30 + 0.26f * 20 * std::sin(-0.8f), 1e-4);
  auto wave = icon_wave_points(icon);
  ASSERT_EQ(wave.size(), 25u);
  EXPECT_NEAR(wave.front().x, 10 + 0.12f * 20, 1e-4);
  EXPECT_NEAR(wave.back().x, 10 + 0.88f * 20, 1e-4);
  // Damped towards the ends: 0.2 of the full swing at t = 1.
  EXPECT_NEAR(wave.back().y, 30 + 0.2f * 0.28f * 20 * std::sin(-18.0f), 1e-4);
  EXPECT_NEAR(wave[12].y, 30 + 0.28f * 20 * std::sin(-9.0f), 1e-4);
}

TEST(GlyphGeometry, WaveColumnMeshCountsAndChunks) {
  WaveMesh mesh;
  std::optional<std::uint32_t> prev;
  push_wave_column(mesh, 0, 10, 20, mix::rgb(255, 255, 255), 0.5f, prev);
  EXPECT_EQ(mesh.vertices.size(), 4u);
  EXPECT_TRUE(mesh.indices.empty());
  EXPECT_EQ(mesh.vertices[0].colour.a, 0);  // feathered ends
  EXPECT_EQ(mesh.vertices[1].colour.a, 255);
  EXPECT_FLOAT_EQ(mesh.vertices[0].y, 9.5f);
  push_wave_column(mesh, 1, 10, 20, mix::rgb(255, 255, 255), 0.5f, prev);
  EXPECT_EQ(mesh.vertices.size(), 8u);
  EXPECT_EQ(mesh.indices.size(), 18u);
  EXPECT_EQ(*prev, 4u);
  prev.reset();  // a gap is not bridged
  push_wave_column(mesh, 3, 10, 20, mix::rgb(255, 255, 255), 0.5f, prev);
  EXPECT_EQ(mesh.indices.size(), 18u);

  // A mesh over 65,536 vertices goes to the toolkit in chunks below that.
  WaveMesh big;
  prev.reset();
  for (int i = 0; i < 20000; ++i) push_wave_column(big, static_cast<float>(i) * 0.04f, 10, 20, mix::rgb(1, 2, 3), 0.5f, prev);
  Toolkit tk;
  std::size_t chunks = 0;
  int indices = 0;
  tk.frame([&] {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const int before = dl->IdxBuffer.Size;
    chunks = draw_wave_mesh(dl, big);
    indices = dl->IdxBuffer.Size - before;
  });
  EXPECT_EQ(chunks, 2u);
  EXPECT_EQ(static_cast<std::size_t>(indices), big.indices.size());
}

using test::Coverage;
using test::raster;

// What `draw` adds to `dl`: its index count and its coverage of `w` x `h`.
struct Added {
  int indices = 0;
  Coverage coverage;
};
template <class Draw>
Added added(ImDrawList* dl, Draw&& draw, int w, int h) {
  const int start = dl->IdxBuffer.Size;
  draw();
  return {dl->IdxBuffer.Size - start, raster(dl, start, w, h)};
}

TEST(FillRectRounded, SamePixelsAsTheToolkitsFillWithFewerSlivers) {
  struct Case {
    ImVec2 a, b;
    float rounding;
    int flags;
    ImU32 col;
    bool reshaped;
  };
  const ImU32 opaque = IM_COL32(200, 100, 50, 255), translucent = IM_COL32(200, 100, 50, 90);
  const std::vector<Case> cases = {
      {{2, 3}, {40, 17}, 2.0f, 0, opaque, true},
      {{2, 3}, {40, 17}, 3.0f, 0, translucent, true},
      {{1, 1}, {9, 9}, 4.0f, 0, opaque, true},        // corners meet: no side bands
      {{4, 2}, {30, 40}, 6.0f, 0, translucent, true},
      {{2, 2}, {5, 20}, 1.0f, 0, opaque, false},  // as many triangles either way
      // Square corners beside rounded ones: bands along the top and bottom.
      {{2, 2}, {38, 20}, 2.0f, ImDrawFlags_RoundCornersTop, opaque, true},
      {{4, 3}, {44, 8}, 2.0f, ImDrawFlags_RoundCornersBottom, translucent, true},
      {{2, 2}, {38, 20}, 3.0f, ImDrawFlags_RoundCornersLeft, translucent, true},
      {{2, 2}, {38, 20}, 3.0f, ImDrawFlags_RoundCornersTopLeft | ImDrawFlags_RoundCornersBottomRight, opaque, true},
      {{5, 6}, {30, 40}, 4.0f, ImDrawFlags_RoundCornersBottomLeft, opaque, true},
      {{2, 2}, {12, 4}, 2.0f, ImDrawFlags_RoundCornersTop, opaque, true},  // a low bar: the rounding clamped to 1
      {{2, 2}, {38, 20}, 2.0f, ImDrawFlags_RoundCornersNone, opaque, false},
      {{2.5f, 2}, {38, 20}, 2.0f, 0, opaque, false},                         // off whole pixels
      {{2, 2}, {38, 20}, 0.0f, 0, opaque, false},                            // no rounding
      {{2, 2}, {38, 20}, 2.5f, 0, opaque, false},                            // a fractional radius
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a.x << "," << c.a.y << " " << c.b.x << "," << c.b.y << " r" << c.rounding);
    Added theirs, ours;
    Toolkit tk;
    tk.frame([&] {
      ImDrawList* dl = ImGui::GetWindowDrawList();
      theirs = added(dl, [&] { dl->AddRectFilled(c.a, c.b, c.col, c.rounding, c.flags); }, 48, 48);
      ours = added(dl, [&] { fill_rect_rounded(dl, c.a, c.b, c.col, c.rounding, c.flags); }, 48, 48);
      EXPECT_EQ(dl->CmdBuffer.back().ElemCount, static_cast<unsigned>(dl->IdxBuffer.Size) - dl->CmdBuffer.back().IdxOffset);
      EXPECT_EQ(dl->_VtxCurrentIdx, static_cast<unsigned>(dl->VtxBuffer.Size) - dl->CmdBuffer.back().VtxOffset);
    });
    if (c.reshaped) EXPECT_LT(ours.indices, theirs.indices);
    else EXPECT_LE(ours.indices, theirs.indices);
    for (std::size_t i = 0; i < ours.coverage.count.size(); ++i) {
      ASSERT_LE(ours.coverage.count[i], 1) << "pixel " << i % 48 << "," << i / 48 << " covered twice";
      ASSERT_NEAR(ours.coverage.alpha[i], theirs.coverage.alpha[i], 1e-4f) << "pixel " << i % 48 << "," << i / 48;
    }
  }
}

// With two framebuffer pixels a point, the fill leaves every framebuffer
// pixel centre as the toolkit's fill does (its fringes are two pixels wide).
TEST(FillRectRounded, TwoFramebufferPixelsAPointKeepTheToolkitsFringes) {
  Toolkit tk;
  ImGui::GetIO().DisplayFramebufferScale = ImVec2(2, 2);
  const ImU32 col = IM_COL32(200, 100, 50, 255);
  Coverage theirs, ours;
  tk.frame([&] {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Drawn in points, rasterized in framebuffer pixels.
    const auto in_pixels = [&](auto&& draw) {
      const int vtx = dl->VtxBuffer.Size, idx = dl->IdxBuffer.Size;
      draw();
      for (int i = vtx; i < dl->VtxBuffer.Size; ++i)
        dl->VtxBuffer[i].pos = ImVec2(dl->VtxBuffer[i].pos.x * 2, dl->VtxBuffer[i].pos.y * 2);
      return raster(dl, idx, 96, 96);
    };
    theirs = in_pixels([&] { dl->AddRectFilled(ImVec2(2, 3), ImVec2(40, 17), col, 2.0f); });
    ours = in_pixels([&] { fill_rect_rounded(dl, ImVec2(2, 3), ImVec2(40, 17), col, 2.0f); });
  });
  for (std::size_t i = 0; i < ours.alpha.size(); ++i)
    ASSERT_NEAR(ours.alpha[i], theirs.alpha[i], 1e-4f) << "pixel " << i % 96 << "," << i / 96;
}

// A flat EQ response is a straight run of 40 points: the section strokes it
// as one segment and leaves every pixel as the toolkit's stroke of all 40.
TEST(EqSection, FlatCurveIsOneSegmentWithTheSamePixels) {
  model::Track track;
  track.mixer.inserts.resize(1);
  track.mixer.inserts[0] = model::Insert{"eq_7band"};
  Added theirs, ours;
  Toolkit tk;
  tk.frame([&] {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ours = added(dl, [&] { mix::strip_eq_section(dl, track, 2, 90, 2); }, 96, 48);
    theirs = added(
        dl,
        [&] {
          fill_rect_rounded(dl, ImVec2(2, 2), ImVec2(90, 42), IM_COL32(0x0e, 0x12, 0x16, 255), 2.0f);
          std::vector<ImVec2> line;
          for (const auto& p : eq_curve_points(std::vector<float>(40, 0.0f), 0, 40, ScreenRect{2, 2, 90, 42}, 0.45f))
            line.emplace_back(p.x, p.y);
          dl->AddPolyline(line.data(), static_cast<int>(line.size()), IM_COL32_WHITE, 0, 1.5f);
        },
        96, 48);
  });
  // Six triangles a segment: 38 segments fewer.
  EXPECT_EQ(ours.indices, theirs.indices - 38 * 18);
  for (std::size_t i = 0; i < ours.coverage.count.size(); ++i)
    ASSERT_NEAR(ours.coverage.alpha[i], theirs.coverage.alpha[i], 1e-4f) << "pixel " << i % 96 << "," << i / 96;
}

// A fresh list's vertex buffer moves when the added vertices make it grow;
// they still take the fill's colour and the white texel.
TEST(FillRectRounded, AddedVerticesKeepTheFillWhenTheBufferMoves) {
  Toolkit tk;
  tk.frame([&] {
    const ImU32 col = IM_COL32(200, 100, 50, 255);
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    ImDrawList dl(ImGui::GetDrawListSharedData());
    dl._ResetForNewFrame();
    dl.PushClipRectFullScreen();
    dl.PushTextureID(ImGui::GetIO().Fonts->TexID);
    fill_rect_rounded(&dl, ImVec2(4, 10), ImVec2(94, 111), col, 2.0f);
    const int toolkit_vertices = [&] {
      ImDrawList plain(ImGui::GetDrawListSharedData());
      plain._ResetForNewFrame();
      plain.PushClipRectFullScreen();
      plain.AddRectFilled(ImVec2(4, 10), ImVec2(94, 111), col, 2.0f);
      return plain.VtxBuffer.Size;
    }();
    ASSERT_GT(dl.VtxBuffer.Size, toolkit_vertices);  // reshaped: vertices were added
    for (int i = 0; i < dl.VtxBuffer.Size; ++i) {
      const ImDrawVert& v = dl.VtxBuffer[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(v.col | IM_COL32_A_MASK, col);
      EXPECT_TRUE(v.uv.x == white.x && v.uv.y == white.y);
      EXPECT_TRUE(v.pos.x > 2 && v.pos.x < 96 && v.pos.y > 8 && v.pos.y < 113) << v.pos.x << "," << v.pos.y;
    }
  });
}

// ---- whole-pixel marks ----

// Small boxes of one row sent through a BoxRow leave, within the row's
// columns, the pixels of drawing each box in order as an outline quad and
// an inset fill quad; in at most two quads a box, however they crowd.
TEST(PixelMarks, BoxRowLeavesThePixelsOfEachBoxInOrder) {
  struct Box {
    double x0, x1;
    ImU32 fill;
  };
  struct Case {
    const char* what;
    float ppp;
    double left, right;
    std::vector<Box> boxes;
  };
  const ImU32 a = IM_COL32(200, 100, 50, 255), b = IM_COL32(40, 160, 220, 255), white = IM_COL32_WHITE;
  std::vector<Box> crowd;  // four to a column, three fills in turn
  for (int k = 0; k < 240; ++k) crowd.push_back({6 + 0.25 * k, 9 + 0.25 * k, k % 3 == 0 ? a : k % 3 == 1 ? b : white});
  const std::vector<Case> cases = {
      {"apart and touching", 1, 4, 60, {{6, 9, a}, {12, 15, b}, {15, 18, b}, {18, 21, a}}},
      {"overlapping", 1, 4, 60, {{6, 9, a}, {7, 10, b}, {8, 11, a}, {8.4, 11.4, white}}},
      {"over a longer one", 1, 4, 60, {{6, 30, a}, {10, 13, b}, {10, 13, white}, {29, 32, b}}},
      {"one and two columns", 1, 4, 60, {{6, 7, a}, {6.5, 8.5, b}, {20, 20.4, a}, {30, 31, white}}},
      {"cut by the view", 1, 10.3, 40.6, {{8, 12, a}, {9, 14, b}, {36, 45, a}, {39.5, 44, b}}},
      {"off whole points", 1, 4, 60, {{6.3, 9.3, a}, {9.6, 12.6, b}, {12.5, 15.5, white}}},
      {"crowded", 1, 4, 72, crowd},
      {"two pixels a point", 2, 4, 30, {{6, 9, a}, {7, 10, b}, {12, 13, a}, {20, 21.5, b}, {28, 33, white}}},
      {"a point and a half", 1.5f, 4, 40, {{6, 9, a}, {7.2, 10.2, b}, {15, 16, white}, {25.1, 28.1, a}}},
  };
  const ImU32 outline = IM_COL32(0, 0, 0, 255);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PixelColumns columns = PixelColumns::across(c.left, c.right, c.ppp);
    const PixelSpan rows = pixel_span(3, 10, c.ppp);
    const int o = outline_pixels(c.ppp);
    const int w = static_cast<int>(std::ceil(80 * c.ppp)), h = static_cast<int>(std::ceil(14 * c.ppp));
    Added theirs, ours;
    Toolkit tk;
    tk.frame([&] {
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const auto in_pixels = [&](auto&& draw) {
        const int start = dl->IdxBuffer.Size;
        draw();
        return Added{dl->IdxBuffer.Size - start, raster(dl, start, w, h, c.ppp, {90, 90, 90})};
      };
      ours = in_pixels([&] {
        BoxRow row;
        row.start(columns, rows, o, c.ppp);
        for (const Box& box : c.boxes) row.add(box.x0, box.x1, box.fill);
        row.draw(dl, outline);
      });
      theirs = in_pixels([&] {
        for (const Box& box : c.boxes) {
          const PixelSpan x = pixel_span(box.x0, box.x1, c.ppp);
          fill_pixels(dl, x, rows, c.ppp, outline);
          fill_pixels(dl, {x.first + o, x.last - o}, {rows.first + o, rows.last - o}, c.ppp, box.fill);
        }
      });
    });
    EXPECT_LE(ours.indices, 12 * static_cast<int>(c.boxes.size()));
    const int first = static_cast<int>(std::lround(columns.left * c.ppp));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const auto at = static_cast<std::size_t>(y * w + x);
        const bool in_view = x >= first && x < first + static_cast<int>(columns.count);
        const std::array<float, 3> want = in_view ? theirs.coverage.colour[at] : std::array<float, 3>{90, 90, 90};
        for (std::size_t k = 0; k < 3; ++k)
          ASSERT_NEAR(ours.coverage.colour[at][k], want[k], 0.01f) << "pixel " << x << "," << y;
      }
  }
}

// The toolkit's rounded, outlined box beside the same box on whole pixels:
// under kRoundedFrom points across or high they leave the same pixels (the
// outline covers what rounding there is); from there on the rounding shows.
TEST(PixelMarks, RoundingShowsFromTheRoundedSizeOn) {
  struct Case {
    float w, h;
  };
  const Case cases[] = {{3, 7}, {2, 7}, {20, 3}, {4, 7}, {6, 7}, {20, 4}, {40, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
    Coverage theirs, ours;
    Toolkit tk;
    tk.frame([&] {
      ImDrawList* dl = ImGui::GetWindowDrawList();
      // Lines by their vertices' colours: the test's rasterizer reads no texture.
      dl->Flags &= ~ImDrawListFlags_AntiAliasedLinesUseTex;
      const ImVec2 p0(10, 3), p1(10 + c.w, 3 + c.h);
      const ImU32 fill = IM_COL32(230, 200, 120, 255), outline = IM_COL32(0, 0, 0, 255);
      int start = dl->IdxBuffer.Size;
      dl->AddRectFilled(p0, p1, fill, 2.0f);
      dl->AddRect(p0, p1, outline, 2.0f, 0, 1.0f);
      theirs = raster(dl, start, 64, 16, 1.0f, {90, 90, 90});
      start = dl->IdxBuffer.Size;
      const PixelSpan x = pixel_span(p0.x, p1.x, 1), y = pixel_span(p0.y, p1.y, 1);
      fill_pixels(dl, x, y, 1, outline);
      fill_pixels(dl, {x.first + 1, x.last - 1}, {y.first + 1, y.last - 1}, 1, fill);
      ours = raster(dl, start, 64, 16, 1.0f, {90, 90, 90});
    });
    float most = 0;
    for (std::size_t i = 0; i < ours.colour.size(); ++i)
      for (std::size_t k = 0; k < 3; ++k) most = std::max(most, std::fabs(ours.colour[i][k] - theirs.colour[i][k]));
    if (shows_rounding(c.w, c.h)) EXPECT_GT(most, 40.0f);
    else EXPECT_LT(most, 1.0f);
  }
}

// ---- hit tests ----

TEST(EditHitTests, RowEdges) {
  // Boundaries 0.05 points apart tie; the upper one wins.
  const std::vector<std::pair<float, float>> rows{{0.0f, 10.0f}, {10.0f, 10.05f}, {10.05f, 150.0f}};
  EXPECT_EQ(nearest_row_edge(rows, 10.04f), 10.0f);
  EXPECT_EQ(nearest_row_edge(rows, 10.3f), 10.05f);
  const std::vector<std::pair<float, float>> gap{{0.0f, 50.0f}, {50.0f, 100.0f}};
  EXPECT_EQ(nearest_row_edge(gap, 400.0f), 100.0f);  // below the last row
  EXPECT_EQ(nearest_row_edge({}, 10.0f), std::nullopt);
  const std::vector<std::pair<float, float>> tie{{10.0f, 20.0f}, {10.05f, 30.0f}};
  EXPECT_EQ(nearest_row_edge(tie, 10.02f), 10.0f);  // same tenths: the earlier
  EXPECT_EQ(tenths_distance(1.0, 1.05), 0);
  EXPECT_EQ(tenths_distance(kNaN, 1.0), 0);
}

TEST(EditHitTests, TempoChanges) {
  const TimelineMapping view{0.0, 0, 100.0};  // 100 samples per point
  const timebase::TempoMap one{{{0, 120.0}}, {}};
  EXPECT_EQ(nearest_tempo_change(timebase::TempoIndex(one, 48000), view, 10.0f), std::nullopt);
  // 120 bpm: a quarter (960 ticks) is 24000 samples, 240 points here.
  const timebase::TempoMap map{{{0, 120.0}, {960, 60.0}, {2880, 90.0}}, {}};
  const timebase::TempoIndex tempo(map, 48000);
  auto hit = nearest_tempo_change(tempo, view, 1000.0f);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->index, 2u);
  EXPECT_EQ(hit->sample, 24000 + 96000);
  hit = nearest_tempo_change(tempo, view, 0.0f);  // no limit: the nearest after tick 0
  EXPECT_EQ(hit->index, 1u);
}

TEST(EditHitTests, AutomationPoints) {
  const TimelineMapping view{0.0, 0, 1.0};
  // Lane 0..108: y = 104 - 100 n.
  EXPECT_FLOAT_EQ(automation_point_y(0.5f, 0, 1, 0, 108), 54.0f);
  EXPECT_FLOAT_EQ(automation_point_y(7.0f, 0, 1, 0, 108), 4.0f);    // above the range: top edge
  EXPECT_FLOAT_EQ(automation_point_y(-7.0f, 0, 1, 0, 108), 104.0f);
  const std::vector<model::AutomationPoint> same{{100, 0.5f}, {100, 0.5f}};
  auto hit = automation_point_at(same, 0, 1, 0, 108, view, 100, 54);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->index, 0u);
  const std::vector<model::AutomationPoint> pts{{100, 0.5f}, {200, 0.5f}};
  EXPECT_TRUE(automation_point_at(pts, 0, 1, 0, 108, view, 106.0f, 54));
  EXPECT_FALSE(automation_point_at(pts, 0, 1, 0, 108, view, 106.01f, 54));
  hit = automation_point_at(pts, 0, 1, 0, 108, view, 197.0f, 54);  // a later point strictly nearer
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->index, 1u);
  EXPECT_FLOAT_EQ(hit->distance, 3.0f);
}

// ---- list orders ----

model::Clip audio_clip(std::uint64_t id, std::uint64_t source) {
  model::Clip c;
  c.id = id;
  c.content = model::AudioContent{source, 0};
  return c;
}

TEST(ListOrders, SpotPaletteAndRemovedSources) {
  model::Session s = model::default_session();
  model::Track a, b;
  a.id = 1;
  b.id = 2;
  a.playlists.push_back(model::Playlist{"a", {audio_clip(10, 7), audio_clip(11, 7)}});
  b.playlists.push_back(model::Playlist{"b", {audio_clip(20, 7)}});
  b.playlists.push_back(model::Playlist{"alt", {audio_clip(30, 7), audio_clip(31, 8)}});  // inactive
  s.tracks = {a, b};
  const std::vector<std::uint64_t> req{10, 99, 20, 11};
  EXPECT_EQ(order_clips_for_spot(s, req, 2), (std::vector<std::uint64_t>{20, 10, 99, 11}));
  EXPECT_EQ(order_clips_for_spot(s, req, 1), (std::vector<std::uint64_t>{10, 11, 99, 20}));

  const PaletteScore results[] = {{5, "Zoom"}, {9, "Bounce"}, {5, "Cut"}, {5, "Cut"}, {9, "Audio"}};
  EXPECT_EQ(order_palette_results(results), (std::vector<std::size_t>{4, 1, 2, 3, 0}));

  model::Source kick;
  kick.id = 7;
  kick.name = "Kick";
  kick.channels = 1;
  model::Source other;
  other.id = 9;
  other.name = "Snare";
  s.sources = {kick, other};
  for (std::string_view f : {"kick", "(1ch", "1ch)", ""}) EXPECT_TRUE(audio_file_matches(f, kick)) << f;
  EXPECT_FALSE(audio_file_matches("2ch", kick));

  // Inactive playlists count; clips removed anyway do not; unused files go.
  const std::vector<std::uint64_t> chosen{9, 7};
  auto uses = clips_using_sources(s, chosen, {10, 11, 20});
  ASSERT_EQ(uses.size(), 1u);
  EXPECT_EQ(uses[0].name, "Kick");
  EXPECT_EQ(uses[0].clips, 1u);
}

// ---- choice lists ----

TEST(ChoiceLists, TablesAndPicks) {
  EXPECT_EQ(CHANNEL_FORMAT_CHOICES[15], "1st Order Ambisonics");
  EXPECT_EQ(CHANNEL_FORMAT_CHOICES[14], "7.1.2");
  EXPECT_EQ(CHANNEL_FORMAT_CHOICES[22], "5.0.2");
  EXPECT_EQ(CHANNEL_FORMAT_CHOICES.back(), "9.1.6");
  EXPECT_EQ(bounce_bit_depth_label("32f"), "32f-bit");
  EXPECT_EQ(SAMPLE_RATE_CHOICES.size(), 8u);
  EXPECT_EQ(sample_rate_label(44100), "44100 Hz");

  std::string kind = "audio", name = "My drums";
  pick_track_kind(TRACK_KIND_CHOICES[4], kind, name);
  EXPECT_EQ(kind, "instrument");
  EXPECT_EQ(name, "Inst");

  std::uint8_t key = 0;
  bool dir = true;
  pick_credits_sort(3, key, dir);  // "Lines added" turns the flag off
  EXPECT_EQ(key, 3);
  EXPECT_FALSE(dir);
  pick_credits_sort(9, key, dir);
  EXPECT_TRUE(dir);

  // A field holding no label selects nothing; picking replaces it.
  Toolkit tk;
  std::string format = "stereo";
  tk.frame([&] { channel_format_choices_ui(format); });
  EXPECT_EQ(format, "stereo");
}

// ---- row colours and waveform columns ----

TEST(ClipWaveform, TrackRowColours) {
  struct Case {
    model::Rgb colour;
    bool selected;
    float tint;
    bool light;
    mix::Color header, lane;
  } cases[] = {
      {{255, 0, 0}, true, 1.0f, false, mix::rgb(170, 44, 44), mix::rgb(83, 32, 33)},
      {{255, 0, 0}, false, 1.0f, false, mix::rgb(160, 20, 20), mix::rgb(80, 29, 30)},
      {{255, 0, 0}, true, 0.0f, false, mix::rgb(52, 58, 66), mix::rgb(40, 40, 41)},
      {{1, 2, 3}, true, -3.0f, true, mix::rgb(184, 200, 224), mix::rgb(202, 204, 208)},
      {{1, 2, 3}, false, kNaN, true, mix::rgb(216, 218, 222), mix::rgb(210, 212, 216)},
      {{255, 0, 0}, false, 7.0f, false, mix::rgb(160, 20, 20), mix::rgb(80, 29, 30)},  // tint clamped to 1
  };
  for (const auto& c : cases) {
    const RowColours got = track_row_colors(c.colour, c.selected, c.tint, c.light);
    EXPECT_EQ(got.header, c.header) << int(c.colour.r) << " " << c.selected << " " << c.tint;
    EXPECT_EQ(got.lane, c.lane) << int(c.colour.r) << " " << c.selected << " " << c.tint;
  }
}

TEST(ClipWaveform, ColumnSpansAndMeshes) {
  const WaveBand band = wave_band(0.0f, 100.0f, 1.0f);
  EXPECT_FLOAT_EQ(band.cy, 50.5f);  // the middle of a pixel
  EXPECT_FLOAT_EQ(band.hh, 46.0f);
  const ColumnValue v{true, -0.5f, 0.25f};
  const WaveformColumn n = column_span(v, 1.0f, 1.0f, band, false);
  EXPECT_FLOAT_EQ(n.top, 50.5f - 0.25f * 46);
  EXPECT_FLOAT_EQ(n.bottom, 50.5f + 0.5f * 46);
  const WaveformColumn r = column_span(v, 1.0f, 1.0f, band, true);
  EXPECT_FLOAT_EQ(r.bottom, band.yb);
  EXPECT_FLOAT_EQ(r.top, band.yb - 2 * 0.5f * 46);
  // Zoom 4: every value above 0.25 reaches the band's limit.
  EXPECT_FLOAT_EQ(column_span(ColumnValue{true, -0.3f, 0.3f}, 1.0f, 4.0f, band, false).top, 50.5f - 46);
  // A gain of 0 is a flat line at the centre; a NaN gain counts as 0.
  EXPECT_FLOAT_EQ(column_span(v, 0.0f, 1.0f, band, false).top, 50.5f);
  EXPECT_FLOAT_EQ(column_span(v, kNaN, 1.0f, band, true).top, band.yb);
  EXPECT_FALSE(column_span(ColumnValue{}, 1.0f, 1.0f, band, false).present);

  const std::vector<WaveformColumn> cols{{true, 10, 20}, {true, 12, 22}, {false, 0, 0}, {true, 15, 15}};
  Toolkit tk;
  int plain = 0, rect = 0, outl = 0;
  ImU32 fill = 0;
  tk.frame([&] {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    auto vertices = [&](bool rectified, bool outlines) {
      const int from = dl->VtxBuffer.Size;
      paint_waveform_columns(dl, cols, 0, 1, mix::rgb(200, 100, 50), rectified, outlines, -1e9f, 1e9f);
      return dl->VtxBuffer.Size - from;
    };
    plain = vertices(false, false);
    const int from = dl->VtxBuffer.Size;
    rect = vertices(true, true);
    fill = dl->VtxBuffer[from + 1].col;
    outl = vertices(false, true);
  });
  // Every bar has its pixel's left and right edge: 3 bars of 2 edges.
  EXPECT_EQ(plain, 3 * 2 * 4);
  EXPECT_EQ(rect, 2 * plain);  // fill and top outline only
  EXPECT_EQ(outl, 3 * plain);
  EXPECT_EQ(fill, mix::to_im(outline_fill(mix::rgb(200, 100, 50))));
  EXPECT_EQ(outline_fill(mix::Color{200, 100, 50, 255}), (mix::Color{110, 55, 28, 140}));
}

// The triangles a draw list got since index `from`, each as its three
// (x, y, colour) corners sorted, the whole list sorted; zero-area ones left out.
using Corner = std::tuple<float, float, ImU32>;
std::vector<std::array<Corner, 3>> drawn_triangles(const ImDrawList* dl, int from) {
  std::vector<std::array<Corner, 3>> out;
  const ImDrawCmd& cmd = dl->CmdBuffer.back();
  for (int i = from; i + 2 < dl->IdxBuffer.Size; i += 3) {
    std::array<Corner, 3> t;
    for (int k = 0; k < 3; ++k) {
      const ImDrawVert& v = dl->VtxBuffer[static_cast<int>(cmd.VtxOffset) + dl->IdxBuffer[i + k]];
      t[static_cast<std::size_t>(k)] = Corner{v.pos.x, v.pos.y, v.col};
    }
    const auto& [ax, ay, ac] = t[0];
    const auto& [bx, by, bc] = t[1];
    const auto& [cx, cy, cc] = t[2];
    if ((bx - ax) * (cy - ay) - (cx - ax) * (by - ay) == 0) continue;
    std::sort(t.begin(), t.end());
    out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The bars of the columns as the waveform painter states them, one pixel
// wide each, built with the glyph geometry's columns: every present column
// at its pixel's left and right edge (widened to a pixel about its middle
// when thinner, inset by the half-pixel feather), bands not joined across
// gaps.
void bars_by_rule(WaveMesh& mesh, std::span<const WaveformColumn> cols, float x0, mix::Color colour) {
  std::optional<std::uint32_t> prev;
  for (std::size_t j = 0; j < cols.size(); ++j) {
    if (!cols[j].present) {
      prev.reset();
      continue;
    }
    float top = std::min(cols[j].top, cols[j].bottom), bottom = std::max(cols[j].top, cols[j].bottom);
    if (bottom - top < 1) {
      const float m = (top + bottom) * 0.5f;
      top = m - 0.5f;
      bottom = m + 0.5f;
    }
    const float x = x0 + static_cast<float>(j);
    push_wave_column(mesh, x, top + 0.5f, bottom - 0.5f, colour, 0.5f, prev);
    push_wave_column(mesh, x + 1, top + 0.5f, bottom - 0.5f, colour, 0.5f, prev);
  }
}

TEST(ClipWaveform, BarsFollowTheColumnRuleAndStopAtTheCut) {
  // A band, a gap, a flat stretch (no solid middle) and a last band.
  const std::vector<WaveformColumn> cols{{true, 10, 20}, {true, 12, 22}, {true, 11, 25}, {false, 0, 0},
                                         {true, 15, 15}, {true, 15, 15.2f}, {false, 0, 0},  {true, 5, 30},
                                         {true, 6, 28},  {true, 8, 26},     {true, 9, 29}};
  const mix::Color ink = mix::rgb(200, 100, 50);
  for (const bool outlines : {false, true}) {
    WaveMesh mesh;
    bars_by_rule(mesh, cols, 100, outlines ? outline_fill(ink) : ink);
    if (outlines) {
      // The outline bars of the top and the bottom edge, in the full colour.
      for (const bool top_edge : {true, false}) {
        std::vector<WaveformColumn> edge(cols.size());
        auto at = [&](std::size_t k) { return top_edge ? cols[k].top : cols[k].bottom; };
        for (std::size_t j = 0; j < cols.size(); ++j) {
          if (!cols[j].present) continue;
          float lo = at(j), hi = at(j);
          if (j > 0 && cols[j - 1].present) lo = std::min(lo, (at(j) + at(j - 1)) / 2), hi = std::max(hi, (at(j) + at(j - 1)) / 2);
          if (j + 1 < cols.size() && cols[j + 1].present)
            lo = std::min(lo, (at(j) + at(j + 1)) / 2), hi = std::max(hi, (at(j) + at(j + 1)) / 2);
          edge[j] = WaveformColumn{true, lo - 0.5f, hi + 0.5f};
        }
        bars_by_rule(mesh, edge, 100, ink);
      }
    }
    std::vector<std::array<Corner, 3>> want;
    for (std::size_t i = 0; i < mesh.indices.size(); i += 3) {
      std::array<Corner, 3> t;
      for (int k = 0; k < 3; ++k) {
        const MeshVertex& v = mesh.vertices[mesh.indices[i + static_cast<std::size_t>(k)]];
        t[static_cast<std::size_t>(k)] = Corner{v.x, v.y, mix::to_im(v.colour)};
      }
      const auto& [ax, ay, ac] = t[0];
      const auto& [bx, by, bc] = t[1];
      const auto& [cx, cy, cc] = t[2];
      if ((bx - ax) * (cy - ay) - (cx - ax) * (by - ay) == 0) continue;
      std::sort(t.begin(), t.end());
      want.push_back(t);
    }
    std::sort(want.begin(), want.end());
    Toolkit tk;
    std::vector<std::array<Corner, 3>> got, cut;
    float lo = 1e9f, hi = -1e9f;
    std::size_t at_left = 0;
    tk.frame([&] {
      ImDrawList* dl = ImGui::GetWindowDrawList();
      int from = dl->IdxBuffer.Size;
      paint_waveform_columns(dl, cols, 100, 1, ink, false, outlines, -1e9f, 1e9f);
      got = drawn_triangles(dl, from);
      from = dl->IdxBuffer.Size;
      const int vfrom = dl->VtxBuffer.Size;
      paint_waveform_columns(dl, cols, 100, 1, ink, false, outlines, 107.5f, 110.0f);
      cut = drawn_triangles(dl, from);
      for (int v = vfrom; v < dl->VtxBuffer.Size; ++v) {
        lo = std::min(lo, dl->VtxBuffer[v].pos.x);
        hi = std::max(hi, dl->VtxBuffer[v].pos.x);
        if (dl->VtxBuffer[v].pos.x == 107.5f) ++at_left;
      }
    });
    EXPECT_EQ(got, want) << "outlines " << outlines;
    // Cut inside the last band: nothing outside, the left edge interpolated,
    // and the mesh's triangles between the bounds all there.
    EXPECT_FLOAT_EQ(lo, 107.5f);
    EXPECT_FLOAT_EQ(hi, 110.0f);
    EXPECT_EQ(at_left, outlines ? 12u : 4u);
    std::size_t inside = 0;
    for (const auto& t : want) {
      if (std::get<0>(t[0]) < 108.0f || std::get<0>(t[2]) > 110.0f) continue;
      ++inside;
      EXPECT_TRUE(std::binary_search(cut.begin(), cut.end(), t));
    }
    EXPECT_GT(inside, 0u);
    if (!outlines) {
      // Half way across the pixel of the column at 107 (top 5): its own top,
      // not one blended towards the next column's.
      EXPECT_TRUE(std::any_of(cut.begin(), cut.end(), [](const auto& t) {
        return std::any_of(t.begin(), t.end(), [](const Corner& c) {
          return std::get<0>(c) == 107.5f && std::fabs(std::get<1>(c) - 5.0f) < 1e-4f;
        });
      }));
    }
  }
}

// The rows that the triangles drawn since index `from` cover on the
// vertical line at `x`: the lowest and highest y any of them reaches there.
std::pair<float, float> covered_at(const ImDrawList* dl, int from, float x) {
  float lo = 1e9f, hi = -1e9f;
  const ImDrawCmd& cmd = dl->CmdBuffer.back();
  for (int i = from; i + 2 < dl->IdxBuffer.Size; i += 3) {
    std::array<ImVec2, 3> p;
    for (int k = 0; k < 3; ++k) p[static_cast<std::size_t>(k)] = dl->VtxBuffer[static_cast<int>(cmd.VtxOffset) + dl->IdxBuffer[i + k]].pos;
    for (int k = 0; k < 3; ++k) {
      const ImVec2 a = p[static_cast<std::size_t>(k)], b = p[static_cast<std::size_t>((k + 1) % 3)];
      if (a.x == b.x || x < std::min(a.x, b.x) || x > std::max(a.x, b.x)) continue;
      const float y = a.y + (x - a.x) / (b.x - a.x) * (b.y - a.y);
      lo = std::min(lo, y);
      hi = std::max(hi, y);
    }
  }
  return {lo, hi};
}

TEST(ClipWaveform, APeakInOneColumnCoversItsWholePixel) {
  // A click: silence, one column reaching from 10 to 90, silence again. Its
  // pixel is covered to the full peak across its width, and the pixels
  // beside it stay a flat line, as bars of one pixel each are.
  const std::vector<WaveformColumn> cols{{true, 50, 50}, {true, 50, 50}, {true, 10, 90}, {true, 50, 50}, {true, 50, 50}};
  Toolkit tk;
  std::vector<std::pair<float, float>> at;
  tk.frame([&] {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const int from = dl->IdxBuffer.Size;
    paint_waveform_columns(dl, cols, 100, 1, mix::rgb(200, 100, 50), false, false, -1e9f, 1e9f);
    for (const float x : {101.5f, 102.1f, 102.5f, 102.9f, 103.5f}) at.push_back(covered_at(dl, from, x));
  });
  for (std::size_t k : {1u, 2u, 3u}) {
    EXPECT_FLOAT_EQ(at[k].first, 10.0f) << k;
    EXPECT_FLOAT_EQ(at[k].second, 90.0f) << k;
  }
  for (std::size_t k : {0u, 4u}) {
    EXPECT_FLOAT_EQ(at[k].first, 49.5f) << k;
    EXPECT_FLOAT_EQ(at[k].second, 50.5f) << k;
  }
}

TEST(ClipWaveform, ColumnCacheReadsOncePerViewAndForgetsOldEntries) {
  std::vector<float> samples(48000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.5f;
  const audio_io::WaveformPeaks peaks = audio_io::build_peak_pyramid(samples);
  WaveColumnCache cache;
  const auto direct = waveform_column_values(peaks, samples, 1000, 300, 10, 50, false);
  const auto& first = cache.values(peaks, samples, 1000, 300, 10, 50, false, 1);
  ASSERT_EQ(first.size(), direct.size());
  for (std::size_t i = 0; i < direct.size(); ++i) {
    EXPECT_EQ(first[i].present, direct[i].present);
    EXPECT_EQ(first[i].min, direct[i].min);
    EXPECT_EQ(first[i].max, direct[i].max);
  }
  EXPECT_EQ(&cache.values(peaks, samples, 1000, 300, 10, 50, false, 2), &first);
  EXPECT_EQ(cache.size(), 1u);
  // Power mode and another start are other entries.
  const auto& power = cache.values(peaks, samples, 1000, 300, 10, 50, true, 2);
  EXPECT_EQ(power.front().min, -power.front().max);
  (void)cache.values(peaks, samples, 1300, 300, 10, 50, false, 2);
  EXPECT_EQ(cache.size(), 3u);
  for (std::size_t i = cache.size(); i < WaveColumnCache::kKeep; ++i)
    (void)cache.values(peaks, samples, 2000.0 + static_cast<double>(i), 300, 10, 2, false, 3);
  EXPECT_EQ(cache.size(), WaveColumnCache::kKeep);
  // Once full, entries unused since frame 3 or before go at frame 5; one
  // used at frame 4 stays.
  (void)cache.values(peaks, samples, 1000, 300, 10, 50, false, 4);
  (void)cache.values(peaks, samples, 1600, 300, 10, 50, false, 5);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.values(peaks, samples, 1000, 300, 10, 50, false, 5).size(), 50u);
  EXPECT_EQ(cache.size(), 2u);
  // Wide views count by columns: old ones go before memory grows far.
  WaveColumnCache wide;
  for (int f = 0; f < 40; ++f)
    (void)wide.values(peaks, samples, static_cast<double>(f), 1, 0, 40000, false, static_cast<std::uint64_t>(f));
  EXPECT_LE(wide.size(), WaveColumnCache::kKeepColumns / 40000 + 2);
}

TEST(MeshDraw, SimplifiedPolylineKeepsTheShape) {
  auto distance_to = [](const std::vector<ImVec2>& line, ImVec2 p) {
    float best = 1e9f;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
      const ImVec2 a = line[i], b = line[i + 1];
      const float dx = b.x - a.x, dy = b.y - a.y, l2 = dx * dx + dy * dy;
      const float t = l2 > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / l2, 0.0f, 1.0f) : 0.0f;
      best = std::min(best, std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy));
    }
    return best;
  };
  std::vector<ImVec2> straight, arc, zigzag, out;
  for (int i = 0; i <= 100; ++i) straight.emplace_back(static_cast<float>(i) * 0.25f, 3.0f + static_cast<float>(i) * 0.5f);
  simplify_polyline(straight, 0.1f, out);
  ASSERT_EQ(out.size(), 3u);  // at most 64 points looked ahead
  EXPECT_EQ(out.back().x, straight.back().x);
  for (int i = 0; i <= 400; ++i) {
    const float a = static_cast<float>(i) / 400.0f * 1.5707964f;
    arc.emplace_back(50.0f * std::cos(a), 50.0f * std::sin(a));
  }
  simplify_polyline(arc, 0.1f, out);
  EXPECT_LT(out.size(), 60u);
  EXPECT_GT(out.size(), 5u);
  EXPECT_EQ(out.front().x, arc.front().x);
  EXPECT_EQ(out.back().y, arc.back().y);
  for (const ImVec2& p : arc) EXPECT_LE(distance_to(out, p), 0.1f + 1e-4f);
  for (int i = 0; i < 20; ++i) zigzag.emplace_back(static_cast<float>(i), (i % 2) ? 1.0f : 0.0f);
  simplify_polyline(zigzag, 0.1f, out);
  EXPECT_EQ(out.size(), zigzag.size());
  simplify_polyline(std::span<const ImVec2>(zigzag.data(), 1), 0.1f, out);
  EXPECT_EQ(out.size(), 1u);
}

// ---- recent sessions, palette, menu list ----

TEST(ShellPieces, RecentSessions) {
  std::vector<std::string> list;
  EXPECT_FALSE(push_recent_session(list, ""));
  EXPECT_TRUE(push_recent_session(list, "/s/A.ostp"));
  EXPECT_FALSE(push_recent_session(list, "/s/A.ostp"));  // saved again: no change
  // Two spellings are two files on this system: both stay.
  EXPECT_TRUE(push_recent_session(list, "/s/a.OSTP"));
  EXPECT_EQ(list, (std::vector<std::string>{"/s/a.OSTP", "/s/A.ostp"}));
  // The same file spelled another way replaces the old entry.
  EXPECT_TRUE(push_recent_session(list, "/s/./A.ostp"));
  EXPECT_EQ(list, (std::vector<std::string>{"/s/./A.ostp", "/s/a.OSTP"}));
  for (int i = 0; i < 10; ++i) push_recent_session(list, "/n/" + std::to_string(i) + ".ostp");
  EXPECT_EQ(list.size(), 10u);
  EXPECT_EQ(list.back(), "/n/0.ostp");  // the oldest pushed out
  std::vector<std::string> mixed{"/s/a.ostp", "/t/b.ostp", "/s/./a.ostp", "/s/A.ostp", "/s/x/../a.ostp"};
  remove_recent_matches(mixed, "/s/a.ostp");
  EXPECT_EQ(mixed, (std::vector<std::string>{"/t/b.ostp", "/s/A.ostp"}));

  EXPECT_EQ(recent_session_label("/Work/Film/Reel 2.ostp"), "Reel 2  —  Film");
  EXPECT_EQ(recent_session_label("/A.ostp"), "A");
  EXPECT_EQ(recent_session_label("/w/.."), "..  —  w");
  // A backslash is part of a name, not a separator.
  EXPECT_EQ(recent_session_label("/x/Exports/a\\b \u00fc.ostp"), "a\\b \u00fc  —  Exports");
  EXPECT_EQ(recent_session_label("/x/C:/A.ostp"), "A  —  C:");
  // A name that is not text: the whole path for the stem, no folder for the folder.
  EXPECT_EQ(recent_session_label("/x/caf\xe9 Mix/A.ostp"), "A");
  EXPECT_EQ(recent_session_label("/x/y/\xff.ostp"), "/x/y/\xff.ostp  —  y");
}

TEST(ShellPieces, PaletteEntriesAndMenuList) {
  EXPECT_EQ(menu_breadcrumb({}), "");
  EXPECT_EQ(menu_breadcrumb({"编辑"}), "编辑");
  EXPECT_EQ(menu_breadcrumb({"编辑", "Cut"}), "编辑 \u203a Cut");
  const auto entries = palette_entries_from_registry();
  ASSERT_FALSE(entries.empty());
  bool some_without_menu = false;
  for (const auto& e : entries) some_without_menu |= e.breadcrumb.empty();
  EXPECT_TRUE(some_without_menu);

  const json reply = menu_list_reply();
  ASSERT_EQ(reply.size(), 512u);
  std::size_t nulls = 0, mix_views = 0;
  for (const auto& row : reply) {
    ASSERT_EQ(row.size(), 2u);
    if (row["command"].is_null()) ++nulls;
    if (row["command"] == "view.mix_section") ++mix_views;
  }
  EXPECT_GT(nulls, 0u);
  EXPECT_LT(nulls, 512u);
  EXPECT_EQ(reply[0]["path"], "文件 > New...");
  // The fourteen Mix Window Views bindings, once each however often asked.
  for (int round = 0; round < 2; ++round) {
    std::size_t views = 0;
    for (const auto& b : menu_command_bindings()) views += b.path.find("Mix Window Views") != std::string_view::npos;
    EXPECT_EQ(views, 14u);
  }
}

TEST(ShellPieces, SpotRowsAndImportLabel) {
  SpotDialog d;
  d.kind = SpotKind::TrimEdge;
  EXPECT_EQ(spot_rows(d),
            (std::vector<SpotRow>{SpotRow::TimeScale, SpotRow::Start, SpotRow::End, SpotRow::Duration}));
  d.kind = SpotKind::MoveClips;
  d.recorded_at = 1000;
  EXPECT_EQ(spot_rows(d).size(), 6u);
  d.time_format = timebase::TimeFormat::Samples;
  d.start = 100;
  d.length = 4800;
  EXPECT_EQ(spot_duration_text(d, model::default_session()), "4800");
  EXPECT_EQ(import_progress_label("kick.wav", 0), "Importing kick.wav");
  EXPECT_EQ(import_progress_label("kick.wav", 3), "Importing kick.wav (3 more)");
}

}  // namespace
}  // namespace painters_test
}  // namespace ostrel::ui_shell
