/*
 * Keeps a panel layout and the places of its closed panels consistent while they are edited, and
 * converts the pair to and from JSON. A JSON command enters through apply_dock_command, is read
 * either as a serialized action or as the flat `operation` form, and ends in Workspace::apply or
 * set_panel_open. Both of these check the current state, edit a copy, check the copy and only then
 * move it over the original, so a failed edit changes nothing. A closed panel leaves the layout
 * and gets an entry in `hidden` with its location, which set_panel_open later uses to put it back.
 * No panel may be in both places at once.
 */
#include "ostrel/ui_shell/workspace.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/json/record.hpp"
#include "ostrel/json/writer.hpp"
#include "ostrel/ui/docking/json.hpp"

namespace ostrel::ui_shell {

namespace {

using ui::DockError;
using ui::Node;
using ui::Placement;
using ui::SplitAxis;
using ui::SplitSize;
using ui::Zone;

tl::unexpected<std::string> fail_text(std::string text) { return tl::unexpected(std::move(text)); }
tl::unexpected<std::string> fail_dock(DockError e) {
  return tl::unexpected(std::string(ui::dock_error_text(e)));
}

// A split placement whose zone is Center counts too: like a tab, it puts the panel into the
// anchor's own group instead of beside it.
bool joins_group(const Placement& p) {
  return p.kind == Placement::Kind::Tab || p.zone == Zone::Center;
}

// Has to run before a panel goes back into the layout, since validate_workspace refuses a panel
// that is both hidden and laid out.
void drop_hidden(Workspace& w, Panel panel) {
  std::erase_if(w.hidden, [&](const auto& entry) { return entry.first == panel; });
}

// Tabs holding the document view must hold it alone; no stack may hold it.
CheckResult check_canvas_groups(const Layout& layout) {
  if (!layout.root) return {};
  // An explicit stack replaces recursion. It holds pointers into `layout`, which stays unchanged
  // during the walk. The second child is pushed before the first, so the first is visited first
  // and its error is the one reported.
  std::vector<const Node*> stack{&*layout.root};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    if (auto* s = node->as_split()) {
      stack.push_back(&*s->second);
      stack.push_back(&*s->first);
    } else if (auto* t = node->as_tabs()) {
      bool has = std::find(t->panels.begin(), t->panels.end(), Panel::canvas) != t->panels.end();
      if (has && t->panels.size() != 1)
        return fail_text("The document view cannot share a tab group");
    } else {
      // A node that is neither a split nor a tab group is taken to be a stack here, so a new kind
      // of node would need its own branch above.
      for (const auto& e : node->as_stack()->entries)
        if (e.panel == Panel::canvas) return fail_text("The document view cannot be collapsed");
    }
  }
  return {};
}

}  // namespace

// The match is exact, case included, against the names panel_name gives; an empty or unknown text
// ends in the error.
tl::expected<Panel, std::string> parse_panel_id(std::string_view text) {
  for (Panel p : ui::kAllPanels)
    if (ui::panel_name(p) == text) return p;
  return fail_text(fmt::format("Unknown panel: {}", text));
}

// The side of the document view where set_panel_open puts a panel that has no remembered place, or
// whose place can't be restored.
Zone default_side(Panel panel) {
  switch (panel) {
    case Panel::tracks: return Zone::Left;
    case Panel::midi:
    case Panel::memory: return Zone::Bottom;
    default: return Zone::Right;
  }
}

// The layout's own rules are checked first, then the document view's, then each hidden entry on
// its own. The first failure is the one returned.
CheckResult validate_workspace(const Workspace& w) {
  const Layout& layout = w.layout;
  if (auto r = layout.is_valid(); !r) return fail_dock(r.error());
  // The limit on hidden panels is tested before the loop below, which copies the whole layout once
  // per entry.
  if (!layout.contains(Panel::canvas) || w.hidden.size() > kMaxHiddenPanels)
    return fail_text("The panel layout must contain its document view and bounded hidden panels");
  for (const auto& f : layout.floating) {
    if (std::find(f.panels.begin(), f.panels.end(), Panel::canvas) != f.panels.end())
      return fail_text("The document view cannot float");
  }
  if (auto r = check_canvas_groups(layout); !r) return r;
  ui::PanelSet seen;
  for (const auto& [panel, location] : w.hidden) {
    // The insert comes last because it also records the panel: it fails on the second entry for
    // the same one, which catches duplicates.
    if (panel == Panel::canvas || layout.contains(panel) || !seen.insert(panel))
      return fail_text("A hidden panel has an invalid or duplicate identity");
    // An entry with no anchor passes here. One that joins the document view's group is refused, as
    // reopening it would break the rule that the view is alone in its tabs.
    if (location.anchor == Panel::canvas && joins_group(location.placement))
      return fail_text("A hidden panel cannot restore over the document view");
    // Each entry is tried on a fresh copy, so hidden panels are checked against the layout as it
    // stands and not against one another.
    Layout trial = layout;
    auto r = trial.restore_panel(panel, location);
    // A place that no longer exists is fine: the panel then opens on its
    // default side.
    if (!r && r.error() != DockError::MissingDestination) return fail_dock(r.error());
  }
  return {};
}

// Only the layout is tested for the two panels. They may still be listed in `hidden`, which is
// where default_mix_workspace leaves them.
CheckResult validate_workspace_for(const Workspace& w) {
  if (auto r = validate_workspace(w); !r) return r;
  if (w.layout.contains(Panel::clips) || w.layout.contains(Panel::midi))
    return fail_text("Clips and MIDI panels belong to the Edit window");
  return {};
}

// Open and OpenAt forget the remembered place without using it; set_panel_open is the way to bring
// a panel back to it.
tl::expected<void, std::string> Workspace::apply(const Action& action) {
  if (auto r = validate_workspace(*this); !r) return r;
  Workspace copy = *this;
  if (auto* open = std::get_if<Action::Open>(&action.v)) {
    drop_hidden(copy, open->panel);
  } else if (auto* open_at = std::get_if<Action::OpenAt>(&action.v)) {
    drop_hidden(copy, open_at->panel);
  } else if (auto* close = std::get_if<Action::Close>(&action.v)) {
    // The location has to be read before the action below takes the panel out of the layout.
    auto location = copy.layout.location_of(close->panel);
    if (!location) return fail_dock(location.error());
    // Dropping any earlier entry first keeps one entry per panel, as validation demands.
    drop_hidden(copy, close->panel);
    copy.hidden.emplace_back(close->panel, std::move(*location));
  }
  if (auto r = ui::apply_dock_action(copy.layout, action); !r) return fail_dock(r.error());
  // Catches what the dock action alone may allow. Closing the document view, for example, can't
  // get past this point, because a valid layout must contain it.
  if (auto r = validate_workspace(copy); !r) return r;
  *this = std::move(copy);
  return {};
}

// Closing goes through apply, which records the location. Opening is done here, so that the
// recorded location can be tried before the default side.
tl::expected<void, std::string> Workspace::set_panel_open(Panel panel, bool open) {
  // A panel already in the wanted state is a success, and the workspace isn't validated in that
  // case.
  if (layout.contains(panel) == open) return {};
  if (!open) return apply(Action{Action::Close{panel}});
  if (auto r = validate_workspace(*this); !r) return r;
  Workspace copy = *this;
  std::optional<Location> location;
  // The location is copied out because drop_hidden then erases the entry that holds it.
  for (const auto& [p, loc] : copy.hidden) {
    if (p == panel) {
      location = loc;
      break;
    }
  }
  drop_hidden(copy, panel);
  bool restored = false;
  if (location) {
    if (location->floating && location->anchor) {
      Panel a = *location->anchor;
      // A floating place tied to another panel only makes sense while that panel still floats. If
      // midi was closed as a tab beside a floating memory panel and memory has since been docked,
      // midi comes back in its own window.
      bool anchor_floats =
          std::any_of(copy.layout.floating.begin(), copy.layout.floating.end(), [&](const auto& f) {
            return std::find(f.panels.begin(), f.panels.end(), a) != f.panels.end();
          });
      if (!anchor_floats) {
        // Its window is gone: come back as a window of its own.
        location->anchor.reset();
        // The old placement was relative to the anchor, so it is reset together with it.
        location->placement = Placement::tab();
      }
    }
    restored = copy.layout.restore_panel(panel, *location).has_value();
  }
  if (!restored) {
    // The first validation ensured that the document view is in the layout, so there is a panel to
    // split against. For midi with no usable place this means a split at the bottom.
    Action fallback{Action::OpenAt{panel, Panel::canvas, Placement::split(default_side(panel))}};
    if (auto r = ui::apply_dock_action(copy.layout, fallback); !r) return fail_dock(r.error());
  }
  if (auto r = validate_workspace(copy); !r) return r;
  *this = std::move(copy);
  return {};
}

namespace {

using Params = nlohmann::json;

// Null means that the key is absent or `params` is no object. A key whose value is JSON null still
// gives a pointer, and `before` and `height` rely on that difference. The pointer is into `params`
// and lives no longer than it.
const Params* member(const Params& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

tl::expected<Panel, std::string> panel_member(const Params& params, const char* key, const char* missing) {
  const Params* v = member(params, key);
  if (v == nullptr || !v->is_string()) return fail_text(missing);
  return parse_panel_id(v->get_ref<const std::string&>());
}

tl::expected<ui::Rect, std::string> rect_member(const Params& params) {
  const Params* v = member(params, "rect");
  if (v == nullptr || !v->is_array() || v->size() != 4) return fail_text("rect must be [x,y,width,height]");
  ui::Rect r{};
  for (std::size_t i = 0; i < 4; ++i) {
    const Params& e = (*v)[i];
    if (!e.is_number()) return fail_text("rect values must be finite and bounded");
    const double d = e.get<double>();
    // Tested as a double, before narrowing: a value such as 1e300 is finite here but doesn't fit a
    // float. Exactly 1e6 in either direction is accepted.
    if (!std::isfinite(d) || std::fabs(d) > 1e6) return fail_text("rect values must be finite and bounded");
    r[i] = static_cast<float>(d);
  }
  return r;
}

// The script-friendly form: `operation` with a few named members, read in a
// fixed order so the first problem is the one reported.
tl::expected<void, std::string> apply_flat_form(Workspace& workspace, const Params& params) {
  const Params* op_value = member(params, "operation");
  if (op_value == nullptr || !op_value->is_string()) return fail_text("operation is required");
  const std::string& op = op_value->get_ref<const std::string&>();
  auto applied = [&](Action a) { return workspace.apply(a); };
  // Handled before `panel` is read, because this operation names a split by its path and needs no
  // panel.
  if (op == "resizeSplit") {
    const Params* path_value = member(params, "path");
    if (path_value == nullptr) return fail_text("path is required");
    std::vector<bool> path;
    auto s = json::for_each_element(*path_value, "a sequence", [&](const Params& e) -> json::Status {
      auto b = json::read_bool(e);
      if (!b) return json::fail(std::move(b.error()));
      path.push_back(*b);
      return {};
    });
    if (!s) return fail_text(s.error().display());
    const Params* size_value = member(params, "size");
    if (size_value == nullptr) return fail_text("size is required");
    auto size = ui::read_split_size(*size_value);
    if (!size) return fail_text(size.error().display());
    return applied(Action{Action::ResizeSplit{std::move(path), *size}});
  }
  auto panel = panel_member(params, "panel", "panel is required");
  if (!panel) return tl::unexpected(panel.error());
  static constexpr std::string_view kOps[] = {"open",  "close",        "activate",     "float",      "move",
                                              "moveFloating", "setStackOpen", "resizeStack"};
  // Comes after the panel check, so an unknown operation without a panel reports the missing
  // panel. The list must match the branches below: whatever passes it and meets no branch is
  // treated as resizeStack.
  if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps))
    return fail_text(
        "operation must be open, close, activate, float, move, moveFloating, resizeSplit, setStackOpen or "
        "resizeStack");
  // Uses set_panel_open instead of Action::Open so that the panel returns to its remembered place.
  if (op == "open") return workspace.set_panel_open(*panel, true);
  if (op == "close") return applied(Action{Action::Close{*panel}});
  if (op == "activate") return applied(Action{Action::Activate{*panel}});
  if (op == "move") {
    auto target = panel_member(params, "target", "target is required");
    if (!target) return tl::unexpected(target.error());
    // Stays Center when `zone` is absent or not a string; an unknown name is an error.
    Zone zone = Zone::Center;
    if (const Params* z = member(params, "zone"); z != nullptr && z->is_string()) {
      static constexpr std::pair<std::string_view, Zone> kZones[] = {
          {"center", Zone::Center}, {"left", Zone::Left}, {"right", Zone::Right}, {"top", Zone::Top},
          {"bottom", Zone::Bottom}};
      const std::string& name = z->get_ref<const std::string&>();
      auto it = std::find_if(std::begin(kZones), std::end(kZones), [&](const auto& e) { return e.first == name; });
      if (it == std::end(kZones)) return fail_text("zone must be center, left, right, top or bottom");
      zone = it->second;
    }
    const Params* before = member(params, "before");
    // Without `before`, a center move keeps this split form. A null `before` gives a tab with no
    // panel named, and a panel ID gives a tab placed relative to that panel.
    Placement placement = Placement::split(zone);
    if (zone != Zone::Center) {
      if (before != nullptr) return fail_text("before only applies to a center move");
    } else if (before != nullptr) {
      if (before->is_null()) {
        placement = Placement::tab();
      } else if (before->is_string()) {
        auto b = parse_panel_id(before->get_ref<const std::string&>());
        if (!b) return tl::unexpected(b.error());
        placement = Placement::tab(*b);
      } else {
        return fail_text("before must be a panel ID or null");
      }
    }
    return applied(Action{Action::Move{*panel, *target, placement}});
  }
  if (op == "float" || op == "moveFloating") {
    auto rect = rect_member(params);
    if (!rect) return tl::unexpected(rect.error());
    if (op == "float") return applied(Action{Action::Float{*panel, *rect}});
    return applied(Action{Action::MoveFloating{*panel, *rect}});
  }
  if (op == "setStackOpen") {
    const Params* open = member(params, "open");
    if (open == nullptr || !open->is_boolean()) return fail_text("open must be a boolean");
    return applied(Action{Action::SetStackOpen{*panel, open->get<bool>()}});
  }
  // resizeStack
  const Params* height = member(params, "height");
  if (height == nullptr) return fail_text("height is required");
  std::optional<float> h;
  // The key is required but may be null, which passes an empty height on. Zero is accepted, a
  // negative number is not.
  if (!height->is_null()) {
    if (!height->is_number()) return fail_text("height must be finite and bounded");
    const double d = height->get<double>();
    if (!std::isfinite(d) || d < 0 || d > 1e6) return fail_text("height must be finite and bounded");
    h = static_cast<float>(d);
  }
  return applied(Action{Action::ResizeStack{*panel, h}});
}

}  // namespace

tl::expected<void, std::string> apply_dock_params(Workspace& workspace, const nlohmann::json& params) {
  // `action` takes precedence: when it is present, `operation` and the other flat members are not
  // read.
  if (const Params* a = member(params, "action")) {
    auto action = ui::deserialize_action(*a);
    if (!action) return fail_text(action.error().display());
    return workspace.apply(*action);
  }
  return apply_flat_form(workspace, params);
}

tl::expected<nlohmann::json, std::string> apply_dock_command(Workspace& workspace,
                                                            const nlohmann::json& params) {
  // The caller's workspace is replaced only after the whole command succeeded, and the answer then
  // describes the new state.
  Workspace copy = workspace;
  if (auto r = apply_dock_params(copy, params); !r) return tl::unexpected(r.error());
  workspace = std::move(copy);
  nlohmann::json answer = nlohmann::json::object();
  answer["docking"] = to_json_value(workspace);
  return answer;
}

Workspace default_edit_workspace() {
  using ui::Floating;
  Workspace w;
  // Midi takes a fixed 346 as the second part of the vertical split. The rest is divided into
  // tracks at 168, clips at 230 and the document view, which gets what remains and sits alone in
  // its tabs as validation requires.
  w.layout.root = Node::split(
      SplitAxis::Vertical, SplitSize::fixed_second(346),
      Node::split(SplitAxis::Horizontal, SplitSize::fixed_first(168), Node::tabs({Panel::tracks}),
                  Node::split(SplitAxis::Horizontal, SplitSize::fixed_second(230),
                              Node::tabs({Panel::canvas}), Node::tabs({Panel::clips}))),
      Node::tabs({Panel::midi}));
  w.layout.floating = {Floating{{Panel::memory}, 0, {160, 120, 480, 280}},
                       Floating{{Panel::history}, 0, {680, 120, 260, 300}}};
  return w;
}

// Closing the panels, instead of building a layout without them, leaves their Edit locations in
// `hidden`, clips first and then midi.
Workspace default_mix_workspace() {
  Workspace w = default_edit_workspace();
  // Failures leave the workspace as it was; from the Edit default both succeed.
  if (w.layout.contains(Panel::clips)) (void)w.apply(Action{Action::Close{Panel::clips}});
  if (w.layout.contains(Panel::midi)) (void)w.apply(Action{Action::Close{Panel::midi}});
  return w;
}

// ---- JSON -----------------------------------------------------------------------

json::Result<std::pair<Panel, Location>> hidden_entry_from_array(const nlohmann::json& v) {
  std::pair<Panel, Location> entry{};
  // Element 0 is the panel and element 1 its location, the order in which to_json_value and
  // write_json put them.
  auto s = json::read_fixed(v, 2, "a tuple of size 2",
                            [&](std::size_t i, const nlohmann::json& e) -> json::Status {
                              if (i == 0) return json::read_with(e, entry.first, &ui::read_panel);
                              return json::read_with(e, entry.second, &ui::location_from_value);
                            });
  if (!s) return json::fail(std::move(s.error()));
  return entry;
}

namespace {
json::Result<std::vector<std::pair<Panel, Location>>> read_hidden(const nlohmann::json& v) {
  return json::read_list(v, &hidden_entry_from_array);
}
}  // namespace

json::Result<Workspace> workspace_from_value(const nlohmann::json& v) {
  // Missing members come from the Edit default.
  Workspace w = default_edit_workspace();
  // The readers fill `w` in place over the defaults. validate_workspace isn't called here; apply
  // runs it before it changes anything.
  auto s = json::read_record(v, "Workspace",
                             {json::defaulted("layout", w.layout, &ui::deserialize_layout_from_value),
                              json::defaulted("hidden", w.hidden, &read_hidden)});
  if (!s) return json::fail(std::move(s.error()));
  return w;
}

// The member names and the pair order must stay in step with workspace_from_value, which reads
// them back.
nlohmann::json to_json_value(const Workspace& w) {
  nlohmann::json hidden = nlohmann::json::array();
  for (const auto& [panel, location] : w.hidden)
    hidden.push_back(nlohmann::json::array({ui::to_json_value(panel), ui::to_json_value(location)}));
  nlohmann::json o = nlohmann::json::object();
  o["layout"] = ui::to_json_value(w.layout);
  o["hidden"] = std::move(hidden);
  return o;
}

// Streams the same two members as to_json_value without building a tree, so a change to one form
// belongs in the other. Here `layout` is written first, while nlohmann::json sorts its keys and so
// dumps `hidden` first.
void write_json(json::TextWriter& w, const Workspace& workspace) {
  w.begin_object();
  w.key("layout");
  ui::write_json(w, workspace.layout);
  w.key("hidden");
  w.begin_array();
  for (const auto& [panel, location] : workspace.hidden) {
    w.begin_array();
    w.string(ui::panel_name(panel));
    ui::write_json(w, location);
    w.end_array();
  }
  w.end_array();
  w.end_object();
}

}  // namespace ostrel::ui_shell
