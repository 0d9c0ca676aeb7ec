/*
 * Builds the table of commands that the rest of the engine looks up by id or lists. Each entry
 * ties an id to its label, menu path, shortcut, availability predicate, handler, flags and a text
 * describing its parameters. build_command_registry joins the groups written here with lists
 * supplied by the cmd modules; registry() builds that table once on first use, and find_command
 * searches it. Nothing here runs a handler: the table only stores function pointers, and the
 * predicates are asked later, for example by CommandInfo::make.
 */
#include <mutex>

#include <nlohmann/json.hpp>

#include "cmd/event_more_handlers.hpp"
#include "cmd/groups.hpp"
#include "ostrel/engine/availability.hpp"
#include "ostrel/engine/command_spec.hpp"

namespace ostrel::engine {

namespace {

// Keeps the two booleans together so that each entry picks a named combination and cannot swap
// bare true and false arguments. The three constants cover what is used here; undoable without
// journaled has no constant.
struct Flags {
  bool journaled;
  bool undoable;
};
constexpr Flags J{true, false};
constexpr Flags JU{true, true};
constexpr Flags NONE{false, false};

// Fills a CommandSpec from positional arguments so that the entries below stay compact. `menu` is
// taken by value and moved, so each spec owns its own vector, but the elements are string views:
// pass literals or other text that lives as long as the registry.
CommandSpec spec(std::string_view id, std::string_view label, std::optional<std::string_view> shortcut,
                 std::vector<std::string_view> menu, AvailableFn available, Flags flags, HandlerFn handler,
                 std::string_view params) {
  CommandSpec s;
  s.shortcut = shortcut;
  s.id = id;
  s.label = label;
  s.menu = std::move(menu);
  // The parameter text is plain description. No code here parses or enforces it, so a change to
  // what a handler accepts needs a matching edit by hand. In the notation, a question mark follows
  // an optional name and a bar separates alternatives.
  s.params = params;
  s.available = available;
  s.handler = handler;
  s.journaled = flags.journaled;
  s.undoable = flags.undoable;
  return s;
}

constexpr std::nullopt_t none = std::nullopt;
using Menu = std::vector<std::string_view>;
// Menu paths run from the outermost menu inwards, so {"File", "Import"} is a submenu of File.
// These vectors are filled during static initialisation, so registry() must not be called from
// another file's static initialiser, which could run first and copy them empty.
const Menu kFile{"File"};
const Menu kFileImport{"File", "Import"};
const Menu kFileExport{"File", "Export"};
// An empty path gives an empty "menu" array in the listing. It does not stop an entry from having
// a shortcut, as file.export_clips and app.quit show.
const Menu kNoMenu{};

// Session and file commands, which come first in the registry. `any` is shorthand for the
// always_available predicate; entries with a real precondition name another predicate, and its
// error text becomes the disabled reason in the command list.
void core_group_a(std::vector<CommandSpec>& out) {
  auto any = &always_available;
  out.push_back(spec("session.new", "New...", "Cmd+N", kFile, any, J, &cmd::session_new,
                     "{name?: 'Untitled', sample_rate?: 48000, bit_depth?: 24, template?: blank|demo}"));
  out.push_back(spec("session.open", "Open Session...", "Cmd+O", kFile, any, J, &cmd::session_open, "{path}"));
  out.push_back(spec("session.close", "Close Session", "Cmd+Shift+W", kFile, any, J, &cmd::session_close, "{}"));
  out.push_back(
      spec("session.save", "Save Session", "Cmd+S", kFile, any, J, &cmd::session_save, "{path?, replace?: false}"));
  out.push_back(spec("session.save_as", "Save Session As...", "Cmd+Shift+S", kFile, any, J, &cmd::session_save_as,
                     "{path, replace?: false}"));
  out.push_back(spec("session.save_copy", "Save Session Copy In...", none, kFile, any, J, &cmd::session_save_copy,
                     "{path, replace?: false}"));
  out.push_back(spec("session.save_template", "Save As Template...", none, kFile, any, J, &cmd::session_save_template,
                     "{path, replace?: false}"));
  // Uses require_saved_session instead of `any`, as there must be a saved state to go back to.
  out.push_back(spec("session.revert", "Revert Session to Saved...", none, kFile, &require_saved_session, J,
                     &cmd::session_revert, "{}"));
  // The audio, MIDI, video and clip group imports carry JU because they add material to the
  // session, whereas the exports and bounces in this group write files and carry J.
  out.push_back(spec("file.import_audio", "Audio...", "Cmd+Shift+I", kFileImport, any, JU, &cmd::file_import_audio,
                     "{path | paths: [..], track?: target track, at?: position, new_tracks?: true (default; false "
                     "uses `track` or the selected audio track)}"));
  out.push_back(
      spec("file.import_midi", "MIDI...", "Cmd+Alt+I", kFileImport, any, JU, &cmd::file_import_midi,
           "{path, at?, tempo_map?: true}"));
  out.push_back(spec("file.import_video", "Video...", "Cmd+Ctrl+I", kFileImport, any, JU, &cmd::file_import_video,
                     "{path, at?} \u2014 adds a Video track clip for the movie's picture (H.264, ProRes, Motion "
                     "JPEG) and imports its audio onto a new track"));
  out.push_back(spec("file.bounce_mix", "Bounce Mix...", "Cmd+Alt+B", kFile, any, J, &cmd::file_bounce_mix,
                     "{path, format?: wav|aiff|flac, bit_depth?: 16|24|32f, start?, end?, source?: main|bus name, "
                     "normalize?: false, dither?: true, fold_down?: stereo}"));
  // Stems depend on tracks, hence require_tracks, whereas file.bounce_mix is offered at any time.
  // The target also differs: a directory here, a single file path there.
  out.push_back(spec("file.bounce_stems", "Bounce Stems...", none, kNoMenu, &require_tracks, J, &cmd::file_bounce_stems,
                     "{dir, format?: wav|aiff|flac, bit_depth?: 16|24|32f, start?, end?, dither?: true, fold_down?: "
                     "stereo}"));
  out.push_back(
      spec("file.export_midi", "MIDI...", none, kFileExport, any, J, &cmd::file_export_midi,
           "{path, tracks?, track?}"));
  out.push_back(spec("file.export_session_text", "Session Info as Text...", none, kFileExport, any, J,
                     &cmd::file_export_session_text, "{path?, replace?: false}"));
  out.push_back(spec("file.export_clips", "Export Clips as Files...", "Cmd+Shift+K", kNoMenu, any, J,
                     &cmd::file_export_clips, "{dir, clips?, format?: wav}"));
  out.push_back(spec("file.export_selected_tracks_as_session", "Selected Tracks as New Session...", none, kFileExport,
                     &require_selection, J, &cmd::file_export_selected_tracks_as_session,
                     "{path, tracks?, replace?: false}"));
  out.push_back(spec("file.export_notation_editor", "Notation Editor...", none, kFileExport, any, J,
                     &cmd::file_export_notation_editor, "{path, tracks?} \u2014 MIDI tracks as MusicXML (.musicxml)"));
  // Shares its menu label with the export entry above, apart from the dots, so the submenu and the
  // id tell them apart. The path is built inline because no other entry in this file uses it.
  out.push_back(spec("file.send_to_notation_editor", "Notation Editor", none, Menu{"File", "Send To..."}, any, J,
                     &cmd::file_send_to_notation_editor,
                     "{path?, tracks?} \u2014 writes MusicXML for a notation program (to the temp folder when no "
                     "`path`)"));
  out.push_back(spec("file.print_score", "Print Score...", "Cmd+P", kFile, any, J, &cmd::file_print_score,
                     "{path?, tracks?} \u2014 engraves the MIDI tracks as a printable SVG page"));
  // One command both sets and reads: each field is optional and the current setup is returned. It
  // is flagged JU as a whole, because flags belong to the command and cannot vary with the
  // parameters of a call.
  out.push_back(spec("file.score_setup", "Score Setup...", none, kFile, any, JU, &cmd::file_score_setup,
                     "{title?, composer?, bars_per_system?: 1..16, show_track_names?: bool} \u2014 returns the "
                     "current setup"));
  out.push_back(spec("file.export_clip_groups", "Export Clip Groups...", none, kNoMenu, any, J,
                     &cmd::file_export_clip_groups,
                     "{path, clips?} \u2014 writes a .osgrp clip group file with its audio"));
  out.push_back(spec("file.import_clip_groups", "Clip Groups...", none, kFileImport, any, JU,
                     &cmd::file_import_clip_groups, "{path, track?: first target track, at?}"));
  // Marked NONE as a pure query that takes no parameters, so a call leaves neither a journal entry
  // nor an undo step.
  out.push_back(spec("file.get_info", "Get Info...", none, kFile, any, NONE, &cmd::file_get_info, "{}"));
  out.push_back(spec("app.quit", "Quit", "Cmd+Q", kNoMenu, any, J, &cmd::app_quit, "{}"));
}

// A single entry kept as its own group because of its place in the final list, between the
// transport and query commands. Moving it into another group would change the registry order.
void core_group_b(std::vector<CommandSpec>& out) {
  out.push_back(spec("edit.tab", "Tab", none, kNoMenu, &always_available, J, &cmd::edit_tab,
                     "{back?: bool, extend?: bool (extend the selection)}"));
}

void core_groups_cde(std::vector<CommandSpec>& out) {
  // Flagged NONE because it only reports. As its text says, it reads the session's clip data and
  // neither opens files nor analyses signals.
  out.push_back(spec("session.audio_health", "Session Audio Health", none, kNoMenu, &always_available, NONE,
                     &cmd::session_audio_health,
                     "{}; checks all audio clips, including inactive playlists; no filesystem or signal analysis"));
  // One id covers many processes, chosen by the `process` parameter, so they share one predicate,
  // one handler and one set of flags. A new process therefore needs a change in the handler and in
  // this text, not a new entry.
  out.push_back(spec(
      "offline_fx.process", "Offline FX Process", none, kNoMenu, &require_selection, JU, &cmd::offline_fx_process,
      "{process: <plugin id> | normalize | reverse | invert | gain | duplicate | time_stretch | pitch_shift | "
      "varispeed | signal_generator, params?: {..}, clips?, tracks?, start?, end?} \u2014 signal_generator fills "
      "start..end (default: the selection) with a new clip on each audio track in `tracks` (default: the selected "
      "tracks)"));
  // Unlike the JU entries, this is J only: it copies instead of editing the timeline. It asks for
  // require_edit_selection, a different predicate from the require_selection used just above, so
  // do not treat the two as interchangeable.
  out.push_back(spec("edit.copy_audio_as_midi", "Audio as MIDI", none, Menu{"Edit", "Copy Special"},
                     &require_edit_selection, J, &cmd::edit_copy_audio_as_midi,
                     "{track?, start?, end?} \u2014 monophonic pitch tracking of the selected audio"));
}

void core_groups_fg(std::vector<CommandSpec>& out) {
  // Depends on the Clip List selection, not the timeline selection. The `with_clips` parameter
  // guards against losing timeline material by accident: without it, a file still in use is not
  // removed.
  out.push_back(spec("clip.clear", "Clear Clips", "Cmd+Shift+B", kNoMenu, &require_clip_list_selection, JU,
                     &cmd::clip_clear,
                     "{clips?: [id], sources?: [id], with_clips?: bool} \u2014 removes clips and audio files from the "
                     "session (files stay on disk); default: the Clip List selection. A file still used on the "
                     "timeline needs `with_clips: true`, which removes those clips too"));
  auto any = &always_available;
  // These local menus may go out of scope when the function returns, since spec() receives a copy
  // for each entry and the views inside point to string literals.
  const Menu time_ops{"Event", "Time Operations"};
  const Menu tempo_ops{"Event", "Tempo Operations"};
  const Menu midi_ops{"Event", "MIDI Operations"};
  const Menu event{"Event"};
  // This entry and the tempo window below share the handler event_ops_window, so a change to its
  // result affects both windows. The MIDI window has a handler of its own.
  out.push_back(spec("event.time_ops_window", "Time Operations Window", none, time_ops, any, NONE,
                     &cmd::event_ops_window,
                     "{} \u2014 tempo/meter map, song start and selection for the Time Operations window"));
  out.push_back(spec("event.tempo_ops_window", "Tempo Operations Window", none, tempo_ops, any, NONE,
                     &cmd::event_ops_window, "{}"));
  out.push_back(spec("event.midi_ops_window", "MIDI Operations Window", none, midi_ops, any, NONE,
                     &cmd::event_midi_ops_window, "{} \u2014 input quantize and stored performances"));
  out.push_back(spec("event.move_song_start", "Move Song Start...", none, time_ops, any, JU,
                     &cmd::event_move_song_start,
                     "{to: position} \u2014 moves the song start; tick-based clips and later tempo/meter events "
                     "move with it"));
  // In the three curve commands `end_bpm` is the one parameter without a question mark; range and
  // start tempo may be left out. The stretch command takes a factor or a new length instead: a
  // factor of 2 makes the selection last twice as long, which means half the tempo.
  out.push_back(spec("event.tempo_linear", "Linear...", none, tempo_ops, any, JU, &cmd::event_tempo_linear,
                     "{start?, end?, start_bpm?, end_bpm, resolution?: '1/8'|ticks}"));
  out.push_back(spec("event.tempo_parabolic", "Parabolic...", none, tempo_ops, any, JU, &cmd::event_tempo_parabolic,
                     "{start?, end?, start_bpm?, end_bpm, curvature?: -1..1 (0.5), resolution?}"));
  out.push_back(spec("event.tempo_s_curve", "S-Curve...", none, tempo_ops, any, JU, &cmd::event_tempo_s_curve,
                     "{start?, end?, start_bpm?, end_bpm, resolution?}"));
  out.push_back(spec("event.tempo_stretch", "Stretch...", none, tempo_ops, any, JU, &cmd::event_tempo_stretch,
                     "{start?, end?, factor? | length?: new length} \u2014 scales the tempo inside the selection so "
                     "it lasts `factor` times as long"));
  out.push_back(spec("event.select_split_notes", "Select/Split Notes...", none, midi_ops, &require_selection, JU,
                     &cmd::event_select_split_notes,
                     "{clips?, pitch_from?: 0, pitch_to?: 127, action?: select|split} \u2014 split moves the matching "
                     "notes to a new MIDI track"));
  // J without undo, unlike the note-editing entries around it: it changes a setting for incoming
  // notes, not existing material.
  out.push_back(spec("event.input_quantize", "Input Quantize...", none, midi_ops, any, J, &cmd::event_input_quantize,
                     "{enabled?: bool, grid?: '1/16'|ticks, strength?: 0..100, swing?: 0..100}"));
  out.push_back(spec("event.step_input", "Step Input...", none, midi_ops, &require_tracks, JU, &cmd::event_step_input,
                     "{track?, pitch?: 60 | pitches?: [..], duration?: '1/8'|ticks, velocity?: 100, rest?: bool, "
                     "advance?: true}"));
  // Works as a pair with event.flatten_performance: flatten replaces the stored performance with
  // the current notes, so a later restore returns to those and not to the original take.
  out.push_back(spec("event.restore_performance", "Restore Performance...", none, midi_ops, &require_selection, JU,
                     &cmd::event_restore_performance,
                     "{clips?} \u2014 returns MIDI clips to their stored original performance"));
  out.push_back(spec("event.flatten_performance", "Flatten Performance...", none, midi_ops, &require_selection, JU,
                     &cmd::event_flatten_performance,
                     "{clips?} \u2014 makes the current notes the performance that Restore returns to"));
  // Listing and setting share this command, and leaving out `offset` lists. It is journaled but
  // not undoable, as is event.midi_rtp below; both concern playback properties, not the notes in
  // clips.
  out.push_back(spec("event.midi_track_offsets", "MIDI Track Offsets", none, event, any, J,
                     &cmd::event_midi_track_offsets,
                     "{track?, offset?: samples|{seconds}} \u2014 sets (or lists) per-track MIDI playback offsets"));
  out.push_back(spec("event.midi_rtp", "MIDI Real-Time Properties", none, event, any, J, &cmd::event_midi_rtp,
                     "{tracks?, velocity?: \u00b1127, transpose?: \u00b1127, duration?: % (100), delay?: ticks, "
                     "clear?: bool}"));
  out.push_back(spec("event.extract_chords", "Extract Chords from Selection", none, event, &require_edit_selection, JU,
                     &cmd::event_extract_chords,
                     "{tracks?, start?, end?} \u2014 names the chord in each bar and adds it as a marker on "
                     "Markers 2"));
  out.push_back(spec("event.beat_mapper", "Beat Mapper", none, event, &require_edit_selection, JU,
                     &cmd::event_beat_mapper,
                     "{tracks?, start?, end?, sensitivity?: 0.5, separate?: false, set_tempo?: false}"));
  // The selection length and the bar count together fix the tempo: a 2-second selection identified
  // as one bar of four quarter notes gives 120 quarter notes per minute.
  out.push_back(spec("event.identify_beat", "Identify Beat...", "Cmd+I", event, &require_edit_selection, JU,
                     &cmd::event_identify_beat,
                     "{start?, end?, bars?: 1, beats?: 0} \u2014 sets the tempo so the selection lasts that many "
                     "bars"));
  out.push_back(spec("event.retrospective_record", "Retrospective Record", none, event, any, JU,
                     &cmd::event_retrospective_record,
                     "{track?, notes?: [{pitch, start?: position | start_ticks?, length_ticks?: 240, velocity?: "
                     "100}]} \u2014 turns captured MIDI into a clip (input quantize applies)"));
}

// Two plugin listings, both flagged NONE. The returned ids carry a format prefix, "clap:" or
// "vst3:", and mix.instrument accepts the prefixed form, so pass on `id` and not `plugin_id` or
// `class_id`.
void core_groups_hi(std::vector<CommandSpec>& out) {
  out.push_back(spec("engine.clap_plugins", "List CLAP Plugins", none, kNoMenu, &always_available, NONE,
                     &cmd::engine_clap_plugins,
                     "{rescan?: bool} \u2192 [{id: \"clap:\u2026\", plugin_id, name, vendor, version, description, "
                     "features, category, is_instrument, path}]"));
  out.push_back(spec("engine.vst3_plugins", "List VST3 Plugins", none, kNoMenu, &always_available, NONE,
                     &cmd::engine_vst3_plugins,
                     "{rescan?: bool} \u2192 [{id: \"vst3:<class id hex>\", class_id, name, vendor, version, "
                     "sdk_version, sub_categories, category, is_instrument, path}]"));
}

void core_groups_jkl(std::vector<CommandSpec>& out) {
  // Flagged NONE although it stores something, for the reason given in its text. It follows that
  // neither undo nor the journal can bring back an earlier plugin state.
  out.push_back(spec("mix.insert_state", "Store Plugin State", none, kNoMenu, &require_tracks, NONE, &cmd::mix_insert_state,
                     "{track, slot: 0..9 | \"a\"..\"j\" | \"instrument\", state: base64 | null} \u2192 {bytes}. Not "
                     "undoable and not journaled (states can be large)."));
  out.push_back(spec("mix.instrument", "Set Instrument", none, kNoMenu, &require_selection, JU, &cmd::mix_instrument,
                     "{track?, plugin: id, params?: {id: value}} \u2014 an instrument track's instrument: built-in, "
                     "`clap:`, `vst3:` or `au:` id; `params` sets built-in parameters (clamped into range; unknown ids "
                     "and other fields are errors)"));
  // Changes one value on a built-in instrument already in place, whereas mix.instrument above
  // chooses the instrument itself and may set several parameters at once.
  out.push_back(spec("mix.instrument_param", "Set Instrument Parameter", none, kNoMenu, &require_selection, JU,
                     &cmd::mix_instrument_param,
                     "{track?, param, value}: one parameter of an instrument track's built-in instrument (clamped "
                     "into range)"));
  out.push_back(spec("mix.sampler_load", "Load Sampler Sample", none, kNoMenu, &require_selection, JU,
                     &cmd::mix_sampler_load,
                     "{track?, path, params?: {root_note, key_low, key_high, attack, loop_mode, \u2026}}: an "
                     "instrument track plays the file through the built-in Sampler (made its instrument if it is not "
                     "already) \u2192 {track, source, name, frames, channels, sample_rate}"));
  out.push_back(spec("mix.sampler_clear", "Clear Sampler Sample", none, kNoMenu, &require_selection, JU,
                     &cmd::mix_sampler_clear, "{track?}: the track's Sampler stops playing its sample"));
}

void core_group_m(std::vector<CommandSpec>& out) {
  out.push_back(spec("view.zoom_toggle", "Zoom Toggle", none, kNoMenu, &always_available, J, &cmd::view_zoom_toggle,
                     "{width_px?: 1200, height_px?: 600}"));
}

// Takes the group by value so that a temporary list is moved in and its specs can be moved on, not
// copied. It does not look for duplicate ids.
void append(std::vector<CommandSpec>& out, std::vector<CommandSpec> group) {
  for (auto& s : group) out.push_back(std::move(s));
}

}  // namespace

// The calls fix the registry order, with the groups from this file interleaved among the module
// lists at set places. Order matters beyond looks: if two groups define the same id, find_command
// returns the one appended first. Add a new group where its entries should appear, and keep ids
// unique.
std::vector<CommandSpec> build_command_registry() {
  std::vector<CommandSpec> out;
  // A capacity hint that avoids repeated reallocation while the groups are appended. It is not a
  // limit: the vector still grows if there are more commands.
  out.reserve(480);
  core_group_a(out);
  append(out, cmd::edit_commands());
  append(out, cmd::edit_more_commands());
  append(out, cmd::view_commands());
  append(out, cmd::track_commands());
  append(out, cmd::clip_commands());
  append(out, cmd::event_commands());
  append(out, cmd::mix_commands());
  append(out, cmd::options_commands());
  append(out, cmd::transport_commands());
  core_group_b(out);
  append(out, cmd::query_commands());
  core_groups_cde(out);
  append(out, cmd::midi_commands());
  append(out, cmd::view_more_commands());
  append(out, cmd::track_more_commands());
  append(out, cmd::clip_more_commands());
  core_groups_fg(out);
  append(out, cmd::setup_more_commands());
  core_groups_hi(out);
  append(out, cmd::surround_commands());
  core_groups_jkl(out);
  append(out, cmd::video_commands());
  core_group_m(out);
  return out;
}

// The function-local static is built on the first call, and the language makes that initialisation
// thread-safe. The list is const and lives until the program exits, so references and pointers
// into it stay valid in the meantime. No group builder may call registry() or find_command,
// because re-entering the initialisation is undefined behaviour.
const std::vector<CommandSpec>& registry() {
  static const std::vector<CommandSpec> list = build_command_registry();
  return list;
}

// Scans linearly and compares the whole id, case included, so "Session.New" does not find
// "session.new". An unknown id gives nullptr, which callers must check. The pointer refers to the
// shared registry entry and must not be deleted.
const CommandSpec* find_command(std::string_view id) {
  for (const auto& s : registry()) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

}  // namespace ostrel::engine
