/*
 * Synthesizes a short multitrack song in memory and assembles it into a session. The drum, bass
 * and pad generators add samples into float buffers that each cover the whole song, and these
 * become audio sources on worker threads, so the threads must be joined before the sources are
 * used. Tracks, clips, sends, inserts, automation and markers are then added on the calling
 * thread. Audio generators place events by fixed sample counts, while clips and markers get their
 * positions from the session's tempo map, so the tempo must be set first.
 */
#include "ostrel/engine/demo_session.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <system_error>
#include <thread>
#include <tuple>

#include "ostrel/dsp/catalog.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/midi/smf.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine {

namespace {

using Buffer = std::vector<float>;

constexpr double kRate = 48000.0;
// At 104 beats a minute a beat lasts 48000 * 60 / 104 = 27692.3 samples. The fraction is dropped,
// and kEighth is exactly half of the truncated value.
constexpr std::int64_t kBeat = 27692;
constexpr std::int64_t kEighth = 13846;
constexpr int kBars = 24;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// One row per bar index modulo 4.
constexpr std::array<std::array<int, 4>, 4> kChords{{
    {57, 60, 64, 69},
    {53, 57, 60, 65},
    {48, 52, 55, 60},
    {55, 59, 62, 67},
}};

// The one noise source of a build; draws happen in a fixed order so the
// audio is the same every time.
class Noise {
 public:
  // Advances a 64-bit xorshift state and returns a value from -1 up to but not including 1. The
  // top 24 bits divided by 2^24 give u in [0, 1). The state must start nonzero, because zero would
  // map to itself forever.
  double white() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    const double u = static_cast<double>(x_ >> 40) / 16777216.0;
    return 2.0 * u - 1.0;
  }

 private:
  std::uint64_t x_ = 0x9E3779B97F4A7C15ull;
};

// Adds to what is already there, so overlapping hits and notes sum. Positions outside the buffer
// are dropped, which lets the generators run past the end of the song without their own bounds
// checks.
void mix_into(Buffer& buffer, std::int64_t at, double value) {
  if (at >= 0 && at < static_cast<std::int64_t>(buffer.size())) {
    buffer[static_cast<std::size_t>(at)] += static_cast<float>(value);
  }
}

double frac(double v) { return v - std::floor(v); }

// Equal temperament with MIDI pitch 69 at 440 Hz; 57 is twelve semitones lower and gives 220 Hz.
double pitch_hz(double pitch) { return 440.0 * std::pow(2.0, (pitch - 69.0) / 12.0); }

void kick_hit(Buffer& out, std::int64_t at, double gain) {
  double phase = 0.0;
  for (std::int64_t n = 0; n < 21600; ++n) {
    const double t = static_cast<double>(n) / kRate;
    // The phase is accumulated because the frequency changes with each sample: it falls from 158
    // Hz towards 48 Hz. Computing sin(2 * pi * f(t) * t) directly would give a different sweep.
    phase += kTwoPi * (110.0 * std::exp(-28.0 * t) + 48.0) / kRate;
    // A click that fades linearly from 0.3 to nothing over the first 64 samples sharpens the
    // attack.
    const double click = n < 64 ? 0.3 * static_cast<double>(64 - n) / 64.0 : 0.0;
    mix_into(out, at + n, (std::sin(phase) * std::exp(-7.5 * t) + click) * gain * 0.9);
  }
}

void snare_hit(Buffer& out, std::int64_t at, double gain, Noise& noise) {
  double y = 0.0;
  for (std::int64_t n = 0; n < 14400; ++n) {
    const double t = static_cast<double>(n) / kRate;
    const double w = noise.white();
    // y is a one-pole low-pass of the noise, so w - y below is what remains above it: the bright
    // part of the snare, mixed with a decaying 185 Hz tone.
    y = y + 0.55 * (w - y);
    const double tone = 0.5 * std::exp(-22.0 * t) * std::sin(kTwoPi * 185.0 * t);
    mix_into(out, at + n, (tone + 0.8 * (w - y) * std::exp(-14.0 * t)) * 0.7 * gain);
  }
}

void hat_hit(Buffer& out, std::int64_t at, double gain, std::int64_t length, double rate, Noise& noise) {
  double v = 0.0;
  for (std::int64_t n = 0; n < length; ++n) {
    const double t = static_cast<double>(n) / kRate;
    // One value is drawn per sample even when mix_into drops the result, so the length of a hit
    // alone decides how far the shared noise advances.
    const double w = noise.white();
    // The difference from the previous noise value is a simple high-pass, which takes the low end
    // out of the hat.
    mix_into(out, at + n, std::exp(-rate * t) * (w - v) * gain * 0.25);
    v = w;
  }
}

// Snare and hats draw from the same noise, so reordering the calls, or adding a hit, changes the
// sound of the noise hits that follow. The first four bars have hats alone.
void drums(Buffer& kick, Buffer& snare, Buffer& hats, Noise& noise) {
  for (int b = 0; b < kBars; ++b) {
    const std::int64_t s = b * kDemoBarSamples;
    if (b >= 4) {
      kick_hit(kick, s, 1.0);
      // Offsets are whole eighths of 13846 samples: 69230 is five of them and 83076 is six, the
      // fourth beat.
      kick_hit(kick, s + 69230, 0.8);
      kick_hit(kick, s + 83076, 0.6);
      snare_hit(snare, s + 27692, 1.0, noise);
      snare_hit(snare, s + 83076, 1.0, noise);
      // Each fourth bar ends in a fill on the last eighth, 7 * 13846 = 96922, and a sixteenth
      // later, at 7.5 * 13846 = 103845.
      if (b % 4 == 3) {
        snare_hit(snare, s + 96922, 0.5, noise);
        snare_hit(snare, s + 103845, 0.7, noise);
      }
    }
    for (int j = 0; j < 8; ++j) {
      // The last eighth of a bar is an open hat once the drums are in: 16800 samples with slow
      // decay instead of 2880. That is longer than an eighth, so it rings into the next bar.
      const bool open = j == 7 && b >= 4;
      hat_hit(hats, s + j * kEighth, j % 2 == 0 ? 1.0 : 0.6, open ? 16800 : 2880, open ? 9.0 : 70.0, noise);
    }
  }
}

void bass(Buffer& out) {
  struct BassNote {
    std::int64_t eighths;
    int semitones;
    double beats;
  };
  // Start in eighths, semitones above the root, length in beats. The first note lasts three
  // eighths and therefore sounds together with the second, which starts at eighth 2.
  constexpr std::array<BassNote, 5> kNotes{{{0, 0, 1.5}, {2, 0, 0.5}, {3, 12, 0.5}, {5, 0, 0.5}, {6, 7, 1.0}}};
  double y = 0.0;  // the low-pass carries on from note to note
  for (int b = 4; b < kBars; ++b) {
    const std::int64_t s = b * kDemoBarSamples;
    // The lowest chord note goes down two octaves: 57 becomes 33, which is 55 Hz.
    const int root = kChords[static_cast<std::size_t>(b % 4)][0] - 24;
    for (const BassNote& note : kNotes) {
      const std::int64_t start = s + note.eighths * kEighth;
      const auto length = static_cast<std::int64_t>(note.beats * static_cast<double>(kBeat));
      const double step = pitch_hz(root + note.semitones) / kRate;
      double p = 0.0;
      for (std::int64_t n = 0; n < length; ++n) {
        const double t = static_cast<double>(n) / kRate;
        p = frac(p + step);
        const double saw = 2.0 * p - 1.0;
        // The low-pass coefficient starts at 0.14 and decays towards 0.02, so each note opens
        // bright and quickly turns dull.
        y = y + (saw - y) * (0.12 * std::exp(-9.0 * t) + 0.02);
        // The last 400 samples ramp down linearly, and the exponential factor below ramps the
        // start up. Without them the jump at the edges of a note would click.
        const double r = n >= length - 400 ? static_cast<double>(length - n) / 400.0 : 1.0;
        mix_into(out, start + n, (1.0 - std::exp(-200.0 * t)) * r * y * 0.55);
      }
    }
  }
}

// One channel of the pad; the left one is tuned down, the right one up.
void pad(Buffer& channel, bool left) {
  for (int b = 0; b < kBars; ++b) {
    const std::int64_t s = b * kDemoBarSamples;
    const auto& row = kChords[static_cast<std::size_t>(b % 4)];
    for (std::size_t i = 0; i < row.size(); ++i) {
      const double f = pitch_hz(row[i] + 12);
      // Detuning grows with the chord note, from 0.35 percent for the first to 1.4 percent for the
      // fourth. Since the two channels go in opposite directions, they beat against each other and
      // sound wide.
      const double d = 0.0035 * static_cast<double>(i + 1);
      {
        const double step = (left ? 1.0 - d : 1.0 + d) * f / kRate;
        // Staggered start phases keep the four notes from peaking together at the start of a bar.
        double p = 0.17 * static_cast<double>(i);
        for (std::int64_t n = 0; n < kDemoBarSamples && s + n < kDemoBufferSamples; ++n) {
          p = frac(p + step);
          const double triangle = 1.0 - 4.0 * std::abs(p - 0.5);
          const double x = static_cast<double>(n) / static_cast<double>(kDemoBarSamples);
          // x runs from 0 to 1 over the bar. The level rises during the first eighth of it and
          // falls during the last sixth, so a chord change happens at silence.
          mix_into(channel, s + n, std::min(8.0 * x, 1.0) * std::min(6.0 * (1.0 - x), 1.0) * triangle * 0.07);
        }
      }
    }
  }
}

// Picks a layout by channel count. No channels, as with absent audio, gives mono, and more than
// eight falls back to stereo.
model::ChannelFormat format_for_stem(std::size_t channels) {
  using L = model::ChannelFormat::Layout;
  switch (channels) {
    case 0:
    case 1:
      return L::Mono;
    case 2:
      return L::Stereo;
    case 3:
      return L::Lcr;
    case 4:
      return L::Quad;
    case 5:
      return L::Surround50;
    case 6:
      return L::Surround51;
    case 7:
      return L::Surround70;
    case 8:
      return L::Surround71;
    default:
      return L::Stereo;
  }
}

// Bars count from one here, unlike the bar indexes elsewhere, so callers holding an index add one.
std::int64_t bar_sample(const model::Session& s, std::int64_t bar) {
  return s.tempo.bar_beat_to_sample(timebase::BarBeat{bar, 1, 0}, s.sample_rate);
}

// Precondition: the id names a track of this session.
model::Track& track_ref(model::Session& s, std::uint64_t id) { return *s.track_by_id(id); }

model::Sequence keys_notes() {
  model::Sequence seq;
  // Twenty bars of 3840 ticks, with 960 to a beat. The clip is placed at bar index 4, a multiple
  // of four, so k % 4 selects the same chord the bass and pad play there.
  for (std::int64_t k = 0; k < 20; ++k) {
    const auto& row = kChords[static_cast<std::size_t>(k % 4)];
    for (std::int64_t offset : {0, 1440, 2880}) {
      // Starts at 1 to leave out the lowest chord note, whose pitch class the bass covers.
      for (std::size_t i = 1; i < row.size(); ++i) {
        model::Note n;
        n.pitch = static_cast<std::uint8_t>(row[i]);
        n.velocity = 92;
        n.release_velocity = 64;
        n.channel = 0;
        n.start = 3840 * k + offset;
        n.length = 920;
        seq.notes.push_back(n);
      }
    }
  }
  midi::sort_sequence(seq);
  return seq;
}

model::Sequence lead_notes() {
  struct Phrase {
    std::int64_t eighth;
    std::uint8_t pitch;
    std::int64_t eighths;
  };
  constexpr std::array<Phrase, 10> kPhrase{{{0, 76, 3},
                                            {3, 74, 1},
                                            {4, 72, 2},
                                            {6, 74, 2},
                                            {8, 76, 4},
                                            {12, 79, 2},
                                            {14, 77, 2},
                                            {16, 76, 6},
                                            {22, 72, 2},
                                            {24, 74, 8}}};
  model::Sequence seq;
  // The phrase spans 24 + 8 = 32 eighths of 480 ticks, or 15360 ticks, so the second pass starts
  // right after the first and the two fill eight bars.
  for (std::int64_t repeat : {0, 15360}) {
    for (const Phrase& p : kPhrase) {
      model::Note n;
      n.pitch = p.pitch;
      n.velocity = 100;
      n.release_velocity = 64;
      n.channel = 0;
      n.start = repeat + 480 * p.eighth;
      // Ending 30 ticks early separates neighbouring notes: three eighths last 1410 ticks instead
      // of 1440.
      n.length = 480 * p.eighths - 30;
      seq.notes.push_back(n);
    }
  }
  midi::sort_sequence(seq);
  return seq;
}

// bar_index counts from zero. Both ends come from the tempo map, so the length in samples fits the
// bars at the session's tempo. The track must exist, because the clip takes its name.
void add_midi_clip(model::Session& s, std::uint64_t track, std::int64_t bar_index, std::int64_t bars,
                   model::Sequence notes) {
  const std::int64_t start = bar_sample(s, bar_index + 1);
  const std::int64_t end = bar_sample(s, bar_index + bars + 1);
  model::Clip clip;
  clip.id = s.new_id().value_or(0);
  clip.name = s.track_by_id(track)->name;
  clip.start = start;
  clip.length = std::max<std::int64_t>(platform::sat_sub(end, start), 1);
  clip.content = model::MidiContent{std::move(notes)};
  clip.stretch = 1.0;
  place_clip(s, track, std::move(clip));
}

// Writes the first send slot and replaces what it held, so a second call for the same track
// overrides the first.
void set_send(model::Track& track, std::uint64_t bus, float level_db) {
  model::SendSlot send;
  send.target = model::Route::to_bus(bus);
  send.level_db = level_db;
  send.pan = 0.0f;
  send.mute = false;
  send.pre_fader = false;
  send.follow_main_pan = true;
  if (track.mixer.sends.size() < model::kSlotCount) track.mixer.sends.resize(model::kSlotCount);
  track.mixer.sends[0] = send;
}

// Fills the slots from the first one on and leaves later slots as they are. The list must not hold
// more than model::kSlotCount ids.
void set_inserts(model::Track& track, std::initializer_list<std::string_view> plugins) {
  if (track.mixer.inserts.size() < model::kSlotCount) track.mixer.inserts.resize(model::kSlotCount);
  std::size_t slot = 0;
  for (std::string_view id : plugins) track.mixer.inserts[slot++] = insert_with_defaults(id);
}

// Runs `part` on a thread of its own, joined when the returned handle goes;
// or here and now when no thread can be had.
template <typename Part>
std::jthread side_part(Part& part) {
  try {
    // The thread gets a copy of the callable, but what the callable captured by reference is still
    // the caller's, so those objects must outlive the returned handle.
    return std::jthread(part);
  } catch (const std::system_error&) {
    part();
    // An empty handle has nothing to join, so callers treat both cases alike.
    return {};
  }
}

}  // namespace

// Parameters come from the built-in catalogue. For an id without a descriptor the insert stays as
// new_insert made it.
model::Insert insert_with_defaults(std::string_view plugin) {
  model::Insert insert = new_insert(plugin);
  if (const dsp::PluginDescriptor* d = dsp::builtin_descriptor(plugin)) {
    for (const dsp::ParamInfo& p : d->params) insert.params[std::string(p.id)] = p.default_value;
  }
  return insert;
}

std::uint64_t add_demo_audio_track(model::Session& session, std::string_view name, model::SharedSourceAudio audio,
                                   std::uint64_t bar_index, std::size_t palette_index,
                                   const timebase::TempoMap& tempo, std::uint32_t tempo_rate, std::int64_t song_end,
                                   double rate) {
  // The channel count is read first because the audio is moved away in the next statement.
  const std::size_t count = audio ? audio->audio.channels.size() : 0;
  const std::uint64_t source =
      store_rendered_audio(session, name, std::move(audio), std::nullopt, model::FileFormat::Wav).value_or(0);
  const std::uint64_t track = session.add_track(model::TrackKind::Audio, format_for_stem(count), name).value_or(0);
  model::Track* t = session.track_by_id(track);
  if (t == nullptr) return track;
  t->color = model::TRACK_PALETTE[palette_index % model::TRACK_PALETTE.size()];

  // Capping the index at INT64_MAX - 1 keeps the bar + 1 below from overflowing.
  const auto bar = static_cast<std::int64_t>(std::min<std::uint64_t>(bar_index, INT64_MAX - 1));
  const std::int64_t start = tempo.bar_beat_to_sample(timebase::BarBeat{bar + 1, 1, 0}, tempo_rate);
  model::Clip clip;
  clip.id = session.new_id().value_or(0);
  clip.name = std::string(name);
  clip.start = start;
  const std::int64_t tail = static_cast<std::int64_t>(rate * 1.5);
  // The clip ends one and a half seconds before song_end, 72000 samples at 48000, and the length
  // stays at least 1 even when the start lies past that point.
  clip.length = std::max<std::int64_t>(platform::sat_sub(platform::sat_sub(song_end, start), tail), 1);
  // The audio is laid out from the start of the song, so the clip's place on the timeline is also
  // its place in the source.
  clip.content = model::AudioContent{source, start};
  clip.fade_out = model::Fade{static_cast<std::int64_t>(rate * 0.5), model::FadeShape::SCurve, 0.0f};
  clip.stretch = 1.0;
  place_clip(session, track, std::move(clip));
  return track;
}

model::Session build_demo_session() {
  model::Session s = model::new_session("Midnight Groove", kDemoRate);
  (void)s.tempo.set_tempo(0, 104.0);

  // Each part makes its own buffers and then its sources with their
  // waveform overviews, side by side with the others (the drums share one
  // noise source in a fixed order, so they are one part).
  const auto length = static_cast<std::size_t>(kDemoBufferSamples);
  // Each argument becomes one channel. The buffers are moved in, so no sample data is copied here.
  auto stem = [](auto&&... buffers) {
    std::vector<Buffer> channels;
    channels.reserve(sizeof...(buffers));
    (channels.push_back(std::forward<decltype(buffers)>(buffers)), ...);
    return model::make_source_audio(audio_io::DecodedAudio{std::move(channels), kDemoRate});
  };
  // Declared outside the block so they outlive the threads that fill them. Each part writes
  // different variables, so no lock is needed; they may be read only after the block has ended.
  model::SharedSourceAudio kick, snare, hats, bass_line, pad_audio;
  {
    auto drum_part = [&] {
      Buffer k(length, 0.0f), sn(length, 0.0f), h(length, 0.0f);
      Noise noise;
      drums(k, sn, h, noise);
      kick = stem(std::move(k));
      snare = stem(std::move(sn));
      hats = stem(std::move(h));
    };
    auto bass_part = [&] {
      Buffer b(length, 0.0f);
      bass(b);
      bass_line = stem(std::move(b));
    };
    const std::jthread drum_thread = side_part(drum_part), bass_thread = side_part(bass_part);
    Buffer pad_left(length, 0.0f), pad_right(length, 0.0f);
    {
      auto left_part = [&] { pad(pad_left, true); };
      // The inner scope matters: pad_left is still being written until this handle is destroyed,
      // and it is moved from right afterwards.
      const std::jthread left_thread = side_part(left_part);
      pad(pad_right, false);
    }  // the left channel's thread is joined here
    pad_audio = stem(std::move(pad_left), std::move(pad_right));
  }  // the parts' threads are joined here

  const std::uint64_t verb_bus = s.ensure_bus("Verb", model::ChannelFormat::Layout::Stereo).value_or(0);
  // A copy, so the helper is not handed a reference into the very session it changes.
  const timebase::TempoMap tempo = s.tempo;
  auto audio_track = [&](std::string_view name, model::SharedSourceAudio audio, std::uint64_t bar,
                         std::size_t colour) {
    return add_demo_audio_track(s, name, std::move(audio), bar, colour, tempo, kDemoRate, kDemoBufferSamples, kRate);
  };
  const std::uint64_t kick_id = audio_track("Kick", std::move(kick), 4, 7);
  const std::uint64_t snare_id = audio_track("Snare", std::move(snare), 4, 6);
  const std::uint64_t hats_id = audio_track("Hats", std::move(hats), 0, 5);
  const std::uint64_t bass_id = audio_track("Bass", std::move(bass_line), 4, 10);
  const std::uint64_t pad_id = audio_track("Pad", std::move(pad_audio), 0, 1);

  // Cuts at the bars where Chorus and Outro begin turn the single clip into three sections. The
  // bass is cut at bars 9 and 17 instead.
  for (std::int64_t bar : {13, 21}) {
    split_clips_at(s, snare_id, bar_sample(s, bar));
    split_clips_at(s, kick_id, bar_sample(s, bar));
  }
  split_clips_at(s, bass_id, bar_sample(s, 9));
  split_clips_at(s, bass_id, bar_sample(s, 17));

  const std::uint64_t keys_id =
      s.add_track(model::TrackKind::Instrument, model::ChannelFormat::Layout::Stereo, "Keys").value_or(0);
  const std::uint64_t lead_id =
      s.add_track(model::TrackKind::Instrument, model::ChannelFormat::Layout::Stereo, "Lead").value_or(0);
  add_midi_clip(s, keys_id, 4, 20, keys_notes());
  add_midi_clip(s, lead_id, 12, 8, lead_notes());
  for (auto [id, colour, fader] : {std::tuple{keys_id, 2, -9.0f}, std::tuple{lead_id, 9, -12.0f}}) {
    model::Track& t = track_ref(s, id);
    t.instrument = insert_with_defaults("subtractive_synth");
    t.color = model::TRACK_PALETTE[static_cast<std::size_t>(colour)];
    t.mixer.volume_db = fader;
  }

  const std::uint64_t verb_id =
      s.add_track(model::TrackKind::Aux, model::ChannelFormat::Layout::Stereo, "Verb").value_or(0);
  {
    model::Track& verb = track_ref(s, verb_id);
    // The aux track listens to the bus that the sends below feed, which is why the bus is created
    // before either.
    verb.mixer.input = model::Route::to_bus(verb_bus);
    set_inserts(verb, {"plate_reverb"});
    verb.mixer.volume_db = -4.0f;
    verb.color = model::TRACK_PALETTE[12];
  }

  set_send(track_ref(s, snare_id), verb_bus, -10.0f);
  set_send(track_ref(s, pad_id), verb_bus, -8.0f);
  set_send(track_ref(s, keys_id), verb_bus, -12.0f);
  set_send(track_ref(s, lead_id), verb_bus, -6.0f);

  for (auto [id, fader] : {std::pair{kick_id, -3.0f}, std::pair{snare_id, -4.0f}, std::pair{hats_id, -10.0f},
                           std::pair{bass_id, -5.0f}, std::pair{pad_id, -8.0f}}) {
    model::Track& t = track_ref(s, id);
    t.mixer.volume_db = fader;
    // Tracks with one pan value get it set here: 0.35 for the hats, 0 for the others.
    if (t.mixer.pan.size() == 1) t.mixer.pan[0] = id == hats_id ? 0.35f : 0.0f;
  }

  set_inserts(track_ref(s, kick_id), {"eq_7band", "compressor"});
  set_inserts(track_ref(s, bass_id), {"compressor", "saturator"});
  set_inserts(track_ref(s, pad_id), {"chorus"});

  // The points sit on multiples of a bar of 4 * 27692 = 110768 samples: 443072 is 4 bars, 2215360
  // is 20 and 2658432 is 24. The pad swells to the -8 dB of its fader, holds, then fades.
  model::AutomationLane& lane = track_ref(s, pad_id).automation_lane_mut(model::AutoParam::volume());
  lane.set_point(0, -30.0f);
  lane.set_point(443072, -8.0f);
  lane.set_point(2215360, -8.0f);
  lane.set_point(2658432, -24.0f);

  const std::uint64_t master_id =
      s.add_track(model::TrackKind::Master, model::ChannelFormat::Layout::Stereo, "Master").value_or(0);
  // The demo names its master plainly; adding numbers the reserved label.
  track_ref(s, master_id).name = "Master";
  set_inserts(track_ref(s, master_id), {"maximizer"});

  for (auto [name, bar] :
       {std::pair{"Intro", 1}, std::pair{"Verse", 5}, std::pair{"Chorus", 13}, std::pair{"Outro", 21}}) {
    const std::int64_t at = bar_sample(s, bar);
    (void)s.add_memory_location(name, model::MarkerKind::Marker, at, at);
  }

  s.edit.selected_tracks = {kick_id};
  // An empty range, which acts as a cursor at the end of the fourth bar.
  s.edit.selection = model::Range{443072, 443072};
  // Scaled so that the whole song spans 1400 pixels, but never below one sample per pixel.
  s.edit.zoom.samples_per_px = std::max(static_cast<double>(kDemoBufferSamples) / 1400.0, 1.0);
  s.edit.main_counter = timebase::TimeFormat::BarsBeats;
  return s;
}

}  // namespace ostrel::engine
