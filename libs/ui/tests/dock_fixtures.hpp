#pragma once
// Small builders that keep dock test layouts readable.
#include "ostrel/ui/docking/actions.hpp"
#include "ostrel/ui/docking/model.hpp"

namespace ostrel::ui::test {

using enum Panel;

inline Node tabs(std::vector<Panel> panels, std::uint64_t active = 0) {
  return Node::tabs(std::move(panels), active);
}
inline Node hsplit(SplitSize size, Node a, Node b) {
  return Node::split(SplitAxis::Horizontal, size, std::move(a), std::move(b));
}
inline Node vsplit(SplitSize size, Node a, Node b) {
  return Node::split(SplitAxis::Vertical, size, std::move(a), std::move(b));
}
inline Layout layout(std::optional<Node> root, std::vector<Floating> floating = {}) {
  Layout l;
  l.root = std::move(root);
  l.floating = std::move(floating);
  return l;
}

// The starting layout of the worked examples: tracks | (canvas / [clips, midi]).
inline Layout example_layout() {
  return layout(hsplit(SplitSize::fixed_first(168), tabs({tracks}),
                       vsplit(SplitSize::fixed_second(346), tabs({canvas}), tabs({clips, midi}, 1))));
}

}  // namespace ostrel::ui::test
