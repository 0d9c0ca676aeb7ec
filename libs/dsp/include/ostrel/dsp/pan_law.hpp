#pragma once
// Panning geometry: speaker layouts of the channel formats, pan positions to
// speaker gains on any layout of up to 16 speakers, and the stereo pan law.
// Every decision is made on energies, so the squared gains of one source sum
// to 1. Pure functions over small fixed arrays: safe on the audio thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace ostrel::dsp {

// Speakers past this many are never looked at or written.
inline constexpr std::size_t kMaxPanSpeakers = 16;

struct SpeakerPosition {
  float azimuth = 0.0f;    // degrees: 0 front, +90 right, -90 left, 180 behind
  float elevation = 0.0f;  // degrees: 0 ear layer, 45 height speakers
  std::uint8_t lfe = 0;    // nonzero for the low-frequency channel
};

// The role of one channel.
enum class SpeakerLabel : std::uint8_t {
  L, R, C, LFE, Ls, Rs, Lc, Rc, Cs, Lss, Rss, Lrs, Rrs, Lw, Rw, Ltf, Rtf, Ltm, Rtm, Ltr, Rtr,
};
inline constexpr std::size_t kSpeakerLabelCount = 21;

SpeakerPosition speaker_position(SpeakerLabel label);
// "L", "LFE", "Ltf" ...
std::string_view speaker_label_text(SpeakerLabel label);
// Labels 15..20 are height speakers.
constexpr bool is_height_label(SpeakerLabel label) { return static_cast<std::uint8_t>(label) >= 15; }

// Channel formats are named by the value of their layout in the session
// model (0 Mono, 1 Stereo ... 26 Atmos916, 27 Ambisonics), so this library
// needs no session types.
inline constexpr std::size_t kSpeakerLayoutFormats = 27;

// The labels of a format's channels in channel order; empty for ambisonics
// and any value past the speaker layouts.
std::span<const SpeakerLabel> format_speaker_labels(std::uint8_t format);

struct SpeakerLayout {
  std::array<SpeakerPosition, kMaxPanSpeakers> speakers{};
  std::size_t count = 0;

  std::span<const SpeakerPosition> view() const { return {speakers.data(), count}; }
};

// The speaker positions of a format in channel order (empty for ambisonics).
SpeakerLayout format_speaker_layout(std::uint8_t format);

// The fields of a track's surround pan that the gains depend on. `center` is
// a fraction 0..1 (the session stores a percentage).
struct SurroundPanPosition {
  float x = 0.0f;           // -1 left .. 1 right
  float y = 1.0f;           // -1 back .. 1 front
  float z = 0.0f;           // 0 .. 1 height
  float divergence = 0.0f;  // 0 point source .. 1
  float center = 1.0f;      // 0 .. 1
};

// The stereo pan law by its level at the centre.
enum class PanLaw : std::uint8_t { Minus3Db = 0, Minus4_5Db = 1, Minus6Db = 2, Balance = 3 };

using EnergyAccumulator = std::array<float, kMaxPanSpeakers>;

// The warped azimuth (-180..180 degrees) of pan position (x, y): the pad's
// front corners point at the front speakers, the back corners at the widest
// ear-level surround speakers. An empty layout makes the warp the identity.
float pan_xy_to_azimuth(std::span<const SpeakerPosition> layout, float x, float y);

// The point on the edge of the pan square whose warped azimuth is `azimuth`.
std::pair<float, float> azimuth_to_pan_xy(std::span<const SpeakerPosition> layout, float azimuth);

// Adds the energy of a point source to the nearest pair of speakers of one
// layer (height or ear); false when that layer has no speaker.
bool add_point_source_energy(std::span<const SpeakerPosition> layout, bool height_layer, float azimuth, float energy,
                             EnergyAccumulator& accumulator);

// Gains of one point source; writes and returns min(gains.size(), 16) gains.
std::size_t point_source_gains(std::span<const SpeakerPosition> layout, float azimuth, float elevation,
                               std::span<float> gains);

// Gains of a surround-panned source: zeroes all of `gains`, then writes and
// returns min(gains.size(), 16) gains (0 for an empty layout).
std::size_t surround_speaker_gains(std::span<const SpeakerPosition> layout, const SurroundPanPosition& pan,
                                   std::span<float> gains);

// (left, right) gains of a mono source at `pan` (-1..1).
std::pair<float, float> stereo_pan_gains(float pan, PanLaw law);

}  // namespace ostrel::dsp
