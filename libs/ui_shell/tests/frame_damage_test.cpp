/*
 * Checks that a frame can be redrawn only where it differs from the last one kept, and that the
 * clip rectangles used for this land on exact pixels. Frames come from a headless ImGui context
 * that draws a small scene whose parts can be varied one at a time. The comparison runs in a fixed
 * order: changed() takes a frame and returns the differing regions, keep() makes that frame the
 * one later calls compare with, and forget() drops it. restricted() then cuts the same draw data
 * down to those regions, and its triangles are compared with a selection worked out independently
 * here.
 */
#include "ostrel/ui_shell/frame_damage.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include "headless_context.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::ui_shell {
namespace frame_damage_test {
namespace {

TEST(RendererScissor, FollowsTheRenderersTruncationAndRoundTrips) {
  struct Case {
    ImVec4 clip;
    ImVec2 pos, scale;
    PixelRect expected;
  } cases[] = {
      // x from 10 (cast of 10.5), width cast of 10.2; rows counted from the
      // bottom: y = int(50 - 9.9) = 40, height int(6.7) = 6 -> rows 4..9.
      {{10.5f, 3.2f, 20.7f, 9.9f}, {0, 0}, {1, 1}, {10, 4, 20, 10}},
      {{0, 0, 100, 50}, {0, 0}, {1, 1}, {0, 0, 100, 50}},
      {{-20, -5, 300, 70}, {0, 0}, {1, 1}, {0, 0, 100, 50}},      // cut to the framebuffer
      {{30, 10, 30, 40}, {0, 0}, {1, 1}, {}},                      // empty
      {{120, 10, 150, 40}, {0, 0}, {1, 1}, {}},                    // outside
      {{15, 12, 25, 20}, {10, 10}, {2, 2}, {10, 4, 30, 20}},       // offset and scale
      {{1e30f, 0, 3e30f, 10}, {0, 0}, {1, 1}, {}},                 // far away
  };
  // The framebuffer is 100x50 for all the cases. In the one with offset and scale, x starts at (15
  // - 10) * 2 = 10 and is (25 - 15) * 2 = 20 wide, giving 10..30. From the bottom, y is 50 - (20 -
  // 10) * 2 = 30 with height 16, giving rows 4..20.
  for (const auto& c : cases) {
    EXPECT_EQ(renderer_scissor(c.clip, c.pos, c.scale, 100, 50), c.expected)
        << c.clip.x << "," << c.clip.y << "," << c.clip.z << "," << c.clip.w;
  }
  // Any box asked for comes back exactly, whatever the scale and offset.
  const ImVec2 scales[] = {{1, 1}, {2, 2}, {1.5f, 1.25f}, {1.3333f, 0.75f}};
  // Fractional scales and offsets put the clip edges between whole numbers, where truncation can
  // lose a pixel: at scale 1.5 the edge 97 becomes about 64.67, and a result a hair under 97 on
  // the way back would be cut to 96.
  const ImVec2 offsets[] = {{0, 0}, {1000.3f, -20.7f}};
  for (const ImVec2 scale : scales)
    for (const ImVec2 pos : offsets)
      for (const PixelRect r : {PixelRect{0, 0, 1920, 1080}, PixelRect{0, 0, 1, 1}, PixelRect{33, 64, 97, 65},
                                PixelRect{1919, 1079, 1920, 1080}, PixelRect{512, 0, 544, 1080}})
        EXPECT_EQ(renderer_scissor(clip_for_scissor(r, pos, scale), pos, scale, 1920, 1080), r)
            << r.x0 << "," << r.y0 << "," << r.x1 << "," << r.y1 << " at scale " << scale.x << "x" << scale.y;
}

// A headless toolkit whose frames draw a background, two overlapping
// translucent boxes, a picture between two callbacks and a line clipped to
// a box with fractional edges.
struct DamageToolkit {
  DamageToolkit() {
    test::create_headless_context(1280, 480);
    // Lets ImGui give commands a nonzero VtxOffset, so code that looks up a vertex has to add that
    // offset to the index.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  }
  ~DamageToolkit() { ImGui::DestroyContext(); }

  struct Scene {
    // With tiles of 32 pixels this is 40 by 15 tiles, which the expected regions below rely on.
    ImVec2 display{1280, 480};
    ImU32 ground = IM_COL32(30, 30, 30, 255);
    ImU32 box = IM_COL32(200, 40, 40, 128);
    ImVec2 box_at{100, 100};
    bool swap_boxes = false;
    ImTextureID picture = reinterpret_cast<ImTextureID>(std::uintptr_t{5});
    std::vector<ImVec2> dots;  // 2x2 squares
  };

  // The body is empty because the tests only look for this function's address among the commands.
  static void blend(const ImDrawList*, const ImDrawCmd*) {}

  // The result refers to ImGui's own draw data, which the next call overwrites, so a caller has to
  // finish with one frame before asking for another.
  const ImDrawData& frame(const Scene& s) {
    ImGui::GetIO().DisplaySize = s.display;
    ImGui::NewFrame();
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    dl->AddRectFilled(ImVec2(0, 0), s.display, s.ground);
    // At its default place this box overlaps the second one in x 105..120, y 102..108, so swapping
    // the two changes the blended colour there and nowhere else.
    auto first = [&] { dl->AddRectFilled(s.box_at, ImVec2(s.box_at.x + 20, s.box_at.y + 10), s.box); };
    auto second = [&] { dl->AddRectFilled(ImVec2(105, 102), ImVec2(140, 108), IM_COL32(40, 200, 40, 128)); };
    if (s.swap_boxes) {
      second();
      first();
    } else {
      first();
      second();
    }
    dl->AddCallback(&blend, nullptr);
    dl->AddImage(s.picture, ImVec2(300, 300), ImVec2(364, 340));
    dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
    // The line starts and ends outside this clip box, so the box's fractional edges decide where
    // it stops.
    dl->PushClipRect(ImVec2(400.5f, 20.25f), ImVec2(500.75f, 90.5f));
    dl->AddLine(ImVec2(380, 10), ImVec2(520, 100), IM_COL32(255, 255, 255, 255), 2.0f);
    dl->PopClipRect();
    for (const ImVec2 d : s.dots) dl->AddRectFilled(d, ImVec2(d.x + 2, d.y + 2), IM_COL32_WHITE);
    ImGui::Render();
    return *ImGui::GetDrawData();
  }
};

constexpr std::array<float, 4> kDark{0.1f, 0.1f, 0.1f, 1.0f};

TEST(FrameDamage, OnlyTheTilesAChangeReachesAreDrawnAgain) {
  DamageToolkit tk;
  using Scene = DamageToolkit::Scene;
  FrameDamage damage;
  const Scene base;
  const PixelRect screen{0, 0, 1280, 480};
  ASSERT_EQ(damage.changed(tk.frame(base), kDark), std::vector<PixelRect>{screen});
  EXPECT_TRUE(damage.whole()) << "nothing is kept before the first frame";
  damage.keep();
  EXPECT_TRUE(damage.changed(tk.frame(base), kDark).empty());
  EXPECT_FALSE(damage.whole());

  struct Case {
    std::string what;
    std::function<void(Scene&)> change;
    std::vector<PixelRect> regions;
    // Textures whose pixels changed under an unchanged name, which the draw commands alone cannot
    // show.
    std::vector<ImTextureID> pictures = {};
  } cases[] = {
      // The first box spans x 100..120, y 100..110: tiles (3,3) only.
      {"colour", [](Scene& s) { s.box = IM_COL32(201, 40, 40, 128); }, {{96, 96, 128, 128}}},
      // Translucent boxes over each other: the order is part of the picture
      // where they meet; the tile right of it shows the second box alone.
      {"drawing order", [](Scene& s) { s.swap_boxes = true; }, {{96, 96, 128, 128}}},
      // Moved across a tile edge: where it was and where it is.
      {"move", [](Scene& s) { s.box_at = ImVec2(100, 120); }, {{96, 96, 128, 160}}},
      {"texture name", [](Scene& s) { s.picture = reinterpret_cast<ImTextureID>(std::uintptr_t{6}); },
       {{288, 288, 384, 352}}},
      {"pixels of a texture", [](Scene&) {}, {{288, 288, 384, 352}}, {reinterpret_cast<ImTextureID>(std::uintptr_t{5})}},
      {"texture not drawn", [](Scene&) {}, {}, {reinterpret_cast<ImTextureID>(std::uintptr_t{9})}},
      // Two separate changes stay two regions.
      {"two dots", [](Scene& s) { s.dots = {ImVec2(10, 10), ImVec2(600, 450)}; },
       {{0, 0, 32, 32}, {576, 448, 608, 480}}},
      // Too many regions (160 single tiles) or too much of the screen: drawn whole.
      {"scattered",
       [](Scene& s) {
         // Dots 64 pixels apart leave an untouched tile between neighbours, so no two changed
         // tiles can join into a larger region.
         for (int y = 0; y < 8; ++y)
           for (int x = 0; x < 20; ++x) s.dots.emplace_back(x * 64.0f + 5, y * 64.0f + 5);
       },
       {screen}},
      {"ground", [](Scene& s) { s.ground = IM_COL32(31, 30, 30, 255); }, {screen}},
      {"display size", [](Scene& s) { s.display = ImVec2(1281, 480); }, {{0, 0, 1281, 480}}},
  };
  for (const auto& c : cases) {
    // A new object for each case, so nothing kept by an earlier case affects the result.
    FrameDamage d;
    d.changed(tk.frame(base), kDark);
    d.keep();
    Scene other = base;
    c.change(other);
    EXPECT_EQ(d.changed(tk.frame(other), kDark, c.pictures), c.regions) << c.what;
    // Not kept: the same change is found again; kept, it is on screen.
    EXPECT_EQ(d.changed(tk.frame(other), kDark, c.pictures), c.regions) << c.what << " again";
    d.keep();
    // The texture list is left out here, since naming a drawn texture would report its tiles again
    // even with the frame kept.
    EXPECT_TRUE(d.changed(tk.frame(other), kDark).empty()) << c.what << " once kept";
  }

  FrameDamage d;
  d.changed(tk.frame(base), kDark);
  d.keep();
  EXPECT_TRUE(d.changed(tk.frame(base), {0.2f, 0.1f, 0.1f, 1.0f}).size() == 1 && d.whole()) << "clear colour";
  // Compares the base frame again before keeping it, so that keep() does not take the frame with
  // the other clear colour. The last check then draws the very frame that was kept, so only
  // forget() can account for a whole redraw.
  d.changed(tk.frame(base), kDark);
  d.keep();
  d.forget();
  EXPECT_TRUE(d.changed(tk.frame(base), kDark).size() == 1 && d.whole()) << "forgotten";
}

TEST(FrameDamage, RestrictedFrameDrawsEveryTriangleOfItsRegionsInOrder) {
  DamageToolkit tk;
  using Scene = DamageToolkit::Scene;
  FrameDamage damage;
  damage.changed(tk.frame(Scene{}), kDark);
  damage.keep();
  Scene other;
  other.box = IM_COL32(0, 0, 255, 255);
  other.dots = {ImVec2(330, 310)};  // over the picture
  // Both this reference and the regions belong to one frame, so no other frame may be drawn for
  // the rest of the test.
  const ImDrawData& in = tk.frame(other);
  const auto regions = damage.changed(in, kDark);
  ASSERT_EQ(regions, (std::vector<PixelRect>{{96, 96, 128, 128}, {320, 288, 352, 320}}));
  // Takes no list of regions: it works from those found by the changed() call just before, and so
  // has to be given the same draw data.
  const ImDrawData& out = damage.restricted(in);
  ASSERT_EQ(out.CmdListsCount, in.CmdListsCount);

  // Every source triangle whose box meets a region, per region, in order.
  auto key = [](const ImDrawList* l, const ImDrawCmd& c, unsigned i) {
    std::string k;
    for (int v = 0; v < 3; ++v) {
      const ImDrawVert& p = l->VtxBuffer[static_cast<int>(c.VtxOffset + l->IdxBuffer[static_cast<int>(c.IdxOffset + i + v)])];
      k += std::to_string(p.pos.x) + "," + std::to_string(p.pos.y) + "," + std::to_string(p.col) + ";";
    }
    return k + std::to_string(reinterpret_cast<std::uintptr_t>(c.TextureId));
  };
  const ImVec2 pos = in.DisplayPos, scale = in.FramebufferScale;
  for (const PixelRect& r : regions) {
    std::vector<std::string> expected, got;
    std::vector<std::string> callbacks_in, callbacks_out;
    for (int l = 0; l < in.CmdListsCount; ++l) {
      const ImDrawList* list = in.CmdLists[l];
      for (const ImDrawCmd& c : list->CmdBuffer) {
        if (c.UserCallback != nullptr) continue;
        const PixelRect s = intersect(renderer_scissor(c.ClipRect, pos, scale, 1280, 480), r);
        if (s.empty()) continue;
        for (unsigned i = 0; i < c.ElemCount; i += 3) {
          float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
          for (int v = 0; v < 3; ++v) {
            const ImVec2 p = list->VtxBuffer[static_cast<int>(c.VtxOffset + list->IdxBuffer[static_cast<int>(c.IdxOffset + i + v)])].pos;
            x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
          }
          // The test is on bounding boxes and leans towards keeping: for a region spanning x
          // 96..128, a triangle ending exactly at 96 still counts, while one starting at 128 does
          // not.
          if (x1 < static_cast<float>(s.x0) || x0 >= static_cast<float>(s.x1) || y1 < static_cast<float>(s.y0) ||
              y0 >= static_cast<float>(s.y1))
            continue;
          expected.push_back(key(list, c, i));
        }
      }
      const ImDrawList* o = out.CmdLists[l];
      for (const ImDrawCmd& c : o->CmdBuffer) {
        if (c.UserCallback != nullptr) continue;
        const PixelRect s = renderer_scissor(c.ClipRect, pos, scale, 1280, 480);
        // Commands for the other regions are passed over. One that touches this region has to lie
        // wholly inside it, or it would paint over pixels that were meant to stay.
        if (intersect(s, r).empty()) continue;
        EXPECT_EQ(intersect(s, r), s) << "a command reaches past its region";
        for (unsigned i = 0; i < c.ElemCount; i += 3) got.push_back(key(o, c, i));
      }
    }
    // Two empty lists would compare equal and prove nothing. The ground reaches every region, so
    // there is always something to find: the first region gets six triangles, two each from the
    // ground and both boxes.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(got, expected) << "region " << r.x0 << "," << r.y0;
  }
  // The callbacks stay, in order, around the picture's draws.
  std::vector<ImDrawCallback> in_calls, out_calls;
  // The background list that the scene draws into comes first in the draw data, hence index 0.
  for (const ImDrawCmd& c : in.CmdLists[0]->CmdBuffer)
    if (c.UserCallback) in_calls.push_back(c.UserCallback);
  int picture_draws_between = 0;
  bool inside = false;
  for (const ImDrawCmd& c : out.CmdLists[0]->CmdBuffer) {
    if (c.UserCallback) {
      out_calls.push_back(c.UserCallback);
      // Set by the blend callback and cleared by the reset that follows the picture, so only draws
      // between the two are counted. One is expected, since the picture at x 300..364 meets only
      // the second region.
      inside = c.UserCallback == &DamageToolkit::blend;
    } else if (inside && c.TextureId == other.picture) {
      ++picture_draws_between;
    }
  }
  EXPECT_EQ(out_calls, in_calls);
  EXPECT_EQ(picture_draws_between, 1);
  int out_indices = 0;
  for (int l = 0; l < out.CmdListsCount; ++l) out_indices += out.CmdLists[l]->IdxBuffer.Size;
  // The total has to be counted afresh for the restricted lists, as the source frame's total
  // covers triangles that were left out.
  EXPECT_EQ(out.TotalIdxCount, out_indices);
}

}  // namespace
}  // namespace frame_damage_test
}  // namespace ostrel::ui_shell
