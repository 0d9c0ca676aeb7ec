#include "ostrel/ui_shell/window_frame.hpp"

#include <cmath>
#include <limits>

#include <imgui.h>
#include <imgui_internal.h>

#include "ostrel/ui_shell/fonts.hpp"

namespace ostrel::ui_shell {

namespace {

// Pixels per point along one axis: the drawable's pixels over the display's
// points, raised by the float's last bits where the renderer's truncated
// product would fall one pixel short.
float pixels_per_point(float points, int pixels, float fallback) {
  if (!(points > 0.0f) || pixels <= 0) return fallback;
  float s = static_cast<float>(pixels) / points;
  for (int i = 0; i < 8 && static_cast<int>(points * s) < pixels; ++i)
    s = std::nextafter(s, std::numeric_limits<float>::infinity());
  return s;
}

}  // namespace

FrameUnits frame_units(const WindowPixels& window, float scale) {
  if (!(scale > 0.0f) || !std::isfinite(scale)) scale = 1.0f;
  FrameUnits u;
  u.pointer_scale = scale;
  u.display_width = window.width > 0 ? static_cast<float>(window.width) / scale : 0.0f;
  u.display_height = window.height > 0 ? static_cast<float>(window.height) / scale : 0.0f;
  u.framebuffer_scale_x = pixels_per_point(u.display_width, window.drawable_width, scale);
  u.framebuffer_scale_y = pixels_per_point(u.display_height, window.drawable_height, scale);
  return u;
}

FrameUnits begin_window_frame(ImGuiContext& context, const WindowPixels& window, float scale) {
  const FrameUnits u = frame_units(window, scale);
  ImGuiIO& io = context.IO;
  io.DisplaySize = ImVec2(u.display_width, u.display_height);
  io.DisplayFramebufferScale = ImVec2(u.framebuffer_scale_x, u.framebuffer_scale_y);
  adopt_font_atlas(context);
  return u;
}

}  // namespace ostrel::ui_shell
