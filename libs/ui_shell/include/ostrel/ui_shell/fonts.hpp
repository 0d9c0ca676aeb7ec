#pragma once
// The GUI's font families: the proportional face (the toolkit's default),
// a bold face for headings and a monospaced face for counters and code. The
// window loads them into the toolkit's atlas before the first frame and
// installs them here; widgets pick a family by name.
#include <cstdint>
#include <span>
#include <string_view>

struct ImFont;

namespace ostrel::ui_shell {

enum class FontFamily : std::uint8_t { Proportional, Bold, Monospace };
inline constexpr FontFamily kFontFamilies[] = {FontFamily::Proportional, FontFamily::Bold, FontFamily::Monospace};

// "proportional", "bold", "monospace".
std::string_view font_family_name(FontFamily family);
// Candidate files of a family, the first one present wins.
std::span<const char* const> font_files(FontFamily family);
// Characters beyond Latin-1 that the GUI draws with its own faces (the
// symbols of menus and buttons); every text of `program_texts` is covered
// as well.
std::u32string_view drawn_symbols();

void install_font(FontFamily family, ImFont* font);
// The installed face of the family; the proportional one when the family has
// none (and null before any is installed: the toolkit's default).
ImFont* font_of(FontFamily family);

}  // namespace ostrel::ui_shell
