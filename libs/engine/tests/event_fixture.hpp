#pragma once
// Sessions and oracles for the tempo, MIDI, clip-effect, sampler and health
// command tests: audio loaded straight into a session, files written from
// it, and the outside tools' readings (sox, ffprobe, python3-mido).
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media_oracle.hpp"
#include "ostrel/audio_io/decode.hpp"
#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::engine::testing {

// The result of a command, or the error text prefixed "!".
inline nlohmann::json run_cmd(Engine& e, std::string_view id, const nlohmann::json& params = nlohmann::json::object()) {
  auto r = e.execute(id, params);
  if (!r) return "!" + r.error().text();
  return *r;
}

// A track of `kind` with `format` channels.
inline std::uint64_t add_track(model::Session& s, model::TrackKind kind,
                               model::ChannelFormat format = model::ChannelFormat::Layout::Mono,
                               std::optional<std::string_view> name = std::nullopt) {
  return *s.add_track(kind, format, name);
}

// A clip on the track's active playlist, placed directly.
inline model::Clip& put_clip(model::Session& s, std::uint64_t track, std::int64_t start, std::int64_t length,
                             model::ClipContent content = model::AudioContent{}) {
  model::Clip c;
  c.id = *s.new_id();
  c.name = "c" + std::to_string(c.id);
  c.start = start;
  c.length = length;
  c.content = std::move(content);
  auto& clips = s.track_by_id(track)->active()->clips;
  clips.push_back(c);
  s.track_by_id(track)->active()->sort_clips();
  for (auto& x : clips)
    if (x.id == c.id) return x;
  return clips.back();
}

// A session with one mono audio track to put clips on.
struct ClipSession {
  model::Session s = model::default_session();
  std::uint64_t track = add_track(s, model::TrackKind::Audio);
  std::uint64_t clip(std::int64_t start, std::int64_t length) { return put_clip(s, track, start, length).id; }
};

// A clip the test knows is in the engine's session.
inline const model::Clip& clip_of(const Engine& e, std::uint64_t id) { return *e.session().find_clip(id); }

// (start, end) of each clip on the track's active playlist.
inline std::vector<std::pair<std::int64_t, std::int64_t>> clip_spans(const model::Session& s, std::uint64_t track) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& c : s.track_by_id(track)->active()->clips) out.emplace_back(c.start, c.end());
  return out;
}

// An unsaved source holding `channels` at the session rate.
inline std::uint64_t add_source(model::Session& s, std::vector<std::vector<float>> channels, std::string name = "src") {
  audio_io::DecodedAudio a{std::move(channels), s.sample_rate};
  return *add_unsaved_source(s, name, model::make_source_audio(std::move(a)), std::nullopt, model::FileFormat::Wav);
}

inline std::vector<float> sine(double hz, std::uint32_t rate, std::size_t frames, float amplitude = 0.5f) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
  return out;
}

// The planar audio of a file as our decoder reads it.
inline audio_io::DecodedAudio decode_file(const std::filesystem::path& p) {
  const auto bytes = ostrel::test::read_bytes(p);
  auto d = audio_io::decode_audio_file(bytes);
  return d ? d->audio : audio_io::DecodedAudio{};
}

// Writes audio as a 32-bit float WAV for the outside tools.
inline void write_wav(const std::filesystem::path& p, const audio_io::DecodedAudio& audio) {
  audio_io::EncodeOptions o;
  o.encoding = audio_io::SampleEncoding::Float32;
  auto bytes = audio_io::encode_audio_file(audio, o);
  ASSERT_TRUE(bytes.has_value());
  ostrel::test::write_bytes(p, *bytes);
}

// sox's "Rough frequency" of a file, or -1.
inline double sox_rough_frequency(const std::filesystem::path& p) {
  auto r = ostrel::test::run("sox " + q(p) + " -n stat", true);
  auto at = r.out.find("Rough   frequency:");
  if (at == std::string::npos) return -1.0;
  return std::stod(r.out.substr(at + 18));
}

// The frames ffprobe counts in the first audio stream, or -1.
inline long long ffprobe_frames(const std::filesystem::path& p) {
  auto s = probe_stream(p);
  if (!s || !s->contains("duration_ts")) return -1;
  return (*s)["duration_ts"].get<long long>();
}

// What python3-mido reads from a MIDI file: each tempo event's tick with its
// time in seconds (mido.tick2second over the tempo changes before it), and
// every note as [track, start tick, pitch, velocity, length, channel].
inline nlohmann::json mido_read(const std::filesystem::path& file) {
  static const char* kScript = R"(
import json, sys, mido
f = mido.MidiFile(sys.argv[1])
tpb = f.ticks_per_beat
tempos = []
for tr in f.tracks:
    t = 0
    for m in tr:
        t += m.time
        if m.type == 'set_tempo':
            tempos.append((t, m.tempo))
tempos.sort()
def seconds(tick):
    sec, last, tempo = 0.0, 0, 500000
    for tt, tp in tempos:
        if tt > tick:
            break
        sec += mido.tick2second(tt - last, tpb, tempo)
        last, tempo = tt, tp
    return sec + mido.tick2second(tick - last, tpb, tempo)
notes = []
for i, tr in enumerate(f.tracks):
    t, on = 0, {}
    for m in tr:
        t += m.time
        if m.type == 'note_on' and m.velocity > 0:
            on.setdefault((m.channel, m.note), []).append((t, m.velocity))
        elif m.type == 'note_off' or (m.type == 'note_on' and m.velocity == 0):
            k = (m.channel, m.note)
            if on.get(k):
                s, v = on[k].pop(0)
                notes.append([i, s, m.note, v, t - s, m.channel])
print(json.dumps({'tpb': tpb, 'tempos': [[tt, seconds(tt)] for tt, _ in tempos], 'notes': sorted(notes)}))
)";
  const std::filesystem::path script = file.string() + ".py";
  ostrel::test::write_text(script, kScript);
  auto r = ostrel::test::run(std::string(ostrel::test::kSystemPython) + " " + q(script) + " " + q(file), true);
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  return j.is_discarded() ? nlohmann::json{{"error", r.out}} : j;
}

// Skips the test when python3-mido is missing (fails when oracles are
// required).
#define OSTREL_REQUIRE_MIDO()                                                   \
  do {                                                                          \
    if (!ostrel::test::have_python_modules("mido"))                             \
      OSTREL_SKIP_WITHOUT_ORACLE("python3-mido is not installed");               \
  } while (0)

}  // namespace ostrel::engine::testing
