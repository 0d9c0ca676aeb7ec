#pragma once
// The demonstration session "Midnight Groove": 24 bars at 104 bpm with
// drums, bass and pad synthesised here as unsaved audio, two instrument
// tracks of MIDI, a reverb aux, faders, sends, automation and markers. The
// build is deterministic to the bit and touches nothing outside the session.
#include <cstdint>
#include <string_view>
#include <vector>

#include "ostrel/model/mixer.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::engine {

// Constants of the demo at its 48000 Hz.
inline constexpr std::uint32_t kDemoRate = 48000;
inline constexpr std::int64_t kDemoBarSamples = 110768;
inline constexpr std::int64_t kDemoBufferSamples = 2754432;  // 24 bars and 2 s of tail

model::Session build_demo_session();

// One rendered stem, wrapped with its overview, as an audio track: a new
// unsaved source stored as rendered audio is (converted when its rate is
// not the session's), a track of the matching format coloured from the palette,
// and one clip from the start of bar (bar_index + 1) to 1.5 s before
// `song_end` that plays the stem where it lies under it. Returns the track's
// id.
std::uint64_t add_demo_audio_track(model::Session& session, std::string_view name, model::SharedSourceAudio audio,
                                   std::uint64_t bar_index, std::size_t palette_index,
                                   const timebase::TempoMap& tempo, std::uint32_t tempo_rate, std::int64_t song_end,
                                   double rate);

// A new insert of `plugin` holding every parameter of its built-in
// descriptor at the default value; an id outside the built-in catalog gets none.
model::Insert insert_with_defaults(std::string_view plugin);

}  // namespace ostrel::engine
