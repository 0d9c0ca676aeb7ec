#pragma once
// The dock layout of one main window: a binary tree of splits whose leaves are
// panel groups (tabs or stacks), plus floating windows. Plain values, no GUI.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::ui {

// The dockable panels; the numeric value orders every table indexed by panel.
enum class Panel : std::uint8_t { canvas, tracks, clips, midi, memory, history };
inline constexpr int kPanelCount = 6;
inline constexpr std::array<Panel, kPanelCount> kAllPanels{Panel::canvas, Panel::tracks,
                                                          Panel::clips,  Panel::midi,
                                                          Panel::memory, Panel::history};
std::string_view panel_name(Panel panel);

enum class SplitAxis : std::uint8_t { Horizontal, Vertical };

struct SplitSize {
  enum class Kind : std::uint8_t { Ratio, FixedFirst, FixedSecond };
  Kind kind = Kind::Ratio;
  float value = 0.5f;

  static SplitSize ratio(float v) { return {Kind::Ratio, v}; }
  static SplitSize fixed_first(float v) { return {Kind::FixedFirst, v}; }
  static SplitSize fixed_second(float v) { return {Kind::FixedSecond, v}; }
  bool operator==(const SplitSize&) const = default;
};

enum class Zone : std::uint8_t { Center, Left, Right, Top, Bottom };

// Where a panel goes relative to an anchor panel.
struct Placement {
  enum class Kind : std::uint8_t { Tab, Split };
  Kind kind = Kind::Tab;
  std::optional<Panel> before;  // Tab only
  Zone zone = Zone::Center;     // Split only

  static Placement tab(std::optional<Panel> before = std::nullopt) {
    return {Kind::Tab, before, Zone::Center};
  }
  static Placement split(Zone zone) { return {Kind::Split, std::nullopt, zone}; }
  bool is_side_split() const { return kind == Kind::Split && zone != Zone::Center; }
  bool operator==(const Placement&) const = default;
};

// [x, y, width, height] in GUI layout units.
using Rect = std::array<float, 4>;

struct StackEntry {
  Panel panel = Panel::canvas;
  bool open = true;
  std::optional<float> height;
  bool operator==(const StackEntry&) const = default;
};

// A heap box with value semantics, so a tree copies deeply like any value.
// Only a moved-from box is empty.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  bool operator==(const Box& o) const { return p_ && o.p_ ? *p_ == *o.p_ : p_ == o.p_; }

 private:
  std::unique_ptr<T> p_;
};

struct Node {
  struct Split {
    SplitAxis axis = SplitAxis::Horizontal;
    SplitSize size;
    Box<Node> first;
    Box<Node> second;
    bool operator==(const Split&) const = default;
  };
  struct Tabs {
    std::vector<Panel> panels;
    std::uint64_t active = 0;
    bool operator==(const Tabs&) const = default;
  };
  struct Stack {
    std::vector<StackEntry> entries;
    bool operator==(const Stack&) const = default;
  };

  // Defaults to an empty group: a default split would box a default node
  // without end.
  std::variant<Split, Tabs, Stack> v{Tabs{}};

  static Node split(SplitAxis axis, SplitSize size, Node first, Node second);
  static Node tabs(std::vector<Panel> panels, std::uint64_t active = 0);
  static Node stack(std::vector<StackEntry> entries);

  Split* as_split() { return std::get_if<Split>(&v); }
  const Split* as_split() const { return std::get_if<Split>(&v); }
  Tabs* as_tabs() { return std::get_if<Tabs>(&v); }
  const Tabs* as_tabs() const { return std::get_if<Tabs>(&v); }
  Stack* as_stack() { return std::get_if<Stack>(&v); }
  const Stack* as_stack() const { return std::get_if<Stack>(&v); }

  bool operator==(const Node&) const = default;
};

struct Floating {
  std::vector<Panel> panels;
  std::uint64_t active = 0;
  Rect rect{0, 0, 0, 0};
  bool operator==(const Floating&) const = default;
};

enum class DockError : std::uint8_t {
  LimitExceeded,
  DuplicatePanel,
  MissingPanel,
  MissingDestination,
  ActiveTabOutOfBounds,
  InvalidGeometry,
  UnsupportedPlacement,
  OperationNotAllowed,
};
std::string_view dock_error_text(DockError error);

using DockResult = tl::expected<void, DockError>;

// The state a panel had in a stack group.
struct StackState {
  bool open = true;
  std::optional<float> height;
  bool operator==(const StackState&) const = default;
};

// Where a closed panel stood, so that reopening can put it back.
struct Location {
  std::optional<Rect> floating;
  std::optional<Panel> anchor;
  Placement placement;
  std::optional<SplitSize> size;
  std::optional<StackState> stack;
  std::vector<Panel> sibling;
  bool operator==(const Location&) const = default;
};

struct Layout {
  std::optional<Node> root;
  std::vector<Floating> floating;

  bool contains(Panel panel) const;
  bool same_group(Panel a, Panel b) const;

  // The first failure of the size, depth, uniqueness and value limits.
  DockResult is_valid() const;

  // In-place steps; they may leave the layout half changed on failure, so the
  // public operations run them on copies.
  std::optional<StackEntry> take_panel(Panel panel);
  DockResult insert_entry(StackEntry entry, Panel anchor, Placement placement);

  tl::expected<Location, DockError> location_of(Panel panel) const;
  // All or nothing: on failure the layout is unchanged.
  DockResult restore_panel(Panel panel, const Location& location);

  bool operator==(const Layout&) const = default;
};

// An exact set of panels.
class PanelSet {
 public:
  bool has(Panel p) const { return bits_ & bit(p); }
  // False when the panel was already in the set.
  bool insert(Panel p) {
    if (has(p)) return false;
    bits_ |= bit(p);
    return true;
  }
  std::size_t size() const { return static_cast<std::size_t>(__builtin_popcount(bits_)); }
  bool operator==(const PanelSet&) const = default;

 private:
  static unsigned bit(Panel p) { return 1u << static_cast<unsigned>(p); }
  unsigned bits_ = 0;
};

// Limits of a valid layout.
inline constexpr std::size_t kMaxFloatingWindows = 4096;
inline constexpr std::size_t kMaxTreeDepth = 64;
inline constexpr std::size_t kMaxTreeNodes = 8192;
inline constexpr std::size_t kMaxGroupPanels = 4096;
inline constexpr std::size_t kMaxPanelOccurrences = 4096;
inline constexpr std::size_t kMaxSplitPathSteps = 63;
inline constexpr float kMaxExtent = 1000000.0f;

bool split_size_ok(SplitSize size);
bool stack_height_ok(std::optional<float> height);
bool rect_ok(const Rect& rect);

// Queries. Searches walk the tree in pre-order (a split's first subtree before
// its second) and take the first match.
std::vector<Panel> layout_panels(const Layout& layout);
bool same_group_in_node(const Node& node, Panel a, Panel b);
StackEntry* find_stack_entry(Node& node, Panel panel);
void collect_node_panels(const Node& node, std::vector<Panel>& out);
std::optional<Panel> first_panel(const Node& node);

// Placing and removing (in place).
std::optional<Node> remove_panel_from_node(Node node, Panel panel, std::optional<StackEntry>& out);
bool insert_panel_at(Node& node, const StackEntry& entry, Panel anchor, Placement placement);

// Remembering and restoring.
std::optional<Location> node_location_of(const Node& node, Panel panel);
bool split_around_siblings(Node& node, Panel panel, PanelSet siblings, Zone zone, SplitSize size);
bool set_sole_tab_split_size(Node& node, Panel panel, SplitSize size);
void make_sole_tab_stack(Node& node, Panel panel);

}  // namespace ostrel::ui
