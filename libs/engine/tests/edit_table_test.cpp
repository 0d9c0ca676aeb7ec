// The edit command group's rows, as the registry lists them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/engine.hpp"

namespace edit_table_test {

using namespace ostrel::engine;
namespace model = ostrel::model;

namespace {

// One expected registry entry. The texts are compared exactly, so rewording a command's label,
// hint or refusal needs the same change here.
struct Row {
  const char* id;
  const char* label;
  const char* menu;  // levels joined by ">"
  // Empty means the command has no shortcut at all; the test checks that it is absent, not just
  // that its text is empty.
  const char* shortcut;
  const char* refusal;  // on an empty session; "" when always available
  // False also for Copy, which fills the clipboard but adds no undo entry, as the last test shows.
  bool undoable;
  const char* hint;
};

// Refusal texts shared by several rows, as they read on a session with no tracks, no selection and
// an empty clipboard. The first is also what Cut answers when it is run without parameters and
// nothing is selected.
constexpr const char* kEdit = "make an edit selection first";
constexpr const char* kSel = "nothing is selected";
constexpr const char* kClip = "the clipboard is empty";
// Used by the commands that extend or shrink the selection by a track. It depends on tracks
// existing, not on any being selected.
constexpr const char* kTracks = "the session has no tracks";
// A parameter hint rather than a refusal, shared by the commands that take optional tracks and a
// range.
constexpr const char* kTR = "{tracks?, start?, end?}";

// Order matters: row i is compared with the registry entry i places after edit.undo. A command
// added within the group needs its row at the same position, and the counts of 55 and the fixed
// index 48 in the test below have to follow.
const Row kRows[] = {
    {"edit.undo", "Undo", "Edit", "Cmd+Z", "nothing to undo", false, "{}"},
    {"edit.redo", "Redo", "Edit", "Cmd+Shift+Z", "nothing to redo", false, "{}"},
    {"edit.restore_last_selection", "Restore Last Selection", "Edit", "Cmd+Alt+Z", "no previous selection to restore",
     false, "{}"},
    {"edit.cut", "Cut", "Edit", "Cmd+X", kEdit, true, kTR},
    {"edit.copy", "Copy", "Edit", "Cmd+C", kEdit, false, kTR},
    {"edit.paste", "Paste", "Edit", "Cmd+V", kClip, true, "{tracks?, at?}"},
    {"edit.clear", "Clear", "Edit", "Cmd+B", kEdit, true, kTR},
    {"edit.cut_clip_gain", "Clip Gain", "Edit>Cut Special", "Cmd+Ctrl+X", kEdit, true, "{}"},
    {"edit.clear_clip_gain", "Clip Gain", "Edit>Clear Special", "Cmd+Ctrl+B", kEdit, true, "{}"},
    {"edit.cut_all_automation", "All Automation", "Edit>Cut Special", "", kEdit, true, kTR},
    {"edit.clear_all_automation", "All Automation", "Edit>Clear Special", "", kEdit, true, "{}"},
    {"edit.clear_pan_automation", "Pan Automation", "Edit>Clear Special", "", kEdit, true, "{}"},
    {"edit.clear_plugin_automation", "Plugin Automation", "Edit>Clear Special", "", kEdit, true, "{}"},
    {"edit.paste_repeat_to_fill", "Repeat to Fill Selection", "Edit>Paste Special", "Cmd+Alt+V", kClip, true, "{}"},
    {"edit.select_all", "Select All", "Edit", "Cmd+A", "", false, "{}"},
    {"edit.select", "Set Edit Selection", "", "", "", false,
     "{tracks?: [id|name], start?, end?, clips?: [id], sources?: [id] (Clip List files), exact?: bool (ignore edit "
     "groups)}"},
    {"edit.select_none", "Deselect All", "", "", "", false, "{}"},
    {"edit.selection_to_timeline", "Change Timeline to Match Edit", "Edit>Selection", "Alt+Shift+5", "", false, "{}"},
    {"edit.timeline_to_selection", "Change Edit to Match Timeline", "Edit>Selection", "Alt+Shift+6", "", false, "{}"},
    {"edit.move_selection_left", "Move Edit Left", "Edit>Selection", "Cmd+Alt+L", "", false, "{}"},
    {"edit.move_selection_right", "Move Edit Right", "Edit>Selection", "Cmd+Alt+'", "", false, "{}"},
    {"edit.halve_selection", "Halve Edit", "Edit>Selection", "", "", false, "{}"},
    {"edit.double_selection", "Double Edit", "Edit>Selection", "", "", false, "{}"},
    {"edit.extend_selection_up", "Extend Edit Up", "Edit>Selection", "Ctrl+Shift+P", kTracks, false, "{}"},
    {"edit.extend_selection_down", "Extend Edit Down", "Edit>Selection", "Ctrl+Shift+;", kTracks, false, "{}"},
    {"edit.remove_selection_top", "Remove Edit from Top", "Edit>Selection", "", kTracks, false, "{}"},
    {"edit.remove_selection_bottom", "Remove Edit from Bottom", "Edit>Selection", "", kTracks, false, "{}"},
    {"edit.duplicate", "Duplicate", "Edit", "Cmd+D", kEdit, true, kTR},
    {"edit.repeat", "Repeat...", "Edit", "Alt+R", kEdit, true, "{count: n}"},
    {"edit.shift", "Shift...", "Edit", "Alt+H", kEdit, true, "{by: samples|{seconds}, later?: bool}"},
    {"edit.insert_silence", "Insert Silence", "Edit", "Cmd+Shift+E", kEdit, true, kTR},
    {"edit.separate", "At Selection", "Edit>Separate", "Cmd+E", kSel, true, "{tracks?, at?|start/end}"},
    {"edit.separate_on_grid", "On Grid", "Edit>Separate", "", kEdit, true, kTR},
    {"edit.separate_at_transients", "At Transients", "Edit>Separate", "", kEdit, true, "{sensitivity?: 0..1}"},
    {"edit.heal", "Heal Separation", "Edit", "Cmd+H", kSel, true, kTR},
    {"edit.trim_to_selection", "To Selection", "Edit>Trim", "Cmd+T", kEdit, true, kTR},
    {"edit.trim_start_to_insertion", "Start to Insertion", "Edit>Trim", "Alt+Shift+7", kSel, true, "{tracks?, at?}"},
    {"edit.trim_end_to_insertion", "End to Insertion", "Edit>Trim", "Alt+Shift+8", kSel, true, "{tracks?, at?}"},
    {"edit.trim_to_file_boundaries", "To File Boundaries", "Edit>Trim", "", kSel, true, "{clips?}"},
    {"edit.trim_to_fill_selection", "To Fill Selection", "Edit>Trim", "", kEdit, true, "{}"},
    {"edit.mute_clips", "Mute", "Edit", "Cmd+M", kSel, true, "{clips?}"},
    {"edit.copy_to_new_playlist", "New Playlist", "Edit>Copy Selection to...", "Alt+Shift+Down", kEdit, true, "{}"},
    {"edit.strip_silence", "Strip Silence", "Edit", "Cmd+U", kEdit, true,
     "{threshold_db?: -48, min_length_ms?: 50, pad_before_ms?: 5, pad_after_ms?: 20}"},
    {"edit.fades_create", "Create...", "Edit>Fades", "Cmd+F", kEdit, true,
     "{shape?: linear|equal power|s-curve|exponential|logarithmic, tracks?, start?, end?} or {clip: id, side: "
     "in|out, length: samples, shape?, curvature?: -1..1}"},
    {"edit.fades_delete", "Delete", "Edit>Fades", "", kSel, true, kTR},
    {"edit.fade_to_start", "Fade to Start", "Edit>Fades", "Cmd+Ctrl+D", kSel, true, "{}"},
    {"edit.fade_to_end", "Fade to End", "Edit>Fades", "Cmd+Ctrl+G", kSel, true, "{}"},
    {"edit.nudge", "Nudge", "", "Plus/Minus", kSel, true,
     "{direction: 1|-1, count?: n, next?: bool (next larger value)}"},
    {"edit.mode", "Edit Mode", "", "F1-F4, Alt+1-4, `", "", false,
     "{mode: shuffle|slip|spot|grid|relative_grid, snap_to_grid?: bool (Shuffle, Slip and Spot)}"},
    {"edit.snap_to_grid", "Snap to Grid", "", "Shift+F4", "", false,
     "{value?: bool} (toggles when omitted) \u2014 in Shuffle, Slip and Spot the Edit cursor and selections snap to "
     "the grid"},
    {"edit.shuffle_lock", "Shuffle Lock", "", "", "", false,
     "{value?: bool} (toggles when omitted) \u2014 keeps Shuffle mode from being chosen"},
    {"edit.tool", "Edit Tool", "", "F5-F10", "", false, "{tool: zoom|trim|selector|grabber|scrubber|pencil|smart}"},
    {"edit.move_clips", "Move Clips", "", "", kSel, true,
     "{clips?: [id], by?: samples, to?: position for the first clip that can move (Grid modes snap its sync point), "
     "track?: where the first clip's track goes; the others keep their distance}"},
    {"edit.trim_clip", "Trim Clip", "", "", "", true,
     "{clip: id, start?: position, end?: position} \u2014 moves the clip's edges like the Trim tool, in the current "
     "Edit mode"},
    {"edit.consolidate", "Consolidate", "Edit", "Alt+Shift+3", kEdit, true, kTR},
};

std::string joined(const std::vector<std::string_view>& menu) {
  std::string out;
  // The separator goes in only once something has been written, so Edit and Trim give "Edit>Trim",
  // a single level stays bare and an empty menu gives an empty string.
  for (auto level : menu) out += (out.empty() ? "" : ">") + std::string(level);
  return out;
}

}  // namespace

// Checks the group as one consecutive run in the registry, so a missing, extra or moved command
// shows up as a mismatch from that row onwards.
TEST(EditTable, FiftyFiveRowsInOrderWithTheirTexts) {
  const auto& reg = registry();
  // The group is located by its first command, so the number of entries registered before it
  // doesn't matter.
  auto first = std::find_if(reg.begin(), reg.end(), [](const CommandSpec& s) { return s.id == "edit.undo"; });
  ASSERT_NE(first, reg.end());
  // Must come before the loop: it guarantees that first + 54 is still inside the registry.
  ASSERT_GE(reg.end() - first, 55);
  // A default session without tracks or a selection is the state the refusal column describes. One
  // engine serves all the rows, since the loop only asks about availability and runs nothing.
  Engine engine(model::default_session());
  for (std::size_t i = 0; i < 55; ++i) {
    const CommandSpec& s = *(first + static_cast<std::ptrdiff_t>(i));
    const Row& r = kRows[i];
    // Puts the command's id into any failure message, which otherwise would not say which row it
    // came from.
    SCOPED_TRACE(r.id);
    EXPECT_EQ(s.id, r.id);
    EXPECT_EQ(s.label, r.label);
    EXPECT_EQ(joined(s.menu), r.menu);
    EXPECT_EQ(s.shortcut.value_or(""), r.shortcut);
    // value_or("") above gives the same text for a missing and an empty shortcut, so this line
    // tells them apart: an empty column requires that there is none.
    EXPECT_EQ(s.shortcut.has_value(), std::string_view(r.shortcut) != "");
    EXPECT_EQ(s.params, r.hint);
    EXPECT_TRUE(s.journaled);
    EXPECT_FALSE(s.viewport);
    EXPECT_EQ(s.undoable, r.undoable);
    auto ok = s.available(engine);
    // An available command is turned into an empty string, to match the empty refusal column.
    // error() is read only when the check refused.
    EXPECT_EQ(ok ? std::string() : ok.error(), r.refusal);
    // Counts over the whole registry, not just this group, so an id reused by another group fails
    // here too.
    EXPECT_EQ(std::count_if(reg.begin(), reg.end(), [&](const CommandSpec& x) { return x.id == r.id; }), 1);
  }
  // Row 48 is edit.mode. Its shortcut text has 6 characters for "F1-F4,", 8 for "Alt+1-4,", one
  // backquote and two spaces, 17 in total. The index depends on the row order above.
  EXPECT_EQ(std::string_view(kRows[48].shortcut).size(), 17u);
}

// Tab is not among the 55 rows, so it is looked up by id. The second half shows that a command
// refused for lack of a selection still runs when the call itself names tracks and a range.
TEST(EditTable, TabRowAndExplicitTargetsSkipTheCheck) {
  const CommandSpec* tab = find_command("edit.tab");
  // Stops the test on a missing command, because the lines after it dereference the pointer.
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->label, "Tab");
  EXPECT_TRUE(tab->menu.empty());
  EXPECT_FALSE(tab->shortcut);
  EXPECT_EQ(tab->params, "{back?: bool, extend?: bool (extend the selection)}");
  EXPECT_TRUE(tab->journaled);
  EXPECT_FALSE(tab->undoable);

  model::Session s = model::default_session();
  auto t = *s.add_track(model::TrackKind::Audio, model::ChannelFormat());
  model::Clip c;
  c.id = *s.new_id();
  c.length = 96000;
  // The clip goes straight into the first playlist. No sorting is needed, as it is the only one
  // there.
  s.track_by_id(t)->playlists[0].clips.push_back(c);
  Engine e(s);
  // The session has a track and a clip but no selection, so Cut without parameters is refused.
  auto refused = e.execute("edit.cut", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "`edit.cut` is not available: make an edit selection first");
  // Same engine and still no selection made; only the parameters differ. They cover the first
  // 48000 of the clip's 96000 samples, and that is enough to pass the check.
  auto cut = e.execute("edit.cut", Json{{"tracks", {t}}, {"start", 0}, {"end", 48000}});
  ASSERT_TRUE(cut) << cut.error().text();
  ASSERT_EQ(e.undo_stack().size(), 1u);
  // The undo entry carries the command's label from the registry, not its id.
  EXPECT_EQ(e.undo_stack().back().label, "Cut");
  // Copy accepts explicit targets in the same way but is not undoable, so the stack still holds
  // just the entry from Cut.
  ASSERT_TRUE(e.execute("edit.copy", Json{{"tracks", {t}}, {"start", 0}, {"end", 1000}}));
  EXPECT_EQ(e.undo_stack().size(), 1u);
}
}  // namespace edit_table_test
