#pragma once
// The tool windows: Transport and About, the floating windows of the Window
// menu, the Playback Engine and Keyboard Shortcuts windows, and the body of
// a plug-in window. Every function needs a current GUI toolkit frame and
// runs on the UI thread.
#include <cstdint>
#include <span>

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

// Every window a native window holds that is neither its contents nor a
// modal dialog, in drawing order (later ones above): the panels' windows,
// the floating tool windows, Video, the operations windows, Renderer,
// Appearance, Score Editor, the Offline FX window and the command palette.
// Each is drawn by the native window `in` that holds it
// (`UiApp::floating_window_host`): the main window and the separate Mix
// window both call this once a frame.
void held_windows_ui(UiApp& app, GuiContext& ctx, InputWindow in);

// The Transport window ("Transport", while `show_transport`) and its body.
void transport_window(UiApp& app, InputWindow in = InputWindow::Main);
void transport_window_ui(UiApp& app);

// The About window ("关于 Varnel", while `show_about`) and its body; a
// contributor's link opens through `open_url`.
void about_window(UiApp& app, GuiContext& ctx, InputWindow in = InputWindow::Main);
void about_window_ui(UiApp& app, const OpenUrl& open_url);
// The About window's Models tab over `models`: the models grid, whose shares
// are reckoned against a fixed total of commits, not the history's count.
inline constexpr std::uint64_t kModelsTabCommitTotal = 73;
void about_models_tab_ui(std::span<const ModelCredit> models);

// The floating tool windows in their order, then the Playback Engine, I/O
// Setup, Keyboard Shortcuts and Clip Effects windows: those the native
// window `in` holds.
void floating_windows_ui(UiApp& app, GuiContext& ctx, InputWindow in = InputWindow::Main);
void playback_engine_window_ui(UiApp& app, InputWindow in = InputWindow::Main);
void keyboard_shortcuts_window_ui(UiApp& app, InputWindow in = InputWindow::Main);
// The Appearance window (`UiApp::show_ui_customization`).
void appearance_window_ui(UiApp& app, InputWindow in = InputWindow::Main);

// The body of one plug-in window: header row, instrument note or sampler
// panel, equaliser curve and the parameter list.
void plugin_window_ui(UiApp& app, std::uint64_t track, std::uint64_t slot, bool is_instrument,
                      const model::Insert& insert, const dsp::PluginDescriptor& descriptor);

}  // namespace ostrel::ui_shell
