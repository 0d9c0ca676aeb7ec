/*
 * Exercises a workspace, which pairs a docking layout with a list of hidden panels and the place
 * each one returns to. Small builders put workspaces together by hand, so refused arrangements are
 * as easy to make as accepted ones. The tests then check which arrangements validation accepts,
 * how closing and opening move a panel between the layout and the hidden list, and how the JSON
 * forms are read and written. Results are compared as whole values or exact error texts, so a
 * reworded message or a new default shows up here.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/json/writer.hpp"
#include "ostrel/ui/docking/json.hpp"
#include "ostrel/ui_shell/workspace.hpp"
#include "test_util.hpp"

namespace ostrel::ui_shell {
namespace workspace_test {
namespace {

using namespace test;
using enum ui::Panel;
using ui::Node;
using ui::Placement;
using ui::SplitSize;
using ui::Zone;
using A = Action;

// Runs no validation, which lets a test hold a workspace that breaks the rules. All three parts
// are overwritten, so nothing a default-constructed Workspace holds in them reaches a test.
Workspace ws(std::optional<Node> root, std::vector<ui::Floating> floating = {},
             std::vector<std::pair<Panel, Location>> hidden = {}) {
  Workspace w;
  w.layout.root = std::move(root);
  w.layout.floating = std::move(floating);
  w.hidden = std::move(hidden);
  return w;
}

Node tabs(std::vector<Panel> p) { return Node::tabs(std::move(p), 0); }
// The even ratio is part of the compared value: the fallback test expects a panel opened on its
// default side to get exactly this split.
Node hsplit(Node a, Node b) {
  return Node::split(ui::SplitAxis::Horizontal, SplitSize::ratio(0.5f), std::move(a), std::move(b));
}
// Leaves the floating rectangle, size, stack and sibling at their defaults. Cases that need those
// spell out a whole Location, in the order floating, anchor, placement, size, stack, sibling.
Location at(std::optional<Panel> anchor, Placement placement) {
  Location l;
  l.anchor = anchor;
  l.placement = placement;
  return l;
}

// Folds success and failure into one string, so a table row needs a single expected value.
std::string check(const Workspace& w) {
  auto r = validate_workspace(w);
  return r ? "ok" : r.error();
}

// Some rows break two rules at once and so pin the order of the checks. A canvas both docked and
// floating is reported as a duplicate panel, not as a floating document view, because the docking
// layout is checked first. An anchor that is no longer in the layout is accepted, since opening
// has a fallback for it.
TEST(WorkspaceChecks, Rules) {
  const ui::Floating canvas_window{{canvas}, 0, {0, 0, 10, 10}};
  struct Case {
    const char* name;
    Workspace workspace;
    const char* expected;
  } cases[] = {
      {"edit default", default_edit_workspace(), "ok"},
      {"mix default", default_mix_workspace(), "ok"},
      {"invalid layout", ws(tabs({canvas, canvas})), "panel occurs in more than one docking location"},
      {"no canvas", ws(tabs({tracks})),
       "The panel layout must contain its document view and bounded hidden panels"},
      {"canvas floats", ws(tabs({tracks}), {canvas_window}), "The document view cannot float"},
      {"canvas docked and floating", ws(tabs({canvas}), {canvas_window}),
       "panel occurs in more than one docking location"},
      {"canvas shares tabs", ws(tabs({canvas, tracks})), "The document view cannot share a tab group"},
      {"canvas in stack", ws(Node::stack({{canvas, true, std::nullopt}})),
       "The document view cannot be collapsed"},
      {"hidden canvas", ws(tabs({canvas}), {}, {{canvas, at(std::nullopt, Placement::tab())}}),
       "A hidden panel has an invalid or duplicate identity"},
      {"hidden but placed", ws(hsplit(tabs({canvas}), tabs({tracks})), {},
                               {{tracks, at(canvas, Placement::split(Zone::Left))}}),
       "A hidden panel has an invalid or duplicate identity"},
      {"hidden twice", ws(tabs({canvas}), {},
                          {{memory, at(canvas, Placement::split(Zone::Left))},
                           {memory, at(canvas, Placement::split(Zone::Left))}}),
       "A hidden panel has an invalid or duplicate identity"},
      {"hidden over canvas by tab", ws(tabs({canvas}), {}, {{memory, at(canvas, Placement::tab())}}),
       "A hidden panel cannot restore over the document view"},
      {"hidden over canvas by center", ws(tabs({canvas}), {},
                                          {{memory, at(canvas, Placement::split(Zone::Center))}}),
       "A hidden panel cannot restore over the document view"},
      {"hidden beside canvas", ws(tabs({canvas}), {}, {{memory, at(canvas, Placement::split(Zone::Left))}}),
       "ok"},
      {"hidden anchor gone", ws(tabs({canvas}), {}, {{memory, at(history, Placement::tab())}}), "ok"},
      {"hidden bad size", ws(tabs({canvas}), {},
                             {{memory, Location{std::nullopt, canvas, Placement::split(Zone::Left),
                                                SplitSize::ratio(2), std::nullopt, {}}}}),
       "docking geometry is not finite and bounded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.workspace), c.expected);
  }
  // Seven copies of one panel break both the size bound and the no-duplicates rule. The bound's
  // message is expected, so the count is tested before identities; two copies, as in the table,
  // get the duplicate message.
  std::vector<std::pair<Panel, Location>> seven(7, {memory, Location{}});
  EXPECT_EQ(check(ws(tabs({canvas}), {}, seven)),
            "The panel layout must contain its document view and bounded hidden panels");
  // The same workspace passes validate_workspace in the table, so this refusal comes from the
  // additional rule about which panels a window may hold.
  EXPECT_EQ(validate_workspace_for(default_edit_workspace()).error(),
            "Clips and MIDI panels belong to the Edit window");
}

TEST(WorkspaceChanges, MixDefaultRemembersClosedPanels) {
  Workspace mix = default_mix_workspace();
  EXPECT_EQ(mix.layout.root, Node::split(ui::SplitAxis::Horizontal, SplitSize::fixed_first(168),
                                         tabs({tracks}), tabs({canvas})));
  EXPECT_EQ(mix.layout.floating, default_edit_workspace().layout.floating);
  // Must stop the test on failure, because the entries are indexed next.
  ASSERT_EQ(mix.hidden.size(), 2u);
  EXPECT_EQ(mix.hidden[0], (std::pair<Panel, Location>{
                               clips, Location{std::nullopt, canvas, Placement::split(Zone::Right),
                                               SplitSize::fixed_second(230), std::nullopt, {canvas}}}));
  // The anchor names tracks alone, while the sibling list names both panels of the root split.
  EXPECT_EQ(mix.hidden[1],
            (std::pair<Panel, Location>{
                midi, Location{std::nullopt, tracks, Placement::split(Zone::Bottom),
                               SplitSize::fixed_second(346), std::nullopt, {tracks, canvas}}}));
  // Two separate calls must give equal values; other tests compare against a fresh default.
  EXPECT_EQ(default_edit_workspace(), default_edit_workspace());
}

TEST(WorkspaceChanges, ApplyKeepsHiddenList) {
  Workspace w = default_edit_workspace();
  ASSERT_TRUE(w.apply(A{A::Close{memory}}));
  ASSERT_EQ(w.hidden.size(), 1u);
  // Closing a floating panel stores its window rectangle in the hidden entry, and reopening below
  // must give back the same numbers.
  EXPECT_EQ(w.hidden[0].second.floating, (ui::Rect{160, 120, 480, 280}));
  ASSERT_TRUE(w.set_panel_open(memory, true));
  EXPECT_TRUE(w.hidden.empty());
  // A lone floating panel comes back in a new window, at the end of the list.
  ASSERT_EQ(w.layout.floating.size(), 2u);
  EXPECT_EQ(w.layout.floating[1], (ui::Floating{{memory}, 0, {160, 120, 480, 280}}));

  // apply works in place, so a copy is needed to show that a refused action leaves the workspace
  // untouched.
  Workspace before = w;
  EXPECT_EQ(w.apply(A{A::Close{canvas}}).error(),
            "this panel does not allow the requested docking operation");
  EXPECT_EQ(w, before);
  // Activating canvas succeeds, so the refusal above concerns closing it and not every action on
  // it.
  EXPECT_TRUE(w.apply(A{A::Activate{canvas}}));

  ASSERT_TRUE(w.apply(A{A::Close{tracks}}));
  // Reopens through the Open action instead of set_panel_open. Both must drop the hidden entry, or
  // tracks would be placed and hidden at once, which validation rejects.
  ASSERT_TRUE(w.apply(A{A::Open{tracks, clips}}));
  EXPECT_TRUE(w.hidden.empty()) << "opening takes the panel's entry out";
}

TEST(WorkspaceChanges, SetPanelOpenFallsBackToDefaultSide) {
  // A hidden entry whose anchor is gone passes the check and opens on the
  // panel's default side of the document view.
  Workspace w = ws(tabs({canvas}), {}, {{tracks, at(history, Placement::tab())}});
  ASSERT_TRUE(w.set_panel_open(tracks, true));
  EXPECT_EQ(w.layout.root, hsplit(tabs({tracks}), tabs({canvas})));
  EXPECT_TRUE(w.hidden.empty());

  // Already open: nothing is checked or changed.
  Workspace bad = ws(tabs({canvas, tracks}));
  // The table rejects canvas sharing a tab group, so success here shows that the early return
  // comes before validation.
  EXPECT_TRUE(bad.set_panel_open(tracks, true));
  // Panel ids are matched case-sensitively, in lower case.
  EXPECT_EQ(parse_panel_id("Canvas").error(), "Unknown panel: Canvas");
  EXPECT_EQ(*parse_panel_id("history"), history);

  // A floating place whose window is gone comes back as its own window.
  Workspace f = ws(tabs({canvas}), {},
                   {{history, Location{ui::Rect{5, 5, 50, 50}, memory, Placement::tab(),
                                       std::nullopt, std::nullopt, {}}}});
  ASSERT_TRUE(f.set_panel_open(history, true));
  EXPECT_EQ(f.layout.floating, (std::vector<ui::Floating>{{{history}, 0, {5, 5, 50, 50}}}));
}

// Objects and positional arrays are both accepted, the array holding layout first and then hidden.
// Missing parts are filled in and unknown keys such as version are ignored, but surplus array
// elements are errors. In the last row both fields are wrong and hidden is reported, because
// nlohmann::json iterates object keys in sorted order.
TEST(WorkspaceJson, ReadErrors) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"{}", "ok"},
      {"[]", "ok"},
      {R"({"hidden": [], "version": 3})", "ok"},
      {R"({"hidden": {}})", "invalid type: map, expected a sequence"},
      {R"({"hidden": [["clips"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"hidden": [[]]})", "invalid length 0, expected a tuple of size 2"},
      {R"({"hidden": ["clips"]})", "invalid type: string \"clips\", expected a tuple of size 2"},
      {R"({"hidden": [["clips", {"placement": {"Tab": {}}}, 1]]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"hidden": [["clips", 5]]})", "invalid type: integer `5`, expected struct Location"},
      {R"("edit")", "invalid type: string \"edit\", expected struct Workspace"},
      {"4", "invalid type: integer `4`, expected struct Workspace"},
      {"null", "invalid type: null, expected struct Workspace"},
      {R"([{"floating": []}, [], 1, 2])", "invalid length 4, expected fewer elements in array"},
      {"[null]", "invalid type: null, expected struct Layout"},
      {R"({"layout": 1, "hidden": 2})", "invalid type: integer `2`, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = workspace_from_value(parse(c.text));
    EXPECT_EQ(r ? std::string("ok") : r.error().display(), c.expected);
  }
  EXPECT_EQ(*workspace_from_value(parse("{}")), default_edit_workspace());
  // A missing layout gives the edit default, but a layout that is present without a root stays
  // without one. The result has no canvas, so reading alone does not enforce the workspace rules.
  auto only_layout = workspace_from_value(parse(R"({"layout": {"floating": []}})"));
  EXPECT_TRUE(only_layout->hidden.empty());
  EXPECT_FALSE(only_layout->layout.root.has_value());
}

TEST(WorkspaceJson, RoundTripsBothForms) {
  Workspace mix = default_mix_workspace();
  nlohmann::json v = to_json_value(mix);
  std::string printed = json::to_text(v);
  // nlohmann::json keeps object keys sorted, which puts hidden first here, while the text writer
  // below emits layout first. The reader must accept either order.
  EXPECT_LT(printed.find("\"hidden\""), printed.find("\"layout\""));
  EXPECT_EQ(*workspace_from_value(v), mix);

  json::TextWriter w;
  write_json(w, mix);
  EXPECT_LT(w.text().find("\"layout\""), w.text().find("\"hidden\""));
  // Pins the exact text of one entry: empty optionals are written as null, and the whole number
  // 230 keeps its decimal part.
  EXPECT_NE(w.text().find(R"(["clips",{"floating":null,"anchor":"canvas","placement":{"Split":"Right"},"size":{"FixedSecond":230.0},"stack":null,"sibling":["canvas"]}])"),
            std::string::npos);
  EXPECT_EQ(*workspace_from_value(parse(w.text())), mix);
}

}  // namespace
}  // namespace workspace_test
}  // namespace ostrel::ui_shell
