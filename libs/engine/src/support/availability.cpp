/*
 * Decides whether a command can run in the engine's current state. Each check returns an empty
 * success or a short reason, wrapped by refuse, that tells the user what is lacking. The checks
 * only read the engine and do not depend on one another.
 */
#include "ostrel/engine/availability.hpp"

#include "ostrel/engine/engine.hpp"

namespace ostrel::engine {

namespace {
Availability refuse(const char* reason) { return tl::unexpected(std::string(reason)); }
}  // namespace

Availability always_available(const Engine&) { return {}; }

Availability require_tracks(const Engine& engine) {
  if (engine.session().tracks.empty()) return refuse("the session has no tracks");
  return {};
}

Availability require_clipboard(const Engine& engine) {
  if (engine.clipboard().clips.empty()) return refuse("the clipboard is empty");
  return {};
}

Availability require_selection(const Engine& engine) {
  const auto& e = engine.session().edit;
  if (e.selected_tracks.empty() && e.selected_clips.empty()) return refuse("nothing is selected");
  return {};
}

Availability require_edit_selection(const Engine& engine) {
  const auto& e = engine.session().edit;
  // Selected tracks count only together with a time range longer than zero, so a bare cursor with
  // start equal to end is refused unless clips are selected.
  bool ranged = !e.selected_tracks.empty() && e.selection.end > e.selection.start;
  if (!ranged && e.selected_clips.empty()) return refuse("make an edit selection first");
  return {};
}

Availability require_undo(const Engine& engine) {
  if (engine.undo_stack().empty()) return refuse("nothing to undo");
  return {};
}

Availability require_redo(const Engine& engine) {
  if (engine.redo_stack().empty()) return refuse("nothing to redo");
  return {};
}

Availability require_saved_session(const Engine& engine) {
  // Tests only that a path is set; changes made since the last save play no part.
  if (!engine.session_path()) return refuse("the session has not been saved");
  return {};
}

Availability require_clip_list_selection(const Engine& engine) {
  const auto& e = engine.session().edit;
  if (e.selected_clips.empty() && e.selected_sources.empty()) return refuse("select clips or files in the Clip List");
  return {};
}

}  // namespace ostrel::engine
