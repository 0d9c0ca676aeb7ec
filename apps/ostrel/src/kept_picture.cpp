#include "kept_picture.hpp"

#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>

#include "ostrel/platform/log.hpp"

namespace ostrel::app {

namespace {

// Framebuffer objects are OpenGL 3.0: their entry points come from the
// context, not from the library's exports.
struct FramebufferCalls {
  PFNGLGENFRAMEBUFFERSPROC gen_framebuffers = nullptr;
  PFNGLDELETEFRAMEBUFFERSPROC delete_framebuffers = nullptr;
  PFNGLBINDFRAMEBUFFERPROC bind_framebuffer = nullptr;
  PFNGLFRAMEBUFFERRENDERBUFFERPROC framebuffer_renderbuffer = nullptr;
  PFNGLCHECKFRAMEBUFFERSTATUSPROC check_framebuffer_status = nullptr;
  PFNGLBLITFRAMEBUFFERPROC blit_framebuffer = nullptr;
  PFNGLGENRENDERBUFFERSPROC gen_renderbuffers = nullptr;
  PFNGLDELETERENDERBUFFERSPROC delete_renderbuffers = nullptr;
  PFNGLBINDRENDERBUFFERPROC bind_renderbuffer = nullptr;
  PFNGLRENDERBUFFERSTORAGEPROC renderbuffer_storage = nullptr;

  bool load() {
    auto get = [](auto& f, const char* name) {
      f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(SDL_GL_GetProcAddress(name));
      return f != nullptr;
    };
    return get(gen_framebuffers, "glGenFramebuffers") && get(delete_framebuffers, "glDeleteFramebuffers") &&
           get(bind_framebuffer, "glBindFramebuffer") && get(framebuffer_renderbuffer, "glFramebufferRenderbuffer") &&
           get(check_framebuffer_status, "glCheckFramebufferStatus") && get(blit_framebuffer, "glBlitFramebuffer") &&
           get(gen_renderbuffers, "glGenRenderbuffers") && get(delete_renderbuffers, "glDeleteRenderbuffers") &&
           get(bind_renderbuffer, "glBindRenderbuffer") && get(renderbuffer_storage, "glRenderbufferStorage");
  }
};

FramebufferCalls& calls() {
  static FramebufferCalls c;
  return c;
}

void clear_whole(const std::array<float, 4>& c) {
  glDisable(GL_SCISSOR_TEST);
  glClearColor(c[0], c[1], c[2], c[3]);
  glClear(GL_COLOR_BUFFER_BIT);
}

}  // namespace

bool KeptPicture::target(int width, int height) {
  if (failed_) return false;
  FramebufferCalls& gl = calls();
  if (fbo_ == 0) {
    if (!gl.load()) {
      failed_ = true;
      platform::log_warn("ostrel::graphics", "no framebuffer objects: every frame is drawn whole");
      return false;
    }
    gl.gen_framebuffers(1, &fbo_);
    gl.gen_renderbuffers(1, &colour_);
    width_ = height_ = 0;
  }
  if (width == width_ && height == height_) return true;
  gl.bind_renderbuffer(GL_RENDERBUFFER, colour_);
  gl.renderbuffer_storage(GL_RENDERBUFFER, GL_RGBA8, width, height);
  gl.bind_renderbuffer(GL_RENDERBUFFER, 0);
  gl.bind_framebuffer(GL_FRAMEBUFFER, fbo_);
  gl.framebuffer_renderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour_);
  const GLenum status = gl.check_framebuffer_status(GL_FRAMEBUFFER);
  gl.bind_framebuffer(GL_FRAMEBUFFER, 0);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    platform::log_warn("ostrel::graphics",
                       "the off-screen picture cannot be made: every frame is drawn whole");
    release();
    failed_ = true;
    return false;
  }
  width_ = width;
  height_ = height;
  damage_.forget();
  return true;
}

void KeptPicture::draw(const ImDrawData& data, const std::array<float, 4>& clear_color,
                       std::span<const ImTextureID> pictures) {
  const int w = static_cast<int>(data.DisplaySize.x * data.FramebufferScale.x);
  const int h = static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y);
  painted_ = 0;
  if (w <= 0 || h <= 0) return;
  // The whole frame into the bound framebuffer.
  auto paint_whole = [&] {
    glViewport(0, 0, w, h);
    clear_whole(clear_color);
    ImGui_ImplOpenGL3_RenderDrawData(const_cast<ImDrawData*>(&data));
    painted_ = static_cast<long>(w) * h;
  };
  if (!target(w, h)) {
    paint_whole();
    return;
  }
  FramebufferCalls& gl = calls();
  auto straight = [&] {
    gl.bind_framebuffer(GL_FRAMEBUFFER, 0);
    paint_whole();
    stale_ = true;
  };
  if (stale_ && straight_ > 0) {
    --straight_;
    straight();
    damage_.forget();
    return;
  }
  const bool compared = damage_.has_kept();
  // Straight after a frame that went to the screen, a partial change fills
  // the whole picture: the regions are not drawn alone.
  const auto& regions = damage_.changed(data, clear_color, pictures, !stale_);
  if (damage_.whole()) {
    // Everything changes (a scroll, a new size): straight into the back
    // buffer, without the copy. The picture is painted again once a frame
    // changes less.
    straight();
    damage_.keep();
    if (compared) straight_ = kStraightAfterWhole;
    return;
  }
  gl.bind_framebuffer(GL_FRAMEBUFFER, fbo_);
  if (stale_) {
    // The frame before went straight to the screen: this one is painted
    // whole into the picture.
    paint_whole();
    stale_ = false;
  } else if (!regions.empty()) {
    // Each changed region is cleared, then drawn again with everything the
    // frame has there.
    glViewport(0, 0, w, h);
    glEnable(GL_SCISSOR_TEST);
    glClearColor(clear_color[0], clear_color[1], clear_color[2], clear_color[3]);
    for (const ui_shell::PixelRect& r : regions) {
      glScissor(r.x0, h - r.y1, r.x1 - r.x0, r.y1 - r.y0);
      glClear(GL_COLOR_BUFFER_BIT);
    }
    glDisable(GL_SCISSOR_TEST);
    ImGui_ImplOpenGL3_RenderDrawData(&damage_.restricted(data));
    for (const ui_shell::PixelRect& r : regions) painted_ += r.area();
  }
  damage_.keep();
  // The copy obeys the scissor test: it is off here.
  glDisable(GL_SCISSOR_TEST);
  gl.bind_framebuffer(GL_READ_FRAMEBUFFER, fbo_);
  gl.bind_framebuffer(GL_DRAW_FRAMEBUFFER, 0);
  gl.blit_framebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  gl.bind_framebuffer(GL_FRAMEBUFFER, 0);
}

void KeptPicture::release() {
  FramebufferCalls& gl = calls();
  if (fbo_ != 0 && gl.delete_framebuffers != nullptr) gl.delete_framebuffers(1, &fbo_);
  if (colour_ != 0 && gl.delete_renderbuffers != nullptr) gl.delete_renderbuffers(1, &colour_);
  fbo_ = colour_ = 0;
  width_ = height_ = 0;
  damage_.forget();
  stale_ = true;
  straight_ = 0;
}

}  // namespace ostrel::app
