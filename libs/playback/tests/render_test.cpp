// The render callback through an undriven handle: output channels and fold
// maps, loops, stop positions, speeds, rates, snapshots, faults, meters and
// live input while stopped.
#include <cmath>
#include <limits>

#include "ostrel/mix/plugin_factory.hpp"
#include "ostrel/playback/record.hpp"
#include "ostrel/playback/render.hpp"
#include "playback_impl.hpp"
#include "playback_test_util.hpp"

namespace ostrel::playback {
namespace render_test {
namespace {

using namespace test;

// Checks what the device callback delivers and how the transport behaves around it. The tests that
// use a handle open a session through start_undriven, run the callbacks themselves with drive()
// and look at the interleaved samples, position and status that come back; several compare the
// samples with an offline mix of the same session. Transport calls and new snapshots are made
// between two drive() calls and show in the callbacks that follow. The output channel tests need
// no handle and call the counting, folding and frame-writing functions directly.
constexpr float kG = 0.70710677f;

// Speaker roles per format, in channel order, as the fold-down is specified.
struct FormatRow {
  Layout layout;
  // The index in this list is the mixer channel and the length is the expected channel count, so a
  // role out of order would pair a channel with the wrong gains.
  std::vector<std::string_view> roles;
};
const std::vector<FormatRow>& format_rows() {
  static const std::vector<FormatRow> rows = {
      {Layout::Stereo, {"L", "R"}},
      {Layout::Lcr, {"L", "R", "C"}},
      {Layout::Quad, {"L", "R", "Ls", "Rs"}},
      {Layout::Lcrs, {"L", "R", "C", "Cs"}},
      {Layout::Surround50, {"L", "R", "C", "Ls", "Rs"}},
      {Layout::Surround51, {"L", "R", "C", "LFE", "Ls", "Rs"}},
      {Layout::Surround60, {"L", "R", "C", "Ls", "Rs", "Cs"}},
      {Layout::Surround61, {"L", "R", "C", "LFE", "Ls", "Rs", "Cs"}},
      {Layout::Sdds70, {"L", "R", "C", "Ls", "Rs", "Lc", "Rc"}},
      {Layout::Sdds71, {"L", "R", "C", "LFE", "Ls", "Rs", "Lc", "Rc"}},
      {Layout::Surround70, {"L", "R", "C", "Lrs", "Rrs", "Lss", "Rss"}},
      {Layout::Surround71, {"L", "R", "C", "LFE", "Lrs", "Rrs", "Lss", "Rss"}},
      {Layout::Atmos702, {"L", "R", "C", "Lrs", "Rrs", "Lss", "Rss", "Ltm", "Rtm"}},
      {Layout::Atmos712, {"L", "R", "C", "LFE", "Lrs", "Rrs", "Lss", "Rss", "Ltm", "Rtm"}},
      {Layout::Atmos502, {"L", "R", "C", "Ls", "Rs", "Ltm", "Rtm"}},
      {Layout::Atmos512, {"L", "R", "C", "LFE", "Ls", "Rs", "Ltm", "Rtm"}},
      {Layout::Atmos504, {"L", "R", "C", "Ls", "Rs", "Ltf", "Rtf", "Ltr", "Rtr"}},
      {Layout::Atmos514, {"L", "R", "C", "LFE", "Ls", "Rs", "Ltf", "Rtf", "Ltr", "Rtr"}},
      {Layout::Atmos704, {"L", "R", "C", "Lrs", "Rrs", "Lss", "Rss", "Ltf", "Rtf", "Ltr", "Rtr"}},
      {Layout::Atmos714, {"L", "R", "C", "LFE", "Lrs", "Rrs", "Lss", "Rss", "Ltf", "Rtf", "Ltr", "Rtr"}},
      {Layout::Atmos706, {"L", "R", "C", "Lrs", "Rrs", "Lss", "Rss", "Ltf", "Rtf", "Ltr", "Rtr", "Ltm", "Rtm"}},
      {Layout::Atmos716,
       {"L", "R", "C", "LFE", "Lrs", "Rrs", "Lss", "Rss", "Ltf", "Rtf", "Ltr", "Rtr", "Ltm", "Rtm"}},
      {Layout::Atmos904, {"L", "R", "C", "Lrs", "Rrs", "Lw", "Rw", "Lss", "Rss", "Ltf", "Rtf", "Ltr", "Rtr"}},
      {Layout::Atmos914,
       {"L", "R", "C", "LFE", "Lrs", "Rrs", "Lw", "Rw", "Lss", "Rss", "Ltf", "Rtf", "Ltr", "Rtr"}},
      {Layout::Atmos906,
       {"L", "R", "C", "Lrs", "Rrs", "Lw", "Rw", "Lss", "Rss", "Ltf", "Rtf", "Ltr", "Rtr", "Ltm", "Rtm"}},
      {Layout::Atmos916,
       {"L", "R", "C", "LFE", "Lrs", "Rrs", "Lw", "Rw", "Lss", "Rss", "Ltf", "Rtf", "Ltr", "Rtr", "Ltm", "Rtm"}},
  };
  return rows;
}

// Left and right gain that a role must have in the stereo fold. The exact names have to be tested
// before the prefix: LFE also starts with an L and would otherwise reach the left side at kG, and
// Lc and Lw would lose their full gain. Surrounds and heights remain, so Lrs gives {kG, 0} and Rtm
// falls through to {0, kG}.
std::pair<float, float> gains_of(std::string_view role) {
  if (role == "L" || role == "Lc" || role == "Lw") return {1, 0};
  if (role == "R" || role == "Rc" || role == "Rw") return {0, 1};
  if (role == "C") return {kG, kG};
  if (role == "LFE") return {0, 0};
  if (role == "Cs") return {0.5f, 0.5f};
  if (role.starts_with("L")) return {kG, 0};
  return {0, kG};
}

model::Session with_output(model::ChannelFormat format) {
  model::Session s = model::new_session("Out", 48000);
  s.outputs.front().format = format;
  return s;
}

TEST(OutputChannels, CountsAndFoldMapsOfEveryFormat) {
  for (const auto& row : format_rows()) {
    SCOPED_TRACE(model::ChannelFormat::layout_name(row.layout));
    const model::Session s = with_output(row.layout);
    EXPECT_EQ(output_channel_count(s), row.roles.size());
    EXPECT_EQ(output_channel_count(s), mix::main_channel_count(s)) << "the mixer renders as many";
    const FoldMap fold = stereo_fold_map(s);
    for (std::size_t i = 0; i < kFoldChannels; ++i) {
      // The map has kFoldChannels entries whatever the format, so entries past the last role are
      // checked as well and must be zero; for stereo that is channel 2 onwards.
      const auto want = i < row.roles.size() ? gains_of(row.roles[i]) : std::pair<float, float>{0, 0};
      EXPECT_EQ(fold[i], want) << "channel " << i;
    }
  }
  // Mono and missing paths render stereo; ambisonics up to third order
  // (order 0 taken as 1) fold their W channel to both sides.
  const std::pair<float, float> l{1, 0}, r{0, 1}, w{kG, kG}, none{0, 0};
  // The gains of channels 0 and 1 are enough to tell the two outcomes apart: {1, 0} and {0, 1} for
  // stereo, {kG, kG} and nothing for ambisonics. Order n has (n + 1) squared channels, so order 2
  // gives 9 and order 3 gives 16, while orders 4 and 9 expect the stereo count of 2.
  struct Row {
    // Empty means a session without an output, made below by clearing the list.
    std::optional<model::ChannelFormat> format;
    std::uint32_t count;
    std::pair<float, float> f0, f1;
  };
  for (const Row& row : std::vector<Row>{{std::nullopt, 2, l, r},
                                         {model::ChannelFormat(Layout::Mono), 2, l, r},
                                         {model::ChannelFormat::ambisonics(0), 4, w, none},
                                         {model::ChannelFormat::ambisonics(1), 4, w, none},
                                         {model::ChannelFormat::ambisonics(2), 9, w, none},
                                         {model::ChannelFormat::ambisonics(3), 16, w, none},
                                         {model::ChannelFormat::ambisonics(4), 2, l, r},
                                         {model::ChannelFormat::ambisonics(9), 2, l, r}}) {
    model::Session s = model::new_session("Out", 48000);
    if (row.format) {
      s.outputs.front().format = *row.format;
    } else {
      s.outputs.clear();
    }
    EXPECT_EQ(output_channel_count(s), row.count);
    EXPECT_EQ(output_channel_count(s), mix::main_channel_count(s));
    const FoldMap fold = stereo_fold_map(s);
    EXPECT_EQ(fold[0], row.f0);
    EXPECT_EQ(fold[1], row.f1);
  }
}

TEST(OutputChannels, DeviceFramesFromMixerChannels) {
  const FoldMap fold51 = stereo_fold_map(with_output(Layout::Surround51));
  const FoldMap fold_stereo = stereo_fold_map(with_output(Layout::Stereo));
  const std::vector<float> s51 = {0.1f, 0.2f, 0.3f, 0.4f, 0.05f, 0.06f};  // L R C LFE Ls Rs
  // Left is 0.1 + 0.212 + 0.035, about 0.347, and right is 0.2 + 0.212 + 0.042, about 0.455; the
  // LFE's 0.4 is in neither. A device with at least as many channels as the mix gets them straight
  // with zeros beyond, as on eight; one with fewer gets the fold, as on four; mono gets half of
  // each side, about 0.401.
  const float left = 0.1f + kG * 0.3f + kG * 0.05f;
  const float right = 0.2f + kG * 0.3f + kG * 0.06f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* what;
    std::vector<float> values;
    const FoldMap* fold;
    bool sounding;
    // Zero channels still expects one value, the mono mix, because the frame below is sized by
    // want and not by this count.
    std::size_t channels;
    std::vector<float> want;
  };
  // A value that is not finite becomes 0 rather than full scale, while a finite one out of range
  // is clamped: 1.5 to 1 and -3 to -1.
  const std::vector<Row> rows = {
      {"5.1 on stereo", s51, &fold51, true, 2, {left, right}},
      {"5.1 on mono", s51, &fold51, true, 1, {0.5f * left + 0.5f * right}},
      {"5.1 on no channels", s51, &fold51, true, 0, {0.5f * left + 0.5f * right}},
      {"5.1 on four", s51, &fold51, true, 4, {left, right, 0, 0}},
      {"5.1 on eight", s51, &fold51, true, 8, {0.1f, 0.2f, 0.3f, 0.4f, 0.05f, 0.06f, 0, 0}},
      {"stereo straight", {0.25f, -0.5f}, &fold_stereo, true, 2, {0.25f, -0.5f}},
      {"stereo on mono", {0.25f, -0.5f}, &fold_stereo, true, 1, {-0.125f}},
      {"NaN and overs", {nan, 1.5f}, &fold_stereo, true, 2, {0.0f, 1.0f}},
      {"infinities", {-std::numeric_limits<float>::infinity(), -3.0f}, &fold_stereo, true, 2, {0.0f, -1.0f}},
      {"silent when not sounding", s51, &fold51, false, 8, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"silent fold", s51, &fold51, false, 2, {0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Filled with 9, which no row expects, so a channel left unwritten fails the comparison
    // instead of passing as silence.
    std::vector<float> frame(row.want.size(), 9.0f);
    write_device_frame(row.values, *row.fold, row.sounding, row.channels, frame);
    for (std::size_t i = 0; i < frame.size(); ++i) EXPECT_FLOAT_EQ(frame[i], row.want[i]) << "channel " << i;
  }
}

// A handle on a ramp session and what the mixer renders for it.
struct RampFixture {
  // Members are initialised in the order they are declared below, so session must stay first: the
  // offline mix and the handle are both made from it.
  explicit RampFixture(std::uint32_t session_rate = 48000, double device_rate = 48000, std::size_t frames = 20000)
      : session(ramp_session(session_rate, frames)),
        oracle(offline_render(session, frames)),
        handle(start_undriven(share(session), device_rate, PlaybackOptions{0})) {}
  // Offline sample at a session position, with silence before the start and past the end, so a
  // test may compare beyond the ramp without leaving the vector.
  float at(std::int64_t pos, std::size_t channel = 0) const {
    return pos >= 0 && static_cast<std::size_t>(pos) < oracle[channel].size() ? oracle[channel][pos] : 0.0f;
  }
  model::Session session;
  std::vector<std::vector<float>> oracle;
  std::unique_ptr<Playback> handle;
};

// Ten callbacks of 256 frames move the position from 1000 to 3560. At equal rates and normal speed
// the reads fall on whole samples, so both channels are compared for exact equality.
TEST(RenderCallback, PositionFollowsTheDeliveredFramesAtEqualRates) {
  RampFixture f;
  f.handle->play(1000);
  const auto out = drive(*f.handle, 256, 10);
  EXPECT_EQ(f.handle->position(), 1000 + 2560);
  EXPECT_TRUE(f.handle->playing());
  for (std::size_t k = 0; k < 2560; ++k) {
    ASSERT_EQ(out[2 * k], f.at(1000 + static_cast<std::int64_t>(k))) << k;
    ASSERT_EQ(out[2 * k + 1], f.at(1000 + static_cast<std::int64_t>(k), 1)) << k;
  }
  // Makes sure the ramp sounds here; two silent signals would pass the loop above as well.
  EXPECT_GT(f.at(1000), 0.0f);
}

TEST(RenderCallback, LoopsOf64And65Samples) {
  struct Row {
    std::int64_t start, end;
    bool loops;
  };
  // The callbacks deliver 2048 frames. A range of 64 samples is ignored and playback runs on past
  // 164, one of 65 repeats about 31 times, and an end before the start is ignored too. The loop of
  // 600 wraps at frames 600, 1200 and 1800, inside callbacks rather than between them.
  for (const Row row : {Row{100, 164, false}, Row{100, 165, true}, Row{2000, 2600, true}, Row{50, 40, false}}) {
    SCOPED_TRACE(::testing::Message() << row.start << ".." << row.end);
    RampFixture f;
    f.handle->play(row.start, std::nullopt, std::pair{row.start, row.end});
    const auto out = drive(*f.handle, 256, 8);
    std::int64_t pos = row.start;
    for (std::size_t k = 0; k < out.size() / 2; ++k) {
      // The end is exclusive, so the wrap comes before the read: with 100..165, frame 64 reads 164
      // and frame 65 reads 100 again.
      if (row.loops && pos >= row.end) pos = row.start;
      ASSERT_EQ(out[2 * k], f.at(pos)) << "frame " << k;
      ++pos;
    }
  }
}

TEST(RenderCallback, StopPositionsEndThePass) {
  struct Row {
    std::int64_t from, stop_at;
    std::size_t sounding;  // frames before the silence
  };
  // The stop falls, in turn, on the start, inside the second callback (300 is 256 + 44), exactly
  // between two callbacks, and before the start.
  for (const Row row : {Row{500, 500, 0}, Row{500, 800, 300}, Row{500, 256 + 500, 256}, Row{500, 200, 0}}) {
    SCOPED_TRACE(::testing::Message() << row.from << " to " << row.stop_at);
    RampFixture f;
    f.handle->play(row.from, row.stop_at);
    const auto out = drive(*f.handle, 256, 3);
    for (std::size_t k = 0; k < out.size() / 2; ++k) {
      const float want = k < row.sounding ? f.at(row.from + static_cast<std::int64_t>(k)) : 0.0f;
      ASSERT_EQ(out[2 * k], want) << "frame " << k;
    }
    const TransportState t = f.handle->transport();
    EXPECT_FALSE(t.playing);
    EXPECT_TRUE(t.settled) << "a stop the render side made itself is no spurious one";
    // A stop before the start leaves the position where it was: 500 to 200 ends at 500, while 500
    // to 800 ends at 800.
    EXPECT_EQ(t.position, std::max(row.from, row.stop_at));
  }
}

TEST(RenderCallback, SpeedsAreClampedAndInterpolated) {
  struct Row {
    std::uint32_t speed;
    double step;
  };
  // Speed is in thousandths and held between 100 and 4000, so 50 must act like 100 and 9000 like
  // 4000. The step is the number of session samples per device frame; with both rates at 48000 it
  // depends on the speed alone.
  for (const Row row : {Row{50, 0.1}, Row{100, 0.1}, Row{500, 0.5}, Row{1000, 1.0}, Row{2000, 2.0},
                        Row{4000, 4.0}, Row{9000, 4.0}}) {
    SCOPED_TRACE(row.speed);
    RampFixture f(48000, 48000, 40000);
    f.handle->set_speed(row.speed);
    f.handle->play(3000);
    const std::size_t frames = 256;
    const auto out = drive(*f.handle, frames, 4);
    // Blocks are as long as one device buffer needs.
    const auto block = static_cast<std::int64_t>(std::ceil(frames * row.step));
    // The position moves by whole blocks, so it may run ahead of what the device frames used up.
    // At a step of 0.1 a block is ceil(25.6) = 26 samples and four callbacks use 102.4, so the
    // position must have moved by 104, the one multiple of 26 between 102 and 128.
    const double consumed = 4 * frames * row.step;
    const std::int64_t advanced = f.handle->position() - 3000;
    EXPECT_GE(advanced, static_cast<std::int64_t>(consumed));
    EXPECT_LE(advanced, static_cast<std::int64_t>(consumed) + block);
    EXPECT_EQ(advanced % block, 0);
    // Every device sample lies between the two session samples around its
    // read position.
    for (std::size_t k = 0; k < out.size() / 2; ++k) {
      const double src = 3000 + static_cast<double>(k) * row.step;
      const float a = f.at(static_cast<std::int64_t>(std::floor(src)));
      const float b = f.at(static_cast<std::int64_t>(std::floor(src)) + 1);
      ASSERT_GE(out[2 * k], std::min(a, b) - 1e-6f) << k;
      ASSERT_LE(out[2 * k], std::max(a, b) + 1e-6f) << k;
    }
    if (row.speed == 500) {
      // Each session frame feeds two device frames: the first exact, the
      // second halfway to the next (except at a block's end).
      for (std::size_t k = 0; k + 1 < out.size() / 2; k += 2) {
        const auto i = static_cast<std::int64_t>(k / 2);
        ASSERT_EQ(out[2 * k], f.at(3000 + i)) << k;
        // A block is 128 samples at this speed, so i = 127, 255 and so on are skipped: their next
        // sample belongs to the following block.
        if ((i + 1) % block != 0) {
          ASSERT_FLOAT_EQ(out[2 * (k + 1)], 0.5f * (f.at(3000 + i) + f.at(3001 + i))) << k;
        }
      }
    }
  }
}

TEST(RenderCallback, SessionAndDeviceRatesDiffer) {
  struct Row {
    std::uint32_t session_rate;
    double device_rate;
    std::size_t frames;
    std::int64_t first_block;
  };
  // The first block is what one device buffer needs, rounded up: 440 * 48000 / 44100 is 478.9,
  // hence 479, and 479 * 44100 / 48000 is 440.1, hence 441. A factor of two comes out whole, 512
  // frames at half a step needing 256.
  for (const Row row : {Row{48000, 44100, 440, 479}, Row{44100, 48000, 479, 441}, Row{48000, 96000, 512, 256},
                        Row{96000, 48000, 256, 512}}) {
    SCOPED_TRACE(::testing::Message() << row.session_rate << " on " << row.device_rate);
    RampFixture f(row.session_rate, row.device_rate);
    f.handle->play(0);
    const auto out = drive(*f.handle, row.frames, 1);
    EXPECT_EQ(f.handle->position(), row.first_block);
    const double step = row.session_rate / row.device_rate;
    for (std::size_t k = 0; k + 1 < row.frames; ++k) {
      const double src = static_cast<double>(k) * step;
      const auto i = static_cast<std::int64_t>(src);
      // From here on the second neighbour lies outside the one block rendered, so plain
      // interpolation between two oracle samples is no longer the expectation.
      if (i + 1 >= row.first_block) break;
      const double t = src - static_cast<double>(i);
      ASSERT_NEAR(out[2 * k], f.at(i) + (f.at(i + 1) - f.at(i)) * t, 1e-6) << k;
    }
  }
}

TEST(RenderCallback, SnapshotsInOneCallbackAndChannelChanges) {
  RampFixture f;
  f.handle->play(0);
  drive(*f.handle, 256);
  // Two snapshots before the next callback: both are taken, the second one
  // renders.
  model::Session quieter = f.session;
  quieter.tracks[0].mixer.volume_db = -6.0f;
  model::Session silent = f.session;
  silent.tracks[0].mixer.mute = true;
  // The order of the two calls matters. The first snapshot turns the track down by 6 dB, which
  // would still be heard, so a buffer of zeros shows that the later, muted one was rendered.
  f.handle->sync_plugin_instances(share(quieter));
  f.handle->sync_plugin_instances(share(silent));
  const auto out = drive(*f.handle, 256);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_TRUE(f.handle->impl().undriven->session().tracks[0].mixer.mute);

  // A 5.1 main output on the stereo device: six mixer buffers, folded.
  model::Session surround = f.session;
  // Copied from the fixture's session and not from the muted one, so the track sounds again.
  surround.outputs.front().format = Layout::Surround51;
  f.handle->sync_plugin_instances(share(surround));
  const auto folded = drive(*f.handle, 256);
  EXPECT_EQ(f.handle->impl().undriven->output_count(), 6u);
  const auto oracle = offline_render(surround, 1024, 6);
  // The position already lies past the delivered buffer. This is the third callback, so the buffer
  // starts at 768 - 256 = 512, well within the 1024 samples rendered offline.
  const std::int64_t at = f.handle->position() - 256;
  for (std::size_t k = 0; k < 256; ++k) {
    const auto p = static_cast<std::size_t>(at) + k;
    // Left side of the fold: L at full gain, C (channel 2) and Ls (channel 4) at kG. The clamp
    // below matches the one applied to device frames.
    const float l = oracle[0][p] + kG * oracle[2][p] + kG * oracle[4][p];
    ASSERT_FLOAT_EQ(folded[2 * k], std::clamp(l, -1.0f, 1.0f)) << k;
  }
}

// The plug-in throws from process() once the transport plays. The exception must stay inside the
// callback: the output is zero, panicked is set and the callbacks are still counted. The alert is
// handed out once and then reads None.
TEST(RenderCallback, AFatalErrorSilencesForGood) {
  // Has to come before an instance is made, since this host is what turns the clap:test ids into
  // plug-ins.
  install_test_host();
  model::Session s = ramp_session();
  s.tracks[0].mixer.inserts[0] = model::Insert{"clap:test.throws"};
  auto handle = start_undriven(share(s), 48000, PlaybackOptions{0});
  handle->play(0);
  const auto out = drive(*handle, 256, 3);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  auto& status = *handle->impl().device_status;
  EXPECT_TRUE(status.panicked.load());
  EXPECT_EQ(status.callbacks.load(), 3u);
  EXPECT_FALSE(handle->playing());
  EXPECT_EQ(handle->take_output_alert(), OutputAlert::EngineFailed);
  EXPECT_EQ(handle->take_output_alert(), OutputAlert::None);
  // Playing again does not revive the engine. The callback still runs and is counted as the
  // fourth, but the transport must not end up both settled and playing.
  handle->play(0);
  drive(*handle, 256);
  EXPECT_EQ(status.callbacks.load(), 4u);
  EXPECT_FALSE(handle->transport().settled && handle->playing());
}

// Mend (issue 39): while stopped, instances that asked for a flush are flushed on the audio side.
TEST(RenderCallback, StoppedCallbacksLetHostedPluginsFlush) {
  install_test_host();
  // The log is shared by the whole program, so it is emptied first; made.back() below is then the
  // instance of this handle.
  hosted_log().clear();
  model::Session s = ramp_session();
  s.tracks[0].mixer.inserts[0] = model::Insert{"clap:test"};
  auto handle = start_undriven(share(s), 48000, PlaybackOptions{0});
  drive(*handle, 256);  // the instance arrives with the session
  // A second owner of the plug-in's shared state, so the counter can be read after the log's lock
  // is released.
  std::shared_ptr<HostedShared> shared;
  {
    std::lock_guard lock(hosted_log().mutex);
    ASSERT_FALSE(hosted_log().made.empty());
    shared = hosted_log().made.back();
  }
  const int before = shared->idle_flushes;
  drive(*handle, 256, 3);
  EXPECT_EQ(shared->idle_flushes, before + 3);
  handle->play(0);
  drive(*handle, 256);
  // Read after a first playing callback, so the change from stopped to playing is not part of the
  // comparison.
  const int playing = shared->idle_flushes;
  drive(*handle, 256, 3);
  EXPECT_EQ(shared->idle_flushes, playing);  // processing blocks instead
}

TEST(RenderCallback, MetersWhilePlayingAndClearedWhenStopped) {
  RampFixture f;
  const std::uint64_t track = f.session.tracks[0].id;
  f.handle->play(0);
  drive(*f.handle, 256);
  MeterFrame frame;
  f.handle->read_meters(frame);
  // Asserted before the lookups below, because operator[] would add an empty entry for a missing
  // track.
  ASSERT_EQ(frame.tracks.count(track), 1u);
  EXPECT_EQ(frame.tracks[track].levels().size(), 2u);
  EXPECT_GT(frame.tracks[track].peak_left, 0.0f);
  EXPECT_GT(frame.output.peak_left, 0.0f);
  EXPECT_EQ(f.handle->meter_snapshot().tracks.size(), 1u);

  f.handle->stop();
  drive(*f.handle, 256);
  // The frame still holds the levels read while playing, so this read has to remove the old track
  // entry and output levels, not merely add nothing.
  f.handle->read_meters(frame);
  EXPECT_TRUE(frame.tracks.empty());
  EXPECT_TRUE(frame.output.levels().empty());
}

TEST(RenderCallback, LiveInputWhileStoppedWithAnArmedTrack) {
  model::Session s = model::new_session("Input", 48000);
  auto& t = add_track(s, model::TrackKind::Audio, Layout::Stereo, "Mic");
  t.mixer.input_monitor = true;
  auto handle = start_undriven(share(s), 48000, PlaybackOptions{0});
  auto queue = InputQueue::create(2, 48000);
  // 2000 stereo frames at a constant 0.25, well above the 256 of the one callback that runs with
  // the queue. They are pushed before the queue is attached, so samples are already waiting.
  std::vector<float> input(2 * 2000, 0.25f);
  queue->push(input);
  handle->locate(700);
  // Without the queue the stopped transport is silent.
  for (float v : drive(*handle, 256)) ASSERT_EQ(v, 0.0f);
  handle->set_input(queue);
  const auto out = drive(*handle, 256);
  // Only the peak is checked: with an input of 0.25, anything above 0.1 shows that the signal gets
  // through.
  float peak = 0.0f;
  for (float v : out) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 0.1f) << "the monitored input is heard";
  EXPECT_EQ(handle->position(), 700) << "the position stays put";
  EXPECT_FALSE(handle->playing());
  // Taking the queue away silences it again.
  handle->set_input(nullptr);
  for (float v : drive(*handle, 256)) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace render_test
}  // namespace ostrel::playback
