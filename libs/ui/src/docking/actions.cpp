/*
 * Applies a dock action to a layout all or nothing: the layout is validated, the panel rules are
 * asked, the action runs on a copy, and the copy replaces the original only if it is valid too.
 * Because of that copy, the in-place steps may stop halfway with an error. Moves, and opening at a
 * place a panel that is already shown, share one path that takes the panel out and inserts it
 * again. Activation looks in the split tree first and then in the floating windows.
 */
#include "ostrel/ui/docking/actions.hpp"

#include <algorithm>

namespace ostrel::ui {

namespace {

tl::unexpected<DockError> err(DockError e) { return tl::unexpected(e); }

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

bool joins_group(const Placement& p) {
  // A split at Zone::Center counts as joining the group, so like a tab placement it needs the
  // anchor's accepts_tabs; a side split does not ask the anchor.
  return p.kind == Placement::Kind::Tab || p.zone == Zone::Center;
}

// The first refusal of the panel rules, in the order each action asks them.
bool rules_allow(const Action& action, const PanelRulesFn& rules) {
  // The generic last handler allows activation, split and stack resizing, and opening or closing a
  // stack section without asking a rule. A new action type would land there silently, whereas the
  // visitor in apply_action_in_place would stop compiling until it gets a handler.
  return std::visit(
      Overloaded{
          [&](const Action::Move& a) {
            if (!rules(a.panel).movable) return false;
            return !joins_group(a.placement) || rules(a.anchor).accepts_tabs;
          },
          [&](const Action::OpenAt& a) {
            if (!rules(a.panel).movable) return false;
            return !joins_group(a.placement) || rules(a.anchor).accepts_tabs;
          },
          [&](const Action::Float& a) {
            return rules(a.panel).floatable && rules(a.panel).movable;
          },
          [&](const Action::MoveFloating& a) { return rules(a.panel).movable; },
          [&](const Action::Close& a) { return rules(a.panel).closable; },
          [&](const Action::Open& a) { return !a.anchor || rules(*a.anchor).accepts_tabs; },
          [&](const auto&) { return true; },
      },
      action.v);
}

// The pointer goes into layout.floating, so it must not be kept across a change to that vector.
Floating* floating_holding(Layout& layout, Panel panel) {
  for (auto& f : layout.floating)
    if (std::find(f.panels.begin(), f.panels.end(), panel) != f.panels.end()) return &f;
  return nullptr;
}

// Gives panels.size() when the panel is absent; activate_in_node reads that as "not in this
// group".
std::uint64_t index_of(const std::vector<Panel>& panels, Panel panel) {
  return static_cast<std::uint64_t>(std::find(panels.begin(), panels.end(), panel) -
                                    panels.begin());
}

// The anchor and the before panel are checked while the layout is still whole, since take_panel
// already changes it. The taken entry is handed on to insert_entry, so its open flag and height
// travel with the panel.
DockResult do_move(Layout& layout, Panel panel, Panel anchor, const Placement& placement) {
  if (panel == anchor) return err(DockError::UnsupportedPlacement);
  if (!layout.contains(anchor)) return err(DockError::MissingDestination);
  if (placement.kind == Placement::Kind::Tab && placement.before) {
    Panel b = *placement.before;
    // A tab dropped before itself stays where it is: success without a change inside its own
    // group, a refusal when the anchor is in another one.
    if (b == panel) {
      if (layout.same_group(panel, anchor)) return {};
      return err(DockError::UnsupportedPlacement);
    }
    if (!layout.same_group(b, anchor)) return err(DockError::MissingDestination);
  }
  auto taken = layout.take_panel(panel);
  if (!taken) return err(DockError::MissingPanel);
  return layout.insert_entry(*taken, anchor, placement);
}

DockResult do_activate(Layout& layout, Panel panel) {
  if (layout.root && activate_in_node(*layout.root, panel)) return {};
  if (auto* f = floating_holding(layout, panel)) {
    f->active = index_of(f->panels, panel);
    return {};
  }
  return err(DockError::MissingPanel);
}

}  // namespace

PanelRules default_panel_rules(Panel panel) {
  // With all four rules off, the canvas cannot be moved, floated, closed or joined by tabs, but
  // other panels can still be split off beside it.
  if (panel == Panel::canvas) return PanelRules{false, false, false, false};
  return PanelRules{};
}

// Stops at the first group holding the panel, first subtree before second. In a tab group the
// panel becomes the active tab; in a stack its section opens and the others keep their state.
bool activate_in_node(Node& node, Panel panel) {
  if (auto* s = node.as_split()) {
    return activate_in_node(*s->first, panel) || activate_in_node(*s->second, panel);
  }
  if (auto* t = node.as_tabs()) {
    std::uint64_t i = index_of(t->panels, panel);
    if (i == t->panels.size()) return false;
    t->active = i;
    return true;
  }
  for (auto& e : node.as_stack()->entries) {
    if (e.panel == panel) {
      e.open = true;
      return true;
    }
  }
  return false;
}

DockResult apply_action_in_place(Layout& layout, const Action& action) {
  return std::visit(
      Overloaded{
          [&](const Action::Move& a) { return do_move(layout, a.panel, a.anchor, a.placement); },
          [&](const Action::Float& a) -> DockResult {
            if (!rect_ok(a.rect)) return err(DockError::InvalidGeometry);
            // The stack entry is dropped here, because a floating window stores panels but no open
            // flag or height.
            if (!layout.take_panel(a.panel)) return err(DockError::MissingPanel);
            layout.floating.push_back(Floating{{a.panel}, 0, a.rect});
            return {};
          },
          [&](const Action::Close& a) -> DockResult {
            if (!layout.take_panel(a.panel)) return err(DockError::MissingPanel);
            return {};
          },
          [&](const Action::Activate& a) { return do_activate(layout, a.panel); },
          [&](const Action::Open& a) -> DockResult {
            // A panel that is already shown is brought forward where it stands, and the anchor is
            // ignored.
            if (layout.contains(a.panel)) return do_activate(layout, a.panel);
            if (a.anchor) {
              // A floating group needs its own branch because insert_panel_at works on the tree
              // alone. The new tab goes last and becomes active: two panels become three, with
              // active 2.
              if (auto* f = floating_holding(layout, *a.anchor)) {
                f->panels.push_back(a.panel);
                f->active = f->panels.size() - 1;
                return {};
              }
              if (!layout.root) return err(DockError::MissingDestination);
              if (!insert_panel_at(*layout.root, StackEntry{a.panel, true, std::nullopt},
                                   *a.anchor, Placement::tab()))
                return err(DockError::MissingDestination);
              return {};
            }
            // Without an anchor the panel can only start a new tree; floating windows do not count
            // as a root.
            if (layout.root) return err(DockError::MissingDestination);
            layout.root = Node::tabs({a.panel}, 0);
            return {};
          },
          [&](const Action::OpenAt& a) -> DockResult {
            if (layout.contains(a.panel)) return do_move(layout, a.panel, a.anchor, a.placement);
            if (a.placement.kind == Placement::Kind::Tab && a.placement.before) {
              Panel b = *a.placement.before;
              bool ok = false;
              // The before panel must share the anchor's group, which may be in the tree or in a
              // floating window, so both places are tried.
              if (layout.root && same_group_in_node(*layout.root, b, a.anchor)) {
                ok = true;
              } else if (auto* f = floating_holding(layout, b)) {
                ok = std::find(f->panels.begin(), f->panels.end(), a.anchor) != f->panels.end();
              }
              if (!ok) return err(DockError::MissingDestination);
            }
            return layout.insert_entry(StackEntry{a.panel, true, std::nullopt}, a.anchor,
                                       a.placement);
          },
          [&](const Action::MoveFloating& a) -> DockResult {
            if (!rect_ok(a.rect)) return err(DockError::InvalidGeometry);
            auto* f = floating_holding(layout, a.panel);
            if (!f) return err(DockError::MissingPanel);
            f->rect = a.rect;
            return {};
          },
          [&](const Action::ResizeSplit& a) -> DockResult {
            if (a.path.size() > kMaxSplitPathSteps) return err(DockError::LimitExceeded);
            if (!split_size_ok(a.size)) return err(DockError::InvalidGeometry);
            if (!layout.root) return err(DockError::MissingDestination);
            Node* node = &*layout.root;
            // Each step picks a child, true for the second. The path {true, false} ends at the
            // first child of the root's second child, and an empty path means the root itself. The
            // node reached must be a split.
            for (bool second : a.path) {
              auto* s = node->as_split();
              if (!s) return err(DockError::MissingDestination);
              node = second ? &*s->second : &*s->first;
            }
            auto* s = node->as_split();
            if (!s) return err(DockError::MissingDestination);
            s->size = a.size;
            return {};
          },
          [&](const Action::SetStackOpen& a) -> DockResult {
            // Stack groups exist only in the tree, so a floating panel gives MissingPanel here.
            StackEntry* e = layout.root ? find_stack_entry(*layout.root, a.panel) : nullptr;
            if (!e) return err(DockError::MissingPanel);
            e->open = a.open;
            return {};
          },
          [&](const Action::ResizeStack& a) -> DockResult {
            if (!stack_height_ok(a.height)) return err(DockError::InvalidGeometry);
            StackEntry* e = layout.root ? find_stack_entry(*layout.root, a.panel) : nullptr;
            if (!e) return err(DockError::MissingPanel);
            e->height = a.height;
            return {};
          },
      },
      action.v);
}

DockResult apply_dock_action_with_rules(Layout& layout, Action action, const PanelRulesFn& rules) {
  if (auto r = layout.is_valid(); !r) return r;
  if (!rules_allow(action, rules)) return err(DockError::OperationNotAllowed);
  // Box copies its content, so the copy shares no nodes with the original and a failed action
  // leaves the caller's layout untouched.
  Layout copy = layout;
  if (auto r = apply_action_in_place(copy, action); !r) return r;
  // Individual steps do not check every limit of the whole layout; this catches a result that
  // breaks one before it is stored.
  if (auto r = copy.is_valid(); !r) return r;
  layout = std::move(copy);
  return {};
}

DockResult apply_dock_action(Layout& layout, Action action) {
  return apply_dock_action_with_rules(layout, std::move(action), default_panel_rules);
}

}  // namespace ostrel::ui
