#pragma once
// Which pixels a frame changes against the picture last drawn. The
// framebuffer is cut into square tiles; each tile keeps a 64-bit digest of
// everything the frame draws over it: the triangles that reach into it, in
// drawing order, with their vertices, texture, clip rectangle and the render
// state callbacks set before them. Tiles whose digest differs from the one
// kept, or that show a texture whose pixels were replaced, are drawn again;
// the rest of the kept picture stays as it is.
//
// `restricted` turns the frame into draw data that paints only inside the
// changed regions and, inside them, every triangle the frame has there in the
// frame's own order, so a region drawn again over its cleared pixels ends up
// exactly as if the whole frame had been drawn.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <imgui.h>

namespace ostrel::ui_shell {

// Framebuffer pixels, top row 0, half open: [x0, x1) x [y0, y1).
struct PixelRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  long area() const { return empty() ? 0 : static_cast<long>(x1 - x0) * (y1 - y0); }
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

PixelRect intersect(const PixelRect& a, const PixelRect& b);

// The pixels the OpenGL 3 renderer lets a command with clip rectangle `clip`
// touch: its scissor box, in its own arithmetic, cut to the framebuffer.
PixelRect renderer_scissor(const ImVec4& clip, ImVec2 display_pos, ImVec2 scale, int fb_width, int fb_height);
// A clip rectangle the renderer turns into exactly the scissor box `r`.
ImVec4 clip_for_scissor(const PixelRect& r, ImVec2 display_pos, ImVec2 scale);

class FrameDamage {
 public:
  static constexpr int kTile = 32;
  // More regions than this, or more than this share of the screen changed:
  // the frame is drawn whole, which is then cheaper.
  static constexpr int kMaxRegions = 96;
  static constexpr double kWholeShare = 0.6;

  FrameDamage();
  ~FrameDamage();
  FrameDamage(const FrameDamage&) = delete;
  FrameDamage& operator=(const FrameDamage&) = delete;

  // Digests the frame and returns the regions to draw again (whole tiles, cut
  // to the framebuffer; empty when nothing visible changed). `pictures` are
  // textures whose pixels were replaced since the picture was kept. When
  // `whole()` is true afterwards the single region is the whole framebuffer.
  // `for_restricting` false: `restricted` will not be asked for this frame,
  // which saves keeping each triangle's tiles.
  const std::vector<PixelRect>& changed(const ImDrawData& data, const std::array<float, 4>& clear_color,
                                        std::span<const ImTextureID> pictures = {}, bool for_restricting = true);
  bool whole() const { return whole_; }
  // The frame given to `changed`, painting only inside its regions. Valid
  // until the next call; `data` must be the same frame.
  ImDrawData& restricted(const ImDrawData& data);
  // The frame given to `changed` is now the kept picture.
  void keep();
  // The kept picture is lost (new target, new font atlas): the next frame is
  // drawn whole.
  void forget() { valid_ = false; }
  // Whether a kept picture's digest is there to compare the next frame with.
  bool has_kept() const { return valid_; }

 private:
  struct TileSpan {
    std::uint16_t x0, y0, x1, y1;  // tiles, half open; x1 == 0: touches nothing
  };
  struct Digest {
    std::vector<std::uint64_t> tiles;
    std::array<float, 4> clear{};
    int fb_w = 0, fb_h = 0;
    ImVec2 pos{}, scale{};
  };
  void build_regions();

  Digest kept_, next_;
  bool valid_ = false;
  bool whole_ = true;
  bool restrictable_ = false;
  int tiles_x_ = 0, tiles_y_ = 0;
  std::vector<std::uint8_t> dirty_;
  std::vector<std::int16_t> region_of_tile_;
  std::vector<PixelRect> regions_;
  // Per list: each triangle's tiles; per command: its scissor box.
  std::vector<std::vector<TileSpan>> spans_;
  std::vector<std::vector<PixelRect>> scissors_;
  struct VertexNote {
    std::int32_t x, y;  // the pixel holding it
    std::uint64_t digest;
  };
  std::vector<VertexNote> vertices_;
  // restricted()'s output, reused from frame to frame.
  std::vector<std::unique_ptr<ImDrawList>> lists_;
  std::vector<ImDrawList*> list_ptrs_;
  std::vector<std::vector<ImDrawIdx>> buckets_;
  std::vector<std::int32_t> last_triangle_;
  std::vector<std::int16_t> touched_;
  ImDrawData out_{};
};

}  // namespace ostrel::ui_shell
