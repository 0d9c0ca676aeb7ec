#pragma once
// Pictures on the GPU for the GUI toolkit's draw lists. The renderer installs
// a host that makes and frees them on the UI thread; without one (headless
// frames) nothing is uploaded and no picture is drawn.
#include <cstdint>
#include <string_view>

struct ImDrawList;
struct ImDrawCmd;

namespace ostrel::ui_shell {

// The toolkit's name of a texture; 0 is none.
using TextureId = std::uintptr_t;

class TextureHost {
 public:
  virtual ~TextureHost() = default;
  // A new texture from premultiplied RGBA rows (width × height × 4 bytes):
  // linear filtering both ways, edges clamped, no mipmaps. 0 on failure.
  virtual TextureId create(std::string_view name, std::uint32_t width, std::uint32_t height,
                           const std::uint8_t* rgba) = 0;
  // Replaces the picture of a texture in place (the size may change).
  virtual void replace(TextureId texture, std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba) = 0;
  virtual void destroy(TextureId texture) = 0;
  // A draw-list callback that makes the pictures after it blend as
  // premultiplied alpha, or null when the renderer has none (they then blend
  // as the toolkit's other draws do).
  using DrawCallback = void (*)(const ImDrawList*, const ImDrawCmd*);
  virtual DrawCallback premultiplied_blend() const { return nullptr; }
};

// The renderer's host, or null. Installing another (or null) first frees
// every texture still waiting in `retire_texture`.
void install_texture_host(TextureHost* host);
TextureHost* texture_host();

// Draws a picture made by `create` over the rect (x0, y0)-(x1, y1), showing
// the texture from (0, 0) to (u1, v1). The pictures are premultiplied, so the
// host's blend is switched on around it and the toolkit's restored after.
void add_picture(ImDrawList* list, TextureId texture, float x0, float y0, float x1, float y1, float u1 = 1.0f,
                 float v1 = 1.0f);

// Fills the rect (x0, y0)-(x1, y1) with a premultiplied colour whose
// channels may exceed its alpha (a tint that also lightens what lies under
// it): with the host's blend the colour is added as it is over what lies
// beneath, scaled by 1 - alpha; without one it is divided back to straight
// alpha, each channel at most 255.
void add_premultiplied_rect(ImDrawList* list, float x0, float y0, float x1, float y1, std::uint8_t r, std::uint8_t g,
                            std::uint8_t b, std::uint8_t a);

// A texture the frame being built may still draw: it is freed by the next
// `free_retired_textures`, which the renderer calls after each rendered
// frame, never while the frame's draw lists can still name it.
void retire_texture(TextureId texture);
void free_retired_textures();
std::size_t retired_texture_count();

}  // namespace ostrel::ui_shell
