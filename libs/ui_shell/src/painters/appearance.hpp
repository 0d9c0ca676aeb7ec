#pragma once
// The Appearance window and the look the frame installs; takes the toolkit's
// current frame.
#include <cstdint>
#include <optional>

namespace ostrel::ui_shell {

class UiApp;
enum class ThemeMode : std::uint8_t;

// Installs the look the theme setting asks for when it differs from the one
// installed (checked every frame, so "system" follows the desktop).
void install_wanted_theme(UiApp& app);
// The Appearance window's contents.
void appearance_window_body(UiApp& app);
// The four rows of its grid.
void appearance_settings_rows(UiApp& app);
// The Theme combo's popup: marks the current theme and records a pick.
void theme_choices_ui(ThemeMode current, std::optional<ThemeMode>& picked);

}  // namespace ostrel::ui_shell
