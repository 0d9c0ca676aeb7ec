#pragma once
// Sessions, a log recorder, a hosted test plug-in with editor and state
// handles, and an offline render oracle for the playback tests.
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ostrel/dsp/plugin.hpp"
#include "ostrel/mix/mix_engine.hpp"
#include "ostrel/mix/plugin_factory.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/playback/playback.hpp"

namespace ostrel::playback::test {

using Layout = model::ChannelFormat::Layout;

// --- log lines

struct LogLine {
  platform::LogLevel level;
  std::string target;
  std::string message;
};

class RecordingLogger final : public platform::Logger {
 public:
  bool enabled(platform::LogLevel, std::string_view) const override { return true; }
  void log(const platform::LogRecord& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  std::vector<LogLine> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// The binary's one logger, installed on first use.
inline RecordingLogger& log_recorder() {
  static RecordingLogger* logger = [] {
    auto* l = new RecordingLogger;
    platform::set_logger(l);
    return l;
  }();
  return *logger;
}

inline std::vector<std::string> messages(const std::vector<LogLine>& lines, std::string_view target = {}) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (target.empty() || l.target == target) out.push_back(l.message);
  return out;
}

// --- sessions

inline model::Track& add_track(model::Session& s, model::TrackKind kind, model::ChannelFormat format,
                               std::string name = {}) {
  const auto id = s.add_track(kind, format, name.empty() ? std::nullopt : std::optional<std::string_view>(name));
  EXPECT_TRUE(id.has_value());
  model::Track* t = s.track_by_id(*id);
  t->mixer.sanitize();
  return *t;
}

inline model::Clip audio_clip(std::uint64_t id, std::uint64_t source, std::int64_t start, std::int64_t length) {
  model::Clip c;
  c.id = id;
  c.start = start;
  c.length = length;
  c.content = model::AudioContent{source, 0};
  c.fade_in.len = 0;
  c.fade_out.len = 0;
  return c;
}

// A stereo track playing `channels` of source audio from position 0.
inline model::Track& add_audio(model::Session& s, std::uint64_t source, std::vector<std::vector<float>> channels,
                               std::uint64_t clip_id, std::string name = "Audio") {
  const auto frames = static_cast<std::int64_t>(channels.front().size());
  const auto format = channels.size() == 1 ? Layout::Mono : Layout::Stereo;
  s.source_audio[source] = model::make_source_audio(audio_io::DecodedAudio{std::move(channels), s.sample_rate});
  auto& t = add_track(s, model::TrackKind::Audio, format, std::move(name));
  t.active()->clips.push_back(audio_clip(clip_id, source, 0, frames));
  return t;
}

// Sample i of both channels is a distinct small value, so a rendered sample
// tells which position it came from.
inline model::Session ramp_session(std::uint32_t rate = 48000, std::size_t frames = 200000) {
  model::Session s = model::new_session("Ramp", rate);
  std::vector<float> ramp(frames);
  for (std::size_t i = 0; i < frames; ++i) ramp[i] = static_cast<float>(i % 4096 + 1) * 0x1p-13f;
  add_audio(s, 1, {ramp, ramp}, 10);
  return s;
}

// A sine of `amplitude` at `frequency` on a stereo track.
inline model::Session tone_session(float amplitude, double frequency, std::uint32_t rate = 48000,
                                   std::size_t frames = 480000) {
  model::Session s = model::new_session("Tone", rate);
  std::vector<float> tone(frames);
  for (std::size_t i = 0; i < frames; ++i)
    tone[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / rate));
  add_audio(s, 1, {tone, tone}, 10, "Tone");
  return s;
}

inline SharedSession share(model::Session s) { return std::make_shared<const model::Session>(std::move(s)); }

// What the mixer renders for a session, position by position (offline, the
// session's first output channels).
inline std::vector<std::vector<float>> offline_render(const model::Session& s, std::size_t frames,
                                                     std::size_t channels = 2) {
  mix::MixEngine engine(static_cast<float>(s.sample_rate), 512);
  std::vector<std::vector<float>> out(channels);
  std::vector<std::vector<float>> block(channels, std::vector<float>(512));
  std::vector<std::span<float>> spans;
  for (auto& b : block) spans.emplace_back(b);
  for (std::size_t at = 0; at < frames; at += 512) {
    const std::size_t n = std::min<std::size_t>(512, frames - at);
    engine.process(s, static_cast<std::int64_t>(at), n, spans);
    for (std::size_t c = 0; c < channels; ++c) out[c].insert(out[c].end(), block[c].begin(), block[c].begin() + n);
  }
  return out;
}

// Renders `calls` device buffers of `frames` frames on an undriven handle.
inline std::vector<float> drive(Playback& p, std::size_t frames, std::size_t calls = 1, std::size_t channels = 2) {
  std::vector<float> all;
  std::vector<float> buf(frames * std::max<std::size_t>(channels, 1));
  for (std::size_t i = 0; i < calls; ++i) {
    p.drive(buf, channels);
    all.insert(all.end(), buf.begin(), buf.end());
  }
  return all;
}

// --- a hosted plug-in ("clap:test...") with editor and state handles

// What an instance shares with its handles and with the test.
struct HostedShared {
  std::vector<std::uint8_t> state;
  std::vector<std::pair<std::string, float>> changes;
  std::map<std::string, float> shown;  // values passed with set_param
  bool dirty = false;
  bool editor_open = false;
  std::string editor_title;
  int editor_opens = 0;
  int idle_flushes = 0;  // idle_flush calls (the render side while stopped)
};

// Every instance the host made, and the threads that destroyed them.
struct HostedLog {
  std::mutex mutex;
  std::vector<std::shared_ptr<HostedShared>> made;
  std::vector<std::string> made_ids;
  std::vector<std::vector<std::uint8_t>> loaded_states;
  std::vector<std::thread::id> destroyed_on;
  std::vector<std::thread::id> processed_on;

  void clear() {
    std::lock_guard lock(mutex);
    made.clear();
    made_ids.clear();
    loaded_states.clear();
    destroyed_on.clear();
    processed_on.clear();
  }
  std::size_t destroyed() {
    std::lock_guard lock(mutex);
    return destroyed_on.size();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return made.size();
  }
};
HostedLog& hosted_log();

// Registers the test host for "clap:" ids (once for the binary). Ids:
// "clap:test.gain" (scales by its `gain` parameter), "clap:test.refuses"
// (refuses stored states), "clap:test.noeditor" (no editor, no state
// handle), "clap:test.throws" (fails inside process), anything else under
// "clap:test." like gain; other ids cannot be made.
void install_test_host();

}  // namespace ostrel::playback::test
