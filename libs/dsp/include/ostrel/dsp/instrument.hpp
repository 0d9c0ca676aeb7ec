#pragma once
// What the built-in instruments share: the bounded event queue that the note
// operations fill and `process` drains sample-accurately, the ADSR envelope,
// the velocity curve and the decoding of MIDI channel messages.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::dsp {

enum class EventKind : std::uint8_t {
  NoteOn = 0,
  NoteOff = 1,
  AllNotesOff = 2,
  SustainPedal = 3,
  PitchBend = 4,
  ResetControllers = 5,
};

struct InstrumentEvent {
  EventKind kind = EventKind::NoteOn;
  std::uint8_t key = 0;       // note as given; for SustainPedal 1 down, 0 up
  std::uint8_t velocity = 0;  // note-on velocity as given
  std::uint8_t reserved = 0;
  float bend = 0.0f;          // PitchBend: pitch ratio
  std::uint64_t offset = 0;   // sample offset within the coming block
};
static_assert(sizeof(InstrumentEvent) == 16);

inline constexpr std::string_view kSynthLogTarget = "ostrel_dsp::plugins::synth";
inline constexpr std::string_view kQueueFullMessage = "instrument event queue full; dropping event";

// Fixed storage, so appending on the audio thread never allocates.
class EventQueue {
 public:
  static constexpr std::size_t kCapacity = 512;

  // Appends the event; when the queue is full the event is dropped, counted
  // and one warning is logged (a constant text, so nothing is formatted or
  // allocated on the audio thread).
  bool push(const InstrumentEvent& event) noexcept;
  void clear() noexcept { size_ = 0; }
  std::size_t size() const { return size_; }
  const InstrumentEvent* data() const { return events_.data(); }
  // Stable insertion sort by offset, in place.
  void sort() noexcept;
  // Events dropped since construction; readable from any thread.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::array<InstrumentEvent, kCapacity> events_{};
  std::size_t size_ = 0;
  std::atomic<std::uint64_t> dropped_{0};
};

// Runs one block: sorts the queue, applies each event at its frame (events
// due at a frame are applied before it is rendered; whatever is left goes at
// the last frame, so late offsets never spill into the next block) and
// empties the queue. With 0 frames every event is applied and nothing is
// rendered. Event handlers must not append to the queue.
template <typename Apply, typename Render>
void run_events(EventQueue& queue, std::size_t frames, Apply&& apply, Render&& render) {
  queue.sort();
  const InstrumentEvent* events = queue.data();
  const std::size_t count = queue.size();
  std::size_t next = 0;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    if (frame + 1 < frames) {
      while (next < count && events[next].offset <= frame) apply(events[next++]);
    } else {
      while (next < count) apply(events[next++]);
    }
    render(frame);
  }
  while (next < count) apply(events[next++]);
  queue.clear();
}

// The decoded form of a channel message: pitch bend (+-2 semitones), the
// sustain pedal (controller 64), all notes off (120, 123) and reset
// controllers (121); none for anything else.
std::optional<InstrumentEvent> decode_midi_message(std::uint64_t offset, std::uint32_t message);

enum class EnvelopeStage : std::uint8_t { Off = 0, Attack = 1, Decay = 2, Sustain = 3, Release = 4 };

struct AdsrConstants {
  float attack_increment = 1.0f;
  float decay_factor = 0.001f;
  float sustain = 0.0f;
  float release_factor = 0.001f;

  // From times in ms and sustain in percent at `rate` Hz.
  static AdsrConstants from_params(float attack_ms, float decay_ms, float sustain_percent, float release_ms,
                                   float rate);
};

struct AdsrEnvelope {
  float level = 0.0f;
  EnvelopeStage stage = EnvelopeStage::Off;

  bool active() const { return stage != EnvelopeStage::Off; }
  // Restarts the attack from the present level.
  void attack() { stage = EnvelopeStage::Attack; }
  void release() {
    if (stage != EnvelopeStage::Off) stage = EnvelopeStage::Release;
  }
  // One sample; returns the new level.
  float step(const AdsrConstants& c);
};

// Per-sample factor of a decay to -60 dB over `seconds`; 0.001 when the
// sample count is not finite.
float decay_factor(double seconds, float rate);

// s * min(velocity, 127)/127 + (1 - s), s the sensitivity in 0..1.
float velocity_gain(std::uint8_t velocity, float sensitivity);

// The rate an instrument runs at: finite and at least 1000 Hz, at most
// 1536000 Hz, else 48000 Hz.
float instrument_rate(float rate);

// Coefficient of the 20 ms smoothing of levels and controls.
float control_smoothing(float rate);

}  // namespace ostrel::dsp
