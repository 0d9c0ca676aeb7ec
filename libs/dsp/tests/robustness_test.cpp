// Every built-in keeps finite input finite, whatever its parameters and rate.
#include "dsp_test_util.hpp"

namespace ostrel::dsp {
namespace robustness_test {
namespace {

TEST(Robustness, ExtremeParametersAndRatesKeepOutputFinite) {
  const float rates[] = {1000.0f, 8000.0f, 44100.0f, 192000.0f};
  const float specials[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f};
  // The fixed seed makes failures repeatable. One sequence serves all plugins, so adding a
  // parameter shifts the values drawn after it. An xorshift state must not be zero, as it would
  // stay zero.
  std::uint32_t seed = 424242;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  for (const auto& d : BUILTIN_PLUGINS) {
    auto made = create_builtin_plugin(d.id);
    ASSERT_TRUE(made) << d.id;
    Plugin& p = **made;
    for (const float rate : rates) {
      // The same instance is prepared again for each rate, keeping the extreme parameters of the
      // previous one.
      p.prepare(rate, 512, 2);
      for (int round = 0; round < 6; ++round) {
        for (const auto& info : d.params) {
          const std::uint32_t pick = next() % 4;
          // The last case spans the range with both ends included: 0 / 999 gives the minimum and
          // 999 / 999 the maximum.
          const float value = pick == 0   ? info.min
                              : pick == 1 ? info.max
                              : pick == 2 ? specials[next() % std::size(specials)]
                                          : info.min + (info.max - info.min) * static_cast<float>(next() % 1000) / 999.0f;
          p.set_param(info.id, value);
          ASSERT_TRUE(std::isfinite(*p.param(info.id))) << d.id << "." << info.id;
        }
        test::Channels data{test::noise(700, 1.0f, next() | 1), test::noise(700, 0.001f, next() | 1)};
        // 700 frames are not a multiple of 333, which leaves 34 over.
        test::run(p, data, 333);
        for (const auto& ch : data)
          for (float s : ch) ASSERT_TRUE(std::isfinite(s)) << d.id << " at " << rate << " Hz, round " << round;
        EXPECT_TRUE(std::isfinite(p.gain_reduction_db())) << d.id;
        // Rounds 0 to 3 carry their state across parameter jumps; round 4 starts from a reset one.
        if (round == 3) p.reset();
      }
    }
  }
}

}  // namespace
}  // namespace robustness_test
}  // namespace ostrel::dsp
