/*
 * Supplies the event and envelope arithmetic for instruments. EventQueue collects events in a
 * fixed array and orders them by offset, and decode_midi_message turns controller and pitch-bend
 * messages into such events. AdsrConstants::from_params converts times and percentages into
 * per-sample numbers once, so that AdsrEnvelope::step needs only additions and multiplications for
 * a sample.
 */
#include "ostrel/dsp/instrument.hpp"

#include <algorithm>
#include <cmath>

#include "ostrel/dsp/plugin.hpp"
#include "ostrel/platform/log.hpp"

namespace ostrel::dsp {

// A full queue rejects the new event and keeps the stored ones. The drop counter is relaxed
// because it orders no other data.
bool EventQueue::push(const InstrumentEvent& event) noexcept {
  if (size_ >= kCapacity) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    // The facade never blocks the audio thread: the process logger copies a
    // real-time record into a fixed slot under a try-lock.
    platform::log_warn(kSynthLogTarget, kQueueFullMessage);
    return false;
  }
  events_[size_++] = event;
  return true;
}

// Insertion sort in place, without allocation. The strict comparison keeps events with equal
// offsets in push order, so a note-off pushed before a note-on stays before it.
void EventQueue::sort() noexcept {
  for (std::size_t i = 1; i < size_; ++i) {
    const InstrumentEvent e = events_[i];
    std::size_t j = i;
    while (j > 0 && events_[j - 1].offset > e.offset) {
      events_[j] = events_[j - 1];
      --j;
    }
    events_[j] = e;
  }
}

// The status is in the lowest byte, followed by the two data bytes: 0x7F40B0 is controller 64 with
// value 127, pedal down. The channel is ignored, and other messages, notes included, give nullopt.
std::optional<InstrumentEvent> decode_midi_message(std::uint64_t offset, std::uint32_t message) {
  const std::uint32_t status = message & 0xFFu;
  const std::uint32_t data1 = (message >> 8) & 0xFFu;
  const std::uint32_t data2 = (message >> 16) & 0xFFu;
  InstrumentEvent e;
  e.offset = offset;
  if (status >= 0xE0 && status <= 0xEF) {
    // Joins two 7-bit halves around a centre of 8192: bytes 0 and 64 give 0. The range is two
    // semitones either way, so -8192 becomes a frequency ratio of about 0.891.
    const int value = static_cast<int>((data2 & 0x7Fu) * 128u + (data1 & 0x7Fu)) - 8192;
    e.kind = EventKind::PitchBend;
    e.bend = static_cast<float>(std::exp2(static_cast<double>(value) / 8192.0 * 2.0 / 12.0));
    return e;
  }
  if (status >= 0xB0 && status <= 0xBF) {
    switch (data1) {
      case 64:
        e.kind = EventKind::SustainPedal;
        e.key = data2 >= 64 ? 1 : 0;
        return e;
      case 120:
      case 123:
        e.kind = EventKind::AllNotesOff;
        e.offset = offset;
        return e;
      case 121:
        e.kind = EventKind::ResetControllers;
        return e;
      default:
        break;
    }
  }
  return std::nullopt;
}

namespace {
// ln 1000: -60 dB.
constexpr double kLn1000 = 6.9077554;
}  // namespace

// Per-sample factor that falls to 1/1000 in the given time: 0.1 s at 48 kHz gives about 0.99856.
// Times under one sample count as one, which gives 0.001.
float decay_factor(double seconds, float rate) {
  const double samples = seconds * static_cast<double>(rate);
  if (!std::isfinite(samples)) return 0.001f;
  return static_cast<float>(std::exp(-kLn1000 / std::max(samples, 1.0)));
}

AdsrConstants AdsrConstants::from_params(float attack_ms, float decay_ms, float sustain_percent, float release_ms,
                                         float rate) {
  AdsrConstants c;
  const double attack = static_cast<double>(attack_ms) * 0.001 * static_cast<double>(rate);
  // The attack is linear: 10 ms at 48 kHz is 480 steps of 1/480. Anything shorter than a sample
  // finishes in one step.
  c.attack_increment = std::isfinite(attack) ? static_cast<float>(1.0 / std::max(attack, 1.0)) : 1.0f;
  c.decay_factor = dsp::decay_factor(static_cast<double>(decay_ms) * 0.001, rate);
  c.sustain = std::isnan(sustain_percent) ? 0.0f : std::max(sustain_percent / 100.0f, 0.0f);
  c.release_factor = dsp::decay_factor(static_cast<double>(release_ms) * 0.001, rate);
  return c;
}

// Advances one sample and returns the new level. No branch enters Release, so the caller must set
// that stage on note-off.
float AdsrEnvelope::step(const AdsrConstants& c) {
  switch (stage) {
    case EnvelopeStage::Attack:
      level += c.attack_increment;
      if (level >= 1.0f) {
        level = 1.0f;
        stage = EnvelopeStage::Decay;
      }
      break;
    case EnvelopeStage::Decay:
      level = (level - c.sustain) * c.decay_factor + c.sustain;
      // The exponential approach only creeps towards sustain, so a small band ends the stage.
      if (std::fabs(level - c.sustain) < 1e-4f) stage = EnvelopeStage::Sustain;
      break;
    case EnvelopeStage::Sustain:
      level = c.sustain;
      break;
    case EnvelopeStage::Release:
      level *= c.release_factor;
      // At 1e-5, or -100 dB, the release ends and the stage becomes Off.
      if (level < 1e-5f) {
        level = 0.0f;
        stage = EnvelopeStage::Off;
      }
      break;
    case EnvelopeStage::Off:
      level = 0.0f;
      break;
  }
  return level;
}

// Sensitivity blends between constant gain and velocity: 0 always gives 1, while 0.5 gives 0.5 at
// velocity 0 and 1 at 127.
float velocity_gain(std::uint8_t velocity, float sensitivity) {
  const float v = static_cast<float>(std::min<int>(velocity, 127)) / 127.0f;
  return sensitivity * v + (1.0f - sensitivity);
}

float instrument_rate(float rate) { return effective_sample_rate(rate); }

float control_smoothing(float rate) { return one_pole_coefficient(0.02f * rate); }

}  // namespace ostrel::dsp
