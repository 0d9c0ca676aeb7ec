// The channel strip with every section shown, in Mix areas of the heights
// the program's windows give it: the controls each strip describes (what
// `ui.inspect` lists) never overlap, nor do the pieces of its fixed part;
// strips taller than the area scroll. Also the comments box, whose text
// wraps inside it and which lets an undo take its run of typing back.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/mix/channel_strip.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "../src/wrapped_text_field.hpp"
#include "headless_context.hpp"

namespace ostrel::ui_shell::mix {
namespace strip_layout_frames_test {
namespace {

using Layout = model::ChannelFormat::Layout;

// Every kind of strip: pan knobs (one and two), a surround panner with
// height speakers, no pan controls, no S/M row, and a multichannel meter.
model::Session mixed_session() {
  model::Session s = model::default_session();
  s.busses.push_back({900, "Atmos Bus", Layout::Atmos714});
  auto add = [&](model::TrackKind kind, Layout format, const char* name) {
    const auto id = s.add_track(kind, format, std::string_view(name));
    EXPECT_TRUE(id);
    return *id;
  };
  add(model::TrackKind::Audio, Layout::Mono, "Vox");
  add(model::TrackKind::Audio, Layout::Stereo, "Keys");
  const auto panned = add(model::TrackKind::Audio, Layout::Stereo, "Pad to Atmos");
  s.track_by_id(panned)->mixer.output = model::Route::to_bus(900);
  add(model::TrackKind::Instrument, Layout::Stereo, "Synth");
  add(model::TrackKind::Midi, Layout::Mono, "Notes");
  add(model::TrackKind::Aux, Layout::Stereo, "Verb");
  add(model::TrackKind::Vca, Layout::Mono, "VCA");
  add(model::TrackKind::Audio, Layout::Surround51, "Six");
  add(model::TrackKind::Master, Layout::Stereo, "Master");
  return s;
}

bool overlap(const WidgetRect& a, const WidgetRect& b) {
  // Shared edges are not an overlap; half a point is the painters' slack.
  return std::min(a.right, b.right) - std::max(a.left, b.left) > 0.5f &&
         std::min(a.bottom, b.bottom) - std::max(a.top, b.top) > 0.5f;
}
WidgetRect of(const Rect& r) { return WidgetRect{r.x0, r.y0, r.x1, r.y1}; }

struct Area {
  const char* window;
  float width, height;  // the Mix area: the window less its menu strip and status bar
  bool narrow;
};
const Area kAreas[] = {
    {"main window 1600 x 1000", 1600, 1000 - 54, false},
    {"main window 1000 high, narrow strips", 1200, 1000 - 54, true},
    {"main window 1600 x 700", 1600, 700 - 54, false},
    {"separate Mix window 1100 x 720", 1100, 720 - 24, false},
    {"separate Mix window at its least, 480 x 320", 480, 320 - 24, false},
};

class StripFrames : public ::testing::TestWithParam<Area> {
 protected:
  StripFrames() : app(std::make_unique<engine::Engine>(mixed_session()), nullptr, FileDialogs{}) {
    test::create_headless_context(GetParam().width, GetParam().height);
    app.ui_state.mix_views = {"all"};
    app.ui_state.narrow_mix = GetParam().narrow;
  }
  ~StripFrames() override { ImGui::DestroyContext(); }

  std::vector<DescribedWidget> frame() {
    WidgetDescriptionList list;
    {
      WidgetDescriptionScope scope(list);
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("area", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
      mix_window_ui(app, Rect{0, 0, GetParam().width, GetParam().height});
      ImGui::End();
      ImGui::Render();
    }
    return list.take();
  }

  UiApp app;
};

// Mend (overlapping strips): a strip is never shorter than its layout needs
// and scrolls instead; two narrow pan value boxes keep to their halves.
TEST_P(StripFrames, ControlsAndPiecesOfAStripNeverOverlap) {
  frame();
  const std::vector<DescribedWidget> widgets = frame();
  const model::Session& session = app.engine().session();
  const std::vector<std::uint64_t> ids = mix_tracks(session);
  const float w = GetParam().narrow ? kNarrowStripWidth : kStripWidth;

  // Each strip's controls, found by where they lie in the row.
  std::map<int, std::vector<const DescribedWidget*>> strips;
  for (const auto& d : widgets) {
    const float cx = (d.rect.left + d.rect.right) / 2;
    strips[static_cast<int>(std::floor(cx / (w + 1.0f)))].push_back(&d);
  }
  std::size_t checked = 0;
  for (const auto& [index, list] : strips) {
    if (index < 0 || static_cast<std::size_t>(index) >= ids.size()) continue;
    const std::string name = session.track_by_id(ids[static_cast<std::size_t>(index)])->name;
    for (std::size_t i = 0; i < list.size(); ++i)
      for (std::size_t j = i + 1; j < list.size(); ++j)
        EXPECT_FALSE(overlap(list[i]->rect, list[j]->rect))
            << GetParam().window << ", strip " << name << ": \"" << list[i]->description.label << "\" and \""
            << list[j]->description.label << "\"";
    EXPECT_GE(list.size(), 8u) << GetParam().window << ", strip " << name << " describes its controls";
    ++checked;
  }
  EXPECT_GE(checked, 4u) << "strips in view";

  // The pieces of each strip's fixed part, as the strip lays them out in
  // this area (less a horizontal scroll bar).
  const float row = GetParam().height - ImGui::GetStyle().ScrollbarSize;
  const float needed = strip_row_min_height(session, ids, GetParam().narrow, app.ui_state.mix_views);
  for (std::uint64_t id : ids) {
    const model::Track& t = *session.track_by_id(id);
    const StripLayout L = strip_layout(session, t, 0, 0, std::max(row, needed), GetParam().narrow,
                                       app.ui_state.mix_views);
    EXPECT_EQ(L.strip.height(), std::max({row, needed, kMinStripHeight})) << t.name;
    EXPECT_GE(L.fader.height(), kMinFaderHeight) << t.name;
    const float b = L.strip.y1 - 64.0f;
    std::vector<std::pair<const char*, WidgetRect>> pieces = {
        {"sections", WidgetRect{L.strip.x0, L.content_top, L.strip.x1, L.fixed_top - 4.0f}},
        {"group", of(L.group_button)},
        {"I/R", of(L.io_row)},
        {"S/M", of(L.sm_row)},
        {"fader", of(L.fader)},
        {"meter", of(L.meter)},
        {"value box", of(L.volume_box)},
        {"kind label", WidgetRect{L.volume_box.x0, b + 23.0f, L.volume_box.x1, b + 33.0f}},
        {"name plate", of(L.name_plate)},
    };
    if (L.pan == PanControls::SurroundPanner) pieces.push_back({"panner", of(L.panner)});
    if (L.pan == PanControls::Knobs)
      pieces.push_back({"knobs", WidgetRect{L.strip.x0 + 4, L.group_button.y0 + 22.0f, L.strip.x1 - 4,
                                            L.group_button.y0 + 22.0f + 48.5f}});
    for (std::size_t i = 0; i < pieces.size(); ++i)
      for (std::size_t j = i + 1; j < pieces.size(); ++j)
        EXPECT_FALSE(overlap(pieces[i].second, pieces[j].second))
            << GetParam().window << ", strip " << t.name << ": " << pieces[i].first << " and " << pieces[j].first;
  }

  // Strips taller than the area scroll up and down.
  const ImGuiWindow* row_window = nullptr;
  for (ImGuiWindow* win : GImGui->Windows) {
    const std::string_view name(win->Name);
    if (name.substr(name.rfind('/') + 1).starts_with("mix_strips")) row_window = win;
  }
  ASSERT_NE(row_window, nullptr);
  EXPECT_EQ(row_window->ScrollMax.y > 0.0f, needed > GetParam().height - ImGui::GetStyle().ScrollbarSize)
      << GetParam().window;
}

INSTANTIATE_TEST_SUITE_P(WindowHeights, StripFrames, ::testing::ValuesIn(kAreas));

// Mend (overlapping strips): the least strip height is what the layout
// needs, not 560 points alone.
TEST(StripHeights, TheRowTakesTheTallestLayoutOfItsTracks) {
  const model::Session s = mixed_session();
  const std::vector<std::uint64_t> all = mix_tracks(s);
  // Every section: 698 points of sections with their spaces.
  const float sections = 34 + 34 + 20 + 4 * 101 + 40 + 44 + 82 + 10 * 4;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> tracks;
    std::vector<std::string> views;
    bool narrow;
    float height;
  };
  const std::uint64_t vox = all[0], atmos = all[2], vca = all[6];
  // Top margin, group row, pan rows, I/R and S/M rows, the least fader and
  // the bottom block.
  auto least = [&](float pan) { return 4 + sections + 22 + pan + 48 + 120 + 64; };
  const Case cases[] = {
      {"no sections", all, {}, false, kMinStripHeight},
      {"all, knobs", {vox}, {"all"}, false, least(54)},
      {"all, no pan", {vca}, {"all"}, false, least(0)},
      {"all, panner with height", {vox, atmos, vca}, {"all"}, false, least(86 + 22 + 6)},
      {"all, narrow panner", {atmos}, {"all"}, true, least(52 + 22 + 6)},
      // The default views: the knobs' strip fits in 608 points, the
      // panner's in 668 (both more than 560).
      {"default views, knobs", {vox, vca}, {"inserts_ae", "sends_ae", "io", "color"}, false, least(54) - sections + 296},
      {"default views, panner", all, {"inserts_ae", "sends_ae", "io", "color"}, false, least(114) - sections + 296},
      {"inserts only, knobs", {vox}, {"inserts_ae"}, false, kMinStripHeight},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_row_min_height(s, c.tracks, c.narrow, c.views), c.height) << c.name;
}

// ---- the comments box ----

TEST(SoftWrap, BreaksAfterBlanksOrInsideLongWordsAndComesBackWhole) {
  const gui::CharAdvance ten = [](char32_t) { return 10.0f; };
  struct Case {
    const char* plain;
    float width;
    const char* wrapped;
  };
  const Case cases[] = {
      {"", 50, ""},
      {"abc", 50, "abc"},
      {"abc def", 50, "abc \r\ndef"},            // the blank stays at the line's end
      {"abc   def", 50, "abc   \r\ndef"},        // blanks may run past the edge
      {"abcdefgh", 50, "abcde\r\nfgh"},          // a word wider than the line
      {"ab cdefghijkl", 50, "ab \r\ncdefg\r\nhijkl"},
      {"one\ntwo three", 50, "one\ntwo \r\nthree"},  // typed line breaks stay as they are
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 50, "\u00e9\u00e9\u00e9\u00e9\u00e9\r\n\u00e9"},  // whole characters
      {"abc def", 0, "abc def"},                 // no width: no wrapping
      {"has\r own", 30, "has\r own"},            // a carriage return of its own: left alone
  };
  for (const Case& c : cases) {
    const std::string wrapped = gui::soft_wrap(c.plain, c.width, ten);
    EXPECT_EQ(wrapped, c.wrapped) << c.plain;
    if (std::string_view(c.plain).find('\r') == std::string_view::npos) {
      EXPECT_EQ(gui::soft_unwrap(wrapped), c.plain);
    }
  }
  // Offsets: a place in the plain text and back; a place at a break lies
  // after it.
  const std::string w = "ab \r\ncdefg\r\nhijkl";
  EXPECT_EQ(gui::plain_offset(w, 3), 3u);
  EXPECT_EQ(gui::plain_offset(w, 4), 3u);
  EXPECT_EQ(gui::plain_offset(w, 5), 3u);
  EXPECT_EQ(gui::plain_offset(w, 6), 4u);
  EXPECT_EQ(gui::wrapped_offset(w, 3), 5u);
  EXPECT_EQ(gui::wrapped_offset(w, 4), 6u);
  EXPECT_EQ(gui::wrapped_offset(w, 13), w.size());
  for (std::size_t p = 0; p <= 13; ++p) EXPECT_EQ(gui::plain_offset(w, gui::wrapped_offset(w, p)), p);
}

class CommentsFrames : public ::testing::Test {
 protected:
  CommentsFrames() : app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{}) {
    test::create_headless_context(800, 700);
    ImGuiIO& io = ImGui::GetIO();
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
    auto made = app.run_command("track.new", nlohmann::json{{"kind", "audio"}, {"name", "Vox"}});
    EXPECT_TRUE(made);
    track = app.engine().session().tracks.front().id;
    app.ui_state.mix_views = {"comments"};
  }
  ~CommentsFrames() override { ImGui::DestroyContext(); }

  std::vector<DescribedWidget> frame(const std::string& typed = {}, int key = -1) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeysDown[k] = k == key;
    for (char c : typed) io.AddInputCharacter(static_cast<unsigned char>(c));
    WidgetDescriptionList list;
    {
      WidgetDescriptionScope scope(list);
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(800, 700));
      ImGui::Begin("area", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
      mix_window_ui(app, Rect{0, 0, 800, 700});
      ImGui::End();
      ImGui::Render();
    }
    return list.take();
  }
  std::string comments() const { return app.engine().session().track_by_id(track)->comments; }

  UiApp app;
  std::uint64_t track = 0;
  ImVec2 mouse{-100, -100};
  bool down = false;
};

TEST_F(CommentsFrames, TypedTextWrapsInTheBoxAndIsStoredWithoutBreaks) {
  frame();
  const auto widgets = frame();
  const auto box = std::find_if(widgets.begin(), widgets.end(), [](const auto& d) { return d.description.label == "Comments"; });
  ASSERT_NE(box, widgets.end());
  EXPECT_NEAR(box->rect.bottom - box->rect.top, 44.0f, 0.5f);
  mouse = ImVec2((box->rect.left + box->rect.right) / 2, box->rect.top + 10);
  down = true;
  frame();
  down = false;
  frame();
  const std::string text = "a long line of comments that runs well past the strip";
  for (char c : text) frame(std::string(1, c));
  frame();
  EXPECT_EQ(comments(), text) << "stored as typed, without the soft breaks";
  // The box shows it in lines no wider than the box.
  const ImGuiInputTextState* state = ImGui::GetInputTextState(ImGui::GetActiveID());
  ASSERT_NE(state, nullptr);
  const std::string shown(state->TextA.Data, static_cast<std::size_t>(state->CurLenA));
  EXPECT_NE(shown.find("\r\n"), std::string::npos) << shown;
  const float inner = box->rect.right - box->rect.left - 8.0f;
  std::size_t from = 0;
  while (from <= shown.size()) {
    std::size_t to = shown.find("\r\n", from);
    if (to == std::string::npos) to = shown.size();
    std::string line = shown.substr(from, to - from);
    while (!line.empty() && line.back() == ' ') line.pop_back();  // blanks may run past the edge
    // Headless, the box draws with the toolkit's own face at its own size.
    ImFont* font = ImGui::GetFont();
    EXPECT_LE(font->CalcTextSizeA(font->FontSize, 1e9f, 0.0f, line.c_str()).x, inner + 0.5f) << line;
    from = to + 2;
  }
  // Backspace at the start of a wrapped line takes the character before the
  // break, not the break.
  const std::size_t second = shown.find("\r\n");
  std::string expected = text;
  {
    ImGuiInputTextState* s = ImGui::GetInputTextState(ImGui::GetActiveID());
    s->Stb.cursor = s->Stb.select_start = s->Stb.select_end =
        static_cast<int>(second + 2);  // one byte, one character: plain ASCII
  }
  frame({}, ImGuiKey_Backspace);
  frame();
  expected.erase(gui::plain_offset(shown, second) - 1, 1);
  EXPECT_EQ(comments(), expected);
}

TEST_F(CommentsFrames, UndoWhileTheBoxHoldsTheKeysTakesTheRunOfTypingBack) {
  frame();
  const auto widgets = frame();
  const auto box = std::find_if(widgets.begin(), widgets.end(), [](const auto& d) { return d.description.label == "Comments"; });
  ASSERT_NE(box, widgets.end());
  mouse = ImVec2((box->rect.left + box->rect.right) / 2, box->rect.top + 10);
  const std::size_t before = app.engine().undo_stack().size();
  down = true;
  frame();
  down = false;
  frame();
  for (char c : std::string("loud")) frame(std::string(1, c));
  ASSERT_EQ(comments(), "loud");
  ASSERT_EQ(app.engine().undo_stack().size(), before + 1);
  // The box still holds the keys when the undo comes (a control request,
  // the menu of the other window).
  const auto undone = app.run_command("edit.undo", nlohmann::json::object());
  ASSERT_TRUE(undone.has_value());
  EXPECT_EQ((*undone)["undo"], true);
  frame();
  frame();
  EXPECT_EQ(comments(), "") << "the box does not write its copy back";
  EXPECT_EQ(app.engine().undo_stack().size(), before);
  EXPECT_EQ(ImGui::GetActiveID(), 0u) << "the run of typing ended";
  const auto redone = app.run_command("edit.redo", nlohmann::json::object());
  ASSERT_TRUE(redone.has_value());
  frame();
  EXPECT_EQ(comments(), "loud");
}

}  // namespace
}  // namespace strip_layout_frames_test
}  // namespace ostrel::ui_shell::mix
