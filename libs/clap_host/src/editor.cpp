// The editor (floating, or embedded in our X11 host window) and the state
// handles of a CLAP instance. Main thread only.
#include "ostrel/clap_host/editor.hpp"

#include <algorithm>

#include "ostrel/clap_host/host.hpp"
#include "ostrel/clap_host/params.hpp"
#include "ostrel/clap_host/clap_host.hpp"

namespace ostrel::clap_host {
namespace {

using namespace ffi;

constexpr const char* kNoEditor = "this plugin has no editor";
constexpr const char* kIncomplete = "incomplete clap.gui extension";
constexpr const char* kCannotCreate = "the plugin could not create its editor";
constexpr const char* kCannotShow = "the plugin could not show its editor";
constexpr const char* kCannotAttach = "the editor could not attach to its window";
constexpr const char* kOnlyOther = "this plugin offers only an embedded editor, which Ostrel hosts on X11 only";

// Guards the stored factory. It is held just while the factory is copied or replaced, not while a
// window is being made.
std::mutex g_factory_lock;
// Embedded editors go into our X11 host windows unless a test put other
// windows in their place.
EditorWindowFactory& window_factory() {
  static EditorWindowFactory factory = x11_editor_window_factory();
  return factory;
}

// Destroys the plug-in's editor and our window; `lock` is held.
void teardown(ClapEditorShared& e) {
  // The plug-in's editor goes before our window: an embedded editor lives inside that window, and
  // X11 destroys child windows together with their parent. Once the instance is no longer alive,
  // its functions must not be called, so then just our own side is cleared.
  if (e.gui_created && e.alive && e.gui && e.gui->destroy) e.gui->destroy(e.plugin);
  e.gui_created = false;
  e.shown = false;
  e.window.reset();
}

// A failed open: the plug-in's editor and any window are gone afterwards.
tl::expected<void, std::string> fail_open(ClapEditorShared& e, const std::string& message) {
  if (e.alive && e.gui && e.gui->destroy && e.gui_created) e.gui->destroy(e.plugin);
  // With this cleared, the next open starts again at create instead of taking the path that shows
  // an existing editor.
  e.gui_created = false;
  e.shown = false;
  e.window.reset();
  return tl::unexpected(message);
}

// The editor embedded in a host window of ours; `lock` is held and the
// plug-in offers an embedded x11 editor.
tl::expected<void, std::string> create_embedded_clap_editor(ClapEditorShared& e, std::string_view title) {
  const clap_plugin* p = e.plugin;
  const clap_plugin_gui& g = *e.gui;
  ClapHostState& host = *e.host;
  if (!g.set_parent) return tl::unexpected(std::string(kIncomplete));
  // Requests left over from an earlier editor are dropped before create, not after it: a stale
  // gui_closed would make the next pump tear down the new editor, while a request made during
  // create has to survive.
  host.gui_closed.store(false);
  host.gui_destroyed.store(false);
  host.pending_gui_size.store(0);
  if (!g.create(p, CLAP_WINDOW_API_X11, false)) return tl::unexpected(std::string(kCannotCreate));
  e.gui_created = true;
  if (g.set_scale) g.set_scale(p, 1.0);
  std::uint32_t w = 0, h = 0;
  // Both sides must be usable or both are replaced: a plug-in that reports 800 x 0 gets 640 x 480,
  // not 800 x 480. The cap below applies to reported sizes.
  if (!(g.get_size && g.get_size(p, &w, &h) && w != 0 && h != 0)) {
    w = 640;
    h = 480;
  }
  w = std::min(w, kMaxEditorSize);
  h = std::min(h, kMaxEditorSize);
  EditorWindowFactory factory;
  {
    // The factory is copied under the lock and called after its release, so a factory may take its
    // time, or even replace itself, without blocking on this mutex.
    std::lock_guard lock(g_factory_lock);
    factory = window_factory();
  }
  auto window = factory(title, w, h);
  if (!window) return fail_open(e, window.error());
  clap_window cw{};
  cw.api = CLAP_WINDOW_API_X11;
  cw.x11 = (*window)->native_handle();
  if (!g.set_parent(p, &cw)) {
    window->reset();
    return fail_open(e, kCannotAttach);
  }
  // The window is handed over before show, so that teardown finds and destroys it if the plug-in
  // refuses to show.
  e.window = std::move(*window);
  // A missing show function counts as success here, because our own window is what makes the
  // editor visible. The floating path below has no such window and treats a missing show as a
  // failure.
  if (g.show && !g.show(p)) {
    teardown(e);
    return tl::unexpected(std::string(kCannotShow));
  }
  // Our window is mapped last, so a failed attach or show never flashes an empty frame on the
  // screen.
  e.window->show();
  e.shown = true;
  return {};
}

// The caller holds the editor's lock. An editor that already exists is just shown again; otherwise
// a floating one is preferred, and an embedded one is tried if the plug-in does not support
// floating on X11.
tl::expected<void, std::string> open_locked(ClapEditorShared& e, std::string_view title) {
  if (!e.alive || !e.gui) return tl::unexpected(std::string(kNoEditor));
  const clap_plugin* p = e.plugin;
  const clap_plugin_gui& g = *e.gui;
  ClapHostState& host = *e.host;
  if (e.gui_created) {
    if (g.show) g.show(p);
    if (e.window) e.window->show();
    e.shown = true;
    return {};
  }
  if (!g.is_api_supported || !g.create) return tl::unexpected(std::string(kIncomplete));
  const std::string c_title(title);
  if (g.is_api_supported(p, CLAP_WINDOW_API_X11, true)) {
    host.gui_closed.store(false);
    host.gui_destroyed.store(false);
    if (!g.create(p, CLAP_WINDOW_API_X11, true)) return tl::unexpected(std::string(kCannotCreate));
    e.gui_created = true;
    if (g.set_scale) g.set_scale(p, 1.0);
    // The plug-in receives a C string, which would end at an embedded NUL, so such a title is not
    // suggested at all.
    if (g.suggest_title && c_title.find('\0') == std::string::npos) g.suggest_title(p, c_title.c_str());
    if (g.show && g.show(p)) {
      e.shown = true;
      return {};
    }
    teardown(e);
    return tl::unexpected(std::string(kCannotShow));
  }
  if (g.is_api_supported(p, CLAP_WINDOW_API_X11, false)) return create_embedded_clap_editor(e, title);
  return tl::unexpected(std::string(kOnlyOther));
}

}  // namespace

void set_editor_window_factory(EditorWindowFactory factory) {
  std::lock_guard lock(g_factory_lock);
  window_factory() = std::move(factory);
}

tl::expected<void, std::string> open_clap_editor(ClapEditorShared& editor, std::string_view title) {
  std::lock_guard lock(editor.lock);
  return open_locked(editor, title);
}

void close_clap_editor(ClapEditorShared& editor) {
  std::lock_guard lock(editor.lock);
  teardown(editor);
}

// One round of the plug-in's main-thread work, to be called regularly: its requested callback, the
// editor requests, then timers and file descriptors. The result is the parameter changes collected
// by the host state, or nothing once the instance is gone.
std::vector<std::pair<clap_id, double>> pump_clap_editor(ClapEditorShared& e) {
  {
    std::lock_guard lock(e.lock);
    if (!e.alive) return {};
    ClapHostState& host = *e.host;
    const clap_plugin* p = e.plugin;
    // The flag is cleared before the call, so a callback requested from inside on_main_thread
    // stays set for the next round.
    if (host.callback_requested.exchange(false) && p->on_main_thread) p->on_main_thread(p);
    if (e.gui_created) {
      // Zero means that no resize is waiting. Taking the value resets it, so several requests
      // between two rounds end in one resize to the latest size.
      const std::uint64_t size = host.pending_gui_size.exchange(0);
      if (size != 0 && e.window) {
        const auto w = static_cast<std::uint32_t>(size >> 32);
        const auto h = static_cast<std::uint32_t>(size & 0xFFFFFFFFu);
        e.window->resize(w, h);
        if (e.alive && e.gui && e.gui->set_size) e.gui->set_size(p, w, h);
      }
      // These branches exclude each other: after a teardown there is no editor left to which a
      // show or hide could apply.
      if (e.window && !e.window->visible()) {
        teardown(e);  // the user closed our window
      } else if (host.gui_closed.exchange(false)) {
        host.gui_destroyed.store(false);
        teardown(e);
      } else if (e.alive && e.gui) {
        if (host.show_requested.exchange(false) && e.gui->show) e.shown = e.gui->show(p);
        // Hide is handled after show, so when both are waiting the editor ends up hidden.
        if (host.hide_requested.exchange(false) && e.gui->hide) {
          e.gui->hide(p);
          e.shown = false;
        }
      }
    }
    run_host_loop(e, monotonic_ms());
  }
  return e.host->take_param_changes();
}

// Returns nothing if the instance is gone, has no usable clap.state or reports a failed save;
// bytes written before such a failure are dropped. A save that succeeds without writing gives an
// empty vector, which is a valid result.
std::optional<std::vector<std::uint8_t>> save_clap_state(ClapEditorShared& e) {
  std::lock_guard lock(e.lock);
  if (!e.alive || !e.state || !e.state->save) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  const clap_ostream stream = output_stream(bytes);
  if (!e.state->save(e.plugin, &stream)) return std::nullopt;
  return bytes;
}

// --- handles

ClapUiHandle::ClapUiHandle(std::vector<clap_id> param_ids, ClapEditorSharedRef editor,
                           const dsp::PluginDescriptor& descriptor)
    : param_ids_(std::move(param_ids)), editor_(std::move(editor)), descriptor_(&descriptor) {}

tl::expected<void, std::string> ClapUiHandle::open_editor(std::string_view) {
  pump_clap_editor(*editor_);  // changes from before the editor opened are stale
  return open_clap_editor(*editor_, descriptor_->name);
}

void ClapUiHandle::close_editor() { close_clap_editor(*editor_); }

// A floating editor has no window of ours, so the shown flag alone decides. For an embedded one
// the window must be visible too, which makes a close by the user count at once, before the next
// pump tears the editor down.
bool ClapUiHandle::editor_open() const {
  std::lock_guard lock(editor_->lock);
  if (!editor_->alive || !editor_->gui_created || !editor_->shown) return false;
  return !editor_->window || editor_->window->visible();
}

// Polling this also drives the pump, so timers, resizes and close requests advance with each call.
std::vector<std::pair<std::string, float>> ClapUiHandle::take_param_changes() {
  return convert_clap_param_changes(param_ids_, *descriptor_, pump_clap_editor(*editor_));
}

// Reads and clears in one step, so a mark set at the same moment is either returned now or kept
// for the next call.
bool ClapUiHandle::take_state_dirty() { return editor_->host->state_dirty.exchange(false); }

std::optional<std::vector<std::uint8_t>> ClapStateHandle::save_state() { return save_clap_state(*editor_); }

}  // namespace ostrel::clap_host
