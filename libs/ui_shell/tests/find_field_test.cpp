#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>
#include <string>

#include "headless_context.hpp"
#include "ostrel/ui_shell/panels.hpp"

namespace ostrel::ui_shell {
namespace find_field_test {
namespace {

// The find field's frame in a headless toolkit: whether its hint paints the
// lens, and whether any character fell back to the font's '?'.
struct FindFrame {
  int lens_vertices = 0;
  int question_marks = 0;
};

FindFrame draw_find_field(const char* text) {
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(300, 100));
  ImGui::Begin("panel");
  std::string typed = text;
  ImGui::SetNextItemWidth(-1);
  find_field_ui("##find", "Find clips", typed);
  const ImVec2 min = ImGui::GetItemRectMin();
  const float em = ImGui::GetFontSize();
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  const ImU32 hint = ImGui::GetColorU32(ImGuiCol_TextDisabled);
  const ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImFontGlyph* q = ImGui::GetFont()->FindGlyphNoFallback('?');
  FindFrame out;
  for (const ImDrawVert& v : dl->VtxBuffer) {
    // The hint's first em: where the symbol stands.
    const bool in_room = v.pos.x >= min.x + pad.x - 1 && v.pos.x <= min.x + pad.x + em + 1 && v.pos.y >= min.y &&
                         v.pos.y <= min.y + pad.y * 2 + em;
    // The hint's spaces draw nothing there: what has its colour is the lens.
    if (in_room && (v.col & 0x00ffffff) == (hint & 0x00ffffff)) ++out.lens_vertices;
    if (q != nullptr && v.uv.x == q->U0 && v.uv.y == q->V0) ++out.question_marks;
  }
  ImGui::End();
  ImGui::Render();
  return out;
}

TEST(FindField, HintShowsAPaintedLensAndNoFallbackGlyph) {
  ImGuiContext* ctx = test::create_headless_context(800, 600);
  const FindFrame empty = draw_find_field("");
  EXPECT_GT(empty.lens_vertices, 20) << "the lens and its handle";
  EXPECT_EQ(empty.question_marks, 0) << "no character the toolkit cannot show";
  const FindFrame typed = draw_find_field("kick");
  EXPECT_EQ(typed.lens_vertices, 0) << "the hint goes with the first character";
  EXPECT_EQ(typed.question_marks, 0);
  ImGui::DestroyContext(ctx);
}

}  // namespace
}  // namespace find_field_test
}  // namespace ostrel::ui_shell
