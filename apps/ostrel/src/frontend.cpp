// The window, the OpenGL context and the GUI toolkit's frame: window-system
// events become the GUI's own input events, which are fed to the toolkit one
// state change per button or key per frame.
#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cfloat>
#include <cmath>
#include <optional>
#include <utility>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "desktop_app.hpp"
#include "display_loss.hpp"
#include "drag_messages.hpp"
#include "grown_size.hpp"
#include "kept_picture.hpp"
#include "options.hpp"
#include "pointer_routing.hpp"
#include "toolkit_feed.hpp"
#include "video_drivers.hpp"
#include "window_focus.hpp"
#include "window_manager.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/termination_signals.hpp"
#include "ostrel/platform/thread.hpp"
#include "ostrel/plugin_window/editor_window.hpp"
#include "ostrel/ui_shell/drawn_frame.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "ostrel/ui_shell/textures.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/ui_texts.hpp"
#include "ostrel/ui_shell/window_frame.hpp"

namespace ostrel::app {

using ui_shell::InputEvent;
using ui_shell::Key;

namespace {

constexpr std::string_view kTarget = "ostrel";
// Frames closer together than this are not all presented (about 66 Hz).
constexpr std::chrono::milliseconds kMinPresentInterval{15};
// The frame time scripted input is played at (60 frames a second).
constexpr float kSyntheticFrameTime = 1.0f / 60.0f;

Key key_from_scancode(SDL_Scancode sc) {
  if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) return static_cast<Key>(static_cast<int>(Key::A) + (sc - SDL_SCANCODE_A));
  if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_9) return static_cast<Key>(static_cast<int>(Key::Num1) + (sc - SDL_SCANCODE_1));
  if (sc == SDL_SCANCODE_0) return Key::Num0;
  if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F12) return static_cast<Key>(static_cast<int>(Key::F1) + (sc - SDL_SCANCODE_F1));
  if (sc >= SDL_SCANCODE_F13 && sc <= SDL_SCANCODE_F24) return static_cast<Key>(static_cast<int>(Key::F13) + (sc - SDL_SCANCODE_F13));
  if (sc >= SDL_SCANCODE_KP_1 && sc <= SDL_SCANCODE_KP_9) return static_cast<Key>(static_cast<int>(Key::Num1) + (sc - SDL_SCANCODE_KP_1));
  switch (sc) {
    case SDL_SCANCODE_KP_0: return Key::Num0;
    case SDL_SCANCODE_DOWN: return Key::ArrowDown;
    case SDL_SCANCODE_LEFT: return Key::ArrowLeft;
    case SDL_SCANCODE_RIGHT: return Key::ArrowRight;
    case SDL_SCANCODE_UP: return Key::ArrowUp;
    case SDL_SCANCODE_ESCAPE: return Key::Escape;
    case SDL_SCANCODE_TAB: return Key::Tab;
    case SDL_SCANCODE_BACKSPACE: return Key::Backspace;
    case SDL_SCANCODE_RETURN: case SDL_SCANCODE_KP_ENTER: return Key::Enter;
    case SDL_SCANCODE_SPACE: return Key::Space;
    case SDL_SCANCODE_INSERT: return Key::Insert;
    case SDL_SCANCODE_DELETE: return Key::Delete;
    case SDL_SCANCODE_HOME: return Key::Home;
    case SDL_SCANCODE_END: return Key::End;
    case SDL_SCANCODE_PAGEUP: return Key::PageUp;
    case SDL_SCANCODE_PAGEDOWN: return Key::PageDown;
    case SDL_SCANCODE_COPY: return Key::Copy;
    case SDL_SCANCODE_CUT: return Key::Cut;
    case SDL_SCANCODE_PASTE: return Key::Paste;
    case SDL_SCANCODE_COMMA: case SDL_SCANCODE_KP_COMMA: return Key::Comma;
    case SDL_SCANCODE_BACKSLASH: return Key::Backslash;
    case SDL_SCANCODE_SLASH: case SDL_SCANCODE_KP_DIVIDE: return Key::Slash;
    case SDL_SCANCODE_LEFTBRACKET: return Key::OpenBracket;
    case SDL_SCANCODE_RIGHTBRACKET: return Key::CloseBracket;
    case SDL_SCANCODE_GRAVE: return Key::Backtick;
    case SDL_SCANCODE_MINUS: case SDL_SCANCODE_KP_MINUS: return Key::Minus;
    case SDL_SCANCODE_PERIOD: case SDL_SCANCODE_KP_PERIOD: return Key::Period;
    case SDL_SCANCODE_KP_PLUS: return Key::Plus;
    case SDL_SCANCODE_EQUALS: case SDL_SCANCODE_KP_EQUALS: return Key::Equals;
    case SDL_SCANCODE_SEMICOLON: return Key::Semicolon;
    case SDL_SCANCODE_APOSTROPHE: return Key::Quote;
    case SDL_SCANCODE_AC_BACK: return Key::BrowserBack;
    case SDL_SCANCODE_LSHIFT: return Key::ShiftLeft;
    case SDL_SCANCODE_RSHIFT: return Key::ShiftRight;
    case SDL_SCANCODE_LCTRL: return Key::ControlLeft;
    case SDL_SCANCODE_RCTRL: return Key::ControlRight;
    case SDL_SCANCODE_LALT: return Key::AltLeft;
    case SDL_SCANCODE_RALT: return Key::AltRight;
    case SDL_SCANCODE_LGUI: return Key::MetaLeft;
    case SDL_SCANCODE_RGUI: return Key::MetaRight;
    case SDL_SCANCODE_NONUSBACKSLASH: return Key::IntlBackslash;
    default: return Key::None;
  }
}

ui_shell::Modifiers modifiers_from_sdl(Uint16 mod) {
  ui_shell::Modifiers m;
  m.alt = (mod & KMOD_ALT) != 0;
  m.ctrl = (mod & KMOD_CTRL) != 0;
  m.shift = (mod & KMOD_SHIFT) != 0;
  m.command = m.ctrl;  // off Apple platforms the command modifier is Ctrl
  return m;
}

// A native window's size and its drawable's, for its frame set-up.
ui_shell::WindowPixels window_pixels(SDL_Window* window) {
  ui_shell::WindowPixels p;
  SDL_GetWindowSize(window, &p.width, &p.height);
  SDL_GL_GetDrawableSize(window, &p.drawable_width, &p.drawable_height);
  return p;
}

// A new interface scale, text size or character: the atlas all windows
// share is built again, with its texture, before any window's frame (the
// main context current). True when it was.
bool refresh_font_atlas() {
  if (!ui_shell::font_atlas_stale()) return false;
  ui_shell::build_font_atlas(*ImGui::GetIO().Fonts);
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
  return true;
}

// The pointer's buttons as the window system holds them now, in the order
// the routing counts them (primary, secondary, middle); none while a button
// event made before is still on its way (read after the state, so that one
// the state already shows is found queued).
std::optional<std::uint32_t> pointer_buttons_down() {
  const Uint32 s = SDL_GetGlobalMouseState(nullptr, nullptr);
  SDL_PumpEvents();
  if (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP) > 0) return std::nullopt;
  return ((s & SDL_BUTTON_LMASK) != 0 ? 1u : 0u) | ((s & SDL_BUTTON_RMASK) != 0 ? 2u : 0u) |
         ((s & SDL_BUTTON_MMASK) != 0 ? 4u : 0u);
}

// The window's state as the repaint handle of other threads sees it.
struct WakeState {
  std::mutex mutex;  // held while posting, so shut-down never races a post
  bool alive = true;
  Uint32 event_type = 0;
};

// Movie pictures as OpenGL textures on the UI thread. The textures still
// alive when the window closes go with the context.
class GlTextureHost final : public ui_shell::TextureHost {
 public:
  ui_shell::TextureId create(std::string_view, std::uint32_t width, std::uint32_t height,
                             const std::uint8_t* rgba) override {
    GLuint name = 0;
    glGenTextures(1, &name);
    if (name == 0) return 0;
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    upload(width, height, rgba);
    note_upload(static_cast<ui_shell::TextureId>(name));
    return static_cast<ui_shell::TextureId>(name);
  }
  void replace(ui_shell::TextureId texture, std::uint32_t width, std::uint32_t height,
               const std::uint8_t* rgba) override {
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
    upload(width, height, rgba);
    note_upload(texture);
  }
  void destroy(ui_shell::TextureId texture) override {
    const auto name = static_cast<GLuint>(texture);
    glDeleteTextures(1, &name);
  }
  DrawCallback premultiplied_blend() const override { return &blend_premultiplied; }
  // Pictures made or replaced since the last present: the same texture name
  // may now show other pixels.
  bool any_uploaded() const { return !uploaded_.empty(); }
  const std::vector<ImTextureID>& uploaded() const { return uploaded_; }
  void presented() { uploaded_.clear(); }

 private:
  std::vector<ImTextureID> uploaded_;
  // A video replaces the same texture frame after frame: each name once.
  void note_upload(ui_shell::TextureId texture) {
    const auto id = reinterpret_cast<ImTextureID>(texture);
    if (std::find(uploaded_.begin(), uploaded_.end(), id) == uploaded_.end()) uploaded_.push_back(id);
  }
  // The pictures carry premultiplied colour: the source counts once, not
  // again by its alpha. The renderer's own blend comes back with its reset.
  static void blend_premultiplied(const ImDrawList*, const ImDrawCmd*) { glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA); }
  static void upload(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, rgba);
  }
};

// One native window's input and picture: window-system events become the
// GUI's input events (its pointer's through the routing of all windows),
// fed to the window's toolkit context one state change per button or key per
// frame; files dropped on it; and what it last showed.
class WindowSurface {
 public:
  // `min_points`: the smallest inner size the window may take, in points.
  WindowSurface(SDL_Window* window, std::array<float, 2> min_points, PointerRouting& routing)
      : window_(window), x_window_(native_window_id(window)), routing_(routing), min_points_(min_points) {}
  WindowSurface(const WindowSurface&) = delete;
  WindowSurface& operator=(const WindowSurface&) = delete;

  SDL_Window* window() const { return window_; }
  Uint32 id() const { return SDL_GetWindowID(window_); }
  unsigned long x_window() const { return x_window_; }
  // Sets up the window's toolkit context for a frame at the interface
  // scale `scale`: every native window takes a change of the scale or of its
  // size here, the same way. The frame's units are the window's pixels in
  // points (its pointer positions become points by them; input gathered
  // before was aimed at the picture on the screen, drawn with the units
  // before), and the smallest size the window manager lets the window take
  // is its minimum in points at that scale. The context need not be current.
  void begin_frame(ImGuiContext& context, float scale) {
    units_ = ui_shell::begin_window_frame(context, window_pixels(window_), scale);
    if (scale != min_scale_) {
      const bool change = min_scale_ > 0.0f;
      min_scale_ = scale;
      const std::array<int, 2> px = minimum_pixels(scale);
      if (px != min_pixels_) {
        min_pixels_ = px;
        set_minimum_size_hint(window_, px[0], px[1]);
        // Grown by a larger scale, the window takes its own size again at
        // a smaller one (the window manager only ever grows it). Not at the
        // first frame, whose size is the settings' own.
        std::array<int, 2> size{};
        SDL_GetWindowSize(window_, &size[0], &size[1]);
        const bool maximized = (SDL_GetWindowFlags(window_) & SDL_WINDOW_MAXIMIZED) != 0;
        if (change && !maximized)
          if (const auto to = size_for_new_minimum(grown_, size, px)) SDL_SetWindowSize(window_, (*to)[0], (*to)[1]);
      }
    }
  }

  // The smallest size the window manager lets the window take, in pixels;
  // none before the first frame set it.
  std::optional<std::array<int, 2>> minimum_size() const {
    return min_pixels_[0] >= 0 ? std::optional<std::array<int, 2>>(min_pixels_) : std::nullopt;
  }

  // A position in this window's points as a position on the screen, in
  // pixels, and back.
  std::array<float, 2> to_screen(std::array<float, 2> at) const {
    int x = 0, y = 0;
    SDL_GetWindowPosition(window_, &x, &y);
    return {static_cast<float>(x) + at[0] * units_.pointer_scale, static_cast<float>(y) + at[1] * units_.pointer_scale};
  }
  std::array<float, 2> from_screen(std::array<float, 2> at) const {
    int x = 0, y = 0;
    SDL_GetWindowPosition(window_, &x, &y);
    return {(at[0] - static_cast<float>(x)) / units_.pointer_scale, (at[1] - static_cast<float>(y)) / units_.pointer_scale};
  }

  // ---- input
  // The events left from the last frame start this one.
  void begin_gather() {
    raw_ = std::move(carried_);
    carried_.clear();
    close_requested_ = false;
  }
  std::vector<InputEvent>& raw() { return raw_; }
  const std::vector<InputEvent>& frame_events() const { return frame_events_; }
  bool close_requested() const { return close_requested_; }
  bool has_carried() const { return !carried_.empty(); }
  // Its floating windows drawn away from their own places.
  ui_shell::MovedInWindows& moved_in() { return moved_in_; }

  // An event addressed to this window; false when it changes nothing.
  bool handle(const SDL_Event& ev) {
    switch (ev.type) {
      case SDL_WINDOWEVENT:
        // Exposed, resized, shown, restored: the window's pixels may be
        // gone, so the next frame is presented whatever it holds.
        screen_stale_ = true;
        if (ev.window.event == SDL_WINDOWEVENT_CLOSE) close_requested_ = true;
        // A release the window system never reported (another program took
        // the pointer) ends its drag when the pointer comes or goes.
        else if (ev.window.event == SDL_WINDOWEVENT_ENTER) routing_.entered(id());
        else if (ev.window.event == SDL_WINDOWEVENT_LEAVE) {
          InputEvent g;
          g.kind = InputEvent::Kind::PointerGone;
          routing_.reported(id(), std::move(g));
        } else if (ev.window.event == SDL_WINDOWEVENT_FOCUS_GAINED || ev.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
          // Keyboard focus of the window: `pressed` is whether it has it.
          InputEvent f;
          f.kind = InputEvent::Kind::Focus;
          f.pressed = ev.window.event == SDL_WINDOWEVENT_FOCUS_GAINED;
          routing_.reported(id(), std::move(f));
        }
        return true;
      case SDL_MOUSEMOTION:
        routing_.reported(id(), InputEvent::pointer_moved(points(ev.motion.x), points(ev.motion.y)));
        return true;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        ui_shell::PointerButton b = ev.button.button == SDL_BUTTON_RIGHT ? ui_shell::PointerButton::Secondary
                                    : ev.button.button == SDL_BUTTON_MIDDLE ? ui_shell::PointerButton::Middle
                                                                            : ui_shell::PointerButton::Primary;
        // The routing gives it the modifiers it was made with.
        routing_.reported(id(), InputEvent::pointer_button(points(ev.button.x), points(ev.button.y), b,
                                                           ev.type == SDL_MOUSEBUTTONDOWN, {}));
        return true;
      }
      case SDL_MOUSEWHEEL:
        routing_.reported(id(), InputEvent::wheel(static_cast<float>(ev.wheel.x), static_cast<float>(ev.wheel.y),
                                                  ui_shell::WheelUnit::Line, ui_shell::WheelPhase::Move, {}));
        return true;
      case SDL_TEXTINPUT: routing_.reported(id(), InputEvent::text_event(ev.text.text)); return true;
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        Key k = key_from_scancode(ev.key.keysym.scancode);
        if (k == Key::None) return true;
        InputEvent e = InputEvent::key_event(k, ev.type == SDL_KEYDOWN, modifiers_from_sdl(ev.key.keysym.mod));
        e.repeat = ev.key.repeat != 0;
        routing_.reported(id(), std::move(e));
        return true;
      }
      case SDL_DROPFILE:
        if (ev.drop.file) {
          dropped_.emplace_back(ev.drop.file);
          SDL_free(ev.drop.file);
          // The drop event carries no position: where the drag was last
          // seen, else the pointer (a drag from another program leaves no
          // motion events behind).
          int gx = 0, gy = 0, wx = 0, wy = 0;
          SDL_GetGlobalMouseState(&gx, &gy);
          SDL_GetWindowPosition(window_, &wx, &wy);
          drop_pointer_ = dropped_at_ ? *dropped_at_ : std::array<float, 2>{points(gx - wx), points(gy - wy)};
        }
        return true;
      case SDL_DROPCOMPLETE:
        drag_pointer_.reset();
        dropped_at_.reset();
        return true;
      default: return true;
    }
  }

  // Where a drag of files over the window is, from the drag protocol's
  // messages, until it leaves or drops; true when that changed.
  bool note_drag_message(const DragMessage& m) {
    switch (m.kind) {
      case DragMessage::Kind::Enter:
        drag_has_files_ = m.files;
        dropped_at_.reset();
        return std::exchange(drag_pointer_, std::nullopt).has_value();
      case DragMessage::Kind::Position: {
        if (!drag_has_files_) return false;
        int wx = 0, wy = 0;
        SDL_GetWindowPosition(window_, &wx, &wy);
        drag_pointer_ = std::array<float, 2>{points(m.root_x - wx), points(m.root_y - wy)};
        return true;
      }
      case DragMessage::Kind::Leave: return std::exchange(drag_pointer_, std::nullopt).has_value();
      case DragMessage::Kind::Drop:
        // The files follow in drop events, which carry no position.
        dropped_at_ = drag_pointer_;
        return std::exchange(drag_pointer_, std::nullopt).has_value();
    }
    return false;
  }

  // Feeds events to the current toolkit context (see feed_toolkit); those
  // that need a frame of their own wait for the next. `pictures` lead this
  // frame's events. True when some events wait.
  bool apply_events(std::vector<InputEvent> events, std::vector<InputEvent> pictures) {
    frame_events_ = std::move(pictures);
    for (InputEvent& e : feed_toolkit(ImGui::GetIO(), std::move(events), carried_)) frame_events_.push_back(std::move(e));
    return !carried_.empty();
  }

  std::vector<std::string> take_dropped_files() { return std::exchange(dropped_, {}); }
  std::optional<std::array<float, 2>> drop_pointer() const { return drop_pointer_; }
  std::optional<std::array<float, 2>> drag_pointer() const { return drag_pointer_; }

  // ---- picture
  void request_screenshot(std::uint64_t user_value) { screenshot_requests_.push_back(user_value); }
  // Whether this frame must reach the screen even when it draws what the
  // last presented frame drew: the window lost its pixels, or a screenshot
  // reads the rendered frame back.
  bool must_present() const { return screen_stale_ || !screenshot_requests_.empty(); }
  void mark_screen_stale() { screen_stale_ = true; }
  std::chrono::steady_clock::time_point last_present() const { return last_present_; }

  // Presenting is most of a frame's cost under a software renderer, so a
  // frame reaches the screen only when it shows something new, and bursts
  // of frames (control requests, synthetic input) are presented at most at
  // a display's rate: a frame that the next one replaces within the same
  // refresh would never be seen. The newest frame of a burst is presented
  // when the interval is over; the window's own events, screenshots and
  // the first frames (`eager`) are presented at once, and the screen is
  // refreshed at least once a second all the same. `wait` receives how long
  // until a frame held back may be presented.
  bool due(const ImDrawData& data, const GlTextureHost& textures, std::chrono::steady_clock::time_point now,
           bool eager, std::optional<std::chrono::milliseconds>& wait) {
    const bool news = drawn_.differs(data, DesktopApp::clear_color()) || textures.any_uploaded();
    const auto since = now - last_present_;
    bool present = must_present() || since >= std::chrono::seconds(1) || eager;
    if (!present && news) {
      present = since >= kMinPresentInterval;
      if (!present) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(kMinPresentInterval - since);
        if (!wait || left < *wait) wait = left;
      }
    }
    return present;
  }
  // Paints the frame found `due` and shows it. Needs the window's drawable
  // current.
  void present(const ImDrawData& data, const GlTextureHost& textures, std::chrono::steady_clock::time_point now,
               std::vector<InputEvent>& pictures) {
    const auto c = DesktopApp::clear_color();
    // Only the regions the frame changes are painted again (see KeptPicture).
    picture_.draw(data, c, textures.uploaded());
    int dw = 0, dh = 0;
    SDL_GL_GetDrawableSize(window_, &dw, &dh);
    take_screenshots(dw, dh, pictures);
    SDL_GL_SwapWindow(window_);
    drawn_.keep();
    screen_stale_ = false;
    last_present_ = now;
  }
  // The next frame is painted whole (a new font atlas, say).
  void forget_picture() {
    picture_.forget();
    screen_stale_ = true;
  }
  // Gives the off-screen picture back; call while the OpenGL context is current.
  void release_picture() { picture_.release(); }

 private:
  // A position in the window's units, in points.
  float points(int v) const { return static_cast<float>(v) / units_.pointer_scale; }
  // The minimum size in pixels at `scale`, never more than the usable area
  // of the monitor the window is on.
  std::array<int, 2> minimum_pixels(float scale) const {
    std::array<int, 2> px{static_cast<int>(std::lround(min_points_[0] * scale)),
                          static_cast<int>(std::lround(min_points_[1] * scale))};
    SDL_Rect usable{};
    const int display = SDL_GetWindowDisplayIndex(window_);
    if (display >= 0 && SDL_GetDisplayUsableBounds(display, &usable) == 0 && usable.w > 0 && usable.h > 0)
      px = {std::min(px[0], usable.w), std::min(px[1], usable.h)};
    return px;
  }

  // After drawing: read the back buffer for each screenshot asked for in
  // this frame; the pictures arrive with the next frame's input.
  void take_screenshots(int width, int height, std::vector<InputEvent>& out) {
    if (screenshot_requests_.empty() || width <= 0 || height <= 0) {
      screenshot_requests_.clear();
      return;
    }
    auto pic = std::make_shared<ui_shell::Picture>();
    pic->width = static_cast<std::uint32_t>(width);
    pic->height = static_cast<std::uint32_t>(height);
    pic->rgba.resize(static_cast<std::size_t>(width) * height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pic->rgba.data());
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> tmp(row);
    for (int y = 0; y < height / 2; ++y) {
      auto* a = pic->rgba.data() + static_cast<std::size_t>(y) * row;
      auto* b = pic->rgba.data() + static_cast<std::size_t>(height - 1 - y) * row;
      std::copy(a, a + row, tmp.data());
      std::copy(b, b + row, a);
      std::copy(tmp.data(), tmp.data() + row, b);
    }
    for (std::size_t p = 3; p < pic->rgba.size(); p += 4) pic->rgba[p] = 255;  // the window is opaque
    for (auto v : screenshot_requests_) {
      InputEvent e;
      e.kind = InputEvent::Kind::Screenshot;
      e.user_value = v;
      e.picture = pic;
      out.push_back(std::move(e));
    }
    screenshot_requests_.clear();
  }

  SDL_Window* window_;
  unsigned long x_window_;
  PointerRouting& routing_;
  std::array<float, 2> min_points_;
  float min_scale_ = 0.0f;  // the scale the minimum size was last set for
  std::array<int, 2> min_pixels_{-1, -1};
  GrownSize grown_;  // its size before a larger scale grew it
  ui_shell::FrameUnits units_;
  std::vector<InputEvent> raw_;
  std::vector<InputEvent> carried_;
  std::vector<InputEvent> frame_events_;
  std::vector<std::string> dropped_;
  std::optional<std::array<float, 2>> drop_pointer_;
  std::optional<std::array<float, 2>> drag_pointer_;
  std::optional<std::array<float, 2>> dropped_at_;  // where the drag was when it dropped
  bool drag_has_files_ = false;
  bool close_requested_ = false;
  bool screen_stale_ = true;
  std::vector<std::uint64_t> screenshot_requests_;
  ui_shell::DrawnFrame drawn_;
  ui_shell::MovedInWindows moved_in_;
  KeptPicture picture_;
  std::chrono::steady_clock::time_point last_present_{};
};

void log_recovery(void*, const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  platform::log_warn("ostrel_ui_shell", fmt::format("frame recovered: {}", buf));
}

void set_window_icon(SDL_Window* window, const IconImage& icon) {
  // The surface only borrows the pixels; SDL copies them into the window.
  auto* pixels = const_cast<std::uint8_t*>(icon.rgba.data());
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(pixels, icon.width, icon.height, 32, icon.width * 4,
                                                            SDL_PIXELFORMAT_RGBA32);
  if (surface == nullptr) {
    platform::log_warn("ostrel", fmt::format("app icon: {}", SDL_GetError()));
    return;
  }
  SDL_SetWindowIcon(window, surface);
  SDL_FreeSurface(surface);
}

class Frontend;

// A renderer of its own for the current toolkit context, on the OpenGL
// context current now: its program and buffers. The contexts of the
// windows share their objects, but a program's uniforms are not safely
// shared: a driver may keep each context's copy of the projection and skip
// a write that equals the value last stored by another context, so a window
// drawn right after another of the same size in points kept the projection
// of an earlier scale. The font atlas's texture stays the main context's
// one, shared. False when the renderer cannot start.
bool start_window_renderer() {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  const ImTextureID shared = atlas.TexID;
  if (!ImGui_ImplOpenGL3_Init("#version 150")) return false;
  const bool made = ImGui_ImplOpenGL3_CreateDeviceObjects();
  // Making its objects uploaded the atlas once more: that copy goes, the
  // shared texture stays the atlas's.
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  atlas.SetTexID(shared);
  if (!made) ImGui_ImplOpenGL3_Shutdown();
  return made;
}

// A native window of its own beside the main one (the separate Mix window):
// an SDL window with an OpenGL context of its own that shares the main one's
// objects (the font atlas's texture, movie pictures), a toolkit context of
// its own over the main one's font atlas, and a renderer of its own. (One
// OpenGL context moved between the two windows costs a software renderer
// the window's whole picture at each move.)
class Viewport final : public ui_shell::ViewportContext {
 public:
  Viewport(Frontend& frontend, std::string id, SDL_Window* window, std::array<float, 2> min_points, SDL_GLContext gl,
           ImGuiContext* context, PointerRouting& routing)
      : frontend_(frontend), id_(std::move(id)), surface_(window, min_points, routing), gl_(gl), context_(context) {}
  // Call `release_gl` first, with a context current to come back to.
  ~Viewport() override {
    ImGui::DestroyContext(context_);
    SDL_DestroyWindow(surface_.window());
  }
  // Gives back what its OpenGL context holds, then the context; `main`
  // (window, context) is current afterwards.
  void release_gl(SDL_Window* main_window, SDL_GLContext main_gl) {
    const bool own = SDL_GL_MakeCurrent(surface_.window(), gl_) == 0;
    if (own) surface_.release_picture();
    // The renderer's objects are shared ones: the main context can give
    // them back too.
    else SDL_GL_MakeCurrent(main_window, main_gl);
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context_);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui::SetCurrentContext(previous);
    SDL_GL_MakeCurrent(main_window, main_gl);
    SDL_GL_DeleteContext(gl_);
    gl_ = nullptr;
  }
  SDL_GLContext gl() const { return gl_; }
  Viewport(const Viewport&) = delete;
  Viewport& operator=(const Viewport&) = delete;

  const std::string& id() const { return id_; }
  WindowSurface& surface() { return surface_; }
  ImGuiContext* context() const { return context_; }
  // Whether a frame showed it; windows no frame shows close after it.
  bool shown = false;
  // The frame's draw data, valid from the end of its frame until the next.
  const ImDrawData* draw_data = nullptr;
  std::string title;
  std::uint64_t frames = 0;  // presented or not

  // GuiContext: the main window's loop serves both windows.
  void request_repaint() override;
  void request_repaint_after(std::chrono::milliseconds delay) override;
  void request_screenshot(std::uint64_t user_value) override { surface_.request_screenshot(user_value); }
  const std::vector<InputEvent>& frame_events() const override { return surface_.frame_events(); }
  std::optional<std::array<float, 2>> screen_size() const override {
    const ImVec2 s = context_->IO.DisplaySize;
    if (s.x <= 0 || s.y <= 0) return std::nullopt;
    return std::array<float, 2>{s.x, s.y};
  }
  double time_seconds() const override;
  bool pointer_down() const override;
  bool drag_in_progress() const override;
  std::uint32_t focused_text_field() const override;
  void rebuild_fonts(float scale) override { ui_shell::set_interface_font_scale(scale); }
  void open_url(const std::string& url) override;

  // ViewportContext
  bool close_requested() const override { return surface_.close_requested(); }
  void focus_window() override;

 private:
  Frontend& frontend_;
  std::string id_;
  WindowSurface surface_;
  SDL_GLContext gl_;
  ImGuiContext* context_;
};

// Whether a context has a pointer button down, and whether it drags with
// the primary one.
bool context_pointer_down(const ImGuiContext* c) {
  for (bool down : c->IO.MouseDown)
    if (down) return true;
  return false;
}
template <class F>
auto with_context(ImGuiContext* c, F&& f) {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(c);
  auto r = f();
  ImGui::SetCurrentContext(previous);
  return r;
}

class Frontend final : public ui_shell::GuiContext, public WindowControl {
 public:
  Frontend(SDL_Window* window, std::array<float, 2> min_points, SDL_GLContext gl, std::shared_ptr<WakeState> wake,
           std::optional<IconImage> icon)
      : routing_(
            [this](Uint32 id, InputEvent e) {
              if (WindowSurface* s = surface_of(id)) s->raw().push_back(std::move(e));
            },
            [this](Uint32 from, Uint32 to, std::array<float, 2> at) {
              WindowSurface *f = surface_of(from), *t = surface_of(to);
              return f != nullptr && t != nullptr ? t->from_screen(f->to_screen(at)) : at;
            },
            pointer_buttons_down),
        main_(window, min_points, routing_),
        focus_(main_.id(), focus_desktop()),
        gl_(gl),
        wake_(std::move(wake)),
        icon_(std::move(icon)) {
    routing_.add(main_.id());
  }
  ~Frontend() override { close_viewports(); }

  // The main window's toolkit context, made before the first frame.
  void set_main_context(ImGuiContext* context) { main_context_ = context; }

  // GuiContext
  void request_repaint() override { repaint_now_ = true; }
  void request_repaint_after(std::chrono::milliseconds delay) override {
    auto at = std::chrono::steady_clock::now() + delay;
    if (!deadline_ || at < *deadline_) deadline_ = at;
  }
  void request_screenshot(std::uint64_t user_value) override { main_.request_screenshot(user_value); }
  void rebuild_fonts(float scale) override { ui_shell::set_interface_font_scale(scale); }
  void open_url(const std::string& url) override {
    if (SDL_OpenURL(url.c_str()) != 0) platform::log_warn(kTarget, fmt::format("opening {}: {}", url, SDL_GetError()));
  }
  const std::vector<InputEvent>& frame_events() const override { return main_.frame_events(); }
  double time_seconds() const override { return main_context_->Time; }
  // The gestures of both windows: a button held or a drag running in either
  // keeps its gesture open.
  bool pointer_down() const override {
    if (context_pointer_down(main_context_)) return true;
    for (const auto& v : viewports_)
      if (context_pointer_down(v->context())) return true;
    return false;
  }
  bool drag_in_progress() const override {
    auto dragging = [] { return ImGui::IsMouseDragging(ImGuiMouseButton_Left); };
    if (with_context(main_context_, dragging)) return true;
    for (const auto& v : viewports_)
      if (with_context(v->context(), dragging)) return true;
    return false;
  }
  // A field of another window is told apart from the main window's field
  // with the same id.
  std::uint32_t focused_text_field() const override {
    if (auto field = with_context(main_context_, [] { return ui_shell::focused_text_field(); })) return field;
    for (const auto& v : viewports_)
      if (auto field = with_context(v->context(), [] { return ui_shell::focused_text_field(); }))
        return (field ^ 0x9e3779b9u) != 0 ? field ^ 0x9e3779b9u : 1u;
    return 0;
  }
  std::optional<std::array<float, 2>> screen_size() const override {
    ImVec2 s = main_context_->IO.DisplaySize;
    if (s.x <= 0 || s.y <= 0) return std::nullopt;
    return std::array<float, 2>{s.x, s.y};
  }
  bool show_viewport(const ui_shell::ViewportBuilder& builder,
                     const std::function<void(ui_shell::ViewportContext&)>& body) override;
  bool viewports_supported() const override { return viewports_supported_; }
  std::optional<std::array<float, 2>> viewport_size(std::string_view id) const override {
    const Viewport* v = find_viewport(id);
    return v != nullptr ? v->screen_size() : std::nullopt;
  }
  bool request_viewport_screenshot(std::string_view id, std::uint64_t user_value) override {
    Viewport* v = find_viewport(id);
    if (v == nullptr) return false;
    v->surface().request_screenshot(user_value);
    repaint_now_ = true;
    return true;
  }

  // WindowControl
  bool close_requested() const override { return close_requested_ || main_.close_requested(); }
  void close() override { should_close_ = true; }
  void cancel_close() override { should_close_ = false; }
  std::optional<std::array<float, 2>> inner_size() const override {
    int w = 0, h = 0;
    SDL_GetWindowSize(main_.window(), &w, &h);
    if (w <= 0 || h <= 0) return std::nullopt;
    return std::array<float, 2>{static_cast<float>(w), static_cast<float>(h)};
  }
  bool maximized() const override { return main_state().maximized; }
  std::optional<std::array<float, 2>> minimum_size() const override {
    const auto px = main_.minimum_size();
    if (!px) return std::nullopt;
    return std::array<float, 2>{static_cast<float>((*px)[0]), static_cast<float>((*px)[1])};
  }
  bool minimized() const override { return main_state().minimized; }
  bool first_frame() const override { return frame_count_ == 0; }
  void maximize_if_larger_than_monitor() override {
    SDL_Rect bounds;
    int display = SDL_GetWindowDisplayIndex(main_.window());
    auto size = inner_size();
    if (display < 0 || !size || SDL_GetDisplayUsableBounds(display, &bounds) != 0) return;
    if ((*size)[0] > static_cast<float>(bounds.w) || (*size)[1] > static_cast<float>(bounds.h))
      SDL_MaximizeWindow(main_.window());
  }
  void modal_shown(bool shown) override {
    if (const auto again = focus_.modal(shown))
      request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(*again));
  }
  WindowFocus& focus() { return focus_; }
  void set_title(const std::string& title) override { SDL_SetWindowTitle(main_.window(), title.c_str()); }
  std::vector<std::string> take_dropped_files() override { return main_.take_dropped_files(); }
  std::optional<std::array<float, 2>> drop_pointer() const override { return main_.drop_pointer(); }
  std::optional<std::array<float, 2>> file_drag_pointer() const override { return main_.drag_pointer(); }
  std::optional<ui_shell::UiApp::FileDrop> take_mix_window_drop() override {
    Viewport* v = find_viewport(ui_shell::kMixViewportId);
    if (v == nullptr) return std::nullopt;
    ui_shell::UiApp::FileDrop drop;
    drop.paths = v->surface().take_dropped_files();
    if (drop.paths.empty()) return std::nullopt;
    drop.pointer = v->surface().drop_pointer();
    drop.window = ui_shell::InputWindow::Mix;
    return drop;
  }
  std::optional<std::string> data_get_string(const std::string& id) const override {
    auto it = data_.find(id);
    if (it == data_.end()) return std::nullopt;
    return it->second;
  }
  void data_set_string(const std::string& id, std::string value) override { data_[id] = std::move(value); }
  std::function<void()> repaint_handle() override {
    return [wake = wake_] {
      std::lock_guard lock(wake->mutex);
      if (!wake->alive) return;
      SDL_Event e{};
      e.type = wake->event_type;
      SDL_PushEvent(&e);
    };
  }

  // Run loop helpers.
  bool should_close() const { return should_close_; }
  WindowSurface& main_surface() { return main_; }
  // The raw input of the separate Mix window for the raw-input hook; kept
  // for its first frame when it opens in this one.
  std::vector<InputEvent>& mix_raw() {
    Viewport* v = find_viewport(ui_shell::kMixViewportId);
    return v != nullptr ? v->surface().raw() : unopened_mix_raw_;
  }

  // Waits for input or a due repaint, then gathers this frame's raw events
  // of every window.
  void gather_events() {
    main_.begin_gather();
    for (auto& v : viewports_) v->surface().begin_gather();
    unopened_mix_raw_.clear();
    close_requested_ = false;
    bool got_any = !main_.raw().empty();
    for (auto& v : viewports_) got_any = got_any || !v->surface().raw().empty();
    auto handle = [&](const SDL_Event& ev) {
      // The window system's own messages matter only when they move a drag.
      if (ev.type == SDL_SYSWMEVENT) {
        if (const auto m = drag_message_of(ev)) got_any = surface_of_x_window(m->target).note_drag_message(*m) || got_any;
        return;
      }
      got_any = true;
      // An event of a window that has closed meanwhile goes nowhere.
      auto to = [&](Uint32 window_id) {
        WindowSurface* s = surface_of(window_id);
        if (s == nullptr) return;
        s->handle(ev);
        if (ev.type == SDL_MOUSEBUTTONDOWN) focus_on_press(s->window());
        if (ev.type == SDL_MOUSEBUTTONDOWN || (ev.type == SDL_KEYDOWN && ev.key.repeat == 0)) focus_.person_pressed();
      };
      switch (ev.type) {
        case SDL_QUIT: close_requested_ = true; break;
        case SDL_RENDER_TARGETS_RESET:
        case SDL_RENDER_DEVICE_RESET:
          main_.mark_screen_stale();
          for (auto& v : viewports_) v->surface().mark_screen_stale();
          break;
        case SDL_WINDOWEVENT:
          if (ev.window.windowID == main_.id()) main_state_stale_ = true;
          to(ev.window.windowID);
          break;
        case SDL_MOUSEMOTION: to(ev.motion.windowID); break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: to(ev.button.windowID); break;
        case SDL_MOUSEWHEEL: to(ev.wheel.windowID); break;
        case SDL_TEXTINPUT: to(ev.text.windowID); break;
        case SDL_KEYDOWN:
        case SDL_KEYUP: to(ev.key.windowID); break;
        case SDL_DROPFILE:
        case SDL_DROPCOMPLETE: to(ev.drop.windowID); break;
        default: break;
      }
    };
    SDL_Event ev;
    while (!repaint_now_ && !got_any) {
      int timeout = 1000;
      if (deadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
      }
      if (timeout <= 0 || !SDL_WaitEventTimeout(&ev, timeout)) break;
      handle(ev);  // a window-system message that changes nothing waits on
    }
    while (SDL_PollEvent(&ev)) handle(ev);
    routing_.caught_up();
    repaint_now_ = false;
    if (deadline_ && *deadline_ <= std::chrono::steady_clock::now()) deadline_.reset();
  }

  // Feeds the main window's events (after the raw-input hook) to its
  // context, with the pictures taken since the last frame.
  void apply_main_events(std::vector<InputEvent> events) {
    if (main_.apply_events(std::move(events), std::exchange(pending_pictures_, {}))) repaint_now_ = true;
  }

  // After the frame: windows the frame did not show close.
  void close_unshown_viewports() {
    bool held = false;
    std::erase_if(viewports_, [&](const std::unique_ptr<Viewport>& v) {
      if (v->shown) return false;
      held = held || routing_.holds(v->surface().id());
      routing_.forget(v->surface().id());
      focus_.forget(v->surface().id());
      hand_focus_back(v->surface().window(), main_.window());
      v->release_gl(main_.window(), gl_);
      return true;
    });
    for (auto& v : viewports_) v->shown = false;
    // A window closed while a button was held in it: the button's release
    // is reported for no window, so the toolkit is told it went up, and the
    // next press in the program is a press again.
    if (held && !routing_.holds(main_.id())) {
      const Uint32 down = SDL_GetMouseState(nullptr, nullptr);
      if ((down & (SDL_BUTTON_LMASK | SDL_BUTTON_MMASK | SDL_BUTTON_RMASK)) != 0) {
        buttons_released(main_.window(), down);
        repaint_now_ = true;
      }
    }
  }
  void close_viewports() {
    for (auto& v : viewports_) v->release_gl(main_.window(), gl_);
    viewports_.clear();
  }
  void forget_pictures() {
    main_.forget_picture();
    for (auto& v : viewports_) v->surface().forget_picture();
  }

  // Presents the frame's windows that show something new (see
  // WindowSurface::present); the main window's drawable is current again
  // afterwards. True when the main window was presented.
  bool present(const GlTextureHost& textures, std::chrono::steady_clock::time_point now, bool eager_main) {
    std::optional<std::chrono::milliseconds> wait;
    const ImDrawData& main_data = *ImGui::GetDrawData();
    const bool main_presented = main_.due(main_data, textures, now, eager_main, wait);
    if (main_presented) main_.present(main_data, textures, now, pending_pictures_);
    bool switched = false;
    for (auto& v : viewports_) {
      if (v->draw_data == nullptr) continue;
      const bool eager = v->frames++ < 2;
      // Its OpenGL context is made current only for a frame it shows.
      if (!v->surface().due(*v->draw_data, textures, now, eager, wait)) continue;
      if (SDL_GL_MakeCurrent(v->surface().window(), v->gl()) != 0) continue;
      switched = true;
      // Drawn by its own context's renderer (see `start_window_renderer`).
      ImGui::SetCurrentContext(v->context());
      v->surface().present(*v->draw_data, textures, now, pending_pictures_);
      ImGui::SetCurrentContext(main_context_);
    }
    if (switched) SDL_GL_MakeCurrent(main_.window(), gl_);
    if (wait) request_repaint_after(*wait);
    if (!pending_pictures_.empty()) repaint_now_ = true;
    return main_presented;
  }

  void end_frame() {
    ++frame_count_;
    focus_.frame_ended();
  }
  std::uint64_t frame_count() const { return frame_count_; }

 private:
  friend class Viewport;

  Viewport* find_viewport(std::string_view id) const {
    for (const auto& v : viewports_)
      if (v->id() == id) return v.get();
    return nullptr;
  }
  // The window of an event; events that name no window are the main
  // window's, those of a window no longer open nobody's.
  WindowSurface* surface_of(Uint32 window_id) {
    if (window_id == 0 || window_id == main_.id()) return &main_;
    for (auto& v : viewports_)
      if (v->surface().id() == window_id) return &v->surface();
    return nullptr;
  }
  WindowSurface& surface_of_x_window(unsigned long x_window) {
    for (auto& v : viewports_)
      if (x_window != 0 && v->surface().x_window() == x_window) return v->surface();
    return main_;
  }
  Viewport* open_viewport(const ui_shell::ViewportBuilder& builder);
  // The program's windows as the window manager sees them, for the focus.
  std::vector<SDL_Window*> windows() const {
    std::vector<SDL_Window*> all{main_.window()};
    for (const auto& v : viewports_) all.push_back(v->surface().window());
    return all;
  }
  SDL_Window* window_of(WindowFocus::WindowId id) const {
    if (id == main_.id()) return main_.window();
    for (const auto& v : viewports_)
      if (v->surface().id() == id) return v->surface().window();
    return nullptr;
  }
  WindowFocus::Desktop focus_desktop() {
    WindowFocus::Desktop d;
    d.focused = [this]() -> std::optional<WindowFocus::WindowId> {
      const std::vector<SDL_Window*> all = windows();
      const std::optional<std::size_t> at = keyboard_focus(all);
      return at ? std::optional<WindowFocus::WindowId>(SDL_GetWindowID(all[*at])) : std::nullopt;
    };
    d.minimized = [this](WindowFocus::WindowId id) {
      SDL_Window* w = window_of(id);
      return w != nullptr && (SDL_GetWindowFlags(w) & SDL_WINDOW_MINIMIZED) != 0;
    };
    d.another_program_active = [this] { return another_program_active(windows()); };
    d.ask = [this](WindowFocus::WindowId id, WindowFocus::Ask ask) {
      SDL_Window* w = window_of(id);
      if (w == nullptr) return;
      switch (ask) {
        case WindowFocus::Ask::Attention: demand_attention(w); break;
        case WindowFocus::Ask::Settle: demand_attention(w, false); break;
        case WindowFocus::Ask::Activate: activate_window(w, last_user_input_time(windows())); break;
      }
    };
    return d;
  }
  // The main window's state as the window manager keeps it, read again after
  // each event of the window; SDL's flags where no manager keeps it.
  const ManagedState& main_state() const {
    if (main_state_stale_) {
      main_state_stale_ = false;
      if (const auto managed = managed_state(main_.window())) {
        main_state_ = *managed;
      } else {
        const Uint32 flags = SDL_GetWindowFlags(main_.window());
        main_state_ = ManagedState{(flags & SDL_WINDOW_MAXIMIZED) != 0, (flags & SDL_WINDOW_MINIMIZED) != 0};
      }
    }
    return main_state_;
  }

  PointerRouting routing_;  // before the windows, whose events it routes
  WindowSurface main_;
  WindowFocus focus_;
  SDL_GLContext gl_;
  std::shared_ptr<WakeState> wake_;
  std::optional<IconImage> icon_;
  ImGuiContext* main_context_ = nullptr;
  std::vector<std::unique_ptr<Viewport>> viewports_;
  bool viewports_supported_ = true;
  std::vector<InputEvent> unopened_mix_raw_;
  std::vector<InputEvent> pending_pictures_;  // screenshots of the last frame, for the next one's input
  bool repaint_now_ = true;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::map<std::string, std::string> data_;
  mutable ManagedState main_state_;
  mutable bool main_state_stale_ = true;
  bool close_requested_ = false;
  bool should_close_ = false;
  std::uint64_t frame_count_ = 0;
};

void Viewport::request_repaint() { frontend_.request_repaint(); }
void Viewport::focus_window() { frontend_.focus().bring_forward(surface_.id()); }
void Viewport::request_repaint_after(std::chrono::milliseconds delay) { frontend_.request_repaint_after(delay); }
double Viewport::time_seconds() const { return frontend_.time_seconds(); }
bool Viewport::pointer_down() const { return frontend_.pointer_down(); }
bool Viewport::drag_in_progress() const { return frontend_.drag_in_progress(); }
std::uint32_t Viewport::focused_text_field() const { return frontend_.focused_text_field(); }
void Viewport::open_url(const std::string& url) { frontend_.open_url(url); }

Viewport* Frontend::open_viewport(const ui_shell::ViewportBuilder& builder) {
  auto refuse = [&](const std::string& why) -> Viewport* {
    // Once: from now on the Mix window is a window inside the main window.
    platform::log_warn(kTarget,
                       fmt::format("no second window for {} ({}): it is drawn as a window inside the main window",
                                   builder.id, why));
    viewports_supported_ = false;
    return nullptr;
  };
  // Made hidden: it joins the main window's group before a window manager
  // sees it.
  const Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
  // Where it fits beside the main window, else on another monitor.
  std::vector<ScreenRect> displays;
  for (int d = 0; d < SDL_GetNumVideoDisplays(); ++d) {
    SDL_Rect r{};
    if (SDL_GetDisplayUsableBounds(d, &r) == 0) displays.push_back(ScreenRect{r.x, r.y, r.w, r.h});
    else displays.push_back(ScreenRect{});
  }
  ScreenRect main_rect;
  SDL_GetWindowPosition(main_.window(), &main_rect.x, &main_rect.y);
  SDL_GetWindowSize(main_.window(), &main_rect.w, &main_rect.h);
  // Points at the interface scale; the window system counts pixels.
  const float scale = ui_shell::zoom_factor();
  const std::array<int, 2> size{static_cast<int>(std::lround(builder.inner_size[0] * scale)),
                                static_cast<int>(std::lround(builder.inner_size[1] * scale))};
  const ScreenRect at = place_second_window(size, main_rect, SDL_GetWindowDisplayIndex(main_.window()), displays);
  SDL_Window* window = SDL_CreateWindow(builder.title.c_str(), at.x, at.y, at.w, at.h, flags);
  if (window == nullptr) return refuse(SDL_GetError());
  if (icon_) set_window_icon(window, *icon_);
  join_window_group(window, main_.window());
  // Opened by a request while another program has the keys: it leaves them
  // there and asks for attention.
  if (focus_.may_take_focus()) SDL_ShowWindow(window);
  else show_behind_the_focus(window);
  keep_on_its_display(window, {static_cast<int>(std::lround(builder.min_inner_size[0] * scale)),
                               static_cast<int>(std::lround(builder.min_inner_size[1] * scale))});
  // Its own OpenGL context, sharing the main one's objects (made with the
  // main one current).
  SDL_GL_MakeCurrent(main_.window(), gl_);
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
  if (gl == nullptr || SDL_GL_MakeCurrent(window, gl) != 0) {
    const std::string why = SDL_GetError();
    if (gl != nullptr) SDL_GL_DeleteContext(gl);
    SDL_DestroyWindow(window);
    SDL_GL_MakeCurrent(main_.window(), gl_);
    return refuse(why);
  }
  SDL_GL_SetSwapInterval(0);  // frames are paced by the repaint schedule
  SDL_GL_MakeCurrent(main_.window(), gl_);

  ImGuiContext* parent = ImGui::GetCurrentContext();
  ImGuiContext* context = ImGui::CreateContext(parent->IO.Fonts);
  ImGui::SetCurrentContext(context);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // all persistent UI state lives in ui.json
  io.LogFilename = nullptr;
  ui_shell::setup_toolkit_keyboard(io);
  SDL_GL_MakeCurrent(window, gl);
  const bool renderer = start_window_renderer();
  SDL_GL_MakeCurrent(main_.window(), gl_);
  ImGui::SetCurrentContext(parent);
  if (!renderer) {
    ImGui::DestroyContext(context);
    SDL_GL_DeleteContext(gl);
    SDL_DestroyWindow(window);
    return refuse("no renderer for its OpenGL context");
  }
  viewports_.push_back(
      std::make_unique<Viewport>(*this, builder.id, window, builder.min_inner_size, gl, context, routing_));
  Viewport* v = viewports_.back().get();
  routing_.add(v->surface().id());
  focus_.add(v->surface().id());
  v->title = builder.title;
  platform::log_info(kTarget, fmt::format("opened the window {} at {}x{}+{}+{}", builder.id, at.w, at.h, at.x, at.y));
  return v;
}

bool Frontend::show_viewport(const ui_shell::ViewportBuilder& builder,
                             const std::function<void(ui_shell::ViewportContext&)>& body) {
  if (!viewports_supported_) return false;
  Viewport* v = find_viewport(builder.id);
  const bool opening = v == nullptr;
  if (opening) {
    v = open_viewport(builder);
    if (v == nullptr) return false;
  }
  v->shown = true;
  if (v->title != builder.title) {
    v->title = builder.title;
    SDL_SetWindowTitle(v->surface().window(), v->title.c_str());
  }
  ImGuiContext* parent = ImGui::GetCurrentContext();
  const float dt = parent->IO.DeltaTime;
  // Input queued for the Mix window before it opened plays in its first frame.
  std::vector<InputEvent>& raw =
      opening && builder.id == ui_shell::kMixViewportId ? unopened_mix_raw_ : v->surface().raw();
  std::vector<InputEvent> events = std::move(raw);
  raw.clear();
  // The same interface scale as the main window, over the same atlas.
  v->surface().begin_frame(*v->context(), ui_shell::zoom_factor());
  ImGui::SetCurrentContext(v->context());
  ImGui::GetIO().DeltaTime = dt;
  if (v->surface().apply_events(std::move(events), {})) repaint_now_ = true;
  ImGui::NewFrame();
  (void)ui_shell::keep_windows_reachable(v->surface().moved_in());
  // The frame ends and the main context is current again however the body
  // returns.
  struct EndFrame {
    Viewport& v;
    ImGuiContext* parent;
    bool& repaint;
    ~EndFrame() {
      // A body that ended early leaves windows open; close them so the
      // toolkit's frame stays consistent.
      ImGui::ErrorCheckEndFrameRecover(log_recovery);
      // A window this frame opened out of reach is drawn in place by the next.
      if (ui_shell::keep_windows_reachable(v.surface().moved_in())) repaint = true;
      ImGui::Render();
      v.draw_data = ImGui::GetDrawData();
      ImGui::SetCurrentContext(parent);
    }
  } end{*v, parent, repaint_now_};
  body(*v);
  return true;
}

}  // namespace

tl::expected<void, std::string> run_window(const WindowDescription& description, AppStartup startup) {
  const auto started = std::chrono::steady_clock::now();
  StartSteps steps = std::move(startup.steps);
  // The font files (some megabytes) are read while the window system and
  // the OpenGL driver start: neither needs the other.
  ui_shell::FontDefinitions fonts;
  auto read_fonts = [&fonts] { fonts = ui_shell::load_system_fonts(); };
  std::thread font_thread;
  try {
    font_thread = std::thread(read_fonts);
  } catch (const std::system_error&) {
    read_fonts();  // no thread to be had: read here, before the window
  }
  struct JoinFonts {
    std::thread& thread;
    ~JoinFonts() {
      if (thread.joinable()) thread.join();
    }
  } join_fonts{font_thread};
  // SDL would turn SIGTERM and SIGINT into a quit request, which the window
  // answers with the unsaved-changes prompt; those signals are ours.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // The click that gives a window the keyboard focus acts as well (SDL
  // would drop a press that follows the focus closely).
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // The software OpenGL renderer (llvmpipe, on machines without a GPU)
  // starts a thread per core with the first context and, when the system
  // refuses one, waits for it for good. Where a process limit leaves no room
  // for those (and the program's own threads), it draws on this thread.
  if (std::getenv("LP_NUM_THREADS") == nullptr &&
      !platform::threads_could_start(std::max(1u, std::thread::hardware_concurrency()) + 4)) {
    ::setenv("LP_NUM_THREADS", "0", 1);
    platform::log_warn(kTarget, "few threads may start: software OpenGL draws on the main thread");
  }
  if (auto started = start_video_system(); !started) return started;
  // Until the application exists a lost display has nothing to keep.
  on_display_lost({});
  steps.mark("video system");
  struct SdlQuit {
    ~SdlQuit() { SDL_Quit(); }
  } sdl_quit;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_EventState(SDL_DROPFILE, description.drag_and_drop ? SDL_ENABLE : SDL_DISABLE);
  // The drag messages that tell where files being dragged are.
  SDL_EventState(SDL_SYSWMEVENT, description.drag_and_drop ? SDL_ENABLE : SDL_DISABLE);
  // Made hidden: it leads the group of the program's windows before a
  // window manager sees it.
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
  if (description.maximized) flags |= SDL_WINDOW_MAXIMIZED;
  // The window opens centred on the first display: never larger than it.
  std::array<float, 2> size = description.inner_size;
  if (SDL_Rect usable; SDL_GetDisplayUsableBounds(0, &usable) == 0) size = fit_to_usable_area(size, {usable.w, usable.h});
  SDL_Window* window = SDL_CreateWindow(description.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                        static_cast<int>(size[0]), static_cast<int>(size[1]), flags);
  if (window == nullptr) return tl::unexpected(fmt::format("no window: {}", SDL_GetError()));
  if (description.icon) set_window_icon(window, *description.icon);
  join_window_group(window, window);
  // The first size fits the usable area with the window manager's frame
  // around it (a title bar would push the bottom off the screen).
  if (SDL_Rect usable; !description.maximized && SDL_GetDisplayUsableBounds(0, &usable) == 0) {
    const ScreenRect place = first_place(
        {static_cast<int>(size[0]), static_cast<int>(size[1])}, expected_frame(window),
        ScreenRect{usable.x, usable.y, usable.w, usable.h},
        {static_cast<int>(description.min_inner_size[0]), static_cast<int>(description.min_inner_size[1])});
    SDL_SetWindowSize(window, place.w, place.h);
    SDL_SetWindowPosition(window, place.x, place.y);
  }
  SDL_ShowWindow(window);
  // The scale is 1 at every start: the minimum's points are pixels here.
  keep_on_its_display(window, {static_cast<int>(description.min_inner_size[0]),
                               static_cast<int>(description.min_inner_size[1])});
  steps.mark("window");
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  if (gl == nullptr) {
    std::string err = fmt::format("no OpenGL 3.3 context: {}", SDL_GetError());
    SDL_DestroyWindow(window);
    return tl::unexpected(err);
  }
  SDL_GL_MakeCurrent(window, gl);
  SDL_GL_SetSwapInterval(0);  // frames are paced by the repaint schedule
  steps.mark("OpenGL context");

  if (font_thread.joinable()) font_thread.join();
  steps.mark("fonts");
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // all persistent UI state lives in ui.json
  io.LogFilename = nullptr;
  ui_shell::setup_toolkit_keyboard(io);
  ui_shell::install_font_definitions(std::move(fonts));
  ui_shell::build_font_atlas(*io.Fonts);
  ImGui_ImplOpenGL3_Init("#version 150");
  platform::log_info("ostrel::graphics",
                     fmt::format("Linux graphics: backends=OpenGL {}, renderer={}",
                                 reinterpret_cast<const char*>(glGetString(GL_VERSION)),
                                 reinterpret_cast<const char*>(glGetString(GL_RENDERER))));

  auto wake = std::make_shared<WakeState>();
  wake->event_type = SDL_RegisterEvents(1);
  Frontend frontend(window, description.min_inner_size, gl, wake, description.icon);
  frontend.set_main_context(ImGui::GetCurrentContext());
  // A termination signal wakes the loop; DesktopApp ends it in order.
  const platform::TerminationSignals termination(frontend.repaint_handle());
  if (termination.watcher_refused)
    platform::log_warn(kTarget, fmt::format("no thread to watch for termination signals ({}): a signal is seen at the "
                                            "next frame, within a second",
                                            *termination.watcher_refused));
  GlTextureHost textures;
  ui_shell::install_texture_host(&textures);
  steps.mark("renderer");
  if (startup.demo_session.valid()) {
    // Built on its own thread since the start; loaded as `session.new` loads it.
    startup.engine->load_session(startup.demo_session.get());
    steps.mark("demo session");
  }
  std::unique_ptr<DesktopApp> app = create_app(std::move(startup), frontend);
  on_display_lost([&app](std::string_view) { app->end_without_display(); });
  steps.mark("application");

  auto last = std::chrono::steady_clock::now();
  bool content_shown = false;  // the first frame only asks for the second
  while (!frontend.should_close()) {
    frontend.gather_events();
    std::vector<InputEvent>& raw = frontend.main_surface().raw();
    const bool synthetic = app->raw_input_hook(raw, &frontend.mix_raw());
    frontend.apply_main_events(std::move(raw));
    raw.clear();
    // The whole frame (its update, its drawing and the commands they run)
    // acts with the file authority of the input it plays: a control
    // request's for the input that request queued, a person's for theirs.
    const engine::ScopedThreadPolicy input_authority(app->ui().input_authority.thread_policy());

    auto now = std::chrono::steady_clock::now();
    io.DeltaTime = std::max(1e-4f, std::chrono::duration<float>(now - last).count());
    // Scripted input plays as if at 60 frames a second however slowly the
    // frames come: a scripted double click stays a double click, a drag
    // scrolls the view as far, on a slow machine too.
    if (synthetic) io.DeltaTime = std::min(io.DeltaTime, kSyntheticFrameTime);
    last = now;
    if (refresh_font_atlas()) frontend.forget_pictures();
    // The frame runs in points at the interface scale in force.
    frontend.main_surface().begin_frame(*ImGui::GetCurrentContext(), ui_shell::zoom_factor());
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    (void)ui_shell::keep_windows_reachable(frontend.main_surface().moved_in());

    app->app_update(frontend, frontend);
    // Close requests and destruction notices of plug-in editor windows.
    plugin_window::pump_editor_windows();
    // The main window, and inside its drawing the windows of their own.
    app->app_ui_frame(frontend);
    // A drawing step that ended early leaves windows open; close them so
    // the toolkit's frame stays consistent.
    ImGui::ErrorCheckEndFrameRecover(log_recovery);
    // A window this frame opened out of reach is drawn in place by the next.
    if (ui_shell::keep_windows_reachable(frontend.main_surface().moved_in())) frontend.request_repaint();
    ImGui::Render();
    frontend.close_unshown_viewports();
    // A frame drawn while the atlas lacked a text size or character it asked
    // for is not shown: the next one, at once, draws with the new atlas.
    const bool redraw = ui_shell::font_atlas_stale();
    bool presented = false;
    if (redraw) frontend.request_repaint();
    else presented = frontend.present(textures, now, frontend.frame_count() < 2 || !content_shown);
    // Textures given up while this frame was built are no longer drawn.
    ui_shell::free_retired_textures();
    if (presented) textures.presented();
    if (frontend.frame_count() == 0) steps.mark("first frame");
    if (presented && !content_shown && frontend.frame_count() >= 1) {
      content_shown = true;
      steps.mark("second frame");
      platform::log_info(kTarget, fmt::format("first frame after {} ms",
                                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - started)
                                                  .count()));
      platform::log_info(kTarget, fmt::format("start: {}", steps.text()));
    }
    frontend.end_frame();
  }

  // The exit path keeps the work itself; a display lost meanwhile only ends
  // the process sooner.
  on_display_lost({});
  app->on_exit();
  app.reset();
  ui_shell::install_texture_host(nullptr);
  // The separate windows close with the main one.
  frontend.close_viewports();
  frontend.main_surface().release_picture();
  {
    std::lock_guard lock(wake->mutex);
    wake->alive = false;
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext();
  SDL_GL_DeleteContext(gl);
  SDL_DestroyWindow(window);
  return {};
}

}  // namespace ostrel::app
