/*
 * Checks the shell's audio device settings and its panel docking through plain values and JSON,
 * opening no audio device and drawing no window. The audio cases turn a configuration into JSON
 * and back, condense a device's supported formats into one description, and apply command
 * parameters on top of a current configuration. The docking cases change a workspace by a command
 * or by the visibility flags, then look at its layout and its hidden list. Refusals are compared
 * by their full text, so rewording a message breaks these tests.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/json/writer.hpp"
#include "ostrel/ui_shell/audio_config.hpp"
#include "ostrel/ui_shell/ui_state.hpp"
#include "test_util.hpp"

namespace ostrel::ui_shell {
namespace audio_config_test {
namespace {

using namespace test;

TEST(AudioConfig, FormsAndReading) {
  AudioConfig c{"ALSA", "hw:0", std::nullopt, 48000, std::nullopt};
  json::TextWriter w;
  write_json(w, c);
  // The streamed text keeps system, output, input, rate, buffer order, while the JSON value below
  // sorts its keys by name.
  EXPECT_EQ(w.text(),
            R"({"system":"ALSA","output":"hw:0","input":null,"sample_rate":48000,"buffer_size":null})");
  EXPECT_EQ(json::to_text(to_json_value(c)),
            R"({"buffer_size":null,"input":null,"output":"hw:0","sample_rate":48000,"system":"ALSA"})");
  EXPECT_EQ(*audio_config_from_value(to_json_value(c)), c);
  EXPECT_EQ(*audio_config_from_value(parse("{}")), AudioConfig{});
  // An array is read by position: system, output, input, then rate and buffer size. Missing
  // trailing elements become empty, as missing keys of an object do.
  EXPECT_EQ(*audio_config_from_value(parse(R"(["a", null, "in"])")),
            (AudioConfig{"a", std::nullopt, "in", std::nullopt, std::nullopt}));
  // 4294967296 is 2^32, one more than a u32 holds; it must be refused, not wrapped to 0.
  EXPECT_EQ(audio_config_from_value(parse(R"({"buffer_size": 4294967296})")).error().display(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(audio_config_from_value(parse("true")).error().display(),
            "invalid type: boolean `true`, expected struct AudioConfig");
}

TEST(AudioConfig, DeviceDescription) {
  std::vector<SupportedAudioConfig> wide = {{2, 44100, 48000, std::pair{64u, 2048u}},
                                            {8, 96000, 96000, std::nullopt},
                                            {4, 8000, 8000, std::pair{32u, 512u}}};
  AudioDeviceInfo d = describe_audio_device("Speakers", std::string("Speakers"), wide);
  // The formats merge into one summary: 8 is the largest channel count, 32 the smaller of 64 and
  // 32, and 2048 the larger of 2048 and 512. The format without a buffer range adds nothing to the
  // limits, and the 8000 Hz one adds no listed rate.
  EXPECT_EQ(d, (AudioDeviceInfo{"Speakers", true, 8, {44100, 48000, 96000}, 32, 2048}));
  std::vector<SupportedAudioConfig> narrow = {{1, 32000, 32000, std::nullopt}};
  // With no default device name the device is not the default, and 32000 Hz alone leaves the rate
  // list empty.
  EXPECT_EQ(describe_audio_device("Mic", std::nullopt, narrow),
            (AudioDeviceInfo{"Mic", false, 1, {}, std::nullopt, std::nullopt}));
  AudioSystemInfo sys{"ALSA", true, {d}, {}};
  EXPECT_EQ(json::to_text(to_json_value(std::vector<AudioSystemInfo>{sys})),
            R"([{"inputs":[],"is_default":true,"name":"ALSA","outputs":[{"buffer_max":2048,)"
            R"("buffer_min":32,"is_default":true,"max_channels":8,"name":"Speakers",)"
            R"("sample_rates":[44100,48000,96000]}]}])");
}

TEST(AudioConfig, DeviceCommandParameters) {
  AudioConfig current{std::nullopt, "hw:0", std::nullopt, 44100, 256};
  struct Case {
    const char* params;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"sample_rate": 7999})", "`sample_rate` must be a number in 8000..=768000 or null"},
      {R"({"sample_rate": 768000})", nullptr},
      {R"({"sample_rate": 48000.0})", "`sample_rate` must be a number in 8000..=768000 or null"},
      {R"({"buffer_size": 8193})", "`buffer_size` must be a number in 16..=8192 or null"},
      {R"({"buffer_size": -16})", "`buffer_size` must be a number in 16..=8192 or null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = read_audio_device_params(current, parse(c.params));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r && r->changed);
    }
  }
  // Null clears the buffer size of 256. An output that is not a string clears the device too,
  // instead of being an error; the rate, not mentioned, stays at 44100.
  auto cleared = read_audio_device_params(current, parse(R"({"buffer_size": null, "output": 3})"));
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->changed);
  EXPECT_EQ(cleared->config, (AudioConfig{std::nullopt, std::nullopt, std::nullopt, 44100, std::nullopt}));
  // Only a JSON true asks for the list; the number 1 does not.
  auto nothing = read_audio_device_params(current, parse(R"({"list": 1})"));
  EXPECT_FALSE(nothing->changed);
  EXPECT_FALSE(nothing->list);
  EXPECT_TRUE(read_audio_device_params(current, parse(R"({"list": true})"))->list);
}

TEST(DockCommand, ActionMemberIsReadAndApplied) {
  Workspace w = default_edit_workspace();
  auto r = apply_dock_command(w, parse(R"({"action": {"Close": {"panel": "history"}}, "operation": "x"})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["docking"]["hidden"][0][0], "history");
  // The error names the null itself, so an `action` that is present is read even when null.
  EXPECT_EQ(apply_dock_command(w, parse(R"({"action": null})")).error(),
            "invalid type: null, expected string or map");
  EXPECT_EQ(apply_dock_command(w, parse(R"({"action": {"Close": {"panel": "canvas"}}})")).error(),
            "this panel does not allow the requested docking operation");
}

TEST(DockCommand, PanelVisibilityFollowsFlags) {
  UiState s;
  Workspace w = default_edit_workspace();
  ASSERT_TRUE(apply_panel_visibility(w, s, MainWindow::Edit));
  // Defaults: memory, history and MIDI closed; tracks and clips stay.
  EXPECT_FALSE(w.layout.contains(ui::Panel::memory));
  EXPECT_FALSE(w.layout.contains(ui::Panel::midi));
  EXPECT_TRUE(w.layout.contains(ui::Panel::clips));
  EXPECT_EQ(w.hidden.size(), 3u);
  s.show_midi_editor = true;
  ASSERT_TRUE(apply_panel_visibility(w, s, MainWindow::Edit));
  // Comparing the whole tree shows that the panel returns to its old position, not just somewhere
  // in the layout.
  EXPECT_EQ(w.layout.root, default_edit_workspace().layout.root) << "MIDI back at its place";
  Workspace mix = default_mix_workspace();
  // The MIDI flag is still set here, so it is the window that keeps the panel out.
  ASSERT_TRUE(apply_panel_visibility(mix, s, MainWindow::Mix));
  EXPECT_FALSE(mix.layout.contains(ui::Panel::midi)) << "the Mix window never shows MIDI";
}

}  // namespace
}  // namespace audio_config_test
}  // namespace ostrel::ui_shell
