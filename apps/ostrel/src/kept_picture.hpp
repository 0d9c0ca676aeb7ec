#pragma once
// The window's picture, kept between frames in an off-screen target. A frame
// paints again only the regions it changes (see ui_shell::FrameDamage) and
// the whole picture is then copied to the window's back buffer. Under a
// software renderer painting pixels is most of a frame's cost: meters moving
// on an otherwise still Mix view repaint a few narrow columns, not the window.
#include <array>
#include <span>

#include <imgui.h>

#include "ostrel/ui_shell/frame_damage.hpp"

namespace ostrel::app {

class KeptPicture {
 public:
  // After a frame that changed everything (a scroll, say) the next ones
  // are likely to as well: this many go straight to the screen without
  // being compared, then two in a row are compared again.
  static constexpr int kStraightAfterWhole = 4;

  KeptPicture() = default;
  KeptPicture(const KeptPicture&) = delete;
  KeptPicture& operator=(const KeptPicture&) = delete;

  // Paints `data` into the current context's back buffer as if the frame
  // were drawn whole over `clear_color`. `pictures` are textures whose pixels
  // were replaced since the last call. Without an off-screen target (none
  // can be made) every frame is drawn whole, straight into the back buffer.
  void draw(const ImDrawData& data, const std::array<float, 4>& clear_color, std::span<const ImTextureID> pictures);
  // The next frame is painted whole (a new font atlas, say).
  void forget() { damage_.forget(); }
  // Gives the off-screen target back; call while its context is current.
  void release();

  // For benchmarks and tests: pixels painted by the last `draw`, and
  // whether the off-screen target is in use.
  long painted() const { return painted_; }
  bool offscreen() const { return fbo_ != 0; }

 private:
  bool target(int width, int height);

  ui_shell::FrameDamage damage_;
  unsigned fbo_ = 0, colour_ = 0;
  int width_ = 0, height_ = 0;
  bool failed_ = false;
  bool stale_ = true;  // the last frame went straight to the screen, not into the picture
  int straight_ = 0;   // frames still to go straight to the screen uncompared
  long painted_ = 0;
};

}  // namespace ostrel::app
