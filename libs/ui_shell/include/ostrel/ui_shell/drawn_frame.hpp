#pragma once
// What one frame would put on screen, kept to tell whether the next frame
// differs from the one last presented. A frame whose draw data is the same
// (vertices, indices, commands, textures, clip rects, display size and
// scale, clear colour) shows the same pixels, so presenting it again can be
// left out. The comparison is exact: the content is copied, not hashed.
#include <array>
#include <cstddef>
#include <vector>

struct ImDrawData;

namespace ostrel::ui_shell {

class DrawnFrame {
 public:
  // Takes the frame's content and returns whether it differs from the
  // content last kept (always true before the first `keep`).
  bool differs(const ImDrawData& data, const std::array<float, 4>& clear_color);
  // The content given to the last `differs` is now on screen.
  void keep();

 private:
  std::vector<std::byte> last_;
  std::vector<std::byte> next_;
  bool valid_ = false;
};

}  // namespace ostrel::ui_shell
