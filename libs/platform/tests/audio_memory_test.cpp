#include "ostrel/platform/audio_memory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace audio_memory_test {
namespace {

using namespace ostrel::platform;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Each test runs against a limit of its own above what the process holds.
class AudioMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = audio_memory_limit();
    base_ = audio_memory_held();
    set_audio_memory_limit(base_ + 10 * kMiB);
  }
  void TearDown() override { set_audio_memory_limit(saved_); }
  std::uint64_t saved_ = 0, base_ = 0;
};

TEST_F(AudioMemory, SharesAreTakenWithinTheLimitAndGivenBackWhenTheyEnd) {
  {
    auto a = reserve_audio_memory(6 * kMiB);
    ASSERT_TRUE(a);
    EXPECT_EQ(audio_memory_held(), base_ + 6 * kMiB);
    auto b = reserve_audio_memory(5 * kMiB);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().need, 5 * kMiB);
    EXPECT_EQ(b.error().limit, base_ + 10 * kMiB);
    EXPECT_EQ(b.error().held, base_ + 6 * kMiB);
    EXPECT_EQ(audio_memory_held(), base_ + 6 * kMiB) << "a refusal takes nothing";

    // Growing names the whole need and what the others hold.
    auto grown = a->grow_to(11 * kMiB);
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().need, 11 * kMiB);
    EXPECT_EQ(grown.error().held, base_);
    EXPECT_EQ(a->bytes(), 6 * kMiB);
    EXPECT_TRUE(a->grow_to(10 * kMiB));

    // Memory that exists already is counted beyond the limit.
    AudioMemoryHold forced;
    forced.set(4 * kMiB);
    EXPECT_EQ(audio_memory_held(), base_ + 14 * kMiB);
    AudioMemoryHold moved = std::move(forced);
    EXPECT_EQ(forced.bytes(), 0u);
    EXPECT_EQ(audio_memory_held(), base_ + 14 * kMiB);
  }
  EXPECT_EQ(audio_memory_held(), base_);
}

// Freed audio goes back to the system once enough of it was freed, not
// after every small buffer.
TEST_F(AudioMemory, FreedPagesAreHandedBackOnceEnoughWasFreed) {
  (void)return_freed_audio_memory();  // what earlier tests freed
  AudioMemoryHold small;
  small.set(kMiB);
  small.set(0);
  EXPECT_FALSE(return_freed_audio_memory());
  AudioMemoryHold large;
  large.set(40 * kMiB);
  large.set(0);
  EXPECT_TRUE(return_freed_audio_memory());
  EXPECT_FALSE(return_freed_audio_memory());

  // A share that stops counting while its memory still exists is room at
  // once; its memory is handed back only once the hold ends, moved or not.
  {
    AudioMemoryHold read_on;
    read_on.set(40 * kMiB);
    read_on.stop_counting();
    EXPECT_EQ(audio_memory_held(), base_);
    EXPECT_TRUE(reserve_audio_memory(10 * kMiB));
    EXPECT_FALSE(return_freed_audio_memory());
    AudioMemoryHold last = std::move(read_on);
    EXPECT_FALSE(return_freed_audio_memory());
  }
  EXPECT_EQ(audio_memory_held(), base_);
  EXPECT_TRUE(return_freed_audio_memory());
}

TEST(AudioMemoryText, NamesTheNeedTheLimitAndWhatIsHeld) {
  struct Case {
    MemoryRefusal refusal;
    const char* text;
  } cases[] = {
      {{std::uint64_t{4} << 30, std::uint64_t{1} << 30, std::uint64_t{205} << 20},
       "a.flac needs 4.00 GiB of memory for its samples; the program may hold 1.00 GiB (OSTREL_MEMORY_LIMIT_MIB) and "
       "holds 0.20 GiB"},
      // 0.86 GiB held under a 1 GiB limit reads so, not as a rounded
      // "1.0 GiB" that looks like the limit reached.
      {{494 * kMiB, std::uint64_t{1} << 30, 880 * kMiB},
       "a.flac needs 0.48 GiB of memory for its samples; the program may hold 1.00 GiB (OSTREL_MEMORY_LIMIT_MIB) "
       "and holds 0.86 GiB"},
      // From 10 GiB up one decimal is enough.
      {{std::uint64_t{12} << 30, std::uint64_t{16} << 30, (std::uint64_t{10} << 30) + 300 * kMiB},
       "a.flac needs 12.0 GiB of memory for its samples; the program may hold 16.0 GiB (OSTREL_MEMORY_LIMIT_MIB) "
       "and holds 10.3 GiB"},
      // Below a tenth of a GiB a figure is given in MiB, never as "0.00 GiB".
      {{3 * kMiB, 64 * kMiB, 0},
       "a.flac needs 3 MiB of memory for its samples; the program may hold 64 MiB (OSTREL_MEMORY_LIMIT_MIB) and "
       "holds 0 MiB"},
      // A decode stopped where the room ran out names how far it got: the
      // file needs more than that, not just the limit it would seem to fit.
      {{(std::uint64_t{1} << 30) + kMiB, std::uint64_t{1} << 30, 0, true},
       "a.flac needs more than 1.00 GiB of memory for its samples; the program may hold 1.00 GiB "
       "(OSTREL_MEMORY_LIMIT_MIB) and holds 0 MiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_refusal_text("a.flac", c.refusal), c.text);
}

TEST(AudioMemoryLimitVariable, TakesWholeMiBAndIgnoresAnythingElse) {
  const char* saved = std::getenv("OSTREL_MEMORY_LIMIT_MIB");
  const std::string kept = saved ? saved : "";
  ::unsetenv("OSTREL_MEMORY_LIMIT_MIB");
  const AudioMemoryLimit fallback = audio_memory_limit_from_environment();
  EXPECT_GT(fallback.bytes, 0u);
  EXPECT_FALSE(fallback.from_environment);
  struct Case {
    const char* value;
    bool taken;
  } cases[] = {{"1024", true}, {"1", true}, {"0", false}, {"-5", false}, {"12x", false}, {"1.5", false}};
  for (const auto& c : cases) {
    ::setenv("OSTREL_MEMORY_LIMIT_MIB", c.value, 1);
    const AudioMemoryLimit limit = audio_memory_limit_from_environment();
    EXPECT_EQ(limit.from_environment, c.taken) << c.value;
    EXPECT_EQ(limit.ignored.has_value(), !c.taken) << c.value;
    EXPECT_EQ(limit.bytes, c.taken ? std::stoull(c.value) * kMiB : fallback.bytes) << c.value;
  }
  if (saved) ::setenv("OSTREL_MEMORY_LIMIT_MIB", kept.c_str(), 1);
  else ::unsetenv("OSTREL_MEMORY_LIMIT_MIB");
}

}  // namespace
}  // namespace audio_memory_test
