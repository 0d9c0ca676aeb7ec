// The sampler panel: which dropped names are audio, note texts, markers and
// their drags, the info line, the waveform's range query, and the panel in
// the instrument's parameter window.
#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ostrel/dsp/plugin.hpp"
#include "ostrel/engine/plugin_lookup.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/mix/sampler_panel.hpp"
#include "ostrel/ui_shell/tool_windows.hpp"
#include "window_frames.hpp"

namespace ostrel::ui_shell {
namespace sampler_panel_test {
namespace {

using mix::SamplerMarker;

// Only what follows the last dot of the last path component counts, whatever its case.
// "dir.wav/file" has its dot in a folder name, "clip.wav.bak" ends in "bak", and ".wav" is a name
// that starts with its only dot, so none of the three is audio.
TEST(SamplerNames, AudioFileNamesByExtensionInAnyCase) {
  const struct {
    const char* path;
    bool audio;
  } cases[] = {
      {"track.WAV", true},       {"/a/b/loop.FlAc", true}, {"take.one.mp3", true}, {"C:\\x\\y.AIFF", true},
      {"z.caf", true},           {"notes.txt", false},     {".wav", false},        {"..", false},
      {"noext", false},          {"dir.wav/file", false},  {"song.", false},       {"clip.wav.bak", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mix::is_audio_file_name(c.path), c.audio) << c.path;
}

TEST(SamplerNames, NoteAndVelocityTexts) {
  const dsp::PluginDescriptor* sampler = engine::find_plugin("sampler");
  ASSERT_NE(sampler, nullptr);
  const dsp::ParamInfo* root = sampler->param("root_note");
  const dsp::ParamInfo* vel = sampler->param("vel_high");
  const dsp::ParamInfo* start = sampler->param("start");
  // Stops the test here if a parameter is missing, because the checks below dereference all three
  // pointers.
  ASSERT_TRUE(root && vel && start);
  // The octave is the note number divided by 12, less 2: 60 / 12 - 2 = 3 gives C3, and 127 is 10 *
  // 12 + 7, so G in octave 8.
  EXPECT_EQ(mix::sampler_param_text("sampler", *root, 60.0f), "C3 (60)");
  EXPECT_EQ(mix::sampler_param_text("sampler", *root, 0.0f), "C-2 (0)");
  EXPECT_EQ(mix::sampler_param_text("sampler", *root, 127.0f), "G8 (127)");
  // Fractions round to the nearest whole note, and values past the range are held at its end: 61.4
  // reads as 61, 300 as 127.
  EXPECT_EQ(mix::sampler_param_text("sampler", *root, 61.4f), "C#3 (61)");
  EXPECT_EQ(mix::sampler_param_text("sampler", *root, 300.0f), "G8 (127)");
  EXPECT_EQ(mix::sampler_param_text("sampler", *vel, 99.6f), "100");
  EXPECT_EQ(mix::sampler_param_text("sampler", *start, 25.0f), start->format_value(25.0f));
  // The same parameter under another plugin id gets its own plain format, so the id takes part in
  // the choice and not just the parameter.
  EXPECT_EQ(mix::sampler_param_text("other", *root, 60.0f), root->format_value(60.0f));
  EXPECT_TRUE(mix::sampler_param_is_integer("sampler", "key_low"));
  EXPECT_FALSE(mix::sampler_param_is_integer("sampler", "start"));
  EXPECT_FALSE(mix::sampler_param_is_integer("other", "key_low"));
}

TEST(SamplerMarkers, LoopModeEdgesAndTies) {
  model::Insert insert;
  insert.plugin = "sampler";
  auto letters = [](const std::vector<SamplerMarker>& m) {
    std::string s;
    for (const auto& k : m) s += k.letter;
    return s;
  };
  EXPECT_EQ(letters(mix::sampler_markers(insert)), "S") << "loop off by default";
  insert.params["loop_mode"] = 1.0f;
  // The loop ends are crossed on purpose. The markers still come as S, L, E with their stored
  // percentages, neither swapped nor sorted by position.
  insert.params["loop_start"] = 80.0f;
  insert.params["loop_end"] = 20.0f;
  const auto m = mix::sampler_markers(insert);
  ASSERT_EQ(letters(m), "SLE");
  EXPECT_EQ(m[2].percent, 20.0f);
  // Out-of-range values sit on the box edges.
  EXPECT_EQ(mix::marker_x(100, 300, 140.0f), 400.0f);
  // -5 % of a box 300 wide that starts at 100 would be 85, so it is held at the left edge.
  EXPECT_EQ(mix::marker_x(100, 300, -5.0f), 100.0f);
  // Nearest within 10 points; a tie keeps the earlier marker.
  const std::vector<SamplerMarker> tie = {{"start", 50, {}, 'S'}, {"loop_start", 50, {}, 'L'}, {"loop_end", 60, {}, 'E'}};
  // With a box from 0 to 100, points equal percentages. S and L are both at distance 0 here and
  // index 0 wins; 58 is 8 from them but 2 from E; 71 is 11 from E, just out of reach.
  EXPECT_EQ(mix::marker_at(tie, 0, 100, 50.0f), 0);
  EXPECT_EQ(mix::marker_at(tie, 0, 100, 58.0f), 2);
  EXPECT_EQ(mix::marker_at(tie, 0, 100, 71.0f), -1);
}

// Makes test audio with a known length, frames / rate seconds. Each channel is a sine at a
// multiple of the first one's frequency, so the channels differ.
model::SharedSourceAudio audio_of(std::size_t channels, std::size_t frames, std::uint32_t rate) {
  audio_io::DecodedAudio a;
  a.sample_rate = rate;
  for (std::size_t c = 0; c < channels; ++c) {
    std::vector<float> ch(frames);
    for (std::size_t i = 0; i < frames; ++i) ch[i] = 0.5f * std::sin(0.01f * static_cast<float>(i * (c + 1)));
    a.channels.push_back(std::move(ch));
  }
  return model::make_source_audio(std::move(a));
}

TEST(SamplerInfo, NamesTheSampleOrSaysWhatIsMissing) {
  model::Session s;
  model::Insert insert;
  insert.plugin = "sampler";
  EXPECT_EQ(mix::sampler_info_text(s, insert), "No sample");
  // The insert refers to its sample by id. An id that no source carries reads the same as no
  // sample at all.
  insert.sample = 42;
  EXPECT_EQ(mix::sampler_info_text(s, insert), "No sample") << "no such source";
  model::Source src;
  src.id = 42;
  src.name = "kick";
  s.sources.push_back(src);
  EXPECT_EQ(mix::sampler_info_text(s, insert), "kick: missing");
  // The source's own entry keeps only its id and name, so length, channels and rate in the text
  // come from the audio held under its id: 48000 / 48000 = 1.00 s here, 22050 / 44100 = 0.50 s
  // below.
  s.source_audio[42] = audio_of(1, 48000, 48000);
  EXPECT_EQ(mix::sampler_info_text(s, insert), "kick \u00b7 1.00 s \u00b7 mono \u00b7 48.0 kHz");
  s.source_audio[42] = audio_of(4, 22050, 44100);
  EXPECT_EQ(mix::sampler_info_text(s, insert), "kick \u00b7 0.50 s \u00b7 4 ch \u00b7 44.1 kHz");
}

// The range query through the overview matches a plain scan of the samples.
TEST(SamplerInfo, OverviewMinMaxMatchesAScan) {
  // A fixed seed, so a failing range comes up again on the next run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  // An odd count is no multiple of an even block size, so blocks of such a size would leave a
  // partial one at the end.
  std::vector<float> samples(100003);
  for (float& v : samples) v = value(rng);
  const model::WaveformOverview ov = model::build_waveform_overview(samples);
  // Both bounds are inclusive, so a range may end, or even start, one past the last sample.
  std::uniform_int_distribution<std::uint64_t> at(0, samples.size());
  for (int n = 0; n < 400; ++n) {
    std::uint64_t a = at(rng), b = at(rng);
    if (a > b) std::swap(a, b);
    // Every fourth round takes a length of n % 70: 0 for n = 0 and 140, 68 for n = 68, 2 for n =
    // 72. This brings in empty ranges, which random ends would rarely give.
    if (n % 4 == 0) b = std::min<std::uint64_t>(a + n % 70, samples.size());  // short ranges too
    const auto got = mix::overview_min_max(ov, samples, a, b);
    // An empty range is expected to give 0 and 0.
    float lo = 0, hi = 0;
    if (a < b) {
      lo = *std::min_element(samples.begin() + static_cast<std::ptrdiff_t>(a), samples.begin() + static_cast<std::ptrdiff_t>(b));
      hi = *std::max_element(samples.begin() + static_cast<std::ptrdiff_t>(a), samples.begin() + static_cast<std::ptrdiff_t>(b));
    }
    // Compared exactly, since a minimum or maximum is one of the samples and involves no rounding.
    ASSERT_EQ(got.min, lo) << a << ".." << b;
    ASSERT_EQ(got.max, hi) << a << ".." << b;
  }
}

// An instrument track whose sampler holds a two-second stereo sample.
model::Session sampler_session(std::uint64_t& track) {
  model::Session s;
  track = *s.add_track(model::TrackKind::Instrument, model::ChannelFormat(model::ChannelFormat::Layout::Stereo));
  model::Source src;
  src.id = *s.new_id();
  src.name = "pad";
  s.sources.push_back(src);
  s.source_audio[src.id] = audio_of(2, 96000, 48000);
  model::Insert sampler;
  sampler.plugin = "sampler";
  sampler.sample = src.id;
  s.track_by_id(track)->instrument = sampler;
  return s;
}

class SamplerPanelFrames : public ::testing::Test {
 protected:
  SamplerPanelFrames() : frames(sampler_session(track)) {}
  void draw() {
    ImGui::SetNextWindowPos(ImVec2(20, 20));
    ImGui::SetNextWindowSize(ImVec2(420, 700));
    ImGui::Begin("sampler window");
    const model::Track* t = frames.app.engine().session().track_by_id(track);
    // Drawn from a copy: the call below also gets the app, and an edit made through it could
    // change the session's insert in the middle of the frame.
    const model::Insert copy = *t->instrument;
    plugin_window_ui(frames.app, track, kInstrumentSlot, true, copy, *engine::find_plugin("sampler"));
    // Must be read between Begin and End, while this window is the current one.
    box_left = ImGui::GetWindowPos().x + ImGui::GetStyle().WindowPadding.x;
    ImGui::End();
  }
  // A parameter that was never set has no entry in the map; it counts as 0, the left edge of the
  // box.
  float start_param() {
    const auto& params = frames.app.engine().session().track_by_id(track)->instrument->params;
    const auto it = params.find("start");
    return it == params.end() ? 0.0f : it->second;
  }
  // Must stay above frames. Members initialise in declaration order, so with the two swapped this
  // 0 would overwrite the id that sampler_session had stored.
  std::uint64_t track = 0;
  test::WindowFrames frames;
  float box_left = 0;
};

TEST_F(SamplerPanelFrames, MarkerDragIsOneUndoStepAndAFarDragChangesNothing) {
  auto d = [&] { draw(); };
  // Two frames before anything is looked up, since Dear ImGui measures a window's content in one
  // frame and uses the sizes in the next.
  frames.frame(d);
  frames.frame(d);
  ASSERT_TRUE(frames.find("Clear")) << "a loaded sample offers Clear";
  const auto load = frames.find("Load Sample\u2026");
  ASSERT_TRUE(load);
  // The box lies under the info line; its top edge holds the S flag.
  const float y = load->bottom + 40.0f;
  const std::size_t depth = frames.app.engine().undo_stack().size();
  const float x0 = box_left + 2.0f;  // within 10 points of S at 0 %
  // The pointer arrives with the button up first, so the next frame is a fresh press over the box.
  frames.frame(d, ImVec2(x0, y), false);
  frames.frame(d, ImVec2(x0, y), true);
  for (int i = 1; i <= 5; ++i) frames.frame(d, ImVec2(x0 + 20.0f * static_cast<float>(i), y), true);
  frames.frame(d, ImVec2(x0 + 100.0f, y), false);
  frames.frame(d);
  const float box_w = 420.0f - 2 * ImGui::GetStyle().WindowPadding.x;
  // The pointer ends 102 points into the box. With a padding of 8, for example, the box is 404
  // wide and start comes to about 25.2 %.
  EXPECT_NEAR(start_param(), (x0 + 100.0f - box_left) / box_w * 100.0f, 0.5);
  // Five moves with the button held still add a single undo step.
  EXPECT_EQ(frames.app.engine().undo_stack().size(), depth + 1);

  // A drag starting far from every marker moves nothing, even across one.
  const float before = start_param();
  // S now sits about 102 points into the box, so this press is well outside its 10-point reach.
  // The moves go to 210, 170, 130, 90 and 50, passing S between the third and fourth.
  const float far = box_left + 250.0f;
  frames.frame(d, ImVec2(far, y), false);
  frames.frame(d, ImVec2(far, y), true);
  for (int i = 1; i <= 5; ++i) frames.frame(d, ImVec2(far - 40.0f * static_cast<float>(i), y), true);
  frames.frame(d, ImVec2(far - 200.0f, y), false);
  EXPECT_EQ(start_param(), before);
  EXPECT_EQ(frames.app.engine().undo_stack().size(), depth + 1);
}

// ---- the drop target and the file picker ----

class DropTargetFrames : public ::testing::Test {
 protected:
  DropTargetFrames() : frames(model::default_session()) {}
  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 400));
    ImGui::Begin("lanes", nullptr, ImGuiWindowFlags_NoDecoration);
    mix::sample_drop_target(frames.app, kRect, 42);
    ImGui::End();
  }
  // The highlight's layer this frame, when it was drawn.
  static ImGuiWindow* highlight() {
    ImGuiWindow* w = ImGui::FindWindowByName("##sample_drop/42");
    // Dear ImGui keeps a window's record after it stops being drawn, so finding it by name is not
    // enough; Active tells whether it was submitted this frame.
    return w != nullptr && w->Active ? w : nullptr;
  }

  // Two corners, not a corner and a size: x runs from 100 to 300 and y from 120 to 180.
  static constexpr mix::Rect kRect{100, 120, 300, 180};
  test::WindowFrames frames;
};

TEST_F(DropTargetFrames, FilesDraggedOverTheTargetOutlineItInTheAccentColour) {
  const auto d = [this] { draw(); };
  frames.frame(d);
  ASSERT_EQ(frames.app.drop_targets.size(), 1u) << "registered whether or not a drag is on";
  EXPECT_EQ(frames.app.drop_targets[0].first, 42u);
  EXPECT_EQ(highlight(), nullptr) << "nothing dragged: no outline";

  // Edges count as inside.
  for (const auto& p : {std::array<float, 2>{300, 180}, std::array<float, 2>{150, 150}}) {
    frames.app.file_drag_pointer = p;
    frames.app.drop_targets.clear();
    frames.frame(d);
    ImGuiWindow* layer = highlight();
    ASSERT_NE(layer, nullptr) << p[0] << "," << p[1];
    // Above every other window, taking no input.
    EXPECT_EQ(GImGui->Windows.back(), layer);
    EXPECT_TRUE(layer->Flags & ImGuiWindowFlags_NoInputs);
    // The stroke: 2 wide just outside the rectangle, in the accent colour
    // (of the dark theme, which a test starts in).
    ASSERT_FALSE(mix::light_theme_active());
    const ImU32 accent = IM_COL32(0x40, 0x84, 0xc4, 255);
    // The bounds start inside out, so the first coloured vertex sets both corners.
    ImVec2 lo(1e9f, 1e9f), hi(-1e9f, -1e9f);
    std::size_t coloured = 0;
    for (const ImDrawVert& v : layer->DrawList->VtxBuffer) {
      if ((v.col & IM_COL32_A_MASK) == 0) continue;  // the anti-aliasing fringe
      EXPECT_EQ(v.col, accent);
      ++coloured;
      lo = ImVec2(std::min(lo.x, v.pos.x), std::min(lo.y, v.pos.y));
      hi = ImVec2(std::max(hi.x, v.pos.x), std::max(hi.y, v.pos.y));
    }
    EXPECT_GT(coloured, 0u);
    // The outer edges should lie at 98, 118, 302 and 182; the tolerance leaves room for half-point
    // shifts in the drawn line.
    EXPECT_NEAR(lo.x, kRect.x0 - 2.0f, 0.6f);
    EXPECT_NEAR(lo.y, kRect.y0 - 2.0f, 0.6f);
    EXPECT_NEAR(hi.x, kRect.x1 + 2.0f, 0.6f);
    EXPECT_NEAR(hi.y, kRect.y1 + 2.0f, 0.6f);
  }
  // One point past the right edge at 300, with y still inside.
  frames.app.file_drag_pointer = std::array<float, 2>{301, 150};
  frames.frame(d);
  EXPECT_EQ(highlight(), nullptr) << "the pointer outside";
}

TEST(SamplerLoad, TheFilePickerOffersTheSamplersFileTypes) {
  // Declared before frames, because the callback that frames takes over holds a reference to it.
  std::vector<std::pair<std::string, std::vector<std::string>>> asked;
  FileDialogs dialogs;
  dialogs.pick_open_file = [&](std::string_view id, std::span<const std::string_view> extensions) {
    // Copied into strings, as the views are only sure to be valid during the call.
    asked.emplace_back(std::string(id), std::vector<std::string>(extensions.begin(), extensions.end()));
    return std::optional<std::string>();  // cancelled
  };
  std::uint64_t track = 0;
  test::WindowFrames frames(sampler_session(track), std::move(dialogs));
  const auto d = [&] {
    ImGui::SetNextWindowPos(ImVec2(20, 20));
    ImGui::SetNextWindowSize(ImVec2(420, 400));
    ImGui::Begin("sampler window");
    const model::Insert copy = *frames.app.engine().session().track_by_id(track)->instrument;
    mix::sampler_panel_ui(frames.app, track, copy);
    ImGui::End();
  };
  frames.frame(d);
  const std::size_t undo = frames.app.engine().undo_stack().size();
  frames.click(d, "Load Sample\u2026");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "mix.sampler_load");
  // The whole list is compared, so order counts too, and the extensions carry no leading dot.
  EXPECT_EQ(asked[0].second, (std::vector<std::string>{"wav", "wave", "bwf", "aif", "aiff", "aifc", "flac", "mp3",
                                                       "ogg", "oga", "m4a", "aac", "mp4", "caf"}));
  EXPECT_EQ(frames.app.engine().undo_stack().size(), undo) << "cancelling does nothing";
}

}  // namespace
}  // namespace sampler_panel_test
}  // namespace ostrel::ui_shell
