#include "ostrel/ui_shell/fonts.hpp"

#include <array>

namespace ostrel::ui_shell {

namespace {

std::array<ImFont*, 3> g_fonts{};  // UI thread only

constexpr const char* kRegular[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                    "/usr/share/fonts/TTF/DejaVuSans.ttf",
                                    "/usr/share/fonts/dejavu/DejaVuSans.ttf",
                                    "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
                                    "/usr/local/share/fonts/dejavu/DejaVuSans.ttf",
                                    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
                                    "/usr/share/fonts/liberation-sans-fonts/LiberationSans-Regular.ttf"};
constexpr const char* kBold[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                                 "/usr/share/fonts/TTF/DejaVuSans-Bold.ttf",
                                 "/usr/share/fonts/dejavu/DejaVuSans-Bold.ttf",
                                 "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans-Bold.ttf",
                                 "/usr/local/share/fonts/dejavu/DejaVuSans-Bold.ttf",
                                 "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
                                 "/usr/share/fonts/liberation-sans-fonts/LiberationSans-Bold.ttf"};
constexpr const char* kMono[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                                 "/usr/share/fonts/TTF/DejaVuSansMono.ttf",
                                 "/usr/share/fonts/dejavu/DejaVuSansMono.ttf",
                                 "/usr/share/fonts/dejavu-sans-mono-fonts/DejaVuSansMono.ttf",
                                 "/usr/local/share/fonts/dejavu/DejaVuSansMono.ttf",
                                 "/usr/share/fonts/truetype/liberation/LiberationMono-Regular.ttf",
                                 "/usr/share/fonts/liberation-mono-fonts/LiberationMono-Regular.ttf"};

}  // namespace

std::string_view font_family_name(FontFamily family) {
  switch (family) {
    case FontFamily::Proportional: return "proportional";
    case FontFamily::Bold: return "bold";
    case FontFamily::Monospace: return "monospace";
  }
  return "proportional";
}

std::span<const char* const> font_files(FontFamily family) {
  switch (family) {
    case FontFamily::Bold: return kBold;
    case FontFamily::Monospace: return kMono;
    case FontFamily::Proportional: break;
  }
  return kRegular;
}

std::u32string_view drawn_symbols() {
  // Submenu and disclosure arrows, check and favourite marks, the minus sign
  // of gains, the infinity of unlimited values, the command key of shortcut
  // texts, dashes, ellipsis, arrows and the transport symbols.
  return U"\u203A\u25B8\u2714\u2605\u2212\u221E\u2318\u2014\u2013\u2026\u2190\u2191\u2192\u2193\u25B6\u25A0\u25CF";
}

void install_font(FontFamily family, ImFont* font) { g_fonts[static_cast<std::size_t>(family)] = font; }

ImFont* font_of(FontFamily family) {
  ImFont* f = g_fonts[static_cast<std::size_t>(family)];
  return f != nullptr ? f : g_fonts[0];
}

}  // namespace ostrel::ui_shell
