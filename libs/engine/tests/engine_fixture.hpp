/*
 * Supplies small commands that drive the dispatcher through success, failure, an exception, view
 * changes and refusal. The handlers make their changes before they fail or throw, so a test can
 * see what becomes of half-finished work. The command list pairs each handler with the journal,
 * undo and viewport flags it is to be dispatched under.
 */
#pragma once
#include <nlohmann/json.hpp>

#include "ostrel/engine/availability.hpp"
#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/engine.hpp"

namespace ostrel::engine::testing {

// Commands with every behaviour the dispatcher must handle.
inline CommandResult rename(Engine& e, const Json& p) {
  e.session_mut().name = p.value("name", std::string("renamed"));
  return Json(e.session().name);
}
inline CommandResult rename_then_fail(Engine& e, const Json&) {
  e.session_mut().name = "half-done";
  e.notice("kept after failure");
  return tl::unexpected(CommandError::bad_params("t.fail", "nope"));
}
// Touches the session, clipboard, notices and transport queue before throwing, so the handling of
// each can be checked after one exception.
inline CommandResult rename_then_throw(Engine& e, const Json&) {
  e.session_mut().name = "half-done";
  e.clipboard_mut().length = 99;
  e.notice("lost in the crash");
  e.request_transport(TransportRequest::Play);
  std::vector<int> none;
  // at() on an empty vector throws std::out_of_range, whereas indexing with [] would be undefined.
  return Json(none.at(3));  // a checked access that fails
}
inline CommandResult query(Engine& e, const Json&) { return Json(e.session().name); }
inline CommandResult select(Engine& e, const Json& p) {
  auto& s = e.session_mut();
  // at() throws when a key is missing, so both start and end are required.
  s.edit.selection = {p.at("start").get<std::int64_t>(), p.at("end").get<std::int64_t>()};
  return Json(nullptr);
}
inline CommandResult zoom(Engine& e, const Json& p) {
  // Scroll is written before the failure is decided, so a failing call has already changed the
  // view.
  e.view_mut().edit.zoom.scroll = p.value("scroll", 0);
  if (p.value("fail", false)) return tl::unexpected(CommandError::failed("zoom failed"));
  return Json(nullptr);
}
inline CommandResult set_grid_mode(Engine& e, const Json&) {
  auto& s = e.session_mut();
  s.edit.edit_mode = model::EditMode::Grid;
  s.edit.flags.insert("edit.snap_to_grid");
  return Json(nullptr);
}
inline CommandResult mute(Engine& e, const Json& p) {
  // Needs at least one track, otherwise at(0) throws; session_with_track() provides one.
  e.session_mut().tracks.at(0).mixer.mute = p.value("on", true);
  return Json(nullptr);
}
inline CommandResult nothing(Engine&, const Json&) { return Json(nullptr); }

inline CommandSpec make(std::string_view id, HandlerFn h, bool j, bool u, bool v = false,
                        AvailableFn a = &always_available) {
  CommandSpec s;
  s.id = id;
  s.label = id;
  s.handler = h;
  s.available = a;
  s.journaled = j;
  s.undoable = u;
  s.viewport = v;
  return s;
}

// Built once on first use, so the returned reference stays valid between calls. The
// t.needs_selection entry reuses the rename handler and differs from t.rename by its availability
// check.
inline const std::vector<CommandSpec>& test_commands() {
  static const std::vector<CommandSpec> list{
      make("t.rename", rename, true, true),
      make("t.fail", rename_then_fail, true, true),
      make("t.throw", rename_then_throw, true, true),
      make("t.query", query, false, false),
      make("t.select", select, true, false),
      make("t.zoom", zoom, false, false, true),
      make("t.grid", set_grid_mode, true, true),
      make("t.mute", mute, true, true),
      make("t.needs_selection", rename, true, true, false, &require_selection),
      make("transport.play", nothing, true, false),
      make("session.open", nothing, true, false),
  };
  return list;
}

inline model::Session session_with_track() {
  model::Session s = model::default_session();
  (void)s.add_track(model::TrackKind::Audio, model::ChannelFormat(model::ChannelFormat::Layout::Stereo));
  return s;
}

}  // namespace ostrel::engine::testing
