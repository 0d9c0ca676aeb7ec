#include "dsp_test_util.hpp"

namespace ostrel::dsp {
namespace param_model_test {
namespace {

constexpr std::string_view kSeven[] = {"a", "b", "c", "d", "e", "f", "g"};
constexpr std::string_view kTwo[] = {"x", "y"};

ParamInfo info(ParamUnit unit, float min, float max, float def = 0.0f, std::span<const std::string_view> choices = {}) {
  return ParamInfo{"p", "P", choices, min, max, def, unit, ParamTaper::Linear};
}

TEST(ParamInfo, Clamp) {
  const auto toggle = info(ParamUnit::Toggle, 0, 1);
  const auto choice = info(ParamUnit::Choice, 0, 6, 0, kSeven);
  const auto db = info(ParamUnit::Db, -24, 24, 3);
  EXPECT_EQ(db.clamp(NAN), 3.0f);
  EXPECT_EQ(db.clamp(-100), -24.0f);
  EXPECT_EQ(db.clamp(INFINITY), 24.0f);
  EXPECT_EQ(db.clamp(1.25f), 1.25f);
  EXPECT_EQ(toggle.clamp(0.5f), 1.0f);
  EXPECT_EQ(toggle.clamp(0.49f), 0.0f);
  EXPECT_EQ(choice.clamp(2.5f), 3.0f);
  EXPECT_EQ(choice.clamp(-0.5f), 0.0f);
  EXPECT_EQ(choice.clamp(9.0f), 6.0f);
}

TEST(ParamInfo, FormatValue) {
  struct Case {
    ParamInfo p;
    float v;
    const char* text;
  };
  const Case cases[] = {
      {info(ParamUnit::None, 0, 10), 0.707f, "0.71"},
      {info(ParamUnit::Db, -96, 24), -6, "-6.0 dB"},
      {info(ParamUnit::Db, -96, 24), -95.9f, "-inf dB"},
      {info(ParamUnit::Db, -96, 24), -95.8f, "-95.8 dB"},
      {info(ParamUnit::Hz, 20, 20000), 999.97f, "1000.0 Hz"},
      {info(ParamUnit::Hz, 20, 20000), 1000, "1.00 kHz"},
      {info(ParamUnit::Hz, 20, 20000), 12345, "12.35 kHz"},
      {info(ParamUnit::Ms, 0, 100), 0.5f, "0.5 ms"},
      {info(ParamUnit::Percent, 0, 100), 25, "25%"},
      // The shortest text that reads back as the same value, as for semitones
      // and cents: a percent is not rounded to a whole number.
      {info(ParamUnit::Percent, 0, 100), 33.3f, "33.3%"},
      {info(ParamUnit::Percent, 0, 100), 62.5f, "62.5%"},
      {info(ParamUnit::Percent, 0, 100), 45.454548f, "45.454548%"},
      {info(ParamUnit::Percent, 0, 100), 0.00001f, "0.00001%"},
      {info(ParamUnit::Percent, -99, 99), -30.4f, "-30.4%"},
      {info(ParamUnit::Percent, 0, 100), 150, "100%"},
      {info(ParamUnit::Ratio, 1, 100), 4, "4.0:1"},
      {info(ParamUnit::Semitones, -24, 24), -12, "-12 st"},
      {info(ParamUnit::Cents, -100, 100), 7, "7 ct"},
      {info(ParamUnit::Seconds, 0.1f, 20), 1.2f, "1.20 s"},
      {info(ParamUnit::Toggle, 0, 1), 0.7f, "On"},
      {info(ParamUnit::Toggle, 0, 1), 0.2f, "Off"},
      {info(ParamUnit::Choice, 0, 6, 0, kSeven), 3, "d"},
      {info(ParamUnit::Choice, 0, 4, 0, kTwo), 3, "3"},
      {info(ParamUnit::Db, -24, 24, 0), NAN, "0.0 dB"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.format_value(c.v), c.text) << c.text;
}

TEST(ParamBlock, GetAndSet) {
  const auto* d = builtin_descriptor("eq_1band");
  ParamBlock block(d->params);
  EXPECT_EQ(block.get("freq"), 1000.0f);
  EXPECT_EQ(block.set("freq", 50000.0f), std::optional<std::size_t>(1));
  EXPECT_EQ(block.get("freq"), 20000.0f);
  EXPECT_EQ(block.set("type", 2.6f), std::optional<std::size_t>(0));
  EXPECT_EQ(block.value(0), 3.0f);
  const auto before = std::vector<float>(block.values().begin(), block.values().end());
  EXPECT_EQ(block.set("FREQ", 100.0f), std::nullopt);
  EXPECT_EQ(std::vector<float>(block.values().begin(), block.values().end()), before);
  EXPECT_EQ(block.get("nope"), std::nullopt);
}

TEST(SmoothedValue, StepsAndSettles) {
  SmoothedValue s{0.0f, 1.0f, 0.5f};
  s.step();
  EXPECT_EQ(s.current, 0.5f);
  s.step_many(3);
  EXPECT_EQ(s.current, 1.0f - 0.5f * 0.125f);
  for (int i = 0; i < 40; ++i) s.step();
  EXPECT_EQ(s.current, 1.0f);  // snapped exactly once within 1e-6
  SmoothedValue instant{3.0f, -2.0f, 0.0f};
  instant.step();
  EXPECT_EQ(instant.current, -2.0f);
}

// With a long time constant a step rounds back onto the value it started
// from well before the settling band; such a smoother must still reach its
// target, and every step before that must be the plain one-pole step.
TEST(SmoothedValue, LongTimeConstantsReachTheirTargetExactly) {
  for (const float rate : {44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
    for (const float seconds : {0.010000001f, 0.020000001f, 0.030000001f, 0.12000000476837158f}) {
      for (const float target : {0.8413951f, 1.5848932f, 0.25f, 1000.0f, -3.0f}) {
        SmoothedValue s{1.0f, target, one_pole_coefficient(rate * seconds)};
        int steps = 0;
        for (; steps < 2'000'000 && s.moving(); ++steps) {
          const float before = s.current;
          const float plain = target + (before - target) * s.coefficient;
          s.step();
          const bool snapped = s.current == target;
          ASSERT_TRUE(snapped || s.current == plain) << rate << " Hz, " << seconds << " s, target " << target;
          ASSERT_TRUE(!snapped || plain == before || std::fabs(plain - target) <= (std::fabs(target) + 1.0f) * 1e-6f)
              << "snapped while still moving: " << rate << " Hz, " << seconds << " s, target " << target;
        }
        EXPECT_EQ(s.current, target) << rate << " Hz, " << seconds << " s, target " << target << ", " << steps;
        EXPECT_LT(steps, static_cast<int>(rate * seconds * 30.0f));
      }
    }
  }
  // Many steps at once land the same way; none at all leaves the value alone.
  SmoothedValue s{1.0f, 0.8413951f, one_pole_coefficient(48000.0f * 0.020000001f)};
  s.step_many(0);
  EXPECT_EQ(s.current, 1.0f);
  for (int i = 0; i < 100 && s.moving(); ++i) s.step_many(512);
  EXPECT_EQ(s.current, 0.8413951f);
}

TEST(SampleRules, EffectiveRateAndCoefficient) {
  EXPECT_EQ(effective_sample_rate(44100.0f), 44100.0f);
  EXPECT_EQ(effective_sample_rate(1000.0f), 1000.0f);
  for (float bad : {500.0f, 0.0f, -48000.0f, NAN, INFINITY}) EXPECT_EQ(effective_sample_rate(bad), 48000.0f);
  EXPECT_EQ(effective_sample_rate(3000000.0f), 1536000.0f);
  EXPECT_EQ(one_pole_coefficient(960.0f), std::exp(-1.0f / 960.0f));
  EXPECT_EQ(one_pole_coefficient(0.0005f), 0.0f);
  EXPECT_EQ(one_pole_coefficient(-5.0f), 0.0f);
  EXPECT_EQ(one_pole_coefficient(NAN), 0.0f);
}

TEST(SampleData, AnswersItsQuestions) {
  auto owner = std::make_shared<std::vector<float>>(std::vector<float>{1, 2, 3, 4, 5});
  SampleData data(owner, 44100.0f,
                  {std::span<const float>(owner->data(), 5), std::span<const float>(owner->data(), 3)});
  EXPECT_EQ(data.channel_count(), 2u);
  EXPECT_EQ(data.frames(), 3u);
  EXPECT_EQ(data.sample_rate(), 44100.0f);
  EXPECT_FALSE(data.channel(2).has_value());
  owner.reset();  // the sample keeps its share alive
  EXPECT_EQ((*data.channel(0))[4], 5.0f);
  EXPECT_EQ(SampleData({}, 48000.0f, {}).frames(), 0u);
}

TEST(Names, UnitsTapersCategories) {
  EXPECT_EQ(unit_name(ParamUnit::Semitones), "Semitones");
  EXPECT_EQ(taper_name(ParamTaper::Log), "Log");
  EXPECT_EQ(category_text(PluginCategory::Eq), "EQ");
  EXPECT_EQ(category_text(PluginCategory::PitchShift), "PitchShift");
}

}  // namespace
}  // namespace param_model_test
}  // namespace ostrel::dsp
