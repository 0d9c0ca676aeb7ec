// The track command group: its table, track creation, names and comments,
// the click track, track order, strip switches and the commands that only
// set one field or answer. Groups, routing and folders, per-track state,
// playlists, deletion, copies, splits and commits have files of their own.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "groups.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/availability.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/names.hpp"
#include "ostrel/engine/track_folders.hpp"
#include "ostrel/model/text.hpp"
#include "ostrel/timebase/text.hpp"
#include "spec_row.hpp"
#include "track_handlers.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine::cmd {

namespace trk {

// Turns the model's error into a command error, so handlers can pass it straight on.
tl::expected<std::uint64_t, CommandError> new_id(model::Session& session) {
  auto id = session.new_id();
  if (!id) return tl::unexpected(CommandError::failed(id.error().message()));
  return *id;
}

// The same error conversion for adding a track.
tl::expected<std::uint64_t, CommandError> add_track(model::Session& session, model::TrackKind kind,
                                                    model::ChannelFormat format, std::optional<std::string_view> name) {
  auto id = session.add_track(kind, format, name);
  if (!id) return tl::unexpected(CommandError::failed(id.error().message()));
  return *id;
}

// Tells three outcomes apart: a lookup error is passed on, a missing argument is refused with the
// key in the message, and otherwise the id is returned.
tl::expected<std::uint64_t, CommandError> required_track(const Engine& engine, std::string_view command,
                                                         const Json& params, std::string_view key) {
  auto id = resolve_track_arg(engine, command, params, key);
  if (!id) return tl::unexpected(id.error());
  if (!*id) return refuse(command, fmt::format("`{}` required", key));
  return **id;
}

// Places a track after the anchor and everything nested in it. With the order A, F, x, y, B, where
// x and y are inside F, moving A below F gives F, x, y, A, B.
void move_below_contents(model::Session& session, std::uint64_t track, std::uint64_t anchor) {
  auto& tracks = session.tracks;
  auto it = std::find_if(tracks.begin(), tracks.end(), [&](const model::Track& t) { return t.id == track; });
  // The anchor test must come before the erase: a track used as its own anchor would no longer be
  // found and would land at the end.
  if (it == tracks.end() || track == anchor) return;
  model::Track moving = std::move(*it);
  tracks.erase(it);
  // Searched for only now, because erasing invalidates iterators into the list. If the anchor does
  // not exist, the track goes to the end.
  auto at = std::find_if(tracks.begin(), tracks.end(), [&](const model::Track& t) { return t.id == anchor; });
  if (at != tracks.end()) {
    // Steps over the anchor itself; the loop then passes the unbroken run of tracks nested in it.
    ++at;
    while (at != tracks.end() && is_nested_in(tracks, *at, anchor)) ++at;
  }
  tracks.insert(at, std::move(moving));
}

}  // namespace trk

namespace {

using trk::find;
using trk::refuse;

constexpr std::int64_t kMaxNewTracks = 128;

// `count` rounded half away from zero and kept within 1..128; anything
// that is not a finite number counts as 1.
std::int64_t new_track_count(const Json& params) {
  const Json* v = find(params, "count");
  if (!v) return 1;
  // Must be tested first, since the library also reports unsigned numbers as integers. Read as
  // signed, a huge count could turn negative and end up as 1 and not 128.
  if (v->is_number_unsigned()) {
    return static_cast<std::int64_t>(std::clamp<std::uint64_t>(v->get<std::uint64_t>(), 1, kMaxNewTracks));
  }
  // Zero and negative counts become 1.
  if (v->is_number_integer()) return std::clamp<std::int64_t>(v->get<std::int64_t>(), 1, kMaxNewTracks);
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d)) return 1;
    // Clamped before the cast, because a double such as 1e30 does not fit the integer type. 2.5
    // gives 3, 0.2 gives 1 and 1e30 gives 128.
    return static_cast<std::int64_t>(std::clamp(std::round(d), 1.0, static_cast<double>(kMaxNewTracks)));
  }
  return 1;
}

// Used when the call names no format. Kinds not listed here, such as audio, start as mono.
model::ChannelFormat default_format(model::TrackKind kind) {
  using K = model::TrackKind;
  using L = model::ChannelFormat::Layout;
  switch (kind) {
    case K::Aux:
    case K::Master:
    case K::Instrument:
    case K::Folder: return L::Stereo;
    default: return L::Mono;
  }
}

// Gives a folder track a bus of its own, named after the track, as input.
tl::expected<void, CommandError> give_folder_bus(model::Session& s, std::uint64_t id) {
  model::Track* t = s.track_by_id(id);
  if (!t) return {};
  // The folder has no bus yet, so no bus id is passed; track_rename passes the existing one.
  const std::string name = folder_bus_name(s.busses, t->name, std::nullopt);
  const model::ChannelFormat format = t->format;
  auto bus = s.ensure_bus(name, format);
  if (!bus) return tl::unexpected(CommandError::failed(bus.error().message()));
  // Looked up again by id, so nothing relies on the pointer taken before the bus was added.
  s.track_by_id(id)->mixer.input = model::Route::to_bus(*bus);
  return {};
}

// Creates the tracks and makes them the selection. All arguments are read before the session is
// opened for change, so an unknown kind or format adds nothing.
CommandResult new_tracks(Engine& e, const Json& p) {
  constexpr std::string_view id = "track.new";
  const std::int64_t count = new_track_count(p);
  model::TrackKind kind = model::TrackKind::Audio;
  if (auto text = param_str(p, "kind")) {
    auto parsed = model::parse_track_kind(*text);
    if (!parsed) return refuse(id, fmt::format("unknown kind `{}`", platform::quoted_text(*text)));
    kind = *parsed;
  }
  // Depends on the kind, which therefore has to be parsed first; a given format then replaces it.
  model::ChannelFormat format = default_format(kind);
  if (auto text = param_str(p, "format")) {
    auto parsed = model::ChannelFormat::parse(*text);
    if (!parsed) return refuse(id, fmt::format("unknown format `{}`", platform::quoted_text(*text)));
    format = *parsed;
  }
  // Keeps note of texts that were cut to their limit, so that the answer can tell the caller.
  TextCuts cuts;
  std::optional<std::string> name;
  if (auto given = param_str(p, "name")) name = cuts.keep("name", *given, kNameChars);
  const auto timebase = param_str(p, "timebase");
  // Only used for instrument tracks, though read for every kind.
  const std::string instrument(param_str(p, "instrument").value_or("subtractive_synth"));

  model::Session& s = e.session_mut();
  std::vector<std::uint64_t> ids;
  for (std::int64_t i = 0; i < count; ++i) {
    // Each round passes the same name, so the names the tracks end up with can differ from it.
    auto tid = trk::add_track(s, kind, format, name);
    if (!tid) return tl::unexpected(tid.error());
    model::Track& t = *s.track_by_id(*tid);
    // Any text other than "ticks" turns the tick timebase off; without the argument the track
    // keeps its default.
    if (timebase) t.ticks_timebase = *timebase == "ticks";
    if (kind == model::TrackKind::Instrument) t.instrument = new_insert(instrument);
    if (kind == model::TrackKind::Folder) {
      if (auto made = give_folder_bus(s, *tid); !made) return tl::unexpected(made.error());
    }
    ids.push_back(*tid);
  }
  // Replaces the earlier track selection.
  s.edit.selected_tracks = ids;
  Json out{{"tracks", ids}};
  if (cuts.any()) {
    // The cut name may be taken already: the answer gives the names the
    // tracks got ("… 1", "… 2" where it was), the first under `name`.
    Json names = Json::array();
    for (std::uint64_t tid : ids) names.push_back(s.track_by_id(tid)->name);
    // Only set when a name was cut, so an ordinary answer holds just the track ids.
    out["name"] = names.front();
    out["names"] = std::move(names);
  }
  cuts.tell(out);
  return out;
}

}  // namespace

CommandResult track_new(Engine& e, const Json& p) { return new_tracks(e, p); }

// Renames a track and, for a folder fed by a bus, the bus with it. The name is trimmed and cut
// first, then checked against the other tracks, and the session is opened for change only if
// something will differ.
CommandResult track_rename(Engine& e, const Json& p) {
  constexpr std::string_view id = "track.rename";
  auto track = trk::required_track(e, id, p);
  if (!track) return tl::unexpected(track.error());
  auto raw = param_str(p, "name");
  std::string_view trimmed = raw ? timebase::trim_unicode_whitespace(*raw) : std::string_view();
  // A name of nothing but whitespace counts as missing.
  if (trimmed.empty()) return refuse(id, "`name` required");
  TextCuts cuts;
  // Cut before the comparison below, so that the name checked for duplicates is the one that will
  // be stored.
  const std::string name = cuts.keep("name", trimmed, kNameChars);
  Json out{{"name", name}};
  cuts.tell(out);

  const model::Session& now = e.session();
  for (const auto& t : now.tracks) {
    // The track itself is left out, so giving it the name it already has is not refused. The
    // comparison is exact, including upper and lower case.
    if (t.id != *track && t.name == name) return refuse(id, fmt::format("a track named `{}` already exists", name));
  }
  const model::Track* t = now.track_by_id(*track);
  // True for a folder track whose input is a bus, which is how give_folder_bus sets one up.
  const bool routing = t->kind == model::TrackKind::Folder && t->mixer.input.kind == model::Route::Kind::Bus;
  const std::uint64_t bus = t->mixer.input.bus;
  // An unchanged name ends here, but a folder whose bus does not keep its default name goes on, so
  // the same name can be used to bring the bus back in line.
  if (name == t->name && (!routing || bus_keeps_default_name(now.busses, name, bus))) return out;

  model::Session& s = e.session_mut();
  s.track_by_id(*track)->name = name;
  if (routing) {
    // Worked out before the loop, because the helper reads the same list of busses that the loop
    // changes.
    std::string bus_name = folder_bus_name(s.busses, name, bus);
    for (auto& b : s.busses) {
      if (b.id == bus) b.name = bus_name;
    }
  }
  return out;
}

CommandResult track_comments(Engine& e, const Json& p) {
  auto track = trk::required_track(e, "track.comments", p);
  if (!track) return tl::unexpected(track.error());
  TextCuts cuts;
  // A missing `comments` argument counts as empty text and so clears the comments.
  std::string comments = cuts.keep("comments", param_str(p, "comments").value_or(""), kCommentChars);
  e.session_mut().track_by_id(*track)->comments = std::move(comments);
  Json out = Json::object();
  cuts.tell(out);
  return out;
}

// Takes no arguments. Each successful call adds another mono aux track and switches the click on.
CommandResult track_create_click(Engine& e, const Json&) {
  model::Session& s = e.session_mut();
  auto id = trk::add_track(s, model::TrackKind::Aux, model::ChannelFormat::Layout::Mono, "Click");
  if (!id) return tl::unexpected(id.error());
  s.track_by_id(*id)->comments = "click";
  s.edit.click = true;
  return Json{{"track", *id}};
}

// Moves one track to an index in the track list. The list order is all that changes; folder
// membership is not touched here.
CommandResult track_move(Engine& e, const Json& p) {
  auto track = trk::required_track(e, "track.move", p);
  if (!track) return tl::unexpected(track.error());
  // The value used when `to` is missing or not a number, which puts the track first.
  std::int64_t to = 0;
  if (const Json* v = find(p, "to"); v && v->is_number()) {
    if (v->is_number_float()) {
      double d = v->get<double>();
      // A fraction is rounded to the nearest index, and a value that is not finite counts as 0.
      to = std::isfinite(d) ? saturating_round(d) : 0;
    } else {
      to = param_i64_or(p, "to", 0);
    }
  }
  auto& tracks = e.session_mut().tracks;
  auto it = std::find_if(tracks.begin(), tracks.end(), [&](const model::Track& t) { return t.id == *track; });
  if (it == tracks.end()) return Json::object();
  model::Track moving = std::move(*it);
  tracks.erase(it);
  // The index counts positions after the track has been taken out. With A, B, C, D, moving B to 2
  // gives A, C, B, D. Anything from 3 up puts it last, and a negative index puts it first.
  auto index = static_cast<std::size_t>(std::clamp<std::int64_t>(to, 0, static_cast<std::int64_t>(tracks.size())));
  tracks.insert(tracks.begin() + static_cast<std::ptrdiff_t>(index), std::move(moving));
  return Json::object();
}

// Sets one bypass state on all inserts of the targets. Without a boolean `bypass` it works as a
// switch for the whole set, so tracks in mixed states end up alike.
CommandResult track_bypass_inserts(Engine& e, const Json& p) {
  auto targets = resolve_tracks_arg(e, "track.bypass_inserts", p);
  if (!targets) return tl::unexpected(targets.error());
  model::Session& s = e.session_mut();
  bool value = false;
  if (const Json* v = find(p, "bypass"); v && v->is_boolean()) {
    value = v->get<bool>();
  } else {
    for (std::uint64_t id : *targets) {
      const model::Track* t = s.track_by_id(id);
      // A target id without a track settles the choice as bypass, and the remaining targets are
      // not looked at.
      if (!t) {
        value = true;
        break;
      }
      // One active insert anywhere is enough to bypass them all; empty slots do not count. If
      // every insert is already bypassed the value stays false, and the call turns them all back
      // on.
      for (const auto& slot : t->mixer.inserts) value = value || (slot && !slot->bypass);
    }
  }
  for (std::uint64_t id : *targets) {
    if (model::Track* t = s.track_by_id(id)) {
      for (auto& slot : t->mixer.inserts) {
        if (slot) slot->bypass = value;
      }
    }
  }
  return Json{{"bypass", value}};
}

// Unlike the insert bypass this is no switch: without an argument it mutes, and unmuting needs
// `mute` set to false.
CommandResult track_mute_sends(Engine& e, const Json& p) {
  auto targets = resolve_tracks_arg(e, "track.mute_sends", p);
  if (!targets) return tl::unexpected(targets.error());
  const bool mute = param_bool_or(p, "mute", true);
  model::Session& s = e.session_mut();
  for (std::uint64_t id : *targets) {
    if (model::Track* t = s.track_by_id(id)) {
      for (auto& send : t->mixer.sends) {
        if (send) send->mute = mute;
      }
    }
  }
  return Json{{"mute", mute}};
}

// Turns input monitoring on for every armed track and leaves the other tracks alone. The answer
// counts the armed tracks, including those that were monitoring already.
CommandResult track_set_record_to_input_only(Engine& e, const Json&) {
  std::uint64_t armed = 0;
  bool change = false;
  for (const auto& t : e.session().tracks) {
    if (!t.mixer.record_arm) continue;
    ++armed;
    // Looks for a needed change on the read-only session first, so a call that would change
    // nothing does not open it for writing.
    change = change || !t.mixer.input_monitor;
  }
  if (change) {
    for (auto& t : e.session_mut().tracks) {
      if (t.mixer.record_arm) t.mixer.input_monitor = true;
    }
  }
  return Json{{"tracks", armed}};
}

CommandResult track_scroll_to(Engine& e, const Json& p) {
  auto track = trk::required_track(e, "track.scroll_to", p);
  if (!track) return tl::unexpected(track.error());
  // The command's only effect on the session is the selection, which is replaced by this one
  // track.
  e.session_mut().edit.selected_tracks = {*track};
  return Json{{"track", *track}};
}

// Changes nothing in the session and gives the same answer on every call.
CommandResult track_clear_clip_indicators(Engine&, const Json&) { return Json{{"cleared", true}}; }

// Counts first and removes afterwards, so the session is opened for change only if some target has
// a trim lane.
CommandResult track_clear_trim_automation(Engine& e, const Json& p) {
  auto targets = resolve_tracks_arg(e, "track.clear_trim_automation", p);
  if (!targets) return tl::unexpected(targets.error());
  const model::AutoParam trim = model::AutoParam::trim();
  std::uint64_t count = 0;
  for (std::uint64_t id : *targets) {
    const model::Track* t = e.session().track_by_id(id);
    // Counts tracks and not lanes: a track adds one however many trim lanes it holds.
    if (t && std::any_of(t->automation.begin(), t->automation.end(),
                         [&](const model::AutomationLane& l) { return l.param == trim; })) {
      ++count;
    }
  }
  if (count > 0) {
    model::Session& s = e.session_mut();
    for (std::uint64_t id : *targets) {
      if (model::Track* t = s.track_by_id(id)) remove_trim_lanes(t->automation);
    }
  }
  return Json{{"tracks", count}};
}

CommandResult track_folder_toggle(Engine& e, const Json& p) {
  auto track = trk::required_track(e, "track.folder_toggle", p);
  if (!track) return tl::unexpected(track.error());
  model::Track* t = e.session_mut().track_by_id(*track);
  const Json* open = find(p, "open");
  // An `open` that is missing or not a boolean flips the current state. The answer carries the
  // state after the change.
  t->folder_open = open && open->is_boolean() ? open->get<bool>() : !t->folder_open;
  return Json{{"open", t->folder_open}};
}

// Assigns the targets to a VCA track. A missing or null `vca` removes the assignment.
CommandResult track_vca(Engine& e, const Json& p) {
  constexpr std::string_view id = "track.vca";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  std::optional<std::uint64_t> vca;
  if (const Json* v = find(p, "vca"); v && !v->is_null()) {
    auto found = resolve_track_arg(e, id, p, "vca");
    if (!found) return tl::unexpected(found.error());
    // Tested before any target is touched, so a track of the wrong kind leaves all assignments as
    // they were.
    if (e.session().track_by_id(**found)->kind != model::TrackKind::Vca) {
      return refuse(id, "`vca` must be a VCA Master track");
    }
    vca = **found;
  }
  model::Session& s = e.session_mut();
  for (std::uint64_t t : *targets) {
    if (model::Track* track = s.track_by_id(t)) track->mixer.vca = vca;
  }
  return Json{{"vca", vca ? Json(*vca) : Json(nullptr)}};
}

// Sets the algorithm name on the targets. Both a missing argument and the text "none" clear it,
// and the answer then gives null.
CommandResult track_elastic(Engine& e, const Json& p) {
  auto targets = resolve_tracks_arg(e, "track.elastic", p);
  if (!targets) return tl::unexpected(targets.error());
  TextCuts cuts;
  std::optional<std::string> algorithm;
  // The name is stored as text and is not compared with the list given in the command's hint.
  if (auto text = param_str(p, "algorithm"); text && *text != "none") algorithm = cuts.keep("algorithm", *text);
  model::Session& s = e.session_mut();
  for (std::uint64_t t : *targets) {
    if (model::Track* track = s.track_by_id(t)) track->elastic = algorithm;
  }
  Json out{{"algorithm", algorithm ? Json(*algorithm) : Json(nullptr)}};
  cuts.tell(out);
  return out;
}

namespace {

using Check = AvailableFn;

// Takes the shortcut before the menu, the other way round from spec_row. Both the menu and the
// shortcut may be empty.
CommandSpec row(std::string_view id, std::string_view label, std::optional<std::string_view> shortcut,
                std::vector<std::string_view> menu, Check check, bool undoable, HandlerFn handler,
                std::string_view hint) {
  CommandSpec s = spec_row(id, label, std::move(menu), shortcut, hint,
                           undoable ? kJournaledUndoable : kJournaled, handler);
  // Replaces the check that spec_row put in, which allows the command at all times.
  s.available = check;
  return s;
}

}  // namespace

// Builds the table of the track group, one row per command. A command that is missing here is not
// offered, even if its handler exists.
std::vector<CommandSpec> track_commands() {
  const std::nullopt_t none = std::nullopt;
  // Shared by many rows: row() takes the menu by value, so each call moves from its own copy and
  // this one stays intact.
  const std::vector<std::string_view> track{"Track"};
  const std::vector<std::string_view> no_menu{};
  const Check any = &always_available;
  // Used by the rows whose target may be left out of the arguments.
  const Check sel = &require_selection;
  // Used by the rows that need a `track` argument: they require tracks in the session but no
  // selection.
  const Check tracks = &require_tracks;
  constexpr std::string_view targets_only = "{tracks?}";
  std::vector<CommandSpec> out;
  // Matches the 44 rows below. The number only saves reallocations, so a wrong count would do no
  // harm.
  out.reserve(44);
  out.push_back(row("track.new", "New...", "Cmd+Shift+N", track, any, true, &track_new,
                    "{count?: 1, format?: mono|stereo|5.1\u2026, kind?: audio|aux|master|midi|instrument|vca|folder, "
                    "name?, timebase?: samples|ticks, instrument?: plugin id}"));
  out.push_back(row("track.group", "Group...", "Cmd+G", track, sel, true, &track_group,
                    "{name?, tracks?, edit?: true, mix?: true}"));
  out.push_back(row("track.ungroup", "Delete Group", none, no_menu, any, true, &track_ungroup, "{group: id|name}"));
  out.push_back(
      row("track.group_toggle", "Toggle Group Active", none, no_menu, any, true, &track_group_toggle, "{group: id|name}"));
  out.push_back(row("track.group_modify", "Modify Group", none, no_menu, any, true, &track_group_modify,
                    "{group: id|name, name?, tracks?, edit?, mix?}"));
  out.push_back(row("track.duplicate", "Duplicate...", "Alt+Shift+D", track, sel, true, &track_duplicate,
                    "{tracks?, playlists?: true, automation?: true, inserts?: true, sends?: true}"));
  out.push_back(row("track.split_into_mono", "Split into Mono", none, track, sel, true, &track_split_into_mono,
                    targets_only));
  out.push_back(row("track.make_inactive", "Make Inactive", none, track, sel, true, &track_make_inactive,
                    "{tracks?, inactive?: bool}"));
  out.push_back(row("track.move_to_new_folder", "Move to New Folder...", "Cmd+Alt+Shift+N", track, sel, true,
                    &track_move_to_new_folder, "{tracks?, name?}"));
  out.push_back(row("track.move_to_folder", "Move to Folder", none, no_menu, sel, true, &track_move_to_folder,
                    "{tracks?, folder}"));
  out.push_back(row("track.remove_from_folder", "Remove from Folder", none, no_menu, sel, true,
                    &track_remove_from_folder, targets_only));
  // Two menu parts place the entry one level deeper, inside a submenu of "Track".
  out.push_back(row("track.change_width", "Change Track Width", none, {"Track", "Change Track Width"}, sel, true,
                    &track_change_width, "{tracks?, format: mono|stereo|\u2026}"));
  out.push_back(row("track.delete", "Delete", none, track, sel, true, &track_delete, targets_only));
  out.push_back(row("track.rename", "Rename Track", none, no_menu, tracks, true, &track_rename, "{track, name}"));
  out.push_back(
      row("track.comments", "Track Comments", none, no_menu, tracks, true, &track_comments, "{track, comments}"));
  out.push_back(row("track.color", "Track Color", none, no_menu, sel, true, &track_color,
                    "{tracks?, color: [r,g,b] | palette index}"));
  out.push_back(row("track.height", "Track Height", none, no_menu, sel, true, &track_height,
                    "{tracks?, height: micro|mini|small|medium|large|jumbo|extreme | points}"));
  out.push_back(row("track.height_up", "Increase Track Height", "Ctrl+Up", no_menu, sel, true, &track_height_up,
                    "{tracks?} \u2014 one preset taller"));
  out.push_back(row("track.height_down", "Decrease Track Height", "Ctrl+Down", no_menu, sel, true,
                    &track_height_down, "{tracks?} \u2014 one preset shorter"));
  out.push_back(row("track.view", "Track View", none, no_menu, sel, true, &track_view,
                    "{tracks?, view: waveform|blocks|notes|volume|pan|mute|<automation id>}"));
  out.push_back(row("track.hide", "Hide Track", none, no_menu, sel, true, &track_hide, "{tracks?, hidden?: bool}"));
  out.push_back(row("track.pin", "Pin Track", none, no_menu, sel, true, &track_pin, targets_only));
  out.push_back(row("track.move", "Move Track", none, no_menu, tracks, true, &track_move, "{track, to: index}"));
  out.push_back(row("track.freeze", "Freeze", none, track, sel, true, &track_freeze, targets_only));
  out.push_back(row("track.commit", "Commit...", "Alt+Shift+C", track, sel, true, &track_commit, targets_only));
  // Shares its handler with track.commit. The handler receives only the engine and the arguments,
  // so it cannot tell which of the two was called.
  out.push_back(row("track.bounce", "Bounce...", "Cmd+Alt+Shift+B", track, sel, true, &track_commit, targets_only));
  // The label is just "All" because the submenu name before it says what is bypassed. The row for
  // muting sends does the same.
  out.push_back(row("track.bypass_inserts", "All", none, {"Track", "Bypass Inserts"}, sel, true,
                    &track_bypass_inserts, "{tracks?, bypass?: bool}"));
  out.push_back(row("track.mute_sends", "All", none, {"Track", "Mute Sends"}, sel, true, &track_mute_sends,
                    "{tracks?, mute?: bool}"));
  out.push_back(row("track.set_record_to_input_only", "Set Record Tracks to Input Only", "Alt+K", track, any, true,
                    &track_set_record_to_input_only, "{}"));
  // Journaled but not undoable, as it changes only which track is selected.
  out.push_back(
      row("track.scroll_to", "Scroll to Track...", "Cmd+Alt+F", track, tracks, false, &track_scroll_to, "{track}"));
  out.push_back(row("track.clear_clip_indicators", "Clear All Clip Indicators", "Alt+C", track, any, true,
                    &track_clear_clip_indicators, "{}"));
  out.push_back(row("track.clear_trim_automation", "Clear Trim Automation", none, track, sel, true,
                    &track_clear_trim_automation, targets_only));
  out.push_back(row("track.create_click", "Create Click Track", none, track, any, true, &track_create_click, "{}"));
  out.push_back(row("track.playlist_new", "New Playlist", none, no_menu, sel, true, &track_playlist_new,
                    "{track?, name?}"));
  out.push_back(row("track.playlist_duplicate", "Duplicate Playlist", none, no_menu, sel, true,
                    &track_playlist_duplicate, "{track?, name?}"));
  out.push_back(row("track.playlist_select", "Select Playlist", none, no_menu, sel, true, &track_playlist_select,
                    "{track?, index | name}"));
  out.push_back(row("track.playlist_delete_unused", "Delete Unused Playlists", none, no_menu, sel, true,
                    &track_playlist_delete_unused, "{track?}"));
  // Opening or closing a folder is likewise journaled without an undo step.
  out.push_back(row("track.folder_toggle", "Open/Close Folder", none, no_menu, tracks, false, &track_folder_toggle,
                    "{track, open?: bool}"));
  out.push_back(row("track.vca", "Assign to VCA", none, no_menu, sel, true, &track_vca,
                    "{tracks?, vca: VCA track id|name | null}"));
  // The hint goes on to explain the copy in words, because the argument names alone do not show
  // its direction.
  out.push_back(row("track.playlist_promote", "Promote to Main Playlist", none, no_menu, tracks, true,
                    &track_playlist_promote,
                    "{track, playlist: index, start?, end?} (copy that range from an alternate playlist into the "
                    "active one)"));
  out.push_back(row("track.input", "Track Input", none, no_menu, sel, true, &track_input,
                    "{tracks?, input: none|bus name|hardware name}"));
  out.push_back(row("track.output", "Track Output", none, no_menu, sel, true, &track_output,
                    "{tracks?, output: main|none|bus name}"));
  out.push_back(
      row("track.timebase", "Track Timebase", none, no_menu, sel, true, &track_timebase, "{tracks?, ticks: bool}"));
  out.push_back(row("track.elastic", "Elastic Time", none, no_menu, sel, true, &track_elastic,
                    "{tracks?, algorithm?: polyphonic|rhythmic|monophonic|varispeed|precise|none}"));
  return out;
}

}  // namespace ostrel::engine::cmd
