/*
 * Pins the public catalogue of built-in plug-ins against a hand-written copy, then builds each
 * entry through the factory. The expected table drives both the comparison and the factory test,
 * so a new or changed plug-in needs its row edited here as well. Other tests check that parameter
 * tables obey common rules, that lookup accepts exact ids only, and that fresh processors hold
 * their defaults and leave audio alone until prepared.
 */
#include <set>

#include "dsp_test_util.hpp"

namespace ostrel::dsp {
namespace catalog_test {
namespace {

// The expected values for one descriptor; only the number of parameters is kept, as their contents
// are checked by rule further down.
struct Entry {
  const char* id;
  const char* name;
  const char* short_name;
  PluginCategory category;
  bool instrument;
  int flags;
  std::size_t params;
};

using C = PluginCategory;
// Row order counts: it is compared index by index with BUILTIN_PLUGINS, so a plug-in inserted in
// the middle must be inserted at the same place here.
const Entry kCatalog[] = {
    {"eq_1band", "EQ 1-Band", "EQ1", C::Eq, false, 1, 5},
    {"eq_7band", "EQ 7-Band", "EQ7", C::Eq, false, 1, 23},
    {"compressor", "Compressor/Limiter", "Comp", C::Dynamics, false, 1, 11},
    {"expander_gate", "Expander/Gate", "Gate", C::Dynamics, false, 1, 6},
    {"de_esser", "De-Esser", "DeEss", C::Dynamics, false, 1, 4},
    {"maximizer", "Maximizer", "Max", C::Dynamics, false, 1, 3},
    {"channel_strip", "Channel Strip", "Strip", C::Dynamics, false, 1, 22},
    {"room_reverb", "Room Reverb", "Room", C::Reverb, false, 1, 8},
    {"plate_reverb", "Plate Reverb", "Plate", C::Reverb, false, 1, 8},
    {"mod_delay", "Modulated Delay", "ModDly", C::Delay, false, 1, 6},
    {"chorus", "Chorus", "Chorus", C::Modulation, false, 1, 6},
    {"flanger", "Flanger", "Flanger", C::Modulation, false, 1, 5},
    {"phaser", "Phaser", "Phaser", C::Modulation, false, 1, 6},
    {"ring_mod", "Ring Modulator", "RingMod", C::Modulation, false, 1, 7},
    {"saturator", "Saturator", "Satur", C::Harmonic, false, 1, 5},
    {"lofi", "Lo-Fi", "LoFi", C::Harmonic, false, 1, 4},
    {"rectifier", "Rectifier", "Rectify", C::Harmonic, false, 1, 3},
    {"pitch_shifter", "Pitch Shifter", "Pitch", C::PitchShift, false, 1, 3},
    {"time_shift", "Time Shift", "TShift", C::Other, false, 0, 2},
    {"gain", "Gain", "Gain", C::Other, false, 1, 1},
    {"trim", "Trim", "Trim", C::Other, false, 1, 2},
    {"invert", "Invert", "Invert", C::Other, false, 1, 0},
    {"dc_offset_removal", "DC Offset Removal", "DC Rmv", C::Other, false, 1, 1},
    {"signal_generator", "Signal Generator", "SigGen", C::Other, false, 1, 3},
    {"dither", "Dither", "Dither", C::Dither, false, 1, 2},
    {"subtractive_synth", "Subtractive Synth", "SubSynth", C::Instrument, true, 0, 19},
    {"drum_synth", "Drum Synth", "Drums", C::Instrument, true, 0, 11},
    {"sampler", "Sampler", "Sampler", C::Instrument, true, 0, 19},
};

TEST(Catalog, ListsTheBuiltinsInOrder) {
  // Fatal on purpose: the loop indexes both tables with one counter and would read past the end of
  // the shorter one.
  ASSERT_EQ(BUILTIN_PLUGINS.size(), std::size(kCatalog));
  for (std::size_t i = 0; i < std::size(kCatalog); ++i) {
    const auto& want = kCatalog[i];
    const auto& d = BUILTIN_PLUGINS[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(d.id, want.id);
    EXPECT_EQ(d.name, want.name);
    EXPECT_EQ(d.short_name, want.short_name);
    EXPECT_EQ(d.category, want.category);
    EXPECT_EQ(d.is_instrument, want.instrument);
    EXPECT_EQ(d.flags, want.flags);
    EXPECT_EQ(d.params.size(), want.params);
    // Compares addresses, not contents: lookup must return the catalogue's own entry and not a
    // copy of it.
    EXPECT_EQ(builtin_descriptor(want.id), &d);
  }
}

TEST(Catalog, ParameterTablesAreWellFormed) {
  for (const auto& d : BUILTIN_PLUGINS) {
    std::set<std::string_view> ids;
    for (const auto& p : d.params) {
      SCOPED_TRACE(std::string(d.id) + "." + std::string(p.id));
      // insert() reports false in second when the id is already in the set, which is how a
      // duplicate within one plug-in shows up. Different plug-ins may share ids, since the set is
      // new for each.
      EXPECT_TRUE(ids.insert(p.id).second) << "duplicate id";
      EXPECT_LE(p.min, p.max);
      EXPECT_GE(p.default_value, p.min);
      EXPECT_LE(p.default_value, p.max);
      EXPECT_FALSE(p.name.empty());
      if (p.unit == ParamUnit::Choice) {
        EXPECT_EQ(p.min, 0.0f);
        // A choice value is an index starting at 0, so the maximum is the number of labels less
        // one: three labels need a maximum of 2.
        EXPECT_EQ(static_cast<float>(p.choices.size()), p.max + 1.0f);
      } else {
        EXPECT_TRUE(p.choices.empty());
      }
      if (p.unit == ParamUnit::Toggle) {
        EXPECT_EQ(p.max, 1.0f);
      }
    }
    // A plug-in's values must fit the fixed capacity of ParamBlock.
    EXPECT_LE(d.params.size(), ParamBlock::kMaxParams);
  }
  // Spot checks of table rows.
  const auto* eq7 = builtin_descriptor("eq_7band");
  // Reads by position, so it also pins the parameter order: index 21 is the last but one of the 23
  // parameters.
  EXPECT_EQ(eq7->params[21].id, "lpf_slope");
  EXPECT_EQ(eq7->params[21].choices[3], "24 dB/oct");
  EXPECT_EQ(eq7->param("low_shelf_q")->default_value, 0.707f);
  EXPECT_EQ(builtin_descriptor("signal_generator")->param("waveform")->choices[5], "Pink Noise");
  EXPECT_EQ(builtin_descriptor("plate_reverb")->param("decay")->unit, ParamUnit::Seconds);
  EXPECT_EQ(builtin_descriptor("sampler")->param("loop_mode")->choices[2], "Ping-Pong");
  EXPECT_EQ(builtin_descriptor("ring_mod")->param("mod_source")->choices[2], "Sample & Hold");
}

TEST(Catalog, LookupIsExact) {
  // Near misses of real ids: wrong case, a trailing space, nothing at all, and prefixed forms.
  // Lookup and factory must both refuse them without trimming or folding case.
  for (const char* id : {"EQ_7band", "eq_7band ", "", "clap:eq_7band", "vst3:0123", "au:x"}) {
    EXPECT_EQ(builtin_descriptor(id), nullptr) << id;
    EXPECT_FALSE(create_builtin_plugin(id).has_value()) << id;
  }
  // This is a display name; the id is "gain".
  EXPECT_FALSE(create_builtin_plugin("Gain").has_value());
}

TEST(Factory, BuildsEveryCatalogProcessor) {
  for (const auto& want : kCatalog) {
    SCOPED_TRACE(want.id);
    auto made = create_builtin_plugin(want.id);
    ASSERT_TRUE(made.has_value());
    ASSERT_NE(*made, nullptr);
    Plugin& p = **made;
    // The instance must point at the catalogue's descriptor itself, so callers may compare
    // descriptors by address.
    EXPECT_EQ(&p.descriptor(), builtin_descriptor(want.id));
    // Every parameter starts at its default.
    for (const auto& info : p.descriptor().params) EXPECT_EQ(p.param(info.id), info.default_value) << info.id;
    // An unknown id is reported through the return value on both paths: false when setting, an
    // empty optional when reading.
    EXPECT_FALSE(p.set_param("no_such_param", 1.0f));
    EXPECT_EQ(p.param("no_such_param"), std::nullopt);
    EXPECT_FALSE(p.save_state().has_value());
    EXPECT_FALSE(p.open_editor().has_value());
    EXPECT_EQ(p.open_editor().error(), "no editor");
    EXPECT_EQ(p.ui_handle(), nullptr);
    // Before prepare nothing is touched.
    std::vector<float> buf{0.25f, -0.5f};
    std::span<float> span(buf);
    // The generator is in this loop too, so a processor that writes its own signal must stay
    // silent here as well.
    p.process(std::span<const std::span<float>>(&span, 1), buf.size());
    // Unprepared processors have no channels, so nothing is touched.
    EXPECT_EQ(buf, (std::vector<float>{0.25f, -0.5f}));
  }
}

TEST(Factory, InitialStates) {
  auto comp = test::make("compressor");
  EXPECT_EQ(comp->param("threshold"), -20.0f);
  EXPECT_EQ(comp->latency(), 0u);
  auto invert = test::make("invert");
  // Tries each parameter id in the whole catalogue. Invert has no parameters, so it must refuse
  // them all, even common ones such as "gain".
  for (const auto& d : BUILTIN_PLUGINS)
    for (const auto& p : d.params) EXPECT_FALSE(invert->set_param(p.id, 0.0f));
  EXPECT_EQ(invert->param("gain"), std::nullopt);
  EXPECT_EQ(test::make("chorus")->descriptor().id, "chorus");
  EXPECT_EQ(test::make("flanger")->descriptor().id, "flanger");
  // A parameter set before prepare survives it.
  auto gain = test::make("gain");
  gain->set_param("gain", -6.0f);
  // Preparing must rebuild the audio state without putting parameters back to their defaults.
  gain->prepare(44100.0f, 256, 2);
  EXPECT_EQ(gain->param("gain"), -6.0f);
}

}  // namespace
}  // namespace catalog_test
}  // namespace ostrel::dsp
