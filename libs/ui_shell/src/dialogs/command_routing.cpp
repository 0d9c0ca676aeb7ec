// Which commands need the user's input first, the dialog each opens with its
// defaults, and the question asked before clips and files are removed.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/inspect.hpp"
#include "ostrel/engine/score.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/utf8.hpp"
#include "ostrel/ui_shell/dialogs.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/list_orders.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

namespace {

// Gives nothing for a variable that is unset or not valid UTF-8. A variable set to an empty text
// counts as set and comes back as an empty string.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !platform::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Suggested paths carry the session's name; a "/" or ".." in it must not
// point the suggestion elsewhere.
std::string safe_name(const engine::Engine& engine) { return engine::sanitize_file_name(engine.session().name); }

// The exact ids are tested before the search for "session": "file.export_session_text" contains
// that word too and would otherwise get ".ostp". An id that matches nothing gets no extension.
std::string extension_for(std::string_view id) {
  if (id == "file.export_midi") return ".mid";
  if (id == "file.print_score") return ".svg";
  if (id == "file.export_notation_editor") return ".musicxml";
  if (id == "file.export_clip_groups") return ".osgrp";
  if (id == "file.export_session_text") return ".txt";
  if (id.find("session") != std::string_view::npos) return ".ostp";
  return {};
}

// Suggests a folder named after the session with the session file inside it: with home "/home/u"
// and the name "Demo", "/home/u/Demo/Demo.ostp". An empty home gives the bare file name
// "Demo.ostpz". `id` becomes the dialog's command, so the save variants share this one form.
modal::Path save_as_dialog(const engine::Engine& engine, std::string_view id) {
  const std::string home = home_text();
  const std::string name = safe_name(engine);
  modal::Path p;
  p.command = std::string(id);
  p.title = "Save Session As";
  p.key = "path";
  p.path = home.empty() ? fmt::format("{}.{}", name, "ostpz") : fmt::format("{}/{}/{}.ostp", home, name, name);
  return p;
}

// Starts at the home folder with no file name, since the user has to pick a file that exists.
modal::Path open_dialog(std::string_view id, std::string title) {
  modal::Path p;
  p.command = std::string(id);
  p.title = std::move(title);
  p.path = home_text();
  p.key = "path";
  return p;
}

modal::Number number_dialog(std::string_view id, std::string label, std::string key, std::string unit, double value) {
  return modal::Number{std::string(id), std::move(label), std::move(key), std::move(unit), value};
}

std::string in_quotes(std::string_view name) { return fmt::format("\"{}\"", name); }

// Forms the plural by adding "s", so it suits nouns such as "clip" and "file"; zero takes the
// plural as well.
std::string plural(std::size_t n, std::string_view noun) {
  return n == 1 ? fmt::format("1 {}", noun) : fmt::format("{} {}s", n, noun);
}

}  // namespace

// HOME wins over USERPROFILE, and "." stands in when neither can be read. The result can be empty
// when the variable is set but empty, which `save_as_dialog` handles.
std::string home_text() {
  if (auto home = env_text("HOME")) return *home;
  if (auto profile = env_text("USERPROFILE")) return *profile;
  return ".";
}

// Reads the command's parameter hint and names the path argument it begins with, "path" or "dir".
// A path that comes later in the hint is not noticed, and an unknown command gives nothing.
std::optional<std::string_view> command_path_param(std::string_view id) {
  const engine::CommandSpec* spec = engine::find_command(id);
  if (spec == nullptr) return std::nullopt;
  const std::string_view hint = spec->params;
  // An optional path is asked for where the menu item would otherwise
  // write nothing at all (the session text) or print nowhere.
  if (hint.starts_with("{path?"))
    return id == "file.print_score" || id == "file.export_session_text" ? std::optional<std::string_view>("path")
                                                                        : std::nullopt;
  // Has to come after the "{path?" test: an optional path also starts with "{path" and would be
  // taken here as a required one.
  if (hint.starts_with("{path")) return "path";
  if (hint.starts_with("{dir")) return "dir";
  return std::nullopt;
}

std::string suggested_bounce_path(const engine::Engine& engine) {
  std::string folder;
  // A session path without a folder part, such as a bare file name, falls back to the home folder
  // like a session never saved. For "/music/Demo.ostp" with the session name "Demo" the result is
  // "/music/Demo Bounce.wav".
  if (const auto& p = engine.session_path(); p && !p->parent_path().empty()) folder = p->parent_path().string();
  else folder = home_text();
  return fmt::format("{}/{} Bounce.wav", folder, safe_name(engine));
}

namespace {

using Dialog = std::optional<ModalDialog>;
using Engine = engine::Engine;

// The commands that open a dialog of their own before they run, and the
// dialog each opens with its defaults: the one list both the menus (which
// commands ask first) and the dialogs (what they ask) read.
struct DialogCommand {
  std::string_view id;
  // An empty result means that there is nothing to ask for in the present state of the session, so
  // no dialog opens for the command.
  Dialog (*open)(const Engine& engine, std::string_view id);
};

Dialog session_setup_dialog(const Engine& engine, std::string_view) {
  const model::Session& s = engine.session();
  // Opens at the session's own depth, so OK without a change keeps it.
  const std::string_view depth = s.bit_depth == model::BitDepthSetting::Int16     ? "16"
                                 : s.bit_depth == model::BitDepthSetting::Float32 ? "32f"
                                                                                  : "24";
  // Every depth other than Int16 and Float32 is shown as "24".
  return modal::SessionSetup{std::string(engine::frame_rate_label(s.frame_rate)), std::string(depth)};
}

Dialog score_setup_dialog(const Engine& engine, std::string_view) {
  const engine::ScoreSetup score = engine::read_score_setup(engine.session());
  return modal::ScoreSetup{score.title, score.composer, score.bars_per_system, score.show_track_names};
}

Dialog bounce_dialog(const Engine& engine, std::string_view) {
  modal::Bounce b;
  b.path = suggested_bounce_path(engine);
  return b;
}

// The Setup menu's positions and offsets open with what they read now, so
// OK without a change keeps them.
std::int64_t insertion_point(const Engine& engine) { return std::max<std::int64_t>(engine.session().edit.selection.start, 0); }

// `insertion_point` raises a negative selection start to 0, so the text shown here and in the
// feet+frames dialog is formatted from the session's start at the earliest.
Dialog current_timecode_dialog(const Engine& engine, std::string_view id) {
  return modal::Text{std::string(id), "Current Timecode Position", "timecode",
                     "Timecode at the insertion point (HH:MM:SS:FF)",
                     engine.session().format_position(insertion_point(engine), timebase::TimeFormat::Timecode)};
}

Dialog current_feet_frames_dialog(const Engine& engine, std::string_view id) {
  return modal::Text{std::string(id), "Current Feet+Frames Position", "feet_frames",
                     "Feet+frames at the insertion point (F+FF)",
                     engine.session().format_position(insertion_point(engine), timebase::TimeFormat::FeetFrames)};
}

Dialog group_dialog(const Engine& engine, std::string_view) {
  const model::Session& s = engine.session();
  modal::Group g;
  // The number comes from how many groups there are: with three groups the dialog opens with
  // "Group 4".
  g.name = fmt::format("Group {}", s.groups.size() + 1);
  g.members = track_checklist_rows(s.tracks, s.edit.selected_tracks);
  return g;
}

// Ids in the selection that no longer match a track are skipped. With no match left there is no
// dialog.
Dialog rename_track_dialog(const Engine& engine, std::string_view) {
  const model::Session& s = engine.session();
  // The first selected track, as its name plate's double click renames it.
  for (std::uint64_t selected : s.edit.selected_tracks)
    if (const model::Track* t = s.track_by_id(selected)) return modal::RenameTrack{t->name, t->id};
  return std::nullopt;
}

// With several clips selected the dialog is for the first id that `selected_clip_ids` returns, and
// the others are not renamed through it.
Dialog rename_clip_dialog(const Engine& engine, std::string_view) {
  const model::Session& s = engine.session();
  const auto targets = engine::selected_clip_ids(s);
  if (targets.empty()) return std::nullopt;
  const model::Clip* clip = s.find_clip(targets.front());
  if (clip == nullptr) return std::nullopt;
  return modal::RenameClip{clip->name, clip->id};
}

// Opens on the first selected track, so Enter alone keeps to it. With no
// track at all the command runs and says why it cannot.
Dialog scroll_to_track_dialog(const Engine& engine, std::string_view) {
  const model::Session& s = engine.session();
  if (s.tracks.empty()) return std::nullopt;
  modal::ScrollToTrack pick;
  // Stops at the first selected id that still has a track. If there is none, `highlighted` keeps
  // its default and the dialog opens all the same.
  for (std::uint64_t selected : s.edit.selected_tracks)
    if (s.track_by_id(selected) != nullptr) {
      pick.highlighted = selected;
      break;
    }
  return pick;
}

Dialog remove_prompt(const Engine& engine, std::string_view) {
  const auto& edit = engine.session().edit;
  // The return value can be ignored: `d` stays empty when there is nothing to remove, and that
  // already tells the caller that no dialog opens.
  Dialog d;
  (void)open_remove_prompt(d, engine, edit.selected_clips, edit.selected_sources);
  return d;
}

Dialog save_dialog(const Engine& engine, std::string_view id) {
  // A session that has a path is saved without a question. One without a path asks for it, and the
  // dialog then carries "session.save_as" instead of "session.save", while the other two save
  // commands keep their own id.
  if (id == "session.save" && engine.session_path()) return std::nullopt;
  return save_as_dialog(engine, id == "session.save" ? std::string_view("session.save_as") : id);
}

// Each id appears once, and an entry here takes precedence over the general path dialog that
// `command_dialog_for` builds from a command's parameter hint. An entry added here also makes
// `is_input_command` true for its id.
constexpr DialogCommand kDialogCommands[] = {
    {"track.new", [](const Engine&, std::string_view) -> Dialog { return modal::NewTracks{}; }},
    {"session.new", [](const Engine&, std::string_view) -> Dialog { return modal::NewSession{}; }},
    {"setup.session", session_setup_dialog},
    {"file.score_setup", score_setup_dialog},
    {"file.bounce_mix", bounce_dialog},
    {"edit.fades_create", [](const Engine&, std::string_view) -> Dialog { return modal::Fades{}; }},
    {"edit.strip_silence", [](const Engine&, std::string_view) -> Dialog { return modal::StripSilence{}; }},
    {"edit.shift",
     [](const Engine&, std::string_view id) -> Dialog {
       return number_dialog(id, "Shift (seconds)", "by_seconds", "s", 1.0);
     }},
    {"edit.repeat",
     [](const Engine&, std::string_view id) -> Dialog { return number_dialog(id, "Repeat", "count", "times", 2.0); }},
    {"event.quantize",
     [](const Engine&, std::string_view id) -> Dialog {
       return number_dialog(id, "Quantize strength", "strength", "%", 100.0);
     }},
    {"event.transpose",
     [](const Engine&, std::string_view id) -> Dialog {
       return number_dialog(id, "Transpose", "semitones", "semitones", 12.0);
     }},
    {"setup.current_timecode", current_timecode_dialog},
    {"setup.current_feet_frames", current_feet_frames_dialog},
    {"setup.external_timecode_offset",
     [](const Engine& engine, std::string_view id) -> Dialog {
       return number_dialog(id, "External Timecode Offset", "frames", "frames",
                            engine::sync_offset_frames(engine.session(), "sync.external_offset"));
     }},
    {"setup.video_sync_offset",
     [](const Engine& engine, std::string_view id) -> Dialog {
       return number_dialog(id, "Video Sync Offset", "frames", "frames",
                            engine::sync_offset_frames(engine.session(), "video.sync_offset"));
     }},
    {"track.group", group_dialog},
    {"track.rename", rename_track_dialog},
    {"clip.rename", rename_clip_dialog},
    {"clip.clear", remove_prompt},
    {"track.scroll_to", scroll_to_track_dialog},
    {"session.open", [](const Engine&, std::string_view id) -> Dialog { return open_dialog(id, "Open Session"); }},
    {"file.import_midi", [](const Engine&, std::string_view id) -> Dialog { return open_dialog(id, "Import MIDI"); }},
    {"file.import_audio", [](const Engine&, std::string_view id) -> Dialog { return open_dialog(id, "Import Audio"); }},
    {"session.save", save_dialog},
    {"session.save_as", save_dialog},
    {"session.save_copy", save_dialog},
};

// The pointer refers to the constant table, so it stays valid for the life of the program; null
// means that the command has no dialog of its own.
const DialogCommand* dialog_command(std::string_view id) {
  const auto it = std::find_if(std::begin(kDialogCommands), std::end(kDialogCommands),
                               [&](const DialogCommand& c) { return c.id == id; });
  return it == std::end(kDialogCommands) ? nullptr : &*it;
}

}  // namespace

// Looks at the id alone, not at the session. It can therefore be true where `command_dialog_for`
// returns nothing, as for "session.save" when the session already has a path.
bool is_input_command(std::string_view id) { return dialog_command(id) != nullptr || command_path_param(id).has_value(); }

std::optional<ModalDialog> command_dialog_for(const engine::Engine& engine, std::string_view id) {
  // The table's answer is final even when it is empty: a "track.rename" with no track selected
  // does not go on to the path dialog below.
  if (const DialogCommand* c = dialog_command(id)) return c->open(engine, id);
  const engine::CommandSpec* spec = engine::find_command(id);
  if (spec == nullptr) return std::nullopt;
  const auto key = command_path_param(id);
  if (!key) return std::nullopt;
  std::string_view label = spec->label;
  // The title names the item without the dots that say it asks for more.
  for (const std::string_view dots : {std::string_view("\u2026"), std::string_view("...")})
    while (label.ends_with(dots)) label.remove_suffix(dots.size());
  modal::Path p;
  p.command = std::string(id);
  p.title = fmt::format("{} \u2014 {}", spec->menu.empty() ? std::string_view("File") : spec->menu.back(), label);
  const std::string home = home_text();
  // Commands that read a file or take a folder start at the home folder, with a closing slash and
  // no name. The rest get a full suggestion, so "file.export_midi" in a session named "Demo"
  // proposes "Demo.mid" there.
  if (id.find("import") != std::string_view::npos || id.find("open") != std::string_view::npos || *key == "dir")
    p.path = fmt::format("{}/", home);
  else p.path = fmt::format("{}/{}{}", home, safe_name(engine), extension_for(id));
  p.key = std::string(*key);
  return p;
}

// A returned text is the reason to show instead of the dialog; an empty result lets the dialog
// open.
std::optional<std::string> command_dialog_refusal(const UiApp& app, std::string_view id) {
  // The progress window of the running bounce stands where the dialog would;
  // the bounce it would start is refused anyway.
  if (id == "file.bounce_mix" || id == "ui.bounce_dialog") return app.bounce_refusal();
  return std::nullopt;
}

// True means that the request has been dealt with, by a dialog or by a refusal in the status line.
// False means that no dialog was opened and `app.dialog` is as it was, so the command is still to
// be run.
bool open_command_dialog(UiApp& app, std::string_view id) {
  // Cleared before the outcome is known, so a pending command is dropped even if this request is
  // refused or needs no dialog.
  app.pending_command.reset();
  if (auto refused = command_dialog_refusal(app, id)) {
    app.ui_state.status = std::move(*refused);
    return true;
  }
  auto dialog = command_dialog_for(app.engine(), id);
  if (!dialog) return false;
  // Replaces whatever dialog was open before.
  app.dialog = std::move(*dialog);
  return true;
}

// Builds the question in up to three sentences: what is removed, which timeline clips go along
// with the files, and whether the files stay on disk. The counts come from the clips and sources
// found in the session, not from the number of ids passed, and nothing found gives no text.
std::optional<std::string> remove_prompt_text(const model::Session& session, std::span<const std::uint64_t> clip_ids,
                                              std::span<const std::uint64_t> source_ids) {
  const std::unordered_set<std::uint64_t> selected(clip_ids.begin(), clip_ids.end());
  const std::vector<std::string_view> clips = clip_names_by_ids(session, selected);
  const std::vector<const model::Source*> files = sources_by_ids(session, source_ids);
  const std::size_t k = clips.size(), f = files.size();
  if (k == 0 && f == 0) return std::nullopt;

  std::string subject;
  // A single item is named and several are counted. One clip "Kick" reads `the clip "Kick"`, while
  // two clips and one file fall through to the last case and read "2 clips and 1 file".
  if (k == 1 && f == 0) subject = "the clip " + in_quotes(clips.front());
  else if (k == 0 && f == 1) subject = "the file " + in_quotes(files.front()->name);
  else if (k == 0) subject = fmt::format("{} files", f);
  else if (f == 0) subject = fmt::format("{} clips", k);
  else subject = fmt::format("{} and {}", plural(k, "clip"), plural(f, "file"));
  std::string text = fmt::format("Remove {} from the session?", subject);

  std::vector<std::uint64_t> file_ids;
  for (const model::Source* src : files) file_ids.push_back(src->id);
  const std::vector<SourceUse> uses = clips_using_sources(session, file_ids, selected);
  // Each entry stands for one file in use, and its `clips` are added up for the total. Two files,
  // one with two clips and one with a single clip, give `used` 2 and `total` 3, so the text says
  // "They are used by 3 clips on the timeline, which are removed too."
  const std::size_t used = uses.size();
  std::size_t total = 0;
  for (const SourceUse& u : uses) total += u.clips;
  if (used >= 1) {
    const std::string phrase = total == 1 ? std::string("a clip on the timeline, which is removed too.")
                                          : fmt::format("{} clips on the timeline, which are removed too.", total);
    // The order of the cases matters. A lone file was named in the first sentence, so "It" is
    // enough; one used file among several has to be named. `used == f` is reached with at least
    // two files, and the last case covers a part of them, such as 2 of 3.
    if (used == 1 && f == 1) text += fmt::format(" It is used by {}", phrase);
    else if (used == 1) text += fmt::format(" {} is used by {}", in_quotes(uses.front().name), phrase);
    else if (used == f) text += fmt::format(" They are used by {}", phrase);
    else text += fmt::format(" {} of the files are used by {}", used, phrase);
  }
  // `none_of` is true for an empty list, so `f >= 1` keeps the sentence out when clips alone are
  // removed. One unsaved file among several leaves it out for all of them, since it would not hold
  // for that one.
  if (f >= 1 && std::none_of(files.begin(), files.end(), [](const model::Source* s) { return s->unsaved; }))
    text += f == 1 ? " The file stays on disk." : " The files stay on disk.";
  return text;
}

// Returns false and leaves `dialog` alone when there is nothing to remove. Otherwise the dialog
// gets the ids as they were passed, together with the finished question.
bool open_remove_prompt(std::optional<ModalDialog>& dialog, const engine::Engine& engine,
                        std::span<const std::uint64_t> clips, std::span<const std::uint64_t> sources) {
  auto text = remove_prompt_text(engine.session(), clips, sources);
  if (!text) return false;
  dialog = modal::ClearClips{{clips.begin(), clips.end()}, {sources.begin(), sources.end()}, std::move(*text)};
  return true;
}

// Fills the same form as a new group, but with the group's own name, flags and members instead of
// the track selection. An unknown id returns false and leaves `dialog` untouched.
bool open_modify_group_dialog(std::optional<ModalDialog>& dialog, const engine::Engine& engine, std::uint64_t id) {
  const model::Session& s = engine.session();
  const model::Group* group = s.group_by_id(id);
  if (group == nullptr) return false;
  modal::Group g;
  // `modify` and the group's id mark the form as a change to an existing group; `group_dialog`
  // leaves both at their defaults.
  g.modify = true;
  g.group = id;
  g.name = group->name;
  g.edit = group->edit;
  g.mix = group->mix;
  g.members = track_checklist_rows(s.tracks, group->members);
  dialog = std::move(g);
  return true;
}

}  // namespace ostrel::ui_shell
