/*
 * Declares the handlers that event_commands() ties to the event group's registry rows. They share
 * one signature so that each fits a row: the engine and the JSON parameters go in, and a JSON
 * result or an error comes out. A function declared here becomes a command only once it has a row
 * in that table.
 */
#pragma once
// The handlers of the event group: memory locations, tempo, meter and key
// changes, time insertion and removal, and note operations.
#include "ostrel/engine/engine.hpp"

namespace ostrel::engine::cmd {

CommandResult markers_add(Engine& engine, const Json& params);
CommandResult markers_delete(Engine& engine, const Json& params);
CommandResult markers_edit(Engine& engine, const Json& params);
CommandResult markers_recall(Engine& engine, const Json& params);
// This one and markers_previous take parameters only to fit the signature, and ignore them.
CommandResult markers_next(Engine& engine, const Json& params);
CommandResult markers_previous(Engine& engine, const Json& params);

CommandResult event_tempo(Engine& engine, const Json& params);
CommandResult event_tempo_remove(Engine& engine, const Json& params);
CommandResult event_tempo_scale(Engine& engine, const Json& params);
CommandResult event_tempo_constant(Engine& engine, const Json& params);
CommandResult event_meter(Engine& engine, const Json& params);
CommandResult event_add_key_change(Engine& engine, const Json& params);
CommandResult event_renumber_bars(Engine& engine, const Json& params);

// Both time handlers are registered with require_tracks, unlike the tempo and meter handlers
// above, which are always available.
CommandResult event_insert_time(Engine& engine, const Json& params);
CommandResult event_cut_time(Engine& engine, const Json& params);

CommandResult event_quantize(Engine& engine, const Json& params);
CommandResult event_transpose(Engine& engine, const Json& params);
CommandResult event_change_velocity(Engine& engine, const Json& params);
CommandResult event_change_duration(Engine& engine, const Json& params);
CommandResult event_remove_duplicate_notes(Engine& engine, const Json& params);
CommandResult event_midi_note(Engine& engine, const Json& params);
CommandResult event_all_notes_off(Engine& engine, const Json& params);

}  // namespace ostrel::engine::cmd
