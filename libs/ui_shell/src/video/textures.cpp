// The installed texture host and the textures waiting for the end of the
// frame that may still draw them. UI thread only.
#include "ostrel/ui_shell/textures.hpp"

#include <imgui.h>

#include <utility>
#include <vector>

namespace ostrel::ui_shell {

namespace {

// Borrowed pointer that is not deleted here. Null means no host, and then textures are neither
// queued nor destroyed.
TextureHost* g_host = nullptr;
std::vector<TextureId> g_retired;

}  // namespace

void install_texture_host(TextureHost* host) {
  // Waiting textures belong to the outgoing host, so they are destroyed through it before the
  // pointer changes.
  free_retired_textures();
  g_host = host;
}

TextureHost* texture_host() { return g_host; }

void retire_texture(TextureId texture) {
  if (texture != 0 && g_host != nullptr) g_retired.push_back(texture);
}

void free_retired_textures() {
  // The list is emptied before the loop, so a texture retired during destroy lands in the new list
  // and does not disturb the iteration.
  auto list = std::exchange(g_retired, {});
  if (g_host != nullptr)
    for (TextureId t : list) g_host->destroy(t);
}

void add_picture(ImDrawList* list, TextureId texture, float x0, float y0, float x1, float y1, float u1, float v1) {
  if (list == nullptr || texture == 0) return;
  const TextureHost::DrawCallback blend = g_host != nullptr ? g_host->premultiplied_blend() : nullptr;
  // Callbacks run in order with the draw commands, so the blend applies from here until the reset
  // below.
  if (blend != nullptr) list->AddCallback(blend, nullptr);
  list->AddImage(reinterpret_cast<ImTextureID>(texture), ImVec2(x0, y0), ImVec2(x1, y1), ImVec2(0, 0), ImVec2(u1, v1),
                 IM_COL32_WHITE);
  if (blend != nullptr) list->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

void add_premultiplied_rect(ImDrawList* list, float x0, float y0, float x1, float y1, std::uint8_t r, std::uint8_t g,
                            std::uint8_t b, std::uint8_t a) {
  if (list == nullptr || a == 0) return;
  const TextureHost::DrawCallback blend = g_host != nullptr ? g_host->premultiplied_blend() : nullptr;
  if (blend == nullptr) {
    // Without the special blend the colour is divided by its alpha, rounded: 64 at alpha 128 gives
    // (16320 + 64) / 128 = 128. The early return for alpha 0 keeps this from dividing by zero.
    auto straight = [a](std::uint8_t v) {
      const unsigned x = (static_cast<unsigned>(v) * 255u + a / 2u) / a;
      return x > 255u ? 255u : x;
    };
    list->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), IM_COL32(straight(r), straight(g), straight(b), a));
    return;
  }
  list->AddCallback(blend, nullptr);
  list->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), IM_COL32(r, g, b, a));
  list->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

std::size_t retired_texture_count() { return g_retired.size(); }

}  // namespace ostrel::ui_shell
