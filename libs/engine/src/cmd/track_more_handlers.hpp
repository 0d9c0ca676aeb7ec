#pragma once
// The handlers of the second track command table, by subject.
#include "mix_handlers.hpp"

namespace ostrel::engine::cmd {

// Presets.
CommandResult track_save_preset(Engine& e, const Json& p);
CommandResult track_load_preset(Engine& e, const Json& p);

// MIDI.
CommandResult track_extract_midi(Engine& e, const Json& p);
CommandResult track_write_midi_rtp(Engine& e, const Json& p);

// Trim and VCA automation.
CommandResult track_trim_automation_write(Engine& e, const Json& p);
CommandResult track_coalesce_trim(Engine& e, const Json& p);
CommandResult track_coalesce_vca(Engine& e, const Json& p);

// Routing folders.
CommandResult track_convert_aux_to_folder(Engine& e, const Json& p);

}  // namespace ostrel::engine::cmd
