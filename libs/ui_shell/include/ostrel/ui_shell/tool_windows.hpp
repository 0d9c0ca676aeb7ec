#pragma once
// The tool windows: Transport and About, the floating windows of the Window
// menu, the Playback Engine and Keyboard Shortcuts windows, and the body of
// a plug-in window. Every function needs a current GUI toolkit frame and
// runs on the UI thread.
#include <cstdint>

#include "ostrel/ui_shell/credits.hpp"
#include "ostrel/ui_shell/input_events.hpp"

namespace ostrel::model {
struct Insert;
}
namespace ostrel::dsp {
struct PluginDescriptor;
}

namespace ostrel::ui_shell {

class UiApp;
class GuiContext;

// The Transport window ("Transport", while `show_transport`) and its body.
void transport_window(UiApp& app);
void transport_window_ui(UiApp& app);

// The About window ("关于 Varnel", while `show_about`) and its body; a
// contributor's link opens through `open_url`.
void about_window(UiApp& app, GuiContext& ctx);
void about_window_ui(UiApp& app, const OpenUrl& open_url);

// The floating tool windows in their order that the native window `in`
// holds (`UiApp::floating_window_host`), then, in the main window, the
// Playback Engine, I/O Setup, Keyboard Shortcuts and Clip Effects windows.
void floating_windows_ui(UiApp& app, GuiContext& ctx, InputWindow in = InputWindow::Main);
void playback_engine_window_ui(UiApp& app);
void keyboard_shortcuts_window_ui(UiApp& app);

// The body of one plug-in window: header row, instrument note or sampler
// panel, equaliser curve and the parameter list.
void plugin_window_ui(UiApp& app, std::uint64_t track, std::uint64_t slot, bool is_instrument,
                      const model::Insert& insert, const dsp::PluginDescriptor& descriptor);

}  // namespace ostrel::ui_shell
