// Texts of the Mix strip, the plug-in picker and the tool windows as frames
// draw them, read back from the draw lists: OBJECT/BED at 9 points, picker
// rows whole or ending in "…" with the whole text as hover text, the
// Workspace browser's hint wrapped inside its window, the value columns
// centred on their rows, the plug-in window's header row inside its window,
// a second plug-in window cascading from the first, and contributor links
// readable in both themes.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/dsp/catalog.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/test_support/captured_log.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/credits.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/mix/channel_strip.hpp"
#include "ostrel/ui_shell/mix/pickers.hpp"
#include "ostrel/ui_shell/panels.hpp"
#include "ostrel/ui_shell/scroll_gutter.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/tool_windows.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "described_items.hpp"
#include "drawn_glyphs.hpp"
#include "mix/strip_internal.hpp"
#include "window_frames.hpp"

namespace ostrel::ui_shell {
namespace panel_texts_frames_test {
namespace {

using nlohmann::json;

using test::all_glyphs;
using test::drawn_characters;
using test::Glyph;
using test::glyphs_inside;
using test::glyphs_of;
using test::window_named;

// The first entry whose label equals `label` in full, or null when there is none, which callers
// assert before use. The pointer goes into the list passed in: one taken from frames.last must not
// be used after the next frame, so tests copy out the rectangles they still need.
const DescribedWidget* described(const std::vector<DescribedWidget>& list, std::string_view label) {
  for (const auto& w : list)
    if (w.description.label == label) return &w;
  return nullptr;
}

// WCAG 2 contrast ratio of two opaque colours.
double contrast(ImU32 a, ImU32 b) {
  // Relative luminance from 0 for black to 1 for white, as the three weights add up to 1. Alpha is
  // ignored, so both colours have to be opaque for the ratio to mean anything.
  auto lum = [](ImU32 c) {
    // Undoes the sRGB curve for one channel: a straight line near black and a power above it. 10 /
    // 255 = 0.039 still takes the line, 11 / 255 = 0.043 the power.
    auto ch = [](unsigned v) {
      const double s = v / 255.0;
      return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    // ImGui's own shifts pick the channels, so the result holds whichever byte order its packed
    // colours are built with.
    return 0.2126 * ch((c >> IM_COL32_R_SHIFT) & 0xFF) + 0.7152 * ch((c >> IM_COL32_G_SHIFT) & 0xFF) +
           0.0722 * ch((c >> IM_COL32_B_SHIFT) & 0xFF);
  };
  // The lighter colour goes on top, so the order of the arguments does not matter. White on black
  // gives 1.05 / 0.05 = 21, two equal colours give 1.
  const double x = lum(a), y = lum(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// One of the two tracks carries the object flag, so a single frame has both words to look at:
// OBJECT is expected selected, BED not.
TEST(StripTexts, ObjectAndBedAreNinePointBoldText) {
  model::Session s = model::default_session();
  const auto vox = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, std::string_view("Vox"));
  const auto keys = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, std::string_view("Keys"));
  // The flag's key ends in the track's id, so it can be set only once add_track has returned that
  // id, and before the session is moved into the frames.
  s.edit.flags.insert("object." + std::to_string(keys));
  test::WindowFrames frames(std::move(s));
  frames.app.ui_state.mix_views = {"object"};
  auto draw = [&] { frames.mix_window("area"); };
  // The first frame's list is dropped: ImGui settles the sizes of new windows from what they held
  // a frame earlier, so rectangles are read from the second.
  frames.frame(draw);
  const auto widgets = frames.frame(draw);
  (void)vox;
  // The cap height of the face at 9 points: B, E, D, O, J, C and T share it.
  ImFont* font = ImGui::GetFont();
  // Glyph boxes are stored at the size the face was built with and scale linearly. With a FontSize
  // of 18 and a B 13 high, 9 points would give 13 * 9 / 18 = 6.5.
  const ImFontGlyph* b = font->FindGlyph('B');
  const float cap = (b->Y1 - b->Y0) * 9.0f / font->FontSize;
  for (const char* label : {"BED", "OBJECT"}) {
    const DescribedWidget* w = described(widgets, label);
    ASSERT_NE(w, nullptr) << label;
    EXPECT_EQ(w->description.kind, WidgetKind::SelectableLabel);
    EXPECT_EQ(*w->description.selected, std::string_view(label) == "OBJECT");
    // The label's byte length serves as the number of glyphs because both labels are plain ASCII
    // without blanks: 3 for BED, 6 for OBJECT.
    const auto drawn = glyphs_inside(all_glyphs(), w->rect);
    ASSERT_EQ(drawn.size(), std::string_view(label).size()) << label;
    for (const Glyph& g : drawn) EXPECT_NEAR(g.hi.y - g.lo.y, cap, 0.01f) << label;
    // Centred in its row.
    const float left = drawn.front().lo.x - w->rect.left, right = w->rect.right - drawn.back().hi.x;
    EXPECT_NEAR(left, right, 2.0f) << label;
  }
  // The input-monitor button describes itself as R, S and M do.
  std::size_t monitors = 0;
  // Both tracks are audio tracks, so two buttons are expected. Comparing with optional(false) also
  // fails a button that describes no on/off state at all, which a plain test for "not selected"
  // would let pass.
  for (const auto& w : widgets)
    if (w.description.label == "Input monitoring") {
      ++monitors;
      EXPECT_EQ(w.description.kind, WidgetKind::Button);
      EXPECT_EQ(w.description.selected, std::optional<bool>(false));
    }
  EXPECT_EQ(monitors, 2u);
}

// Glyphs inside a rectangle spell the start of `text` (blanks are not
// drawn) and end in "…".
void expect_start_then_ellipsis(const std::vector<Glyph>& cut, std::string_view text) {
  // More than two glyphs means at least two letters before the final one. A failed ASSERT here
  // leaves only this helper; the calling test goes on with its own checks.
  ASSERT_GT(cut.size(), 2u);
  ImFont* font = ImGui::GetFont();
  std::size_t i = 0;
  // The bound i + 1 < cut.size() keeps the last glyph out of the loop, for the ellipsis check
  // below. For "Vox Bus" cut to V, o, x, B, "…" the loop compares four letters and stops.
  for (const char* c = text.data(); c < text.data() + text.size() && i + 1 < cut.size();) {
    unsigned int code = 0;
    // Steps by whole characters, two bytes for a Greek letter, while i counts drawn glyphs. The
    // two drift apart at each blank, which moves c but not i.
    c += ImTextCharFromUtf8(&code, c, text.data() + text.size());
    if (code == ' ') continue;
    // A drawn quad holds no character code, only its place in the font texture, so a letter is
    // recognised by the left texture edge of its glyph.
    EXPECT_EQ(cut[i].uv.x, font->FindGlyph(static_cast<ImWchar>(code))->U0) << "glyph " << i;
    ++i;
  }
  // FindGlyph returns the face's fallback glyph for a character it lacks, so this also holds with
  // a face that has no "…" of its own.
  EXPECT_EQ(cut.back().uv.x, font->FindGlyph(0x2026)->U0);
}

// A track name wider than its strip's name plate: the plate shows the name's
// start and "…" (centring the whole name showed only its middle), and
// hovering the plate shows the whole name; a short name is drawn whole.
TEST(StripTexts, ALongNameShowsItsStartOnTheNamePlateAndTheWholeNameOnHover) {
  std::string greek;
  // Three times 17 characters plus the 5 of the last word make 56. A longer name could be cut when
  // it is stored, and the lookup by the whole name further down would then find nothing.
  for (int i = 0; i < 3; ++i) greek += "Ελληνικό κομμάτι ";  // within the 64 characters a track name keeps
  greek += "τέλος";
  model::Session s = model::default_session();
  (void)*s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, std::string_view(greek));
  (void)*s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, std::string_view("Vox"));
  test::WindowFrames frames(std::move(s));
  auto draw = [&] { frames.mix_window("area"); };
  frames.frame(draw);
  frames.frame(draw);
  // The plate is looked up by the whole name although it draws only part of it: its description
  // keeps the full text.
  const DescribedWidget* long_plate = described(frames.last, greek);
  const DescribedWidget* short_plate = described(frames.last, "Vox");
  ASSERT_NE(long_plate, nullptr);
  ASSERT_NE(short_plate, nullptr);
  const auto drawn = all_glyphs();
  EXPECT_EQ(glyphs_inside(drawn, short_plate->rect).size(), drawn_characters("Vox"));
  const auto cut = glyphs_inside(drawn, long_plate->rect);
  // Fewer glyphs than the whole name would need shows that the plate did shorten it; otherwise the
  // ellipsis check would have nothing to prove.
  EXPECT_LT(cut.size(), drawn_characters(greek));
  expect_start_then_ellipsis(cut, greek);
  EXPECT_GE(cut.front().lo.x, long_plate->rect.left);
  EXPECT_LE(cut.back().hi.x, long_plate->rect.right);

  // The frames below replace the list the plates point into.
  const ImVec2 at = test::WindowFrames::centre(long_plate->rect);
  const ImVec2 short_at = test::WindowFrames::centre(short_plate->rect);
  // Several frames with the pointer at rest, because ImGui keeps a new tooltip hidden while it
  // measures it, so its text is not there to read at once.
  for (int i = 0; i < 3; ++i) frames.frame(draw, at);
  // ImGui keeps a window object after the window has gone from the screen, so finding one is not
  // enough: Active tells whether it was drawn in the latest frame.
  ImGuiWindow* tip = window_named("##Tooltip");
  ASSERT_NE(tip, nullptr);
  ASSERT_TRUE(tip->Active);
  EXPECT_EQ(glyphs_of(*tip->DrawList).size(), drawn_characters(greek));
  // The short name's plate has no tooltip.
  for (int i = 0; i < 3; ++i) frames.frame(draw, short_at);
  // No window at all and an old one no longer active both count as no tooltip; the long name's
  // tooltip above usually leaves the second case.
  tip = window_named("##Tooltip");
  EXPECT_TRUE(tip == nullptr || !tip->Active);
}

// A registry with one plug-in whose row fits the screen and one whose name
// is far wider than it.
std::string long_greek_name() {
  // 60 times 13 characters plus 2 is 782 characters, which on a screen 1200 wide leaves about a
  // point and a half for each. The "FX" at the very end makes the search typed later match this
  // name too.
  std::string n;
  for (int i = 0; i < 60; ++i) n += "Ωμέγα Filter ";
  return n + "FX";
}

// Registers the two entries for the whole process, not for one set of frames, so the test that
// calls this puts empty registries back when it is done.
void install_greek_plugins() {
  HostedPluginRegistry clap;
  // Both callbacks answer from this one lambda, so the list asked for and the list already known
  // cannot differ. It is copied into each of them because it goes out of scope when this function
  // returns.
  auto list = [] {
    return std::vector<HostedPluginEntry>{{"clap:gr.omega", "Ωμέγα FX", "Ελληνικά Εργαστήρια", false},
                                          {"clap:gr.long", long_greek_name(), "Ελληνικά Εργαστήρια", false}};
  };
  clap.plugins = list;
  // A filled optional says that the host already has a list, so the picker can show rows without a
  // scan first.
  clap.cached_plugins = [list]() -> std::optional<std::vector<HostedPluginEntry>> { return list(); };
  set_hosted_plugin_registries(std::move(clap), HostedPluginRegistry{});
}

// Five strips push the last one well to the right. A popup as wide as its longest row cannot open
// there without moving left, so the test covers its place as well as its width.
TEST(PickerRows, LongNamesAreWholeOrEndInAnEllipsisWithTheWholeNameOnHover) {
  install_greek_plugins();
  model::Session s = model::default_session();
  for (const char* name : {"Vox", "Gtr", "Bass", "Keys", "Pad"})
    (void)*s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, std::string_view(name));
  test::WindowFrames frames(std::move(s));
  frames.app.ui_state.mix_views = {"inserts_ae"};
  auto draw = [&] { frames.mix_window("area"); };
  frames.frame(draw);
  frames.frame(draw);
  // The last strip's first slot: the popup opens under it, far from the
  // screen's left edge.
  std::optional<WidgetRect> slot;
  // Each strip may offer an "Insert A", so the one furthest right is kept. The rectangle is
  // copied, which lets it outlive the list it came from.
  for (const auto& w : frames.last)
    if (w.description.label == "Insert A" && (!slot || w.rect.left > slot->left)) slot = w.rect;
  ASSERT_TRUE(slot);
  ASSERT_GT(slot->left, 300.0f);
  const ImVec2 at_slot = test::WindowFrames::centre(*slot);
  // Pointer over the slot, button down, button up, each in a frame of its own: ImGui wants the
  // item hovered before the press, and an ordinary button acts on the release.
  frames.frame(draw, at_slot, false);
  frames.frame(draw, at_slot, true);
  frames.frame(draw, at_slot, false);
  frames.frame(draw);
  frames.frame(draw);
  // The characters wait in ImGui's queue until the next frame. Nothing is clicked first, so the
  // popup's search field must already have the keyboard focus. Both names contain "FX", so both
  // rows should stay.
  ImGui::GetIO().AddInputCharactersUTF8("fx");
  for (int i = 0; i < 3; ++i) frames.frame(draw);

  // A row's label is the plug-in's name, a dash, the maker and the format, and it stays whole even
  // where the drawn text is cut.
  const std::string shortish = "Ωμέγα FX — Ελληνικά Εργαστήρια (CLAP)";
  const std::string longest = long_greek_name() + " — Ελληνικά Εργαστήρια (CLAP)";
  const DescribedWidget* fits = described(frames.last, shortish);
  const DescribedWidget* too_wide = described(frames.last, longest);
  ASSERT_NE(fits, nullptr);
  ASSERT_NE(too_wide, nullptr);
  // The result list: the popup's scroll area.
  ImGuiWindow* rows = nullptr;
  // ImGui names a child window after its parent, with the child's own name and an id behind it,
  // hence the search for a part of the name. Asking for a popup as parent keeps out lists of the
  // same name elsewhere.
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    if (std::string_view(w->Name).find("/rows_") != std::string_view::npos && w->ParentWindow &&
        (w->ParentWindow->Flags & ImGuiWindowFlags_Popup))
      rows = w;
  // A missing list leaves popup null as well, so the one assertion below guards both pointers.
  ImGuiWindow* popup = rows ? rows->ParentWindow : nullptr;
  ASSERT_NE(popup, nullptr);
  // The popup takes the widest row's width, up to the screen less a margin,
  // and stays on the screen.
  EXPECT_LE(popup->Pos.x + popup->Size.x, 1200.0f - 16.0f + 0.5f);
  // A margin of 16 on each side leaves at most 1200 - 32 = 1168 for the width, with the right edge
  // at 1184 or less. The half point allows for rounding.
  EXPECT_GE(popup->Pos.x, 16.0f - 0.5f);
  EXPECT_GT(popup->Size.x, 900.0f) << "as wide as the screen lets it be";
  EXPECT_LE(popup->Size.x, 1200.0f - 2 * 16.0f + 0.5f);

  // Only the list's own draw list is read. The popup lies over the strips, and glyphs drawn
  // beneath it could fall into the same rectangles and spoil the counts.
  const auto drawn = glyphs_of(*rows->DrawList);
  // The row that fits is drawn whole.
  EXPECT_EQ(glyphs_inside(drawn, fits->rect).size(), drawn_characters(shortish));
  // The wider one is cut at a whole character and ends in the ellipsis: its
  // glyphs, all in the row, are those of the text's start, then "…".
  const auto cut = glyphs_inside(drawn, too_wide->rect);
  ASSERT_GT(cut.size(), 10u);
  EXPECT_LT(cut.size(), drawn_characters(longest));
  expect_start_then_ellipsis(cut, longest);
  EXPECT_LE(cut.back().hi.x, too_wide->rect.right);

  // Hovering it shows the whole text.
  const ImVec2 at((too_wide->rect.left + too_wide->rect.right) / 2, (too_wide->rect.top + too_wide->rect.bottom) / 2);
  for (int i = 0; i < 3; ++i) frames.frame(draw, at);
  ImGuiWindow* tip = window_named("##Tooltip");
  ASSERT_NE(tip, nullptr);
  ASSERT_TRUE(tip->Active);
  // ImGui leaves out glyphs that fall outside the clip rectangle, so a full count means that the
  // text was wrapped to fit, with no part lost past an edge.
  EXPECT_EQ(glyphs_of(*tip->DrawList).size(), drawn_characters(longest)) << "all of it, on the screen";
  EXPECT_LE(tip->Size.x, 1200.0f);
  // The registries outlast this test's frames, so without this the Greek plug-ins would turn up in
  // the pickers of later tests.
  set_hosted_plugin_registries(HostedPluginRegistry{}, HostedPluginRegistry{});
}

// A host that never scanned offers "Scan CLAP" in the plug-in browser; the
// button asks the host for its list, which scans once, and from then on the
// host's plug-ins are listed and the button is gone.
TEST(PickerRows, ScanButtonAsksTheHostForItsListOnce) {
  // Static, so that lambdas without captures can share it. Being static it also keeps its value
  // when the test is repeated in one process, hence the reset on the next line.
  static int scans = 0;
  scans = 0;
  HostedPluginRegistry clap;
  clap.plugins = [] {
    ++scans;
    return std::vector<HostedPluginEntry>{{"clap:fx.found", "Found FX", "Lab", false}};
  };
  // Nullopt means "no list yet", which differs from an empty list. Once a scan has been counted
  // the same entry comes back, without counting another.
  clap.cached_plugins = []() -> std::optional<std::vector<HostedPluginEntry>> {
    if (scans == 0) return std::nullopt;
    return std::vector<HostedPluginEntry>{{"clap:fx.found", "Found FX", "Lab", false}};
  };
  set_hosted_plugin_registries(std::move(clap), HostedPluginRegistry{});
  model::Session s = model::default_session();
  (void)*s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, std::string_view("Vox"));
  test::WindowFrames frames(std::move(s));
  frames.app.ui_state.mix_views = {"inserts_ae"};
  auto draw = [&] { frames.mix_window("area"); };
  frames.frame(draw);
  frames.frame(draw);
  frames.click(draw, "Insert A");
  frames.frame(draw);
  // The entry's name contains "FX" as well, so its absence below is due to the missing list and
  // not to the search.
  ImGui::GetIO().AddInputCharactersUTF8("fx");
  for (int i = 0; i < 3; ++i) frames.frame(draw);
  ASSERT_NE(described(frames.last, "Scan CLAP"), nullptr);
  EXPECT_EQ(described(frames.last, "Found FX \u2014 Lab (CLAP)"), nullptr);
  frames.click(draw, "Scan CLAP");
  frames.frame(draw);
  // Drawing the picker before and after the click must not ask for the list by itself: a call from
  // a plain redraw would push the count past 1.
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(described(frames.last, "Scan CLAP"), nullptr);
  EXPECT_NE(described(frames.last, "Scan VST3"), nullptr) << "the other host still has no list";
  EXPECT_NE(described(frames.last, "Found FX \u2014 Lab (CLAP)"), nullptr);
  EXPECT_EQ(scans, 1);
  set_hosted_plugin_registries(HostedPluginRegistry{}, HostedPluginRegistry{});
}

// The Workspace browser open on a folder, with the tool windows drawn as
// the program draws them.
struct WorkspaceFrames {
  // The folder and the flag are set before any frame is drawn, so the window's first frame already
  // opens on the folder.
  explicit WorkspaceFrames(const std::filesystem::path& dir) : frames(model::default_session()) {
    frames.app.ui_state.show_workspace = true;
    frames.app.ui_state.workspace_dir = dir.string();
  }
  std::function<void()> draw() {
    // Captures `this`, so the object has to stay where it is for as long as the returned function
    // is in use.
    return [this] { floating_windows_ui(frames.app, ctx); };
  }
  test::WindowFrames frames;
  test::ScreenContext ctx;
};

TEST(ToolWindowTexts, TheWorkspaceHintWrapsInsideTheWindow) {
  ::ostrel::test::TempDir dir;
  WorkspaceFrames w(dir.path());
  test::WindowFrames& frames = w.frames;
  const auto draw = w.draw();
  frames.frame(draw);
  frames.frame(draw);
  ImGuiWindow* window = window_named("Workspace");
  ImGuiWindow* rows = window_named("/workspace_rows_");
  ASSERT_NE(window, nullptr);
  ASSERT_NE(rows, nullptr);
  // At this width the hint cannot fit on one line, which the check for a second line relies on.
  EXPECT_NEAR(window->Size.x, 460.0f, 0.5f);
  // The hint: every glyph under the rows is drawn (none is dropped past the
  // window's right or lower edge), on more than one line, inside the window.
  std::vector<Glyph> hint;
  // The rows are a child window with a draw list of their own, so their text is not in this one.
  // The title and whatever stands above the rows fall out by height, which leaves the hint.
  for (const Glyph& g : glyphs_of(*window->DrawList))
    if (g.lo.y >= rows->Pos.y + rows->Size.y) hint.push_back(g);
  const std::string text = "Double-click to import audio/MIDI at the insertion point or open a session.";
  EXPECT_EQ(hint.size(), drawn_characters(text));
  ASSERT_FALSE(hint.empty());
  // The first glyph is a D and the last a full stop, both standing on the baseline. On one line
  // the stop's top would lie above the D's foot; only a later line puts it below.
  EXPECT_GT(hint.back().lo.y, hint.front().hi.y) << "wrapped onto a second line";
  for (const Glyph& g : hint) {
    EXPECT_LE(g.hi.x, window->Pos.x + window->Size.x - window->WindowPadding.x + 0.5f);
    EXPECT_LE(g.hi.y, window->Pos.y + window->Size.y);
  }
}

// File names wider than the Workspace browser's rows show their start and
// "…" (they ran past the window's edge, the end never seen) with the whole
// name on hover; a short one, and one with "##" in it, are drawn whole.
TEST(ToolWindowTexts, WorkspaceRowsShowLongNamesStartWithTheWholeNameOnHover) {
  ::ostrel::test::TempDir dir;
  std::string long_name;
  // Ten times 23 bytes plus 14 for the ending is 244 bytes of UTF-8, under the 255 that common
  // file systems allow for one name, and yet far wider than the window.
  for (int i = 0; i < 10; ++i) long_name += "Ωδή στη χαρά ";
  long_name += "τέλος.wav";
  // ImGui takes "##" in a label as the start of a hidden id. A row that passed its file name
  // straight through as a label would draw only "take " for the third file.
  for (const std::string& name : {long_name, std::string("kick.wav"), std::string("take ##2.wav")})
    ::ostrel::test::write_text(dir.path() / name, "");
  WorkspaceFrames w(dir.path());
  test::WindowFrames& frames = w.frames;
  const auto draw = w.draw();
  frames.frame(draw);
  frames.frame(draw);
  frames.frame(draw);
  ImGuiWindow* rows = window_named("/workspace_rows_");
  ASSERT_NE(rows, nullptr);
  const auto drawn = glyphs_of(*rows->DrawList);
  // Each row's label starts with this symbol and a blank, so it belongs to the text that is looked
  // up and to the glyphs that are counted.
  const std::string speaker = "\U0001F50A ";
  for (const std::string& whole : {speaker + "kick.wav", speaker + "take ##2.wav"}) {
    const DescribedWidget* row = described(frames.last, whole);
    ASSERT_NE(row, nullptr) << whole;
    EXPECT_EQ(glyphs_inside(drawn, row->rect).size(), drawn_characters(whole)) << whole;
  }
  const DescribedWidget* row = described(frames.last, speaker + long_name);
  ASSERT_NE(row, nullptr);
  const auto cut = glyphs_inside(drawn, row->rect);
  EXPECT_LT(cut.size(), drawn_characters(speaker + long_name));
  expect_start_then_ellipsis(cut, speaker + long_name);
  EXPECT_LE(cut.back().hi.x, rows->Pos.x + rows->Size.x);

  const ImVec2 at = test::WindowFrames::centre(row->rect);
  for (int i = 0; i < 3; ++i) frames.frame(draw, at);
  ImGuiWindow* tip = window_named("##Tooltip");
  ASSERT_NE(tip, nullptr);
  ASSERT_TRUE(tip->Active);
  EXPECT_EQ(glyphs_of(*tip->DrawList).size(), drawn_characters(speaker + long_name));
}

// The digits of a text column lie centred on the row of the framed widget
// beside them, as the labels do; the number of digits seen.
std::size_t expect_digits_centred(const std::vector<Glyph>& glyphs, const WidgetRect& frame, float from_x, float to_x) {
  ImFont* font = ImGui::GetFont();
  // The ten digits' places in the font texture. Both coordinates are compared, as glyphs in
  // different rows of the texture can share the horizontal one.
  std::vector<ImVec2> digit_uvs;
  for (char c = '0'; c <= '9'; ++c) {
    const ImFontGlyph* g = font->FindGlyph(static_cast<ImWchar>(c));
    digit_uvs.emplace_back(g->U0, g->V0);
  }
  const float centre = (frame.top + frame.bottom) / 2;
  std::size_t seen = 0;
  for (const Glyph& g : glyphs) {
    // Keeps glyphs that lie wholly within the column and touch the row or the 4 points around it.
    // The extra band lets a digit that sits too high or too low be seen and fail the check below,
    // instead of being passed over.
    if (g.lo.x < from_x || g.hi.x > to_x || g.hi.y < frame.top - 4 || g.lo.y > frame.bottom + 4) continue;
    const bool digit = std::any_of(digit_uvs.begin(), digit_uvs.end(),
                                   [&](const ImVec2& uv) { return uv.x == g.uv.x && uv.y == g.uv.y; });
    if (!digit) continue;
    ++seen;
    EXPECT_NEAR(g.cy(), centre, 1.0f) << "a digit at x " << g.lo.x;
  }
  // Callers test this count, since a column without any digit would otherwise pass with nothing
  // checked.
  return seen;
}

TEST(ToolWindowTexts, ValueColumnsAreCentredOnTheirRows) {
  model::Session s = model::default_session();
  // With this counter the positions read as sample numbers, so the columns are made of the digits
  // that the helper looks for.
  s.edit.main_counter = timebase::TimeFormat::Samples;
  test::WindowFrames frames(std::move(s));
  ASSERT_TRUE(frames.app.run_command("markers.add", json{{"at", 48000}}).has_value());
  ASSERT_TRUE(
      frames.app.run_command("markers.add", json{{"kind", "selection"}, {"start", 96000}, {"end", 144000}}).has_value());
  ImDrawList* list = nullptr;
  // The list is fetched anew in each frame, as the scroll area exists only once the panel has been
  // drawn. A draw list is refilled every frame, so its glyphs are read before the next one.
  auto memory = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 400));
    ImGui::Begin("memory");
    memory_locations_panel_ui(frames.app);
    ImGuiWindow* scroll = window_named("/mem_scroll_");
    list = scroll ? scroll->DrawList : nullptr;
    ImGui::End();
  };
  frames.frame(memory);
  const auto widgets = frames.frame(memory);
  ASSERT_NE(list, nullptr);
  const auto glyphs = glyphs_of(*list);
  for (const char* row : {"1", "2"}) {
    const DescribedWidget* name = nullptr;
    const DescribedWidget* remove = described(widgets, std::string("Delete ") + row);
    // The name field is found by place, not by label: a text field whose top is within 8 points of
    // the top of this row's Delete button. `remove` is tested inside the loop because its
    // assertion comes only afterwards.
    for (const auto& w : widgets)
      if (w.description.kind == WidgetKind::TextEdit && remove && std::fabs(w.rect.top - remove->rect.top) < 8) name = &w;
    ASSERT_NE(remove, nullptr) << row;
    ASSERT_NE(name, nullptr) << row;
    // The columns to check lie between the right edge of the name field and the left edge of the
    // Delete button.
    EXPECT_GT(expect_digits_centred(glyphs, name->rect, name->rect.right, remove->rect.left), 0u) << row;
    EXPECT_NE(described(widgets, std::string("Recall ") + row), nullptr);
  }

  // The plug-in window's value texts beside their sliders.
  const dsp::PluginDescriptor* comp = dsp::builtin_descriptor("compressor");
  ASSERT_NE(comp, nullptr);
  // Filled in by hand and passed straight to the window: no insert is added to the session for
  // this part.
  model::Insert insert;
  insert.plugin = "compressor";
  ImGuiWindow* params = nullptr;
  auto plugin = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(500, 700));
    ImGui::Begin("plugin");
    plugin_window_ui(frames.app, 1, 0, false, insert, *comp);
    params = window_named("/plugin_params_");
    ImGui::End();
  };
  frames.frame(plugin);
  const auto sliders = frames.frame(plugin);
  ASSERT_NE(params, nullptr);
  std::size_t digits = 0;
  // Nothing is expected to the right of the value column, so 10000 merely stands for "no limit".
  // The digits are summed over all sliders, because one value alone may show very few.
  for (const auto& w : sliders)
    if (w.description.kind == WidgetKind::Slider)
      digits += expect_digits_centred(glyphs_of(*params->DrawList), w.rect, w.rect.right, 10000.0f);
  EXPECT_GT(digits, 10u);
}

TEST(PluginWindows, TheHeaderRowFitsAndASecondWindowCascades) {
  model::Session s = model::default_session();
  const auto vox = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, std::string_view("Vox"));
  test::WindowFrames frames(std::move(s));
  for (int slot : {0, 1})
    ASSERT_TRUE(frames.app.run_command("mix.insert", json{{"track", vox}, {"slot", slot}, {"plugin", "compressor"}}));
  // Sets only the preset name, with an empty parameter object, to give the header a text that
  // cannot fit whole.
  ASSERT_TRUE(frames.app.run_command("mix.insert_params",
                                     json{{"track", vox}, {"slot", 0}, {"params", json::object()},
                                          {"preset", "A preset name far too long for a plug-in window of 340 points"}}));
  test::ScreenContext ctx;
  auto draw = [&] { panel_windows_ui(frames.app, ctx); };
  frames.app.ui_state.plugin_windows = {{vox, 0}};
  frames.frame(draw);
  frames.frame(draw);
  // ImGui takes a window's identity from the part of its name after "###", so the window is found
  // whatever title stands before it.
  ImGuiWindow* first = window_named("###plugin" + std::to_string(vox) + "_0");
  ASSERT_NE(first, nullptr);
  EXPECT_NEAR(first->Pos.x, 1200.0f - 380.0f, 0.5f);
  EXPECT_NEAR(first->Pos.y, 120.0f, 0.5f);
  // Every control of the header row inside the window, the preset name
  // shortened to it.
  const float right = first->Pos.x + first->Size.x - first->WindowPadding.x + 0.5f;
  for (const char* label : {"Bypass", "Presets \u25be"}) {
    const DescribedWidget* w = described(frames.last, label);
    ASSERT_NE(w, nullptr) << label;
    EXPECT_LE(w->rect.right, right) << label;
  }
  for (const Glyph& g : glyphs_of(*first->DrawList)) EXPECT_LE(g.hi.x, right);

  // Opened one after the other: the second steps down and right.
  frames.app.ui_state.plugin_windows.emplace_back(vox, 1);
  frames.frame(draw);
  frames.frame(draw);
  ImGuiWindow* second = window_named("###plugin" + std::to_string(vox) + "_1");
  ASSERT_NE(second, nullptr);
  EXPECT_NEAR(second->Pos.x, first->Pos.x + 28.0f, 0.5f);
  EXPECT_NEAR(second->Pos.y, first->Pos.y + 28.0f, 0.5f);
}

// Before the fix the close button kept the title the window was made with.
TEST(PluginWindows, TheCloseButtonFollowsARenamedTrack) {
  model::Session s = model::default_session();
  const auto vox = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, std::string_view("Vox"));
  test::WindowFrames frames(std::move(s));
  ASSERT_TRUE(frames.app.run_command("mix.insert", json{{"track", vox}, {"slot", 0}, {"plugin", "compressor"}}));
  const dsp::PluginDescriptor* comp = dsp::builtin_descriptor("compressor");
  ASSERT_NE(comp, nullptr);
  test::ScreenContext ctx;
  // The close buttons are described after the windows have been drawn in the same frame, so their
  // labels can be checked against the titles just shown.
  auto draw = [&] {
    panel_windows_ui(frames.app, ctx);
    gui::describe_window_close_buttons();
  };
  frames.app.ui_state.plugin_windows = {{vox, 0}};
  frames.frame(draw);
  frames.frame(draw);
  // The part of the title that a rename leaves alone: slot 0, shown as "a", and the plug-in's
  // name. Only the track name in front of it may change.
  const std::string tail = std::string(" \u00b7 a \u00b7 ") + std::string(comp->name);
  EXPECT_NE(described(frames.last, "Close Vox" + tail), nullptr);
  ASSERT_TRUE(frames.app.run_command("track.rename", json{{"track", vox}, {"name", "Lead"}}));
  // A single frame has to be enough. The old label is also checked to be gone, so a second entry
  // beside a stale one would not pass.
  frames.frame(draw);
  EXPECT_NE(described(frames.last, "Close Lead" + tail), nullptr);
  EXPECT_EQ(described(frames.last, "Close Vox" + tail), nullptr);
}

TEST(MixPopups, TheRoutingPopupShowsItsSearchHintWhole) {
  model::Session s = model::default_session();
  const auto verb = *s.add_track(model::TrackKind::Aux, model::ChannelFormat{}, std::string_view("Verb"));
  test::WindowFrames frames(std::move(s));
  for (bool input : {true, false}) {
    SCOPED_TRACE(input ? "input" : "output");
    auto draw = [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(400, 400));
      ImGui::Begin("strip");
      // Opened inside the same window as BeginPopup, because ImGui derives a popup's id from the
      // window it is called in. The guard keeps an open popup from being opened again in each
      // frame.
      if (!ImGui::IsPopupOpen("io-popup")) ImGui::OpenPopup("io-popup");
      if (ImGui::BeginPopup("io-popup")) {
        mix::io_routing_popup(frames.app, verb, input);
        ImGui::EndPopup();
      }
      ImGui::End();
    };
    for (int i = 0; i < 3; ++i) frames.frame(draw);
    const DescribedWidget* field = described(frames.last, "Search buses\u2026");
    ASSERT_NE(field, nullptr);
    ImGuiWindow* popup = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
      if ((w->Flags & ImGuiWindowFlags_Popup) && !(w->Flags & ImGuiWindowFlags_ChildWindow) && w->Active) popup = w;
    ASSERT_NE(popup, nullptr);
    // Every character inside the field (this context's face draws "…" as
    // its replacement glyph).
    const auto inside = glyphs_inside(glyphs_of(*popup->DrawList), field->rect);
    EXPECT_EQ(inside.size(), drawn_characters("Search buses\u2026"));
    EXPECT_TRUE(test::text_of(inside).starts_with("Searchbuses"));
    EXPECT_LE(field->rect.right, popup->Pos.x + popup->Size.x);
    // The second pass uses the same popup id, so this one is closed and an empty frame drawn.
    // Otherwise the output pass would start with the input pass's popup still open.
    ImGui::ClosePopupToLevel(0, false);
    frames.frame([] {});
  }
}

// Both bus pickers list the busses whose names hold the typed search, in
// the session's order, whatever the letter case.
TEST(MixPopups, TheBusPickersListTheMatchingBussesInSessionOrder) {
  model::Session s = model::default_session();
  const auto vox = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, std::string_view("Vox"));
  test::WindowFrames frames(std::move(s));
  // "Drums" and "Room DRUM" hold the search text, the other two do not. The order is not
  // alphabetical, so a picker that sorted its rows would fail.
  for (const char* name : {"Drums", "Vox Bus", "Room DRUM", "Keys"})
    ASSERT_TRUE(frames.app.run_command("mix.new_bus", json{{"name", name}}));
  // Both pickers go through the same steps below. The functions hold references to frames and vox,
  // which outlive them.
  const std::function<void()> pickers[] = {
      [&] { mix::io_routing_popup(frames.app, vox, false); },
      [&] { mix::send_bus_picker(frames.app, vox, 0, std::nullopt); },
  };
  for (const auto& picker : pickers) {
    auto draw = [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(400, 400));
      ImGui::Begin("strip");
      if (!ImGui::IsPopupOpen("bus-popup")) ImGui::OpenPopup("bus-popup");
      if (ImGui::BeginPopup("bus-popup")) {
        picker();
        ImGui::EndPopup();
      }
      ImGui::End();
    };
    auto rows = [&] {
      std::vector<std::string> out;
      // Only selectable labels count as rows, which leaves out the search field and any buttons.
      // They come in the order in which the frame described them, and that order is what the test
      // compares.
      for (const auto& w : frames.last)
        if (w.description.kind == WidgetKind::SelectableLabel) out.push_back(w.description.label);
      return out;
    };
    for (int i = 0; i < 3; ++i) frames.frame(draw);
    EXPECT_EQ(rows(), (std::vector<std::string>{"Drums", "Vox Bus", "Room DRUM", "Keys"}));
    frames.click(draw, "Search buses\u2026");
    // Its letter case matches neither "Drums" nor "Room DRUM", so the busses are found only if
    // case is ignored on both sides.
    ImGui::GetIO().AddInputCharactersUTF8("drUM");
    frames.frame(draw);
    frames.frame(draw);
    EXPECT_EQ(rows(), (std::vector<std::string>{"Drums", "Room DRUM"}));
    // The next picker must first list all four busses, so a popup or a search text left over from
    // this pass would show up there.
    ImGui::ClosePopupToLevel(0, false);
    frames.frame([] {});
    frames.frame([] {});
  }
}

TEST(PluginWindows, ADraggedValueReadsAsItsFormatWhileDraggedAndAfter) {
  model::Session s = model::default_session();
  const auto vox = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, std::string_view("Vox"));
  test::WindowFrames frames(std::move(s));
  ASSERT_TRUE(frames.app.run_command("mix.insert", json{{"track", vox}, {"slot", 0}, {"plugin", "room_reverb"}}));
  const dsp::PluginDescriptor* room = dsp::builtin_descriptor("room_reverb");
  ASSERT_NE(room, nullptr);
  const dsp::ParamInfo* mix = room->param("mix");
  ASSERT_NE(mix, nullptr);
  ASSERT_EQ(mix->unit, dsp::ParamUnit::Percent);
  ImGuiWindow* params = nullptr;
  auto draw = [&] {
    // Read from the session anew in each frame, so every frame starts from the value that the drag
    // has stored so far. It is a copy, so a change made while drawing does not alter it.
    const model::Insert insert = *frames.app.engine().session().track_by_id(vox)->mixer.inserts.at(0);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(500, 700));
    ImGui::Begin("plugin");
    plugin_window_ui(frames.app, vox, 0, false, insert, *room);
    params = window_named("/plugin_params_");
    ImGui::End();
  };
  // A parameter missing from the map has its default value, so this also works before the drag has
  // stored anything.
  auto stored = [&] {
    const auto& p = frames.app.engine().session().track_by_id(vox)->mixer.inserts.at(0)->params;
    const auto it = p.find("mix");
    return it == p.end() ? mix->default_value : it->second;
  };
  frames.frame(draw);
  frames.frame(draw);
  const auto slider = frames.find("Mix");
  ASSERT_TRUE(slider);
  // The value column right of the slider, on its row.
  auto value_text = [&] {
    std::vector<Glyph> row;
    for (const Glyph& g : glyphs_of(*params->DrawList))
      if (g.lo.x >= slider->right && g.cy() > slider->top && g.cy() < slider->bottom) row.push_back(g);
    return test::text_of(row);
  };
  EXPECT_EQ(value_text(), "25%");
  // A drag across odd fractions of the range: every frame reads the value
  // the slider holds.
  const ImVec2 start(slider->left + 0.25f * (slider->right - slider->left), (slider->top + slider->bottom) / 2);
  frames.frame(draw, start, false);
  frames.frame(draw, start, true);
  // Steps of 13.7 points, 95.9 in all, land between whole percentages, where a text rounded
  // differently from format_value would show.
  for (int i = 1; i <= 7; ++i) {
    frames.frame(draw, ImVec2(start.x + 13.7f * static_cast<float>(i), start.y), true);
    // Read after the frame, whereas the insert passed to the window was copied before the slider
    // moved. The text has to agree with the value held now, not with that earlier copy.
    const float v = stored();
    EXPECT_EQ(value_text(), mix->format_value(v)) << v;
  }
  frames.frame(draw, ImVec2(start.x + 13.7f * 7, start.y), false);
  frames.frame(draw);
  // Shows that the drag really moved the value. Without this, a slider that ignored the pointer
  // would pass every comparison above.
  EXPECT_NE(stored(), 25.0f);
  EXPECT_EQ(value_text(), mix->format_value(stored()));
}

TEST(PluginWindows, TheEditorButtonOfAHostedPlugInStaysInsideTheWindow) {
  test::WindowFrames frames(model::default_session());
  // A hand-made descriptor with just an id and a name, so the window can be drawn for a hosted
  // plug-in with no registry set up.
  dsp::PluginDescriptor d;
  d.id = "clap:gr.omega";
  d.name = "Ωμέγα FX";
  model::Insert insert;
  insert.plugin = "clap:gr.omega";
  insert.preset = "<default settings>";
  ImGuiWindow* window = nullptr;
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(100, 100));
    ImGui::SetNextWindowSize(ImVec2(340, 300));
    ImGui::Begin("hosted");
    plugin_window_ui(frames.app, 1, 0, false, insert, d);
    // Taken between Begin and End, where the current window is the one drawn here.
    window = ImGui::GetCurrentWindow();
    ImGui::End();
  };
  frames.frame(draw);
  frames.frame(draw);
  const DescribedWidget* editor = described(frames.last, "Open Plugin Editor");
  ASSERT_NE(editor, nullptr);
  // A disabled button is still described, with its rectangle, so its place can be checked without
  // playback running.
  EXPECT_FALSE(editor->description.enabled) << "no playback here";
  EXPECT_LE(editor->rect.right, window->Pos.x + window->Size.x - window->WindowPadding.x + 0.5f);
}

TEST(PluginWindows, AFailedPresetSaveKeepsTheStatusShortAndLogsTheCause) {
  ::ostrel::test::CapturedLog& log = ::ostrel::test::warnings_log();
  // If another logger were installed, the lines would go there and take() would return nothing, so
  // this is settled before anything else.
  ASSERT_EQ(platform::current_logger(), &log) << "the test binary's logger";
  ::ostrel::test::TempDir dir;
  ::ostrel::test::write_text(dir / "Presets", "a file where the presets folder should be");
  model::Session s = model::default_session();
  const auto vox = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, std::string_view("Vox"));
  test::WindowFrames frames(std::move(s));
  frames.app.presets_dir = dir / "Presets";
  ASSERT_TRUE(frames.app.run_command("mix.insert", json{{"track", vox}, {"slot", 0}, {"plugin", "compressor"}}));
  const dsp::PluginDescriptor* comp = dsp::builtin_descriptor("compressor");
  ASSERT_NE(comp, nullptr);
  model::Insert insert;
  insert.plugin = "compressor";
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(100, 100));
    ImGui::SetNextWindowSize(ImVec2(500, 500));
    ImGui::Begin("plugin");
    plugin_window_ui(frames.app, vox, 0, false, insert, *comp);
    ImGui::End();
  };
  frames.frame(draw);
  frames.frame(draw);
  // The Save button is in the popup that this click opens, so one more frame is drawn before it
  // can be found and clicked.
  frames.click(draw, "Presets \u25be");
  frames.frame(draw);
  (void)log.take();
  // The log was emptied just before, so the lines taken after this click come from the save alone.
  frames.click(draw, "Save");
  EXPECT_EQ(frames.app.ui_state.status, "Could not save the preset");
  const std::vector<std::string> lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  const std::string head = "Could not save the preset Compressor/Limiter preset: ";
  EXPECT_TRUE(lines[0].starts_with(head)) << lines[0];
  // The cause's wording depends on the platform, so only its presence after the fixed beginning is
  // checked.
  EXPECT_GT(lines[0].size(), head.size()) << "with its cause";
}

TEST(Credits, LinksReadAgainstTheWindowInBothThemes) {
  // The second contributor has both name fields empty, so each view is also drawn with a row that
  // lacks them.
  const Contributor rows[] = {{"ada", "2024-01-02T03:04:05Z", "2024-02-02T03:04:05Z", "Ada", "Ada L", 1, 2, 3, 4, 0, 0},
                              {"bo", "2024-03-02T03:04:05Z", "2024-04-02T03:04:05Z", {}, {}, 0, 1, 1, 1, 0, 0}};
  for (bool light : {false, true}) {
    for (bool table : {false, true}) {
      SCOPED_TRACE(std::string(light ? "light" : "dark") + (table ? ", table" : ", grab bag"));
      test::WindowFrames frames(model::default_session());
      // Called after the frames are made, because colours belong to the current ImGui context and
      // a new one starts with its own.
      apply_theme(light);
      ImU32 fill = 0;
      auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 500));
        ImGui::Begin("about");
        credits_view_ui(rows, {});
        // Read while the window is being drawn, so the links are compared with the background
        // colour in force in that same frame.
        fill = ImGui::GetColorU32(ImGuiCol_WindowBg);
        ImGui::End();
      };
      frames.frame(draw);
      frames.frame(draw);
      // The other view is what appears without a click, so only the table passes press the button.
      if (table) frames.click(draw, "Table");
      frames.frame(draw);
      const DescribedWidget* link = described(frames.last, "@ada");
      ASSERT_NE(link, nullptr);
      EXPECT_EQ(link->description.kind, WidgetKind::Link);
      const auto drawn = glyphs_inside(all_glyphs(), link->rect);
      // "@ada" without blanks gives four glyphs, so the colour taken from the first one belongs to
      // the link's own text.
      ASSERT_EQ(drawn.size(), 4u);
      const double ratio = contrast(drawn.front().colour, fill);
      // 4.5 to 1 is the least contrast that WCAG's level AA asks of normal text.
      EXPECT_GE(ratio, 4.5);
      const ThemeRgb want = theme_colours(light).hyperlink;
      // The exact match includes full opacity, which contrast() takes for granted.
      EXPECT_EQ(drawn.front().colour, IM_COL32(want.r, want.g, want.b, 255));
    }
  }
  // The last passes ran in the light theme, and this setting does not go away with their frames,
  // so it is put back to dark for the tests that follow.
  set_light_theme_applied(false);
}

}  // namespace
}  // namespace panel_texts_frames_test
}  // namespace ostrel::ui_shell
