// Taking a panel out of a layout (tidying the tree as it goes) and inserting
// one beside an anchor panel. In-place steps on a copy the caller owns.
#include <algorithm>

#include "ostrel/ui/docking/model.hpp"

namespace ostrel::ui {

namespace {

// Removes `panel` from a tab list so that the shown tab stays shown; when the
// shown tab goes, the one sliding into its place is shown.
bool remove_from_tab_list(std::vector<Panel>& panels, std::uint64_t& active, Panel panel) {
  auto it = std::find(panels.begin(), panels.end(), panel);
  if (it == panels.end()) return false;
  // The shown tab is remembered as a panel, not an index, because erasing an earlier tab shifts
  // the indexes. With tracks, clips, midi and clips shown at 1, removing tracks puts clips at 0.
  std::optional<Panel> shown;
  if (active < panels.size()) shown = panels[active];
  std::size_t removed_at = static_cast<std::size_t>(it - panels.begin());
  panels.erase(it);
  if (shown && *shown != panel) {
    active = static_cast<std::uint64_t>(
        std::find(panels.begin(), panels.end(), *shown) - panels.begin());
  } else if (panels.empty()) {
    active = 0;
  } else {
    // After the erase, `removed_at` is the index of the tab that followed. Removing the last of
    // two tabs gives min(1, 0) = 0. An active index that was already out of range also ends up
    // here and comes back into range.
    active = std::min<std::uint64_t>(removed_at, panels.size() - 1);
  }
  return true;
}

// The index at which an entry goes among `count` items for a tab-like
// placement; `pos(p)` gives the index of panel p or count when absent.
template <class PosFn>
std::size_t insertion_index(std::size_t count, Panel anchor, const Placement& placement,
                            PosFn pos) {
  if (placement.kind == Placement::Kind::Split) {  // Center
    std::size_t a = pos(anchor);
    // Goes right after the anchor: an anchor at index 0 of 2 gives 1, and one at the last index
    // gives the end.
    return a < count ? a + 1 : count;
  }
  if (!placement.before) return count;
  // A `before` panel that is not in this group makes `pos` return the count, so the entry is
  // appended.
  return pos(*placement.before);
}

// The new split that puts `panel` on the zone's side of `group`.
Node side_split(Node group, Panel panel, Zone zone) {
  // The new group is a tab group holding just the panel, so a stack entry's open flag and height
  // are not carried into a side split.
  Node fresh = Node::tabs({panel}, 0);
  SplitAxis axis =
      (zone == Zone::Top || zone == Zone::Bottom) ? SplitAxis::Vertical : SplitAxis::Horizontal;
  bool fresh_first = zone == Zone::Left || zone == Zone::Top;
  if (fresh_first) return Node::split(axis, SplitSize::ratio(0.5f), std::move(fresh), std::move(group));
  return Node::split(axis, SplitSize::ratio(0.5f), std::move(group), std::move(fresh));
}

}  // namespace

std::optional<Node> remove_panel_from_node(Node node, Panel panel,
                                           std::optional<StackEntry>& out) {
  if (auto* s = node.as_split()) {
    // Both children are processed even if the first one held the panel. This also drops groups
    // that were already empty, and `out` keeps the first entry found.
    auto first = remove_panel_from_node(std::move(*s->first), panel, out);
    auto second = remove_panel_from_node(std::move(*s->second), panel, out);
    if (first && second) {
      // The split survives only while both sides hold something. Otherwise the remaining side
      // takes its place, and the axis and size are lost with it.
      return Node::split(s->axis, s->size, std::move(*first), std::move(*second));
    }
    if (first) return first;
    return second;
  }
  if (auto* t = node.as_tabs()) {
    // The removal stands left of `&&` so that it runs even when `out` is already filled. Tabs have
    // no open flag or height, so the entry is made expanded with no height.
    if (remove_from_tab_list(t->panels, t->active, panel) && !out) {
      out = StackEntry{panel, true, std::nullopt};
    }
    if (t->panels.empty()) return std::nullopt;
    return node;
  }
  auto& entries = node.as_stack()->entries;
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const StackEntry& e) { return e.panel == panel; });
  if (it != entries.end()) {
    if (!out) out = *it;
    entries.erase(it);
  }
  if (entries.empty()) return std::nullopt;
  return node;
}

std::optional<StackEntry> Layout::take_panel(Panel panel) {
  std::optional<StackEntry> taken;
  if (root) {
    // The tree is moved out, consumed and replaced by the result. The root becomes empty when no
    // panels are left in it.
    Node old = std::move(*root);
    root = remove_panel_from_node(std::move(old), panel, taken);
  }
  // Returning here leaves the floating windows untouched, even ones that are already empty.
  if (taken) return taken;
  for (auto& f : floating) {
    if (remove_from_tab_list(f.panels, f.active, panel)) {
      taken = StackEntry{panel, true, std::nullopt};
      break;
    }
  }
  // Empty windows are erased after the loop, because erasing inside it would invalidate the
  // iteration. This shifts the indexes of later windows.
  std::erase_if(floating, [](const Floating& f) { return f.panels.empty(); });
  return taken;
}

bool insert_panel_at(Node& node, const StackEntry& entry, Panel anchor, Placement placement) {
  if (auto* s = node.as_split()) {
    if (insert_panel_at(*s->first, entry, anchor, placement)) return true;
    return insert_panel_at(*s->second, entry, anchor, placement);
  }
  if (auto* t = node.as_tabs()) {
    auto pos = [&](Panel p) {
      return static_cast<std::size_t>(std::find(t->panels.begin(), t->panels.end(), p) -
                                      t->panels.begin());
    };
    // False means the anchor is not in this subtree and nothing was changed, so the caller may go
    // on to the sibling.
    if (pos(anchor) == t->panels.size()) return false;
    if (placement.is_side_split()) {
      // The whole group moves into one half of a new split, which is then stored in the same node.
      // `t` and `pos` must not be used after this.
      node = side_split(std::move(node), entry.panel, placement.zone);
      return true;
    }
    std::size_t at = insertion_index(t->panels.size(), anchor, placement, pos);
    t->panels.insert(t->panels.begin() + static_cast<std::ptrdiff_t>(at), entry.panel);
    // The inserted tab becomes the shown one. A stack has no shown tab, so the stack branch below
    // inserts the entry with its own open flag and height.
    t->active = at;
    return true;
  }
  auto& entries = node.as_stack()->entries;
  auto pos = [&](Panel p) {
    return static_cast<std::size_t>(
        std::find_if(entries.begin(), entries.end(),
                     [&](const StackEntry& e) { return e.panel == p; }) -
        entries.begin());
  };
  if (pos(anchor) == entries.size()) return false;
  if (placement.is_side_split()) {
    node = side_split(std::move(node), entry.panel, placement.zone);
    return true;
  }
  std::size_t at = insertion_index(entries.size(), anchor, placement, pos);
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), entry);
  return true;
}

DockResult Layout::insert_entry(StackEntry entry, Panel anchor, Placement placement) {
  for (auto& f : floating) {
    auto pos = [&](Panel p) {
      return static_cast<std::size_t>(std::find(f.panels.begin(), f.panels.end(), p) -
                                      f.panels.begin());
    };
    if (pos(anchor) == f.panels.size()) continue;
    // Floating windows hold a flat tab list and cannot contain a split, so side placements are
    // refused before anything is changed.
    if (placement.is_side_split()) return tl::unexpected(DockError::UnsupportedPlacement);
    std::size_t at = insertion_index(f.panels.size(), anchor, placement, pos);
    f.panels.insert(f.panels.begin() + static_cast<std::ptrdiff_t>(at), entry.panel);
    f.active = at;
    return {};
  }
  if (!root) return tl::unexpected(DockError::MissingDestination);
  if (!insert_panel_at(*root, entry, anchor, placement))
    return tl::unexpected(DockError::MissingDestination);
  return {};
}

}  // namespace ostrel::ui
