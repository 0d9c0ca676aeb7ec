// Writes and reads a large session (200 tracks, 100,000 clips, 500,000 MIDI
// notes) and prints MB/s for both directions, next to nlohmann-json parsing
// and dumping the same text on its own (no records, no checks).
//
//   ostrel_session_file_bench [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/model/session_file.hpp"

namespace {

using namespace ostrel::model;
using Clock = std::chrono::steady_clock;

// Track indices below this count become audio tracks and the rest MIDI, so 0 to 149 are audio and
// 150 to 199 are MIDI.
constexpr int kAudioTracks = 150;
constexpr int kMidiTracks = 50;
constexpr int kAudioClipsPerTrack = 600;  // 90,000 audio clips
constexpr int kMidiClipsPerTrack = 200;   // 10,000 MIDI clips
constexpr int kNotesPerMidiClip = 50;     // 500,000 notes

// All random values come from one generator with a fixed seed, so repeated runs of the same build
// time the same session. Adding, removing or reordering a draw shifts every later value and can
// change the size of the text, which makes figures from before and after hard to compare.
Session large_session() {
  std::mt19937_64 rng(42);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  Session s = default_session();
  for (int t = 0; t < kAudioTracks + kMidiTracks; ++t) {
    const bool midi = t >= kAudioTracks;
    const auto id = s.add_track(midi ? TrackKind::Midi : TrackKind::Audio, ChannelFormat::Layout::Stereo).value();
    Track& track = *s.track_by_id(id);
    track.mixer.volume_db = static_cast<float>(uniform(-30, 6));
    track.mixer.inserts.assign(kSlotCount, std::nullopt);
    track.mixer.inserts[0] = Insert{"eq_7band", {{"gain", 1.5f}, {"freq", 1000.0f}}, false, true, "", std::nullopt, std::nullopt};
    track.mixer.sends.assign(kSlotCount, std::nullopt);
    AutomationLane& lane = track.automation_lane_mut(AutoParam::volume());
    for (int p = 0; p < 50; ++p) lane.set_point(p * 48000, static_cast<float>(uniform(-20, 0)));
    std::int64_t start = 0;
    const int clips = midi ? kMidiClipsPerTrack : kAudioClipsPerTrack;
    for (int c = 0; c < clips; ++c) {
      Clip clip;
      clip.id = s.new_id().value();
      clip.name = fmt::format("Take {}", c);
      // Clips lie end to end: each length is 48000 to 143999 and start advances by it, so clips on
      // a track never overlap. With a first length of 50000, the second clip starts at 50000.
      clip.start = start;
      clip.length = 48000 + static_cast<std::int64_t>(rng() % 96000);
      start += clip.length;
      clip.gain_db = static_cast<float>(uniform(-6, 6));
      clip.fade_in.len = 480;
      clip.fade_out.len = 960;
      if (midi) {
        MidiContent content;
        // Draws give 36 to 95 and 1 to 127, so both casts to 8 bits keep their value. Braced
        // initialisers are evaluated left to right, which keeps the order of the two draws fixed.
        for (int n = 0; n < kNotesPerMidiClip; ++n)
          content.sequence.notes.push_back(Note{static_cast<std::uint8_t>(36 + rng() % 60),
                                                static_cast<std::uint8_t>(1 + rng() % 127), 64, 0, n * 240, 200});
        clip.content = std::move(content);
      } else {
        clip.content = AudioContent{1, static_cast<std::int64_t>(rng() % 1000000)};
        clip.gain_env = {{0, -3.0f}, {24000, static_cast<float>(uniform(-12, 0))}};
      }
      track.playlists[0].clips.push_back(std::move(clip));
    }
  }
  s.sources.push_back(Source{s.new_id().value(), "a.wav", "Audio Files/a.wav", 2, 48000000, 48000});
  return s;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Keeps the least time, since other load on the machine tends only to lengthen a run. Whatever f
// assigns outside itself is left from the last run, not the fastest. With reps below 1 the
// starting 1e300 would come back, so main passes at least 1.
template <class F>
double best_of(int reps, F&& f) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so "abc" means one run, as "0" and "-5" do; no
  // argument means three.
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const Session session = large_session();
  std::size_t clips = 0, notes = 0;
  for (const Track& t : session.tracks)
    for (const Clip& c : t.playlists[0].clips) {
      ++clips;
      // get_if gives null for an audio clip, which then adds no notes.
      if (const auto* m = std::get_if<MidiContent>(&c.content)) notes += m->sequence.notes.size();
    }

  std::string text;
  // This has to come first: the text it leaves behind is the input of both parsers below and the
  // size behind the rates.
  const double write_s = best_of(reps, [&] { text = session_to_json(session).value(); });
  bool equal = false;
  const double read_s = best_of(reps, [&] {
    auto read = session_from_json(text);
    if (!read) {
      fmt::print(stderr, "read failed: {}\n", read.error().display());
      std::exit(1);
    }
    equal = *read == session;
  });
  nlohmann::json value;
  // The parsed value stays in place for the dump timed next.
  const double nl_parse_s = best_of(reps, [&] { value = nlohmann::json::parse(text); });
  std::string dumped;
  const double nl_dump_s = best_of(reps, [&] { dumped = value.dump(2); });

  // All four rates divide this one size by their time, the dump's included, so they rank exactly
  // as the times do. At 50 MB, 0.5 s prints as 100.0 MB/s.
  const double mb = static_cast<double>(text.size()) / 1e6;
  fmt::print("session: {} tracks, {} clips, {} MIDI notes; file {:.1f} MB; read back equal: {}\n",
             session.tracks.size(), clips, notes, mb, equal ? "yes" : "NO");
  fmt::print("best of {} runs\n", reps);
  fmt::print("  {:<34} {:8.3f} s {:8.1f} MB/s\n", "write (session_to_json)", write_s, mb / write_s);
  fmt::print("  {:<34} {:8.3f} s {:8.1f} MB/s\n", "read (session_from_json)", read_s, mb / read_s);
  fmt::print("  {:<34} {:8.3f} s {:8.1f} MB/s\n", "nlohmann-json dump(2) alone", nl_dump_s, mb / nl_dump_s);
  fmt::print("  {:<34} {:8.3f} s {:8.1f} MB/s\n", "nlohmann-json parse alone", nl_parse_s, mb / nl_parse_s);
  // A session that reads back different still gets its figures printed, but the exit status is 1
  // so a script can notice.
  return equal ? 0 : 1;
}
