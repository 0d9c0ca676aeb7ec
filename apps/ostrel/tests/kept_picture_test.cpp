// The kept picture against the plain renderer, pixel for pixel, on the real
// OpenGL implementation of a private X server.
#include "kept_picture.hpp"

#include <dlfcn.h>
#include <link.h>

#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/test_support/xvfb.hpp"

namespace ostrel::app {
namespace kept_picture_test {
namespace {

constexpr int kW = 320, kH = 200;

struct Scene {
  ImU32 ground = IM_COL32(30, 32, 36, 255);
  ImU32 box = IM_COL32(200, 40, 40, 140);
  ImVec2 box_at{100.5f, 60.25f};
  bool swap = false;
  ImVec4 clip{200.5f, 20.25f, 290.75f, 95.5f};
  std::string text = "Track 1  -6.0 dB";
  float meter = 0.5f;
};

// The OpenGL driver keeps blocks in its globals that it never frees. When
// SDL_Quit unloads it, the leak checker at exit sees them orphaned and,
// with the driver gone, cannot even name it. Drivers already loaded stay
// loaded until exit.
void keep_gl_drivers_loaded() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.find("/dri/") != std::string::npos) (void)dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        return 0;
      },
      nullptr);
}

void blend_premultiplied(const ImDrawList*, const ImDrawCmd*) { glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA); }

ImDrawData& build(const Scene& s, ImTextureID picture) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui::NewFrame();
  ImDrawList* dl = ImGui::GetBackgroundDrawList();
  dl->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(kW, kH), s.ground, s.ground, IM_COL32(60, 60, 70, 255),
                              IM_COL32(60, 60, 70, 255));
  auto first = [&] {
    dl->AddRectFilled(s.box_at, ImVec2(s.box_at.x + 37.3f, s.box_at.y + 21.7f), s.box, 4.0f);
  };
  auto second = [&] { dl->AddCircleFilled(ImVec2(130, 75), 18.0f, IM_COL32(40, 200, 90, 128), 24); };
  if (s.swap) {
    second();
    first();
  } else {
    first();
    second();
  }
  dl->AddText(ImVec2(12.3f, 150.6f), IM_COL32(230, 230, 230, 255), s.text.c_str());
  // A meter: a bar moving inside a trough.
  dl->AddRectFilled(ImVec2(20, 20), ImVec2(28, 140), IM_COL32(10, 10, 10, 255));
  dl->AddRectFilled(ImVec2(20, 140 - 120 * s.meter), ImVec2(28, 140), IM_COL32(80, 220, 80, 255));
  dl->AddCallback(&blend_premultiplied, nullptr);
  dl->AddImage(picture, ImVec2(150.5f, 120.5f), ImVec2(198.5f, 168.5f));
  dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
  dl->PushClipRect(ImVec2(s.clip.x, s.clip.y), ImVec2(s.clip.z, s.clip.w));
  dl->AddLine(ImVec2(180, 10), ImVec2(310, 110), IM_COL32(255, 255, 255, 200), 3.0f);
  dl->AddRect(ImVec2(210, 30), ImVec2(280, 80), IM_COL32(255, 200, 0, 255), 6.0f, 0, 1.5f);
  dl->PopClipRect();
  ImGui::Render();
  return *ImGui::GetDrawData();
}

std::vector<std::uint8_t> read_back() {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kW) * kH * 4);
  glFinish();
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  return px;
}

void fill_picture(GLuint texture, std::uint8_t shade) {
  std::vector<std::uint8_t> rgba(16 * 16 * 4);
  for (int i = 0; i < 16 * 16; ++i) {
    const auto a = static_cast<std::uint8_t>(i % 2 ? 255 : 128);
    rgba[static_cast<std::size_t>(i) * 4 + 0] = static_cast<std::uint8_t>(shade * a / 255);
    rgba[static_cast<std::size_t>(i) * 4 + 1] = static_cast<std::uint8_t>((i * 7 % 256) * a / 255);
    rgba[static_cast<std::size_t>(i) * 4 + 2] = static_cast<std::uint8_t>(40 * a / 255);
    rgba[static_cast<std::size_t>(i) * 4 + 3] = a;
  }
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
}

TEST(KeptPicture, EachFrameShowsExactlyWhatDrawingItWholeShows) {
  OSTREL_REQUIRE_XVFB();
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_Window* window = SDL_CreateWindow("kept picture", 0, 0, kW, kH, SDL_WINDOW_OPENGL);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  SDL_GLContext context = SDL_GL_CreateContext(window);
  ASSERT_NE(context, nullptr) << SDL_GetError();
  SDL_GL_MakeCurrent(window, context);
  keep_gl_drivers_loaded();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(kW, kH);
  io.DeltaTime = 1.0f / 60.0f;
  ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 150"));

  GLuint texture = 0;
  glGenTextures(1, &texture);
  fill_picture(texture, 200);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  const auto picture = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture));

  // How the kept picture paints a step: whole straight to the screen, whole
  // into the picture, or only the regions changed (at most `most` pixels;
  // -1: any part).
  enum class Paint { Straight, Filled, Part };
  struct Step {
    std::string what;
    void (*change)(Scene&);
    Paint paint = Paint::Part;
    long most = -1;
    bool new_pixels = false;
  } steps[] = {
      {"first frame", [](Scene&) {}, Paint::Straight},
      {"picture filled", [](Scene&) {}, Paint::Filled},
      {"nothing changed", [](Scene&) {}, Paint::Part, 0},
      {"meter moved", [](Scene& s) { s.meter = 0.8f; }, Paint::Part, 32 * 5 * 32},
      {"translucent box recoloured", [](Scene& s) { s.box = IM_COL32(40, 40, 220, 100); }, Paint::Part, 64 * 64},
      {"box moved across tiles", [](Scene& s) { s.box_at = ImVec2(60.75f, 90.5f); }},
      {"overlap order", [](Scene& s) { s.swap = true; }},
      {"picture's pixels replaced", [](Scene&) {}, Paint::Part, 3 * 3 * 32 * 32, true},
      {"text", [](Scene& s) { s.text = "Track 1  -5.9 dB"; }},
      {"fractional clip moved", [](Scene& s) { s.clip = ImVec4(205.25f, 25.75f, 260.5f, 70.25f); }},
      {"ground", [](Scene& s) { s.ground = IM_COL32(31, 32, 36, 255); }, Paint::Straight},
  };
  // After a frame that changed everything, a few go straight uncompared;
  // the first compared one has nothing kept to compare with; the next one
  // fills the picture and the one after paints a part again.
  std::vector<Step> after;
  for (int i = 0; i < KeptPicture::kStraightAfterWhole; ++i)
    after.push_back({"uncompared " + std::to_string(i), [](Scene& s) { s.meter += 0.01f; }, Paint::Straight});
  after.push_back({"compared with nothing", [](Scene& s) { s.meter += 0.01f; }, Paint::Straight});
  after.push_back({"meter after whole frames", [](Scene& s) { s.meter = 0.3f; }, Paint::Filled});
  after.push_back({"meter again", [](Scene& s) { s.meter = 0.35f; }, Paint::Part, 32 * 5 * 32});
  std::vector<Step> all(std::begin(steps), std::end(steps));
  all.insert(all.end(), after.begin(), after.end());
  KeptPicture kept, fresh;
  Scene scene;
  const std::array<float, 4> clear{0.1f, 0.1f, 0.1f, 1.0f};
  for (const Step& step : all) {
    step.change(scene);
    std::vector<ImTextureID> replaced;
    if (step.new_pixels) {
      fill_picture(texture, 90);
      replaced.push_back(picture);
    }
    ImDrawData& frame = build(scene, picture);
    kept.draw(frame, clear, replaced);
    ASSERT_TRUE(kept.offscreen()) << "the renderer offers framebuffer objects";
    const auto shown = read_back();
    // The same frame painted whole by a picture of its own: drawn once,
    // straight to the screen, or twice, the second time into the picture.
    // (Straight into the back buffer and into the picture, an edge pixel may
    // fall either way: the window system's buffer is addressed upside down.)
    fresh.forget();
    fresh.draw(frame, clear, {});
    if (step.paint != Paint::Straight) {
      fresh.draw(frame, clear, {});
      ASSERT_EQ(fresh.painted(), kW * kH);
    }
    const auto whole = read_back();
    long differing = 0;
    std::string first;
    for (std::size_t i = 0; i < shown.size(); i += 4) {
      if (shown[i] == whole[i] && shown[i + 1] == whole[i + 1] && shown[i + 2] == whole[i + 2]) continue;
      if (differing++ == 0) {
        const auto p = static_cast<int>(i / 4);
        first = "first at x " + std::to_string(p % kW) + ", row " + std::to_string(kH - 1 - p / kW);
      }
    }
    EXPECT_EQ(differing, 0) << step.what << ": " << first;
    if (step.paint == Paint::Part) {
      if (step.most >= 0) {
        EXPECT_LE(kept.painted(), step.most) << step.what;
      }
      if (step.most != 0) {
        EXPECT_GT(kept.painted(), 0) << step.what;
      }
      EXPECT_LT(kept.painted(), kW * kH) << step.what;
    } else {
      EXPECT_EQ(kept.painted(), kW * kH) << step.what;
    }
    SDL_GL_SwapWindow(window);
  }

  glDeleteTextures(1, &texture);
  kept.release();
  fresh.release();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext();
  SDL_GL_DeleteContext(context);
  SDL_DestroyWindow(window);
  SDL_Quit();
}

}  // namespace
}  // namespace kept_picture_test
}  // namespace ostrel::app
