#pragma once
// The ten dock actions and how they change a layout, all or nothing.
#include <functional>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/ui/docking/model.hpp"

namespace ostrel::ui {

struct Action {
  struct Move {
    Panel panel;
    Panel anchor;
    Placement placement;
    bool operator==(const Move&) const = default;
  };
  struct Float {
    Panel panel;
    Rect rect;
    bool operator==(const Float&) const = default;
  };
  struct Close {
    Panel panel;
    bool operator==(const Close&) const = default;
  };
  struct Activate {
    Panel panel;
    bool operator==(const Activate&) const = default;
  };
  struct Open {
    Panel panel;
    std::optional<Panel> anchor;
    bool operator==(const Open&) const = default;
  };
  struct OpenAt {
    Panel panel;
    Panel anchor;
    Placement placement;
    bool operator==(const OpenAt&) const = default;
  };
  struct MoveFloating {
    Panel panel;
    Rect rect;
    bool operator==(const MoveFloating&) const = default;
  };
  struct ResizeSplit {
    std::vector<bool> path;  // false: first child, true: second child
    SplitSize size;
    bool operator==(const ResizeSplit&) const = default;
  };
  struct SetStackOpen {
    Panel panel;
    bool open;
    bool operator==(const SetStackOpen&) const = default;
  };
  struct ResizeStack {
    Panel panel;
    std::optional<float> height;
    bool operator==(const ResizeStack&) const = default;
  };

  // Alternatives in declaration order; the index is the variant's tag.
  std::variant<Move, Float, Close, Activate, Open, OpenAt, MoveFloating, ResizeSplit, SetStackOpen,
               ResizeStack>
      v;

  bool operator==(const Action&) const = default;
};

// The variant names in tag order, as the JSON form spells them.
inline constexpr std::array<std::string_view, 10> kActionNames{
    "Move",   "Float",        "Close",       "Activate",     "Open",
    "OpenAt", "MoveFloating", "ResizeSplit", "SetStackOpen", "ResizeStack"};

struct PanelRules {
  bool movable = true;
  bool floatable = true;
  bool closable = true;
  bool accepts_tabs = true;  // others may join its group as tabs, or open beside it
};
using PanelRulesFn = std::function<PanelRules(Panel)>;

// The document view may be split beside but never moved, floated, closed or
// joined as a tab; every other panel may do everything.
PanelRules default_panel_rules(Panel panel);

// Valid input, rules, copy, apply, valid result, commit; on failure the layout
// is unchanged.
DockResult apply_dock_action(Layout& layout, Action action);
DockResult apply_dock_action_with_rules(Layout& layout, Action action, const PanelRulesFn& rules);

// Changes the layout directly and may leave it half changed on failure: call
// it only on a copy.
DockResult apply_action_in_place(Layout& layout, const Action& action);

bool activate_in_node(Node& node, Panel panel);

}  // namespace ostrel::ui
