#pragma once
// How the program presents itself to the desktop: the character set of
// window titles, the application id and the window icon.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::app {

// The reverse-domain identifier of the product; also the X11 window class.
inline constexpr std::string_view kApplicationId = "org.varnel.Varnel";

// Takes the character type (and only it) from the environment, so that the
// window system's text conversions read window titles as UTF-8; numbers keep
// the "C" rules. When the environment names no UTF-8 character set, C.UTF-8
// is used. Returns the character type in force. Call before any thread or
// the window system starts.
std::string use_environment_character_type();

// Names the program to the window system (X11 class, Wayland app id) before
// it starts. A class the user set in the environment is kept.
void announce_application_id();

// The window icon built into the executable: a 256 x 256 PNG.
std::span<const std::uint8_t> built_in_icon_png();

struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};
// Decodes a PNG into RGBA; the error is the decoder's text.
tl::expected<IconImage, std::string> decode_icon_png(std::span<const std::uint8_t> png);

}  // namespace ostrel::app
