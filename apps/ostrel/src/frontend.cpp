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
#include "drag_messages.hpp"
#include "kept_picture.hpp"
#include "options.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/termination_signals.hpp"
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

// The window's state as the repaint handle of other threads sees it.
struct WakeState {
  std::mutex mutex;  // held while posting, so shut-down never races a post
  bool alive = true;
  Uint32 event_type = 0;
};

class Frontend final : public ui_shell::GuiContext, public WindowControl {
 public:
  Frontend(SDL_Window* window, std::shared_ptr<WakeState> wake) : window_(window), wake_(std::move(wake)) {}

  // GuiContext
  void request_repaint() override { repaint_now_ = true; }
  void request_repaint_after(std::chrono::milliseconds delay) override {
    auto at = std::chrono::steady_clock::now() + delay;
    if (!deadline_ || at < *deadline_) deadline_ = at;
  }
  void request_screenshot(std::uint64_t user_value) override { screenshot_requests_.push_back(user_value); }
  void rebuild_fonts(float scale) override { ui_shell::set_interface_font_scale(scale); }
  void open_url(const std::string& url) override {
    if (SDL_OpenURL(url.c_str()) != 0) platform::log_warn(kTarget, fmt::format("opening {}: {}", url, SDL_GetError()));
  }
  const std::vector<InputEvent>& frame_events() const override { return frame_events_; }
  double time_seconds() const override { return ImGui::GetTime(); }
  bool pointer_down() const override { return ImGui::IsAnyMouseDown(); }
  bool drag_in_progress() const override { return ImGui::IsMouseDragging(ImGuiMouseButton_Left); }
  std::uint32_t focused_text_field() const override { return ui_shell::focused_text_field(); }
  std::optional<std::array<float, 2>> screen_size() const override {
    ImVec2 s = ImGui::GetIO().DisplaySize;
    if (s.x <= 0 || s.y <= 0) return std::nullopt;
    return std::array<float, 2>{s.x, s.y};
  }

  // WindowControl
  bool close_requested() const override { return close_requested_; }
  void close() override { should_close_ = true; }
  void cancel_close() override { should_close_ = false; }
  std::optional<std::array<float, 2>> inner_size() const override {
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    if (w <= 0 || h <= 0) return std::nullopt;
    return std::array<float, 2>{static_cast<float>(w), static_cast<float>(h)};
  }
  bool maximized() const override { return (SDL_GetWindowFlags(window_) & SDL_WINDOW_MAXIMIZED) != 0; }
  bool first_frame() const override { return frame_count_ == 0; }
  void maximize_if_larger_than_monitor() override {
    SDL_Rect bounds;
    int display = SDL_GetWindowDisplayIndex(window_);
    auto size = inner_size();
    if (display < 0 || !size || SDL_GetDisplayUsableBounds(display, &bounds) != 0) return;
    if ((*size)[0] > static_cast<float>(bounds.w) || (*size)[1] > static_cast<float>(bounds.h)) SDL_MaximizeWindow(window_);
  }
  void set_title(const std::string& title) override { SDL_SetWindowTitle(window_, title.c_str()); }
  std::vector<std::string> take_dropped_files() override { return std::exchange(dropped_, {}); }
  std::optional<std::array<float, 2>> drop_pointer() const override { return drop_pointer_; }
  std::optional<std::array<float, 2>> file_drag_pointer() const override { return drag_pointer_; }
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
  // The units of the frame being drawn; the window's pointer positions
  // become points by them. Input gathered before a frame's set-up was
  // aimed at the picture on the screen, drawn with the units before.
  void set_units(const ui_shell::FrameUnits& units) { units_ = units; }

  // Waits for input or a due repaint, then gathers this frame's raw events.
  std::vector<InputEvent> gather_events() {
    std::vector<InputEvent> raw = std::move(carried_);
    carried_.clear();
    close_requested_ = false;
    bool got_any = !raw.empty();
    auto handle = [&](const SDL_Event& ev) {
      // The window system's own messages matter only when they move a drag.
      if (ev.type == SDL_SYSWMEVENT) {
        got_any = note_drag_message(ev) || got_any;
        return;
      }
      got_any = true;
      switch (ev.type) {
        case SDL_QUIT: close_requested_ = true; break;
        case SDL_RENDER_TARGETS_RESET:
        case SDL_RENDER_DEVICE_RESET: screen_stale_ = true; break;
        case SDL_WINDOWEVENT:
          // Exposed, resized, shown, restored: the window's pixels may be
          // gone, so the next frame is presented whatever it holds.
          screen_stale_ = true;
          if (ev.window.event == SDL_WINDOWEVENT_CLOSE) close_requested_ = true;
          else if (ev.window.event == SDL_WINDOWEVENT_LEAVE) {
            InputEvent g;
            g.kind = InputEvent::Kind::PointerGone;
            raw.push_back(g);
          } else if (ev.window.event == SDL_WINDOWEVENT_FOCUS_GAINED || ev.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
            // Keyboard focus of the window: `pressed` is whether it has it.
            InputEvent f;
            f.kind = InputEvent::Kind::Focus;
            f.pressed = ev.window.event == SDL_WINDOWEVENT_FOCUS_GAINED;
            raw.push_back(f);
          }
          break;
        case SDL_MOUSEMOTION:
          raw.push_back(InputEvent::pointer_moved(points(ev.motion.x), points(ev.motion.y)));
          break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
          ui_shell::PointerButton b = ev.button.button == SDL_BUTTON_RIGHT ? ui_shell::PointerButton::Secondary
                                      : ev.button.button == SDL_BUTTON_MIDDLE ? ui_shell::PointerButton::Middle
                                                                              : ui_shell::PointerButton::Primary;
          raw.push_back(InputEvent::pointer_button(points(ev.button.x), points(ev.button.y), b,
                                                   ev.type == SDL_MOUSEBUTTONDOWN, modifiers_from_sdl(SDL_GetModState())));
          break;
        }
        case SDL_MOUSEWHEEL:
          raw.push_back(InputEvent::wheel(static_cast<float>(ev.wheel.x), static_cast<float>(ev.wheel.y),
                                          ui_shell::WheelUnit::Line, ui_shell::WheelPhase::Move,
                                          modifiers_from_sdl(SDL_GetModState())));
          break;
        case SDL_TEXTINPUT: raw.push_back(InputEvent::text_event(ev.text.text)); break;
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
          Key k = key_from_scancode(ev.key.keysym.scancode);
          if (k == Key::None) break;
          InputEvent e = InputEvent::key_event(k, ev.type == SDL_KEYDOWN, modifiers_from_sdl(ev.key.keysym.mod));
          e.repeat = ev.key.repeat != 0;
          raw.push_back(std::move(e));
          break;
        }
        case SDL_DROPCOMPLETE:
          drag_pointer_.reset();
          dropped_at_.reset();
          break;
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
          break;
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
    repaint_now_ = false;
    if (deadline_ && *deadline_ <= std::chrono::steady_clock::now()) deadline_.reset();
    return raw;
  }

  // Feeds events to the toolkit; a second change of the same button or key
  // waits for the next frame so that every press and release is seen.
  void apply_events(std::vector<InputEvent> events) {
    ImGuiIO& io = ImGui::GetIO();
    frame_events_.clear();
    frame_events_.swap(pending_pictures_);
    bool button_changed[5] = {};
    std::vector<bool> key_changed(static_cast<std::size_t>(Key::Count), false);
    std::size_t i = 0;
    for (; i < events.size(); ++i) {
      InputEvent& e = events[i];
      bool stop = false;
      switch (e.kind) {
        case InputEvent::Kind::PointerMoved: io.MousePos = ImVec2(e.x, e.y); break;
        case InputEvent::Kind::PointerGone: io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX); break;
        case InputEvent::Kind::PointerButton: {
          int b = e.button == ui_shell::PointerButton::Primary ? 0 : e.button == ui_shell::PointerButton::Secondary ? 1 : 2;
          if (button_changed[b]) {
            stop = true;
            break;
          }
          button_changed[b] = true;
          io.MousePos = ImVec2(e.x, e.y);
          io.MouseDown[b] = e.pressed;
          io.KeyCtrl = e.modifiers.ctrl;
          io.KeyShift = e.modifiers.shift;
          io.KeyAlt = e.modifiers.alt;
          break;
        }
        case InputEvent::Kind::Key: {
          auto k = static_cast<std::size_t>(e.key);
          if (key_changed[k]) {
            stop = true;
            break;
          }
          key_changed[k] = true;
          io.KeysDown[k] = e.pressed;
          io.KeyCtrl = e.modifiers.ctrl;
          io.KeyShift = e.modifiers.shift;
          io.KeyAlt = e.modifiers.alt;
          break;
        }
        case InputEvent::Kind::Text: io.AddInputCharactersUTF8(e.text.c_str()); break;
        case InputEvent::Kind::Wheel: {
          // Points become wheel lines of about one text line each.
          float scale = e.unit == ui_shell::WheelUnit::Line ? 1.0f : 1.0f / 40.0f;
          io.MouseWheelH += e.x * scale;
          io.MouseWheel += e.y * scale;
          break;
        }
        default: break;
      }
      if (stop) break;
      frame_events_.push_back(std::move(e));
    }
    for (; i < events.size(); ++i) carried_.push_back(std::move(events[i]));
    if (!carried_.empty()) repaint_now_ = true;
  }

  // After drawing: read the back buffer for each screenshot asked for in
  // this frame; the pictures arrive with the next frame's input.
  void take_screenshots(int width, int height) {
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
      pending_pictures_.push_back(std::move(e));
    }
    screenshot_requests_.clear();
    repaint_now_ = true;
  }

  // Whether this frame must reach the screen even when it draws what the
  // last presented frame drew: the window lost its pixels, or a screenshot
  // reads the rendered frame back.
  bool must_present() const { return screen_stale_ || !screenshot_requests_.empty(); }
  void presented() { screen_stale_ = false; }
  void mark_screen_stale() { screen_stale_ = true; }

  void end_frame() { ++frame_count_; }
  std::uint64_t frame_count() const { return frame_count_; }

 private:
  // A position in the window's units, in points.
  float points(int v) const { return static_cast<float>(v) / units_.pointer_scale; }

  // Where a drag of files over the window is, from the drag protocol's
  // messages, until it leaves or drops; true when that changed.
  bool note_drag_message(const SDL_Event& ev) {
    const auto m = drag_message_of(ev);
    if (!m) return false;
    switch (m->kind) {
      case DragMessage::Kind::Enter:
        drag_has_files_ = m->files;
        dropped_at_.reset();
        return std::exchange(drag_pointer_, std::nullopt).has_value();
      case DragMessage::Kind::Position: {
        if (!drag_has_files_) return false;
        int wx = 0, wy = 0;
        SDL_GetWindowPosition(window_, &wx, &wy);
        drag_pointer_ = std::array<float, 2>{points(m->root_x - wx), points(m->root_y - wy)};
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

  SDL_Window* window_;
  std::shared_ptr<WakeState> wake_;
  ui_shell::FrameUnits units_;
  bool repaint_now_ = true;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::vector<std::uint64_t> screenshot_requests_;
  std::vector<InputEvent> frame_events_;
  std::vector<InputEvent> pending_pictures_;
  std::vector<InputEvent> carried_;
  std::vector<std::string> dropped_;
  std::optional<std::array<float, 2>> drop_pointer_;
  std::optional<std::array<float, 2>> drag_pointer_;
  std::optional<std::array<float, 2>> dropped_at_;  // where the drag was when it dropped
  bool drag_has_files_ = false;
  std::map<std::string, std::string> data_;
  bool close_requested_ = false;
  bool should_close_ = false;
  bool screen_stale_ = true;
  std::uint64_t frame_count_ = 0;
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
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return tl::unexpected(std::string(SDL_GetError()));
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
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (description.maximized) flags |= SDL_WINDOW_MAXIMIZED;
  // The window opens centred on the first display: never larger than it.
  std::array<float, 2> size = description.inner_size;
  if (SDL_Rect usable; SDL_GetDisplayUsableBounds(0, &usable) == 0) size = fit_to_usable_area(size, {usable.w, usable.h});
  SDL_Window* window = SDL_CreateWindow(description.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                        static_cast<int>(size[0]), static_cast<int>(size[1]), flags);
  if (window == nullptr) return tl::unexpected(fmt::format("no window: {}", SDL_GetError()));
  SDL_SetWindowMinimumSize(window, static_cast<int>(description.min_inner_size[0]),
                           static_cast<int>(description.min_inner_size[1]));
  if (description.icon) set_window_icon(window, *description.icon);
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
  Frontend frontend(window, wake);
  // A termination signal wakes the loop; DesktopApp ends it in order.
  const platform::TerminationSignals termination(frontend.repaint_handle());
  GlTextureHost textures;
  ui_shell::install_texture_host(&textures);
  steps.mark("renderer");
  if (startup.demo_session.valid()) {
    // Built on its own thread since the start; loaded as `session.new` loads it.
    startup.engine->load_session(startup.demo_session.get());
    steps.mark("demo session");
  }
  std::unique_ptr<DesktopApp> app = create_app(std::move(startup), frontend);
  steps.mark("application");

  auto last = std::chrono::steady_clock::now();
  auto last_present = last;
  ui_shell::DrawnFrame drawn;
  KeptPicture picture;
  bool content_shown = false;  // the first frame only asks for the second
  while (!frontend.should_close()) {
    std::vector<InputEvent> raw = frontend.gather_events();
    const bool synthetic = app->raw_input_hook(raw);
    frontend.apply_events(std::move(raw));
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
    if (refresh_font_atlas()) {
      picture.forget();
      frontend.mark_screen_stale();
    }
    // The frame runs in points at the interface scale in force.
    const ui_shell::WindowPixels pixels = window_pixels(window);
    frontend.set_units(ui_shell::begin_window_frame(*ImGui::GetCurrentContext(), pixels, ui_shell::zoom_factor()));
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();

    app->app_update(frontend, frontend);
    // Close requests and destruction notices of plug-in editor windows.
    plugin_window::pump_editor_windows();
    app->app_ui_frame(frontend);
    // A drawing step that ended early leaves windows open; close them so
    // the toolkit's frame stays consistent.
    ImGui::ErrorCheckEndFrameRecover(log_recovery);
    ImGui::Render();
    // Presenting is most of a frame's cost under a software renderer, so a
    // frame reaches the screen only when it shows something new, and bursts
    // of frames (control requests, synthetic input) are presented at most
    // at a display's rate: a frame that the next one replaces within the
    // same refresh would never be seen. The newest frame of a burst is
    // presented when the interval is over; the window's own events,
    // screenshots and the first frames are presented at once, and the
    // screen is refreshed at least once a second all the same.
    const auto c = DesktopApp::clear_color();
    const bool news = drawn.differs(*ImGui::GetDrawData(), c) || textures.any_uploaded();
    const auto since = now - last_present;
    // A frame drawn while the atlas lacked a text size or character it asked
    // for is not shown: the next one, at once, draws with the new atlas.
    const bool redraw = ui_shell::font_atlas_stale();
    if (redraw) frontend.request_repaint();
    bool present = !redraw && (frontend.must_present() || since >= std::chrono::seconds(1) ||
                               frontend.frame_count() < 2 || !content_shown);
    if (!present && news && !redraw) {
      present = since >= kMinPresentInterval;
      if (!present)
        frontend.request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(kMinPresentInterval - since));
    }
    // Only the regions the frame changes are painted again (see KeptPicture).
    if (present) picture.draw(*ImGui::GetDrawData(), c, textures.uploaded());
    // Textures given up while this frame was built are no longer drawn.
    ui_shell::free_retired_textures();
    if (present) {
      frontend.take_screenshots(pixels.drawable_width, pixels.drawable_height);
      SDL_GL_SwapWindow(window);
      drawn.keep();
      frontend.presented();
      textures.presented();
      last_present = now;
    }
    if (frontend.frame_count() == 0) steps.mark("first frame");
    if (present && !content_shown && frontend.frame_count() >= 1) {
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

  app->on_exit();
  app.reset();
  ui_shell::install_texture_host(nullptr);
  picture.release();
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
