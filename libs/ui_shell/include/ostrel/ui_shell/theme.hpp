#pragma once
// The look of the GUI: the dark and light colour sets installed into the
// toolkit, the process-wide `light_theme` flag that every custom painter
// reads, the interface scale and reduced motion, and the desktop's own
// colour-scheme preference for the "system" theme.
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::ui_shell {

class GuiContext;
enum class ThemeMode : std::uint8_t;

// True while the light look is installed; false at start. Written only by
// `apply_theme`.
bool light_theme();

// The look last installed.
enum class AppliedLook : std::uint8_t { None, Dark, Light };

// The look the theme setting asks for: "system" follows the desktop's
// preference when it is known, else dark.
bool wanted_light(ThemeMode mode, std::optional<bool> system_light);
// Whether the frame must install the look again.
bool theme_needs_apply(AppliedLook applied, bool want_light, bool flag_light);

// The colours laid over the toolkit's own dark or light visuals.
// Opaque 8-bit colours. (The painters' own colour type stays out of this
// header, which the application object includes.)
struct ThemeRgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend constexpr bool operator==(const ThemeRgb&, const ThemeRgb&) = default;
};
struct ThemeColours {
  ThemeRgb panel_fill, window_fill, faint_bg, extreme_bg, selection, text, inactive_fill, hovered_weak_fill;
  // Links (the About window's contributors): a blue that reads at least
  // 4.5:1 against the window and panel fills.
  ThemeRgb hyperlink;
  float window_rounding = 6.0f;
  float menu_rounding = 4.0f;
};
ThemeColours theme_colours(bool light);

// Installs the dark (false) or light visuals into the current toolkit
// context and sets `light_theme`. The style's sizes are points at every
// zoom.
void apply_theme(bool light);

// The desktop's colour-scheme preference (the XDG portal's
// org.freedesktop.appearance color-scheme over the session bus): true for
// light, false for dark, none when nothing answers or no preference is set.
// Asked on a background thread every 2 s once first called; never blocks.
std::optional<bool> system_prefers_light();
// Maps the portal's color-scheme value: 1 prefers dark, 2 prefers light,
// 0 (no preference) and anything else give none.
std::optional<bool> light_from_color_scheme(std::uint32_t value);

// ---- interface scale and motion ----
inline constexpr float kMinInterfaceScale = 0.75f;
inline constexpr float kMaxInterfaceScale = 1.5f;
inline constexpr float kInterfaceScaleStep = 0.05f;
inline constexpr float kAnimationTime = 1.0f / 12.0f;
// Clamped to 0.75..1.5; a value that is not a number gives 1.
float clamp_interface_scale(float scale);
// The slider's value text: 1.25 gives "125 %".
std::string scale_percent_text(double value);

// What was last handed to the toolkit.
struct ScaleMotionApplied {
  std::optional<float> scale;
  std::optional<bool> motion;  // reduce_motion as last applied; none before the first
};
// What the end of a frame hands to the toolkit.
struct ScaleMotionStep {
  std::optional<float> zoom;            // a new zoom factor
  std::optional<float> animation_time;  // a new animation time
};
// One end-of-frame step: the zoom changes only while no pointer button is
// held, so a dragged scale slider does not move away under the pointer.
ScaleMotionStep scale_motion_step(float interface_scale, bool reduce_motion, bool pointer_held,
                                  ScaleMotionApplied& applied);

// The zoom factor in force (1 until changed): the interface scale that maps
// the frame's points to pixels (window_frame.hpp). Setting it asks the
// window to bake its fonts at that scale; the window's next frame runs at
// it.
float zoom_factor();
void set_zoom_factor(GuiContext& ctx, float zoom);
// Our own animations (smooth scrolls, spinners) run over this time; 0 with
// reduced motion.
float animation_time();
void set_animation_time(float seconds);

// The timed update of the active window configuration: due when on, there
// is a configuration, and 2 s of toolkit time passed since `last` (which
// then moves to `now`).
bool configuration_update_due(bool auto_update, bool has_configurations, double now, double& last);

// ---- tooltip delay ----
// A control's hover text shows once the pointer has rested on it this long.
// The toolkit has no such setting and shows tooltips at once, so each frame
// ends by holding back the hover texts that came too early.
inline constexpr float kTooltipDelay = 0.4f;
// The tooltip drawn next in this frame is a notice, not a hover text: it
// shows at once.
void tooltip_without_delay();
// At the end of a frame's drawing: hides the frame's tooltip while the
// hovered control has been hovered for less than the delay (by the
// toolkit's hover timer) and returns the seconds until it is due; none when
// nothing waits. Notices, drag previews and tooltips of no hovered control
// are not held.
std::optional<float> hold_early_tooltips();
// A disabled control (`id`, the toolkit's item id) is under the pointer this
// frame: the toolkit keeps no hover timer for one, so its hover text is held
// back by the time since the pointer came onto it.
void note_disabled_hover(std::uint32_t id);

}  // namespace ostrel::ui_shell
