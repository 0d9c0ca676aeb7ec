// Track presets read from their parsed file and applied to tracks.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/text_readers.hpp"
#include "ostrel/engine/track_preset.hpp"

namespace track_preset_test {

using namespace ostrel::engine;
namespace model = ostrel::model;

namespace {

// A complete mixer with two pan values and three inserts, the first and last of them empty. The
// tests paste it in as text and one edits it, which relies on it starting with the brace and
// holding "-6" just once.
constexpr const char* kMixer =
    R"({"volume_db":-6,"pan":[-1,1],"mute":true,"solo":false,"input":"None","output":"Main",)"
    R"("inserts":[null,{"plugin":"eq_7band"},null],"sends":[],"automation_mode":"Read"})";

// The members are pasted in right after `"version":1`, so they must be empty or begin with a
// comma: `,"mixer":{}` gives a preset with format, version and an empty mixer.
Json preset_with(std::string_view members) {
  return parse_json_text(std::string(R"({"format":"ostrel-track-preset","version":1)") + std::string(members) + "}")
      .value();
}

// The source's id is what a preset's `sample` number is checked against, so with id 12 a preset
// naming sample 12 keeps it and one naming 99 loses it.
model::Session session_with_source(std::uint64_t id) {
  model::Session s = model::new_session("S", 48000);
  model::Source src;
  src.id = id;
  src.name = "Kick";
  s.sources.push_back(src);
  return s;
}

}  // namespace

TEST(TrackPreset, ReadingAndItsErrors) {
  const model::Session session = session_with_source(12);
  // The format is checked before the mixer: the rows with a wrong format also have an empty mixer,
  // yet the error speaks of the format. The match is exact, so a trailing space or capitals are
  // refused. Where both `pan` and `inserts` are missing, the error names `pan`.
  const std::pair<Json, std::string> refused[] = {
      {preset_with(""), "p.json: invalid type: null, expected struct Mixer"},
      {preset_with(R"(,"mixer":{"pan":[0],"mute":false,"solo":false,"input":"None","output":"Main","inserts":[],)"
                   R"("sends":[],"automation_mode":"Read"})"),
       "p.json: missing field `volume_db`"},
      {preset_with(R"(,"mixer":{"volume_db":0,"mute":false,"solo":false,"input":"None","output":"Main",)"
                   R"("sends":[],"automation_mode":"Read"})"),
       "p.json: missing field `pan`"},
      {parse_json_text(R"({"format":"ostrel-plugin-preset","mixer":{}})").value(), "p.json: not a Ostrel track preset"},
      {parse_json_text(R"({"format":"ostrel-track-preset ","mixer":{}})").value(), "p.json: not a Ostrel track preset"},
      {parse_json_text(R"({"format":"Ostrel-Track-Preset","mixer":{}})").value(), "p.json: not a Ostrel track preset"},
      {parse_json_text(R"({"format":5})").value(), "p.json: not a Ostrel track preset"},
      {parse_json_text(R"([{"format":"ostrel-track-preset"}])").value(), "p.json: not a Ostrel track preset"},
  };
  for (const auto& [value, text] : refused) {
    auto p = read_track_preset(value, "p.json", session);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().kind(), CommandError::Kind::Failed);
    EXPECT_EQ(p.error().text(), text);
  }

  // Unknown keys are read over; lists get ten slots; levels are clamped.
  std::string mixer = kMixer;
  // Position 1 is just inside the opening brace, so the unknown key becomes the mixer's first
  // member and the trailing comma joins it to the rest.
  mixer.insert(1, R"("future_key":[1,{"x":2}],)");
  // A level of 40 dB is above the limit, so the value read back below is 12.
  mixer.replace(mixer.find("-6"), 2, "40");
  auto p = read_track_preset(preset_with(R"(,"version":7,"mixer":)" + mixer), "p.json", session);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->mixer.volume_db, 12.0f);
  // The three inserts in the text fill slots 0 to 2 and the other seven are added empty. A null
  // entry keeps its place, which leaves the equaliser in slot 1 and not in slot 0.
  ASSERT_EQ(p->mixer.inserts.size(), 10u);
  EXPECT_EQ(p->mixer.inserts[1]->plugin, "eq_7band");
  EXPECT_FALSE(p->mixer.inserts[0]);
  EXPECT_EQ(p->mixer.sends.size(), 10u);
  EXPECT_FALSE(p->instrument);

  // The opposite case: twelve inserts, x0 to x11, are cut to ten slots, so x9 is the last one
  // kept.
  Json twelve = Json::parse(kMixer);
  twelve["inserts"] = Json::array();
  for (int i = 0; i < 12; ++i) twelve["inserts"].push_back({{"plugin", "x" + std::to_string(i)}});
  Json with_twelve = preset_with("");
  with_twelve["mixer"] = twelve;
  auto kept = read_track_preset(with_twelve, "p.json", session).value();
  ASSERT_EQ(kept.mixer.inserts.size(), 10u);
  EXPECT_EQ(kept.mixer.inserts[9]->plugin, "x9");
}

// Mend (issue 27): a preset's sampler keeps its sample only when this session has that source.
TEST(TrackPreset, InstrumentIsOptionalAndLosesForeignSamples) {
  const model::Session session = session_with_source(12);
  // An instrument that cannot be read, here because of its type, a missing plugin or a numeric
  // `bypass`, does not refuse the preset. It is dropped without a notice and the mixer is still
  // usable.
  for (const char* bad : {"null", "5", "{}", R"({"plugin":"sampler","bypass":1})"}) {
    auto p = read_track_preset(preset_with(std::string(R"(,"mixer":)") + kMixer + R"(,"instrument":)" + bad),
                               "p.json", session);
    ASSERT_TRUE(p) << bad;
    EXPECT_FALSE(p->instrument) << bad;
    EXPECT_TRUE(p->notices.empty());
  }

  auto here = read_track_preset(
      preset_with(std::string(R"(,"mixer":)") + kMixer + R"(,"instrument":{"plugin":"sampler","sample":12})"),
      "p.json", session);
  ASSERT_TRUE(here);
  EXPECT_EQ(here->instrument->sample, 12u);
  EXPECT_TRUE(here->notices.empty());

  // Source 99 is unknown to the session, so the sample alone is cleared. The plugin and its `gain`
  // stay, and the notice names the file and the source.
  auto foreign = read_track_preset(
      preset_with(std::string(R"(,"mixer":)") + kMixer +
                  R"(,"instrument":{"plugin":"sampler","sample":99,"params":{"gain":0.5}})"),
      "p.json", session);
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(foreign->instrument);
  EXPECT_FALSE(foreign->instrument->sample);
  EXPECT_EQ(foreign->instrument->params.at("gain"), 0.5f);
  EXPECT_EQ(foreign->notices,
            std::vector<std::string>{"p.json: the instrument's sample (source 99) is not in this session and was cleared"});
}

TEST(TrackPreset, ApplyingKeepsTheTracksOwnRouting) {
  const model::Session session = session_with_source(12);
  auto preset = read_track_preset(
      preset_with(std::string(R"(,"mixer":)") + kMixer + R"(,"instrument":{"plugin":"synth_basic"})"), "p.json",
      session);
  ASSERT_TRUE(preset);

  // Input, output, VCA and record arm are set to values that differ from the preset's, so any of
  // them being overwritten would show.
  model::Track inst;
  inst.kind = model::TrackKind::Instrument;
  inst.instrument = new_insert("sampler");
  inst.mixer = model::Mixer::default_for_format(model::ChannelFormat(model::ChannelFormat::Layout::Mono));
  inst.mixer.input = model::Route::to_hardware("In 1");
  inst.mixer.output = model::Route::to_bus(4);
  inst.mixer.vca = 8;
  inst.mixer.record_arm = true;
  // The copy still carries the sampler, but it is an audio track and has two pan values, which
  // matches the preset's count.
  model::Track audio = inst;
  audio.kind = model::TrackKind::Audio;
  audio.mixer.pan = {0.25f, 0.5f};

  // The preset says input "None" and output "Main", and the track keeps "In 1" and bus 4 all the
  // same. Level, mute, inserts and the instrument do come from the preset.
  apply_track_preset(inst, *preset);
  EXPECT_EQ(inst.mixer.input, model::Route::to_hardware("In 1"));
  EXPECT_EQ(inst.mixer.output, model::Route::to_bus(4));
  EXPECT_EQ(inst.mixer.vca, 8u);
  EXPECT_TRUE(inst.mixer.record_arm);
  EXPECT_EQ(inst.mixer.pan, std::vector<float>{0.0f});  // mono keeps its own pan
  EXPECT_EQ(inst.mixer.volume_db, -6.0f);
  EXPECT_TRUE(inst.mixer.mute);
  EXPECT_EQ(inst.mixer.inserts[1]->plugin, "eq_7band");
  EXPECT_EQ(inst.instrument->plugin, "synth_basic");

  apply_track_preset(audio, *preset);
  // With two values on both sides the preset's pan replaces 0.25 and 0.5, unlike on the mono track
  // above.
  EXPECT_EQ(audio.mixer.pan, (std::vector<float>{-1.0f, 1.0f}));
  EXPECT_EQ(audio.instrument->plugin, "sampler");  // only instrument tracks take it
}
}  // namespace track_preset_test
