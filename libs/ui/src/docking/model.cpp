/*
 * Names panels and errors, builds tree nodes, and inspects a docking layout, which is an optional
 * tree of split, tab and stack nodes plus a list of floating tab windows. The validity check walks
 * the tree first and the windows second, applies the small value rules on the way, and returns the
 * first broken rule it meets. The queries do not run that check themselves, so they give an answer
 * for empty groups and repeated panels too. Nothing here keeps state between calls.
 */
#include "ostrel/ui/docking/model.hpp"

#include <cmath>
#include <utility>

namespace ostrel::ui {

std::string_view panel_name(Panel panel) {
  switch (panel) {
    case Panel::canvas: return "canvas";
    case Panel::tracks: return "tracks";
    case Panel::clips: return "clips";
    case Panel::midi: return "midi";
    case Panel::memory: return "memory";
    case Panel::history: return "history";
  }
  // Reached only when the value matches no enumerator. The switch has no default, so a compiler
  // can warn when a new panel lacks a name.
  return "canvas";
}

std::string_view dock_error_text(DockError error) {
  switch (error) {
    case DockError::LimitExceeded: return "docking layout exceeds its size or depth limit";
    case DockError::DuplicatePanel: return "panel occurs in more than one docking location";
    case DockError::MissingPanel: return "source panel is not present in the docking layout";
    case DockError::MissingDestination: return "docking destination is no longer present";
    case DockError::ActiveTabOutOfBounds: return "active docking tab is out of bounds";
    case DockError::InvalidGeometry: return "docking geometry is not finite and bounded";
    case DockError::UnsupportedPlacement: return "docking destination does not support this placement";
    case DockError::OperationNotAllowed:
      return "this panel does not allow the requested docking operation";
  }
  return "";
}

Node Node::split(SplitAxis axis, SplitSize size, Node first, Node second) {
  return Node{Split{axis, size, Box<Node>(std::move(first)), Box<Node>(std::move(second))}};
}

Node Node::tabs(std::vector<Panel> panels, std::uint64_t active) {
  return Node{Tabs{std::move(panels), active}};
}

Node Node::stack(std::vector<StackEntry> entries) { return Node{Stack{std::move(entries)}}; }

// ---- value rules ----------------------------------------------------------

bool split_size_ok(SplitSize size) {
  float v = size.value;
  // The finite test is needed because NaN compares false with everything and would slip past `v <
  // 0.0f`. Negative zero passes, since it is not less than zero.
  if (!std::isfinite(v) || v < 0.0f) return false;
  if (size.kind == SplitSize::Kind::Ratio) return v <= 1.0f;
  return v <= kMaxExtent;
}

bool stack_height_ok(std::optional<float> height) {
  // An absent height is valid and means that the entry carries no height of its own.
  if (!height) return true;
  float v = *height;
  return std::isfinite(v) && v >= 0.0f && v <= kMaxExtent;
}

bool rect_ok(const Rect& r) {
  auto coord_ok = [](float v) { return std::isfinite(v) && std::fabs(v) <= kMaxExtent; };
  // Positions may be negative, but width and height must be above zero, so {-50, 0, 10, 10} passes
  // and {0, 0, 0, 10} does not.
  auto extent_ok = [](float v) { return std::isfinite(v) && v > 0.0f && v <= kMaxExtent; };
  return coord_ok(r[0]) && coord_ok(r[1]) && extent_ok(r[2]) && extent_ok(r[3]);
}

// ---- queries --------------------------------------------------------------

std::vector<Panel> layout_panels(const Layout& layout) {
  std::vector<Panel> out;
  if (layout.root) {
    std::vector<const Node*> stack{&*layout.root};
    std::size_t nodes = 0;
    // The caps end the walk early instead of reporting an error, so a layout that breaks the
    // limits yields a shortened list.
    while (!stack.empty() && nodes < kMaxTreeNodes && out.size() < kMaxPanelOccurrences) {
      const Node* node = stack.back();
      stack.pop_back();
      ++nodes;
      if (auto* s = node->as_split()) {
        // The second child is pushed first so that the first child is popped first, which gives
        // the panels in tree order.
        stack.push_back(&*s->second);
        stack.push_back(&*s->first);
      } else if (auto* t = node->as_tabs()) {
        for (Panel p : t->panels) {
          if (out.size() >= kMaxPanelOccurrences) break;
          out.push_back(p);
        }
      } else if (auto* st = node->as_stack()) {
        for (const auto& e : st->entries) {
          if (out.size() >= kMaxPanelOccurrences) break;
          out.push_back(e.panel);
        }
      }
    }
  }
  std::size_t windows = 0;
  for (const auto& f : layout.floating) {
    // The post-increment compares the number of windows already visited, so exactly
    // kMaxFloatingWindows windows can be read before the loop stops.
    if (windows++ >= kMaxFloatingWindows || out.size() >= kMaxPanelOccurrences) break;
    for (Panel p : f.panels) {
      if (out.size() >= kMaxPanelOccurrences) break;
      out.push_back(p);
    }
  }
  return out;
}

bool Layout::contains(Panel panel) const {
  // Uses the capped list, so a panel that lies beyond the caps counts as absent.
  for (Panel p : layout_panels(*this))
    if (p == panel) return true;
  return false;
}

namespace {

bool list_has(const std::vector<Panel>& panels, Panel p) {
  for (Panel q : panels)
    if (q == p) return true;
  return false;
}

// The first group in tree order that holds `a`, answered for `b`.
std::optional<bool> group_answer(const Node& node, Panel a, Panel b) {
  if (auto* s = node.as_split()) {
    // This tests whether there is an answer, not whether the answer is true. A group that holds
    // `a` without `b` yields false and ends the search; only nullopt moves on to the second child.
    if (auto r = group_answer(*s->first, a, b)) return r;
    return group_answer(*s->second, a, b);
  }
  if (auto* t = node.as_tabs()) {
    if (!list_has(t->panels, a)) return std::nullopt;
    return list_has(t->panels, b);
  }
  const auto& entries = node.as_stack()->entries;
  bool has_a = false, has_b = false;
  for (const auto& e : entries) {
    // Both flags are set from the same entry when `a` equals `b`, so a panel that is present
    // shares a group with itself.
    has_a |= e.panel == a;
    has_b |= e.panel == b;
  }
  if (!has_a) return std::nullopt;
  return has_b;
}

}  // namespace

bool same_group_in_node(const Node& node, Panel a, Panel b) {
  return group_answer(node, a, b).value_or(false);
}

bool Layout::same_group(Panel a, Panel b) const {
  // A false result does not settle the question, because it also covers `a` being absent from the
  // tree. The windows are still searched.
  if (root && same_group_in_node(*root, a, b)) return true;
  for (const auto& f : floating)
    if (list_has(f.panels, a) && list_has(f.panels, b)) return true;
  return false;
}

// Returns a pointer into the entry vector, so adding or erasing entries there can leave it
// dangling. A panel held by a tab group gives nullptr, because tabs have no stack entry.
StackEntry* find_stack_entry(Node& node, Panel panel) {
  if (auto* s = node.as_split()) {
    if (auto* e = find_stack_entry(*s->first, panel)) return e;
    return find_stack_entry(*s->second, panel);
  }
  if (auto* st = node.as_stack()) {
    for (auto& e : st->entries)
      if (e.panel == panel) return &e;
  }
  return nullptr;
}

// Appends to `out` without clearing it and, unlike layout_panels, applies no caps.
void collect_node_panels(const Node& node, std::vector<Panel>& out) {
  if (auto* s = node.as_split()) {
    collect_node_panels(*s->first, out);
    collect_node_panels(*s->second, out);
  } else if (auto* t = node.as_tabs()) {
    out.insert(out.end(), t->panels.begin(), t->panels.end());
  } else {
    for (const auto& e : node.as_stack()->entries) out.push_back(e.panel);
  }
}

std::optional<Panel> first_panel(const Node& node) {
  if (auto* s = node.as_split()) {
    // An empty group gives nullopt, so the search passes over it to the next group in tree order.
    if (auto p = first_panel(*s->first)) return p;
    return first_panel(*s->second);
  }
  if (auto* t = node.as_tabs()) {
    if (t->panels.empty()) return std::nullopt;
    return t->panels.front();
  }
  const auto& entries = node.as_stack()->entries;
  if (entries.empty()) return std::nullopt;
  return entries.front().panel;
}

// ---- validity -------------------------------------------------------------

DockResult Layout::is_valid() const {
  if (floating.size() > kMaxFloatingWindows) return tl::unexpected(DockError::LimitExceeded);
  PanelSet seen;
  std::size_t seen_count = 0;
  // One set serves the tree and the windows, so a panel docked in the tree and also floating is
  // reported as a duplicate.
  auto see = [&](Panel p) -> DockResult {
    if (seen_count >= kMaxPanelOccurrences) return tl::unexpected(DockError::LimitExceeded);
    if (!seen.insert(p)) return tl::unexpected(DockError::DuplicatePanel);
    ++seen_count;
    return {};
  };

  if (root) {
    // Levels start at 1 for the root, so a lone group has depth 1 and a split with two groups has
    // depth 2.
    std::vector<std::pair<const Node*, std::size_t>> stack{{&*root, 1}};
    std::size_t count = 0;
    while (!stack.empty()) {
      auto [node, level] = stack.back();
      stack.pop_back();
      ++count;
      // Both limits are tested before the children are pushed, so an oversized tree is refused
      // without being walked to its end.
      if (level > kMaxTreeDepth) return tl::unexpected(DockError::LimitExceeded);
      if (count > kMaxTreeNodes) return tl::unexpected(DockError::LimitExceeded);
      if (auto* s = node->as_split()) {
        if (!split_size_ok(s->size)) return tl::unexpected(DockError::InvalidGeometry);
        stack.emplace_back(&*s->second, level + 1);
        stack.emplace_back(&*s->first, level + 1);
      } else if (auto* t = node->as_tabs()) {
        if (t->panels.size() > kMaxGroupPanels) return tl::unexpected(DockError::LimitExceeded);
        // An empty tab group is allowed in the tree, but its active index must then be 0. With two
        // panels, 0 and 1 pass and 2 fails.
        bool active_ok = t->panels.empty() ? t->active == 0 : t->active < t->panels.size();
        if (!active_ok) return tl::unexpected(DockError::ActiveTabOutOfBounds);
        for (Panel p : t->panels)
          if (auto r = see(p); !r) return r;
      } else {
        const auto& entries = node->as_stack()->entries;
        if (entries.size() > kMaxGroupPanels) return tl::unexpected(DockError::LimitExceeded);
        for (const auto& e : entries) {
          if (!stack_height_ok(e.height)) return tl::unexpected(DockError::InvalidGeometry);
          if (auto r = see(e.panel); !r) return r;
        }
      }
    }
  }

  for (const auto& f : floating) {
    if (!rect_ok(f.rect)) return tl::unexpected(DockError::InvalidGeometry);
    // Unlike a tree group, a floating window may not be empty. With this ruled out, the active
    // index below has at least one tab to point at.
    if (f.panels.empty()) return tl::unexpected(DockError::InvalidGeometry);
    if (f.panels.size() > kMaxGroupPanels) return tl::unexpected(DockError::LimitExceeded);
    if (f.active >= f.panels.size()) return tl::unexpected(DockError::ActiveTabOutOfBounds);
    for (Panel p : f.panels)
      if (auto r = see(p); !r) return r;
  }
  return {};
}

}  // namespace ostrel::ui
