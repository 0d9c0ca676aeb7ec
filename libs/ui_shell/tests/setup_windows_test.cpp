// I/O Setup, Clip Effects and Renderer: their rules as tables, and the
// windows driven in headless frames against a real engine.
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/clip_effects.hpp"
#include "ostrel/ui_shell/io_setup.hpp"
#include "ostrel/ui_shell/renderer_window.hpp"
#include "window_frames.hpp"

namespace ostrel::ui_shell {
namespace setup_windows_test {
namespace {

using Layout = model::ChannelFormat::Layout;
using model::ChannelFormat;

// The first output path decides the main format; a second path, as in the 5.1 row, changes
// nothing. With no path, or a first path in a format such as mono or 5th order, the result falls
// back to stereo. Ambisonic counts follow (order + 1) squared, so 3rd order gives 16.
TEST(IoSetupRules, MainFormatAndChannelCounts) {
  const struct {
    std::vector<model::OutputPath> outputs;
    const char* label;
    std::uint32_t channels;
  } cases[] = {
      {{}, "Stereo", 2},
      {{{"Out", 0, ChannelFormat(Layout::Mono)}}, "Stereo", 2},
      {{{"Out", 0, ChannelFormat(Layout::Surround51)}, {"B", 6, ChannelFormat(Layout::Stereo)}}, "5.1", 6},
      {{{"Out", 0, ChannelFormat::ambisonics(3)}}, "3rd Order Ambisonics", 16},
      {{{"Out", 0, ChannelFormat::ambisonics(5)}}, "Stereo", 2},
      {{{"Out", 0, ChannelFormat::ambisonics(0)}}, "7th Order Ambisonics", 4},
  };
  for (const auto& c : cases) {
    const ChannelFormat f = current_main_format(c.outputs);
    EXPECT_EQ(f.label(), c.label);
    EXPECT_EQ(shown_channel_count(f), c.channels) << c.label;
  }
  // The count stops growing at 7th order: (7 + 1) squared is 64, where order 9 taken literally
  // would give 100.
  EXPECT_EQ(shown_channel_count(ChannelFormat::ambisonics(9)), 64u);
}

TEST(IoSetupRules, ChoicesLabelsAndNames) {
  std::vector<std::string> labels;
  for (const auto& f : main_output_choices()) labels.push_back(f.label());
  // An ASSERT, because the checks below index up to 28 and would read past the end of a shorter
  // list.
  ASSERT_EQ(labels.size(), 29u);
  EXPECT_EQ(labels[0], "Stereo");
  EXPECT_EQ(labels[13], "7.1.2");
  EXPECT_EQ(labels[14], "1st Order Ambisonics");
  EXPECT_EQ(labels[16], "3rd Order Ambisonics");
  EXPECT_EQ(labels[17], "5.0.2");
  EXPECT_EQ(labels[28], "9.1.6");
  // The path stores its first channel from 0, while the label counts from 1.
  EXPECT_EQ(output_path_label({"Main", 0, ChannelFormat(Layout::Stereo)}), "Main — Stereo from channel 1");
  EXPECT_EQ(new_bus_name(0), "Bus 1");
  EXPECT_EQ(new_bus_name(3), "Bus 4");
  // Both busses share a name, so only the id tells the rows apart. The second also shows that a
  // default ChannelFormat is labelled mono.
  const std::vector<model::Bus> busses = {{4, "Verb", ChannelFormat(Layout::Stereo)}, {5, "Verb", ChannelFormat()}};
  EXPECT_EQ(bus_rows(busses), (std::vector<BusRow>{{4, "Verb", "Stereo"}, {5, "Verb", "Mono"}}));
}

// Two busses carry the same name on purpose: a rename that looked its bus up by name could hit the
// wrong one. Each gets its own id from the session.
model::Session twin_busses() {
  model::Session s = model::default_session();
  for (const char* name : {"Verb", "Verb", "Hall"}) s.busses.push_back({*s.new_id(), name, ChannelFormat(Layout::Stereo)});
  return s;
}

struct IoFrames : ::testing::Test {
  test::WindowFrames f{twin_busses()};
  std::function<void()> draw = [this] { io_setup_window_ui(f.app); };

  // Clicks at the right end of the n-th bus name field, types `text` and
  // clicks outside so the field loses focus.
  void type_into(std::size_t n, const std::string& text) {
    // The fields come from the widgets of the last frame, so a test must draw the window once
    // before calling this. They are kept in list order, which is what `n` counts.
    std::vector<WidgetRect> fields;
    for (const auto& w : f.last)
      if (w.description.kind == WidgetKind::TextEdit) fields.push_back(w.rect);
    // A failure here returns from this helper only; the calling test carries on with its next
    // statement.
    ASSERT_GT(fields.size(), n);
    const ImVec2 at(fields[n].right - 3, (fields[n].top + fields[n].bottom) / 2);
    // Hover, press and release each get a frame of their own, since the toolkit detects a click
    // from the button's change between frames.
    f.frame(draw, at, false);
    f.frame(draw, at, true);
    f.frame(draw, at, false);
    for (char ch : text) {
      // Each byte is queued as one character, so `text` has to be plain ASCII; the frame that
      // follows consumes it.
      ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(ch));
      f.frame(draw, at, false);
    }
    const ImVec2 away(1100, 850);
    f.frame(draw, away, false);
    f.frame(draw, away, true);
    f.frame(draw, away, false);
  }
  // Reads the engine's current session on each call, so checks made after an edit see its result.
  const std::vector<model::Bus>& busses() { return f.app.engine().session().busses; }
};

TEST_F(IoFrames, RenameNamesTheRowsBusByIdAndClearsTheField) {
  f.app.ui_state.show_io_setup = true;
  f.frame(draw);
  type_into(1, "X");
  ASSERT_EQ(busses().size(), 3u);
  EXPECT_EQ(busses()[0].name, "Verb");  // the other bus of that name is left alone
  // A copy, since the bus gets another name below and this one is needed to address it.
  const std::string renamed = busses()[1].name;
  // Where the letter lands depends on the caret, so the test checks length and content instead of
  // the exact name: four letters of "Verb" plus one.
  EXPECT_EQ(renamed.size(), 5u) << f.app.ui_state.status;
  EXPECT_NE(renamed.find('X'), std::string::npos);
  // The typed text was dropped after the rename: once the bus is renamed
  // elsewhere, the field edits its new name.
  ASSERT_TRUE(f.app.engine().execute(
      "setup.io", nlohmann::json{{"action", "rename_bus"}, {"name", renamed}, {"new_name", "Room"}}));
  f.frame(draw);
  type_into(1, "Z");
  const std::string again = busses()[1].name;
  // "Room" plus one letter is five. Had the field kept its old text, the result would hold the X
  // and be six long.
  EXPECT_EQ(again.size(), 5u) << f.app.ui_state.status;
  EXPECT_EQ(again.find('X'), std::string::npos) << again;
  EXPECT_EQ(busses()[0].name, "Verb");
}

TEST_F(IoFrames, ARefusedRenameShowsTheEngineTextAndKeepsTheTypedText) {
  // One letter typed anywhere into "A" gives "AA", which is taken.
  ASSERT_TRUE(f.app.engine().execute("setup.io", nlohmann::json{{"action", "rename_bus"}, {"name", "Hall"}, {"new_name", "AA"}}));
  // Two busses are called "Verb" at this point; the first one takes the new name, which the checks
  // on `busses()[0]` rely on.
  ASSERT_TRUE(f.app.engine().execute("setup.io", nlohmann::json{{"action", "rename_bus"}, {"name", "Verb"}, {"new_name", "A"}}));
  f.app.ui_state.show_io_setup = true;
  f.frame(draw);
  type_into(0, "A");
  EXPECT_EQ(busses()[0].name, "A");
  EXPECT_NE(f.app.ui_state.status.find("a bus named `AA` exists"), std::string::npos) << f.app.ui_state.status;
  // The typed text stays: one more letter makes the rename go through.
  type_into(0, "B");
  // The kept "AA" plus one letter is three long; a field reset to the bus name "A" would give two.
  EXPECT_EQ(busses()[0].name.size(), 3u) << f.app.ui_state.status;
}

TEST_F(IoFrames, NewBusProposesTheNextNumber) {
  f.app.ui_state.show_io_setup = true;
  f.frame(draw);
  f.click(draw, "New Bus");
  ASSERT_EQ(busses().size(), 4u) << f.app.ui_state.status;
  // The number is the count of existing busses plus one, whatever they are called: three busses
  // give "Bus 4".
  EXPECT_EQ(busses()[3].name, "Bus 4");
}

TEST(ClipEffectsRules, ChoosingTheClip) {
  model::Session s = model::default_session();
  const auto a = *s.add_track(model::TrackKind::Audio, ChannelFormat(), "Vox");
  model::Clip c;
  c.id = *s.new_id();
  c.name = "take";
  c.start = 1000;
  c.length = 500;
  c.content = model::AudioContent{1, 0};
  s.track_by_id(a)->playlists[0].clips.push_back(c);
  s.edit.selected_tracks = {a};
  const struct {
    std::int64_t at;
    bool found;
  } cases[] = {{999, false}, {1000, true}, {1499, true}, {1500, false}};
  // With no clip selected, the edit position on the selected track picks the clip. The range is
  // half open: a start of 1000 and a length of 500 cover 1000 to 1499.
  for (const auto& k : cases) {
    s.edit.selection = {k.at, k.at};
    EXPECT_EQ(clip_effects_clip(s).has_value(), k.found) << k.at;
  }
  // The position is still 1500, where no clip lies, so the result can only come from the selected
  // id. An id without a clip gets an empty name.
  s.edit.selected_clips = {424242};  // a selected id wins, whatever it is
  EXPECT_EQ(clip_effects_clip(s), 424242u);
  EXPECT_EQ(clip_effects_clip_name(s, 424242), "");
  EXPECT_EQ(clip_effects_clip_name(s, c.id), "take");

  nlohmann::json p;
  clip_effects_set_params(7, "eq.mid_gain", 3.5f, p);
  // 3.5 is exact in binary, so widening the float adds no stray digits to the text.
  EXPECT_EQ(p.dump(), R"({"clips":[7],"params":{"eq.mid_gain":3.5}})");
  clip_effects_set_params(7, "gain", NAN, p);
  EXPECT_TRUE(p["params"]["gain"].is_null());
  EXPECT_EQ(clip_effects_merge_key(7, "gain"), "cfx:7:gain");
  // Single precision steps by about 1.2e-7 just above 1, so adding 1e-8 rounds back to exactly 1.
  EXPECT_FALSE(clip_effects_moved(1.0f, 1.0f + 1e-8f));
  EXPECT_TRUE(clip_effects_moved(1.0f, 1.001f));
}

TEST(ClipEffectsWindow, ASliderDragIsOneUndoStepAndBypassToggles) {
  model::Session s = model::default_session();
  const auto a = *s.add_track(model::TrackKind::Audio, ChannelFormat(), "Vox");
  model::Source src;
  src.id = *s.new_id();
  src.name = "tone";
  src.channels = 1;
  src.frames = 48000;
  src.sample_rate = 48000;
  s.sources.push_back(src);
  model::Clip c;
  c.id = *s.new_id();
  c.name = "take";
  c.length = 48000;
  c.content = model::AudioContent{src.id, 0};
  s.track_by_id(a)->playlists[0].clips.push_back(c);
  s.edit.selected_clips = {c.id};
  test::WindowFrames f(std::move(s));
  f.app.ui_state.show_clip_effects = true;
  auto draw = [&] { clip_effects_window_ui(f.app); };
  f.frame(draw);
  ASSERT_TRUE(f.find("MF Gain")) << "no slider";
  // Taken after the first frame, so the differences below count only what the drags add.
  const std::size_t depth = f.app.engine().undo_stack().size();
  f.drag(draw, "MF Gain", 60.0f);
  f.frame(draw);
  EXPECT_EQ(f.app.engine().undo_stack().size(), depth + 1);
  const auto& values = f.app.engine().session().edit.values;
  // Only the presence of the key is checked, as the value depends on how the slider maps pixels.
  EXPECT_NE(values.find(fmt::format("clip_fx.{}.eq.mid_gain", c.id)), values.end());
  // A second slider is a second step.
  f.drag(draw, "Threshold", 40.0f);
  f.frame(draw);
  EXPECT_EQ(f.app.engine().undo_stack().size(), depth + 2);

  f.click(draw, "Bypass");
  EXPECT_TRUE(clip_effects_bypassed(f.app.engine().session().edit, c.id)) << f.app.ui_state.status;
  f.frame(draw);
  f.click(draw, "Bypass");
  EXPECT_FALSE(clip_effects_bypassed(f.app.engine().session().edit, c.id));
}

TEST(RendererRules, SpeakerDotsAndObjects) {
  const float cx = 100, cy = 100, d = 40;
  const auto stereo = renderer_speaker_dots(ChannelFormat(Layout::Stereo), {}, cx, cy, d);
  ASSERT_EQ(stereo.size(), 2u);
  EXPECT_EQ(stereo[0].label, "L");
  // The left speaker stands 30 degrees off the front, and front is up, towards smaller y. With a
  // ring radius of 40 that puts it at x = 100 - 20 = 80 and y = 100 - 34.6 = 65.4.
  EXPECT_NEAR(stereo[0].centre[0], cx - d * 0.5f, 1e-4);
  EXPECT_NEAR(stereo[0].centre[1], cy - d * std::cos(30.0f * 3.14159265f / 180.0f), 1e-4);
  EXPECT_EQ(stereo[0].radius, 9.0f);
  EXPECT_EQ(stereo[0].fill, (std::array<std::uint8_t, 3>{40, 90, 70}));

  const float levels[] = {1.0f, 0.5f, 2.0f, 0.0f};  // a short list: the rest is silent
  const auto five_one_four = renderer_speaker_dots(ChannelFormat(Layout::Atmos514), levels, cx, cy, d);
  ASSERT_EQ(five_one_four.size(), 10u);
  EXPECT_EQ(five_one_four[0].fill, (std::array<std::uint8_t, 3>{100, 230, 110}));
  EXPECT_EQ(five_one_four[0].radius, 15.0f);
  // Half level gives the midpoint between the silent and the full colour, channel by channel: 40
  // and 100 give 70, 90 and 230 give 160, 70 and 110 give 90.
  EXPECT_EQ(five_one_four[1].fill, (std::array<std::uint8_t, 3>{70, 160, 90}));
  EXPECT_EQ(five_one_four[3].label, "Lfe");
  // The Lfe sits off the ring, 0.2 x 40 = 8 below the centre.
  EXPECT_FLOAT_EQ(five_one_four[3].centre[1], cy + 0.2f * d);
  EXPECT_EQ(five_one_four[6].label, "Ltf");  // a height speaker on the inner ring
  EXPECT_NEAR(std::hypot(five_one_four[6].centre[0] - cx, five_one_four[6].centre[1] - cy), 0.55f * d, 1e-4);
  // Index 9 lies beyond the four levels given, so it takes the silent colour.
  EXPECT_EQ(five_one_four[9].fill, (std::array<std::uint8_t, 3>{40, 90, 70}));
  EXPECT_TRUE(renderer_speaker_dots(ChannelFormat::ambisonics(2), levels, cx, cy, d).empty());

  model::Session s = model::default_session();
  const auto vox = *s.add_track(model::TrackKind::Audio, ChannelFormat(), "Vox");
  s.edit.flags.insert(fmt::format("object.{}", vox));
  // The master track gets the same flag as the audio track, yet the list below holds one entry:
  // the flag alone does not make a master an object.
  for (const auto& t : s.tracks)
    if (t.kind == model::TrackKind::Master) s.edit.flags.insert(fmt::format("object.{}", t.id));
  const auto objects = collect_object_tracks(s);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].name, "Vox");
  const auto dot = renderer_object_dot(objects[0], cx, cy, d);  // front centre without surround settings
  EXPECT_EQ(dot, (std::array<float, 3>{cx, cy - d, 5.0f}));
  EXPECT_EQ(renderer_summary(1), "1 object track(s)");
  EXPECT_EQ(renderer_summary(0),
            "No object tracks. Use the Object view in the Mix window to route tracks as objects.");
}

}  // namespace
}  // namespace setup_windows_test
}  // namespace ostrel::ui_shell
