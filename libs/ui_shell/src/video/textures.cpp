// The installed texture host and the textures waiting for the end of the
// frame that may still draw them. UI thread only.
#include "ostrel/ui_shell/textures.hpp"

#include <utility>
#include <vector>

namespace ostrel::ui_shell {

namespace {

TextureHost* g_host = nullptr;
std::vector<TextureId> g_retired;

}  // namespace

void install_texture_host(TextureHost* host) {
  free_retired_textures();
  g_host = host;
}

TextureHost* texture_host() { return g_host; }

void retire_texture(TextureId texture) {
  if (texture != 0 && g_host != nullptr) g_retired.push_back(texture);
}

void free_retired_textures() {
  auto list = std::exchange(g_retired, {});
  if (g_host != nullptr)
    for (TextureId t : list) g_host->destroy(t);
}

std::size_t retired_texture_count() { return g_retired.size(); }

}  // namespace ostrel::ui_shell
