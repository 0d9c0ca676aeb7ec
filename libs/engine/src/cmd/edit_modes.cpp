// The Edit mode, its two option keys, the Edit tool, and undo and redo.
#include "edit_common.hpp"
#include "edit_handlers.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/option_store.hpp"

namespace ostrel::engine::cmd {

namespace {

constexpr std::string_view kSnap = "edit.snap_to_grid";
constexpr std::string_view kShuffleLock = "edit.shuffle_lock";
constexpr std::string_view kRelativeGrid = "edit.relative_grid";

bool grid_mode(model::EditMode m) { return m == model::EditMode::Grid || m == model::EditMode::GridRelative; }

}  // namespace

CommandResult edit_undo(Engine& e, const Json&) {
  Json out = Json::object();
  out["undo"] = e.undo();
  return out;
}

CommandResult edit_redo(Engine& e, const Json&) {
  Json out = Json::object();
  out["redo"] = e.redo();
  return out;
}

CommandResult edit_mode(Engine& e, const Json& p) {
  auto name = param_str(p, "mode");
  auto mode = name ? model::parse_edit_mode(*name) : std::nullopt;
  if (!mode) return bad("edit.mode", "mode must be shuffle|slip|spot|grid|relative_grid");
  // Refused before session_mut is called, so the current mode and flags stay as they are.
  if (*mode == model::EditMode::Shuffle && e.session().edit.has_flag(kShuffleLock)) {
    return bad("edit.mode", "Shuffle is locked");
  }
  bool snap = param_bool_or(p, "snap_to_grid", false);
  model::Session& s = e.session_mut();
  s.edit.edit_mode = *mode;
  // Snapping as an option exists only outside the two grid modes. Asking for it together with grid
  // clears the flag and reports false.
  bool effective = snap && !grid_mode(*mode);
  if (effective) {
    s.edit.flags.insert(std::string(kSnap));
  } else {
    s.edit.remove_flag(kSnap);
    // The relative-grid flag follows the two grid modes only. Shuffle, slip and spot leave it
    // alone, so it still tells which grid mode was set last.
    if (*mode == model::EditMode::Grid) s.edit.remove_flag(kRelativeGrid);
    if (*mode == model::EditMode::GridRelative) s.edit.flags.insert(std::string(kRelativeGrid));
  }
  Json out = Json::object();
  out["mode"] = edit_mode_to_json(*mode);
  out["snap_to_grid"] = effective;
  return out;
}

CommandResult edit_snap_to_grid(Engine& e, const Json& p) {
  if (grid_mode(e.session().edit.edit_mode)) return bad("edit.snap_to_grid", "Grid mode always snaps");
  return toggle_flag_option(e, p, kSnap);
}

CommandResult edit_shuffle_lock(Engine& e, const Json& p) {
  // Only an explicit false counts as releasing. In Shuffle mode a call without a value is refused,
  // even if the toggle would have released the lock. Together with the test in edit_mode, this
  // keeps the lock from being set while Shuffle is active.
  bool releasing = p.is_object() && p.contains("value") && p["value"].is_boolean() && !p["value"].get<bool>();
  if (e.session().edit.edit_mode == model::EditMode::Shuffle && !releasing) {
    return bad("edit.shuffle_lock", "leave Shuffle mode before locking it");
  }
  return toggle_flag_option(e, p, kShuffleLock);
}

CommandResult edit_tool(Engine& e, const Json& p) {
  auto name = param_str(p, "tool");
  auto tool = name ? model::parse_tool(*name) : std::nullopt;
  // A missing name and an unknown one get the same refusal, and the current tool is kept.
  if (!tool) return bad("edit.tool", "unknown tool");
  e.session_mut().edit.tool = *tool;
  Json out = Json::object();
  out["tool"] = tool_to_json(*tool);
  return out;
}

}  // namespace ostrel::engine::cmd
