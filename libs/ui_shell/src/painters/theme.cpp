// The dark and light looks, the interface scale and the desktop's colour
// scheme.
#include "ostrel/ui_shell/theme.hpp"

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#if OSTREL_HAVE_DBUS
#include <dbus/dbus.h>
#endif

#include "ostrel/ui_shell/input_events.hpp"
#include "ostrel/ui_shell/scroll_gutter.hpp"
#include "ostrel/ui_shell/ui_state.hpp"

namespace ostrel::ui_shell {

namespace {

// UI thread only.
ImGuiStyle g_base_style;  // the installed look, in points
bool g_base_ready = false;
float g_zoom = 1.0f;
float g_animation_time = kAnimationTime;

ImVec4 vec(ThemeRgb c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f); }

ImVec4 with_alpha(ThemeRgb c, float a) {
  ImVec4 v = vec(c);
  v.w = a;
  return v;
}

// The style stays in points at every scale: the frame maps points to
// pixels (window_frame.hpp).
void install_style() {
  if (!g_base_ready) {
    g_base_style = ImGuiStyle();
    ImGui::StyleColorsDark(&g_base_style);
    g_base_ready = true;
  }
  ImGui::GetStyle() = g_base_style;
}

}  // namespace

bool light_theme() { return light_theme_applied(); }

bool wanted_light(ThemeMode mode, std::optional<bool> system_light) {
  switch (mode) {
    case ThemeMode::Light: return true;
    case ThemeMode::Dark: return false;
    case ThemeMode::System: break;
  }
  return system_light.value_or(false);
}

bool theme_needs_apply(AppliedLook applied, bool want_light, bool flag_light) {
  const AppliedLook want = want_light ? AppliedLook::Light : AppliedLook::Dark;
  return applied != want || flag_light != want_light;
}

ThemeColours theme_colours(bool light) {
  ThemeColours c;
  if (light) {
    c.panel_fill = ThemeRgb{204, 206, 210};
    c.window_fill = ThemeRgb{216, 218, 222};
    c.faint_bg = ThemeRgb{216, 218, 222};
    c.extreme_bg = ThemeRgb{194, 196, 201};
    c.selection = ThemeRgb{62, 116, 180};
    c.text = ThemeRgb{24, 25, 28};
    c.inactive_fill = ThemeRgb{214, 216, 220};
    c.hovered_weak_fill = ThemeRgb{200, 203, 208};
    c.hyperlink = ThemeRgb{0, 70, 150};
  } else {
    c.panel_fill = ThemeRgb{37, 37, 38};
    c.window_fill = ThemeRgb{44, 44, 45};
    c.faint_bg = ThemeRgb{44, 44, 45};
    c.extreme_bg = ThemeRgb{28, 28, 29};
    c.selection = ThemeRgb{64, 132, 196};
    c.text = ThemeRgb{214, 214, 214};
    c.inactive_fill = ThemeRgb{58, 58, 60};
    c.hovered_weak_fill = ThemeRgb{78, 78, 80};
    c.hyperlink = ThemeRgb{90, 170, 255};
  }
  return c;
}

void apply_theme(bool light) {
  set_light_theme_applied(light);
  ImGuiStyle s;
  if (light) ImGui::StyleColorsLight(&s);
  else ImGui::StyleColorsDark(&s);
  const ThemeColours t = theme_colours(light);
  ImVec4* col = s.Colors;
  // Floating and main windows take the window fill; menu strips and docked
  // panels the panel fill.
  col[ImGuiCol_WindowBg] = vec(t.window_fill);
  col[ImGuiCol_PopupBg] = vec(t.window_fill);
  col[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  col[ImGuiCol_MenuBarBg] = vec(t.panel_fill);
  col[ImGuiCol_TitleBg] = vec(t.panel_fill);
  col[ImGuiCol_TitleBgCollapsed] = vec(t.panel_fill);
  col[ImGuiCol_TableRowBgAlt] = vec(t.faint_bg);
  col[ImGuiCol_FrameBg] = vec(t.extreme_bg);
  col[ImGuiCol_FrameBgHovered] = vec(t.hovered_weak_fill);
  col[ImGuiCol_FrameBgActive] = vec(t.hovered_weak_fill);
  col[ImGuiCol_Button] = vec(t.inactive_fill);
  col[ImGuiCol_ButtonHovered] = vec(t.hovered_weak_fill);
  col[ImGuiCol_ButtonActive] = vec(t.selection);
  col[ImGuiCol_Header] = vec(t.selection);
  col[ImGuiCol_HeaderHovered] = with_alpha(t.selection, 0.8f);
  col[ImGuiCol_HeaderActive] = vec(t.selection);
  col[ImGuiCol_CheckMark] = vec(t.text);
  col[ImGuiCol_SliderGrab] = vec(t.selection);
  col[ImGuiCol_SliderGrabActive] = vec(t.selection);
  col[ImGuiCol_TextSelectedBg] = with_alpha(t.selection, 0.45f);
  col[ImGuiCol_Text] = vec(t.text);
  s.WindowRounding = t.window_rounding;
  s.PopupRounding = t.menu_rounding;
  s.ItemSpacing = ImVec2(6.0f, 4.0f);
  s.FramePadding = ImVec2(6.0f, 2.0f);
  // The tooltip delay is `hold_early_tooltips`: the toolkit has no setting.
  g_base_style = s;
  g_base_ready = true;
  install_style();
}

std::optional<bool> light_from_color_scheme(std::uint32_t value) {
  if (value == 1) return false;
  if (value == 2) return true;
  return std::nullopt;
}

// ---- the desktop's colour scheme ----
namespace {

#if OSTREL_HAVE_DBUS
// The session bus address without starting a bus: the environment's, else
// the per-user socket when it exists.
std::optional<std::string> session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return std::string(a);
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') {
    std::error_code ec;
    const std::filesystem::path bus = std::filesystem::path(run) / "bus";
    if (std::filesystem::exists(bus, ec)) return "unix:path=" + bus.string();
  }
  return std::nullopt;
}

class PortalReader {
 public:
  ~PortalReader() {
    if (conn_ != nullptr) {
      dbus_connection_close(conn_);
      dbus_connection_unref(conn_);
    }
  }
  // 0: no answer; else the color-scheme value + 1.
  std::optional<std::uint32_t> read() {
    if (conn_ == nullptr && !connect()) return std::nullopt;
    DBusMessage* m = dbus_message_new_method_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                  "org.freedesktop.portal.Settings", "Read");
    if (m == nullptr) return std::nullopt;
    const char* ns = "org.freedesktop.appearance";
    const char* key = "color-scheme";
    dbus_message_append_args(m, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, m, 500, &err);
    dbus_message_unref(m);
    std::optional<std::uint32_t> out;
    if (reply != nullptr) {
      DBusMessageIter it;
      if (dbus_message_iter_init(reply, &it)) {
        // The value comes wrapped in one or two variants.
        for (int depth = 0; depth < 4 && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT; ++depth) {
          DBusMessageIter inner;
          dbus_message_iter_recurse(&it, &inner);
          it = inner;
        }
        if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_UINT32) {
          dbus_uint32_t v = 0;
          dbus_message_iter_get_basic(&it, &v);
          out = v;
        }
      }
      dbus_message_unref(reply);
    }
    if (dbus_error_is_set(&err)) dbus_error_free(&err);
    if (!dbus_connection_get_is_connected(conn_)) {
      dbus_connection_unref(conn_);
      conn_ = nullptr;
    }
    return out;
  }

 private:
  bool connect() {
    auto address = session_bus_address();
    if (!address) return false;
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* c = dbus_connection_open_private(address->c_str(), &err);
    if (c == nullptr) {
      dbus_error_free(&err);
      return false;
    }
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    if (!dbus_bus_register(c, &err)) {
      dbus_error_free(&err);
      dbus_connection_close(c);
      dbus_connection_unref(c);
      return false;
    }
    conn_ = c;
    return true;
  }
  DBusConnection* conn_ = nullptr;
};
#endif

// Polls the portal every 2 s on its own thread; the UI thread only reads
// the last answer.
class SchemeWatcher {
 public:
  // Without a thread of its own (the system refused one) the desktop's look
  // stays unknown.
  SchemeWatcher() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      answered_ = true;
    }
  }
  ~SchemeWatcher() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // 0 unknown, 1 dark, 2 light; waits a little for the first answer so the
  // first frame already shows the desktop's look.
  int state() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(300), [&] { return answered_; });
    return value_;
  }

 private:
  void run() {
#if OSTREL_HAVE_DBUS
    PortalReader reader;
#endif
    std::unique_lock lock(mutex_);
    while (!stop_) {
      lock.unlock();
      int v = 0;
#if OSTREL_HAVE_DBUS
      if (auto scheme = reader.read()) {
        if (auto l = light_from_color_scheme(*scheme)) v = *l ? 2 : 1;
      }
#endif
      lock.lock();
      value_ = v;
      answered_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(2), [&] { return stop_; });
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool answered_ = false;
  int value_ = 0;
  std::thread thread_;
};

}  // namespace

std::optional<bool> system_prefers_light() {
  static SchemeWatcher watcher;
  const int s = watcher.state();
  if (s == 0) return std::nullopt;
  return s == 2;
}

// ---- interface scale and motion ----

float clamp_interface_scale(float scale) {
  if (std::isnan(scale)) return 1.0f;
  return std::clamp(scale, kMinInterfaceScale, kMaxInterfaceScale);
}

std::string scale_percent_text(double value) { return fmt::format("{:.0f} %", value * 100.0); }

ScaleMotionStep scale_motion_step(float interface_scale, bool reduce_motion, bool pointer_held,
                                  ScaleMotionApplied& applied) {
  ScaleMotionStep step;
  const float scale = clamp_interface_scale(interface_scale);
  if (!applied.motion) {
    if (pointer_held) return step;
    if (std::fabs(scale - 1.0f) > FLT_EPSILON) step.zoom = scale;
  } else {
    if (reduce_motion == *applied.motion && applied.scale && scale == *applied.scale) return step;
    if (pointer_held) return step;
    step.zoom = scale;
  }
  step.animation_time = reduce_motion ? 0.0f : kAnimationTime;
  applied.scale = scale;
  applied.motion = reduce_motion;
  return step;
}

float zoom_factor() { return g_zoom; }

void set_zoom_factor(GuiContext& ctx, float zoom) {
  g_zoom = clamp_interface_scale(zoom);
  ctx.rebuild_fonts(g_zoom);
}

float animation_time() { return g_animation_time; }
void set_animation_time(float seconds) { g_animation_time = seconds; }

bool configuration_update_due(bool auto_update, bool has_configurations, double now, double& last) {
  if (!auto_update || !has_configurations) return false;
  if (!(now - last >= 2.0)) return false;
  last = now;
  return true;
}

namespace {
bool g_tooltip_now = false;  // UI thread only

// The disabled control under the pointer: the toolkit keeps no hover timer
// for one, so its time comes from here.
struct DisabledHover {
  const ImGuiContext* context = nullptr;
  std::uint32_t id = 0;
  int frame = -1;     // the last frame it was seen hovered
  double since = 0;   // the toolkit's time when the pointer came onto it
};
DisabledHover g_disabled_hover;  // UI thread only

}  // namespace

void tooltip_without_delay() { g_tooltip_now = true; }

void note_disabled_hover(std::uint32_t id) {
  const ImGuiContext* g = ImGui::GetCurrentContext();
  if (g == nullptr) return;
  DisabledHover& h = g_disabled_hover;
  // Still on it since the last frame (or again in this one): the rest goes on.
  const bool resting = h.context == g && h.id == id && (h.frame == g->FrameCount || h.frame == g->FrameCount - 1);
  if (!resting) h = DisabledHover{g, id, g->FrameCount, g->Time};
  h.frame = g->FrameCount;
}

std::optional<float> hold_early_tooltips() {
  const bool notice = std::exchange(g_tooltip_now, false);
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (g == nullptr || notice || g->DragDropActive) return std::nullopt;
  const DisabledHover& off = g_disabled_hover;
  float waited = 0.0f;
  if (g->HoveredId != 0) waited = g->HoveredIdTimer;
  else if (off.context == g && off.frame == g->FrameCount) waited = static_cast<float>(g->Time - off.since);
  else return std::nullopt;
  if (!(waited < kTooltipDelay)) return std::nullopt;
  bool held = false;
  for (ImGuiWindow* w : g->Windows) {
    if ((w->Flags & ImGuiWindowFlags_Tooltip) == 0 || !w->Active) continue;
    // Submitted this frame (a new one hidden anyway while it takes its
    // size): left out of the frame's drawing.
    w->Hidden = true;
    held = true;
  }
  if (!held) return std::nullopt;
  return kTooltipDelay - waited;
}

}  // namespace ostrel::ui_shell
