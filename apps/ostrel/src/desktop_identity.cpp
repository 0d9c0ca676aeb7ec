#include "desktop_identity.hpp"

#include <langinfo.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include <stb_image.h>

namespace ostrel::app {

namespace {

bool character_type_is_utf8() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// The decoder's reason, or a plain one when it keeps none.
std::string decode_failure() {
  const char* reason = stbi_failure_reason();
  return reason != nullptr && *reason != '\0' ? std::string(reason) : std::string("the image could not be decoded");
}

}  // namespace

std::string use_environment_character_type() {
  // Only the character type: numbers in session files, settings and control
  // replies are written and read with "." whatever the user's language.
  const char* chosen = std::setlocale(LC_CTYPE, "");
  if (chosen == nullptr || !character_type_is_utf8()) {
    // Titles and typed text are UTF-8 throughout; a non-UTF-8 or missing
    // environment setting would make the window system mangle them.
    chosen = std::setlocale(LC_CTYPE, "C.UTF-8");
    if (chosen == nullptr) chosen = std::setlocale(LC_CTYPE, "C");
  }
  return chosen != nullptr ? std::string(chosen) : std::string("C");
}

void announce_application_id() {
  const std::string id(kApplicationId);
  ::setenv("SDL_VIDEO_X11_WMCLASS", id.c_str(), 0);
  ::setenv("SDL_VIDEO_WAYLAND_WMCLASS", id.c_str(), 0);
}

tl::expected<IconImage, std::string> decode_icon_png(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < sizeof kSignature || std::memcmp(png.data(), kSignature, sizeof kSignature) != 0)
    return tl::unexpected(std::string("not a PNG image"));
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels))
    return tl::unexpected(decode_failure());
  if (w <= 0 || h <= 0 || w > 1024 || h > 1024)
    return tl::unexpected(std::string("icon size out of range"));
  unsigned char* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
  if (pixels == nullptr) return tl::unexpected(decode_failure());
  IconImage out;
  out.width = w;
  out.height = h;
  out.rgba.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  stbi_image_free(pixels);
  return out;
}

}  // namespace ostrel::app
