// Remembering where a panel stood when it was closed, and putting it back.
#include <algorithm>

#include "ostrel/ui/docking/actions.hpp"
#include "ostrel/ui/docking/model.hpp"

namespace ostrel::ui {

namespace {

tl::unexpected<DockError> err(DockError e) { return tl::unexpected(e); }

// The tab place of `panel` among `panels`: the first other panel as anchor,
// the panel after it as `before`.
Location tab_place(const std::vector<Panel>& panels, Panel panel) {
  Location loc;
  // A panel that is alone leaves the anchor empty, which node_location_of takes as the sign to
  // look for a neighbour in a split above.
  for (Panel p : panels) {
    if (p != panel) {
      loc.anchor = p;
      break;
    }
  }
  auto it = std::find(panels.begin(), panels.end(), panel);
  std::optional<Panel> before;
  // For panels a, b, c, removing b records anchor a and before c; removing c records anchor a and
  // no before.
  if (it != panels.end() && it + 1 != panels.end()) before = *(it + 1);
  loc.placement = Placement::tab(before);
  return loc;
}

// Must stay the inverse of the zone test in split_around_siblings, or a panel would come back on
// the wrong side.
Zone side_zone(SplitAxis axis, bool in_first) {
  if (axis == SplitAxis::Horizontal) return in_first ? Zone::Left : Zone::Right;
  return in_first ? Zone::Top : Zone::Bottom;
}

// Equal counts plus membership prove the same set as long as no panel occurs twice in the subtree.
bool subtree_matches(const Node& node, PanelSet set) {
  std::vector<Panel> panels;
  collect_node_panels(node, panels);
  if (panels.size() != set.size()) return false;
  return std::all_of(panels.begin(), panels.end(), [&](Panel p) { return set.has(p); });
}

bool is_sole_tab(const Node& node, Panel panel) {
  auto* t = node.as_tabs();
  return t && t->panels.size() == 1 && t->panels[0] == panel;
}

}  // namespace

// Finds the panel's leaf, then works outwards. If the leaf held other panels, its tab place is the
// answer. If not, the nearest split with panels on its other side supplies the anchor, side, size
// and sibling set. With tracks alone on the left and clips and midi on the right, the result is a
// Left split whose siblings are clips and midi.
std::optional<Location> node_location_of(const Node& node, Panel panel) {
  if (auto* t = node.as_tabs()) {
    if (std::find(t->panels.begin(), t->panels.end(), panel) == t->panels.end())
      return std::nullopt;
    return tab_place(t->panels, panel);
  }
  if (auto* st = node.as_stack()) {
    auto it = std::find_if(st->entries.begin(), st->entries.end(),
                           [&](const StackEntry& e) { return e.panel == panel; });
    if (it == st->entries.end()) return std::nullopt;
    std::vector<Panel> panels;
    for (const auto& e : st->entries) panels.push_back(e.panel);
    Location loc = tab_place(panels, panel);
    loc.stack = StackState{it->open, it->height};
    return loc;
  }
  const auto& s = *node.as_split();
  bool in_first = true;
  auto found = node_location_of(*s.first, panel);
  if (!found) {
    in_first = false;
    found = node_location_of(*s.second, panel);
  }
  if (!found || found->anchor) return found;
  const Node& other = in_first ? *s.second : *s.first;
  auto anchor = first_panel(other);
  if (!anchor) return found;  // nothing on the other side: ask the next split up
  // Starts afresh because the leaf's tab placement no longer applies; the stack state is the one
  // part carried over.
  Location loc;
  loc.anchor = anchor;
  loc.placement = Placement::split(side_zone(s.axis, in_first));
  loc.size = s.size;
  loc.stack = found->stack;
  collect_node_panels(other, loc.sibling);
  return loc;
}

tl::expected<Location, DockError> Layout::location_of(Panel panel) const {
  if (auto r = is_valid(); !r) return tl::unexpected(r.error());
  // A floating panel keeps its window's rectangle as well as its tab place. If it was alone there
  // is no anchor, and restore_panel opens a new window from the rectangle.
  for (const auto& f : floating) {
    if (std::find(f.panels.begin(), f.panels.end(), panel) == f.panels.end()) continue;
    Location loc = tab_place(f.panels, panel);
    loc.floating = f.rect;
    return loc;
  }
  if (root) {
    if (auto loc = node_location_of(*root, panel)) return *loc;
  }
  return err(DockError::MissingPanel);
}

// Tests a node before its children, so the outermost subtree holding exactly the siblings is the
// one wrapped. The zone must be a side: Center would fall through to a horizontal split, and the
// caller rules it out with is_side_split.
bool split_around_siblings(Node& node, Panel panel, PanelSet siblings, Zone zone, SplitSize size) {
  if (subtree_matches(node, siblings)) {
    SplitAxis axis =
        (zone == Zone::Top || zone == Zone::Bottom) ? SplitAxis::Vertical : SplitAxis::Horizontal;
    bool fresh_first = zone == Zone::Left || zone == Zone::Top;
    Node fresh = Node::tabs({panel}, 0);
    // The old subtree is moved out first because node itself is then overwritten by the split that
    // contains it.
    Node matched = std::move(node);
    node = fresh_first ? Node::split(axis, size, std::move(fresh), std::move(matched))
                       : Node::split(axis, size, std::move(matched), std::move(fresh));
    return true;
  }
  if (auto* s = node.as_split()) {
    // The short circuit stops at the first match, so the panel is inserted once.
    return split_around_siblings(*s->first, panel, siblings, zone, size) ||
           split_around_siblings(*s->second, panel, siblings, zone, size);
  }
  return false;
}

// Changes the first split, from the top down, that has the panel alone as a direct child. It
// returns false if the panel joined a group instead.
bool set_sole_tab_split_size(Node& node, Panel panel, SplitSize size) {
  auto* s = node.as_split();
  if (!s) return false;
  if (is_sole_tab(*s->first, panel) || is_sole_tab(*s->second, panel)) {
    s->size = size;
    return true;
  }
  return set_sole_tab_split_size(*s->first, panel, size) ||
         set_sole_tab_split_size(*s->second, panel, size);
}

void make_sole_tab_stack(Node& node, Panel panel) {
  if (auto* s = node.as_split()) {
    make_sole_tab_stack(*s->first, panel);
    make_sole_tab_stack(*s->second, panel);
    return;
  }
  // Converts the panel's own leaf alone; tabs shared with others stay as they are. The open flag
  // and height are starting values that restore_panel then replaces.
  if (is_sole_tab(node, panel)) node = Node::stack({StackEntry{panel, true, std::nullopt}});
}

// Works on a copy and assigns it back after the final validity check, so a failed restore leaves
// this layout unchanged.
DockResult Layout::restore_panel(Panel panel, const Location& loc) {
  if (auto r = is_valid(); !r) return r;
  if (contains(panel)) return err(DockError::DuplicatePanel);
  if (loc.size && !split_size_ok(*loc.size)) return err(DockError::InvalidGeometry);
  if (loc.stack && !stack_height_ok(loc.stack->height)) return err(DockError::InvalidGeometry);

  Layout copy = *this;
  if (loc.floating) {
    if (!rect_ok(*loc.floating)) return err(DockError::InvalidGeometry);
    if (loc.anchor) {
      Panel a = *loc.anchor;
      bool floats = std::any_of(copy.floating.begin(), copy.floating.end(), [&](const Floating& f) {
        return std::find(f.panels.begin(), f.panels.end(), a) != f.panels.end();
      });
      // The anchor must still be in a floating window; if it has since been docked, the restore
      // fails.
      if (!floats) return err(DockError::MissingDestination);
      if (auto r = apply_action_in_place(copy, Action{Action::OpenAt{panel, a, loc.placement}}); !r)
        return r;
    } else {
      copy.floating.push_back(Floating{{panel}, 0, *loc.floating});
    }
  } else if (!loc.anchor) {
    // No anchor and no rectangle describes a panel that was alone in the docked tree, so it can
    // return just to an empty one.
    if (copy.root) return err(DockError::MissingDestination);
    copy.root = Node::tabs({panel}, 0);
  } else {
    Panel a = *loc.anchor;
    if (!copy.contains(a)) return err(DockError::MissingDestination);
    if (loc.placement.is_side_split() && !loc.sibling.empty()) {
      if (loc.sibling.size() > kMaxPanelOccurrences) return err(DockError::LimitExceeded);
      PanelSet set;
      // A repeated sibling is refused, which keeps the set's size equal to the list's for the
      // count in subtree_matches.
      for (Panel p : loc.sibling)
        if (!set.insert(p)) return err(DockError::UnsupportedPlacement);
      if (!set.has(a)) return err(DockError::UnsupportedPlacement);
      if (!copy.root) return err(DockError::MissingDestination);
      // If the siblings no longer form one subtree, this reports an error and does not fall back
      // to the anchor. A location without a size gets an even split.
      if (!split_around_siblings(*copy.root, panel, set, loc.placement.zone,
                                 loc.size.value_or(SplitSize::ratio(0.5f))))
        return err(DockError::MissingDestination);
    } else {
      if (auto r = apply_action_in_place(copy, Action{Action::OpenAt{panel, a, loc.placement}}); !r)
        return r;
      // The result is ignored because a panel placed as a tab has no split of its own to size.
      if (loc.size && copy.root) set_sole_tab_split_size(*copy.root, panel, *loc.size);
    }
  }
  // Runs after placement, since the panel must be in the tree before its entry can be found and
  // given the saved state.
  if (loc.stack && copy.root) {
    make_sole_tab_stack(*copy.root, panel);
    if (auto* e = find_stack_entry(*copy.root, panel)) {
      e->open = loc.stack->open;
      e->height = loc.stack->height;
    }
  }
  if (auto r = copy.is_valid(); !r) return r;
  *this = std::move(copy);
  return {};
}

}  // namespace ostrel::ui
