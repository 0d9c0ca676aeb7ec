#pragma once
// The part every built-in instrument shares: its event queue and the queue
// operations of the plug-in interface.
#include "../builtin_plugin.hpp"
#include "ostrel/dsp/instrument.hpp"

namespace ostrel::dsp {

class InstrumentPlugin : public BuiltinPlugin {
 public:
  using BuiltinPlugin::BuiltinPlugin;

  void note_on(std::uint64_t offset, std::uint8_t key, std::uint8_t velocity) override {
    queue_.push(InstrumentEvent{EventKind::NoteOn, key, velocity, 0, 0.0f, offset});
  }
  void all_notes_off() override { queue_.push(InstrumentEvent{EventKind::AllNotesOff, 0, 0, 0, 0.0f, 0}); }

  // Events dropped because the queue was full; for non-real-time reporting.
  std::uint64_t dropped_events() const { return queue_.dropped(); }
  std::size_t pending_events() const { return queue_.size(); }

 protected:
  void queue_note_off(std::uint64_t offset, std::uint8_t key) {
    queue_.push(InstrumentEvent{EventKind::NoteOff, key, 0, 0, 0.0f, offset});
  }

  EventQueue queue_;
};

}  // namespace ostrel::dsp
