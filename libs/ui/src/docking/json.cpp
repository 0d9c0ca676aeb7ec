/*
 * Converts docking layouts, remembered locations and actions to and from JSON. The readers take a
 * generic value, fill local objects field by field through the json helpers and hand back either
 * the finished object or the first failing status. Output has two routes: to_json_value builds a
 * generic value tree, while write_json streams a Layout or Location straight into a TextWriter.
 * The two routes share name tables but not field lists, so a changed field has to be edited in the
 * reader, in to_json_value and, for layouts and locations, in the writer. The readers do not call
 * Layout::is_valid, so a value that parses can still be refused by the layout methods that do.
 */
#include "ostrel/ui/docking/json.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ostrel/json/record.hpp"
#include "ostrel/json/writer.hpp"

namespace ostrel::ui {

namespace {

using json::Status;

// A name's position in these tables stands for a number used in code: an enum value here and in
// the next three, a switch case or index test for kPlacementNames and kNodeNames. Reordering a
// table changes what parsed text means. Panels are written through panel_name, so its spellings
// must agree with this list for output to be readable again.
constexpr std::array<std::string_view, 6> kPanelNames{"canvas", "tracks", "clips",
                                                      "midi",   "memory", "history"};
// Indexed directly by the axis value when writing, so the entries must follow the SplitAxis
// enumerators.
constexpr std::array<std::string_view, 2> kAxisNames{"Horizontal", "Vertical"};
constexpr std::array<std::string_view, 5> kZoneNames{"Center", "Left", "Right", "Top", "Bottom"};
// Used in both directions: size_name indexes it by kind, and read_split_size casts the matched
// index back to a kind.
constexpr std::array<std::string_view, 3> kSizeNames{"Ratio", "FixedFirst", "FixedSecond"};
constexpr std::array<std::string_view, 2> kPlacementNames{"Tab", "Split"};
constexpr std::array<std::string_view, 3> kNodeNames{"Split", "Tabs", "Stack"};

// Joins a read status with the object it filled. Callers build the value argument before the
// status is tested, so a half-filled object may be passed in; on failure it is dropped and the
// error alone is returned.
template <class T>
json::Result<T> done(Status s, T value) {
  if (!s) return json::fail(std::move(s.error()));
  return value;
}

// A 32-bit float enters a generic value widened exactly; non-finite is null.
JsonValue f32_value(float f) {
  if (!std::isfinite(f)) return nullptr;
  // For example, 0.1f becomes 0.10000000149011612 here, not the double 0.1.
  return static_cast<double>(f);
}

// An empty optional and a non-finite number both come out as null, so the difference between them
// is lost in the output.
JsonValue opt_f32_value(std::optional<float> f) { return f ? f32_value(*f) : JsonValue(nullptr); }

JsonValue panels_value(const std::vector<Panel>& panels) {
  JsonValue a = JsonValue::array();
  for (Panel p : panels) a.push_back(to_json_value(p));
  return a;
}

// A non-finite component still takes its slot as null, so the array keeps one element for each
// component and the positions do not shift.
JsonValue rect_value(const Rect& r) {
  JsonValue a = JsonValue::array();
  for (float f : r) a.push_back(f32_value(f));
  return a;
}

// The lookup has no bounds check, so kind must hold one of the three declared kinds.
std::string_view size_name(SplitSize s) { return kSizeNames[static_cast<std::size_t>(s.kind)]; }

// Stack state of a Location: [open, height].
json::Result<StackState> read_stack_state(const JsonValue& v) {
  // The pair gives the two array elements their types and order; the height may be empty. Its
  // members are then passed on in the order StackState declares them.
  std::pair<bool, std::optional<float>> pair;
  auto s = json::read_into(v, pair);
  return done(s, StackState{pair.first, pair.second});
}

// Reads the index on its own, without comparing it with the length of the panel list next to it.
json::Result<std::uint64_t> read_active(const JsonValue& v) { return json::read_usize(v); }

json::Result<std::vector<StackEntry>> read_entries(const JsonValue& v) {
  return json::read_list(v, &stack_entry_from_value);
}

json::Result<std::vector<Floating>> read_floating_list(const JsonValue& v) {
  return json::read_list(v, &floating_from_value);
}

}  // namespace

// ---- readers ----------------------------------------------------------------

json::Result<Panel> read_panel(const JsonValue& v) {
  return json::read_unit_enum<Panel>(v, kPanelNames);
}
// Fields listed without an explicit reader, such as "panel" and "panels", depend on a read_into
// overload for Panel.
json::Status read_into(const JsonValue& v, Panel& out) { return json::read_with(v, out, &read_panel); }

json::Result<SplitAxis> read_split_axis(const JsonValue& v) {
  return json::read_unit_enum<SplitAxis>(v, kAxisNames);
}

json::Result<Zone> read_zone(const JsonValue& v) { return json::read_unit_enum<Zone>(v, kZoneNames); }

// Reads an object with one key, where the key selects the kind and its value is the number.
// {"Ratio": 0.5} matches index 0 and gives kind 0 with value 0.5. The number's range is not tested
// here; Layout::restore_panel does that with split_size_ok.
json::Result<SplitSize> read_split_size(const JsonValue& v) {
  auto variant = json::read_variant(v, kSizeNames);
  if (!variant) return json::fail(std::move(variant.error()));
  auto payload = json::newtype_payload(*variant);
  if (!payload) return json::fail(std::move(payload.error()));
  auto f = json::read_f32(**payload);
  if (!f) return json::fail(std::move(f.error()));
  return SplitSize{static_cast<SplitSize::Kind>(variant->index), *f};
}

// The two variants have different payload shapes: Tab carries an object, as in {"Tab": {"before":
// null}}, while Split carries a bare zone name, as in {"Split": "Left"}. That is why one goes
// through struct_payload and the other through newtype_payload.
json::Result<Placement> read_placement(const JsonValue& v) {
  auto variant = json::read_variant(v, kPlacementNames);
  if (!variant) return json::fail(std::move(variant.error()));
  // Index 0 is "Tab" in kPlacementNames; what follows this block handles "Split".
  if (variant->index == 0) {
    std::optional<Panel> before;
    auto s = json::struct_payload(*variant, {json::optional_field("before", before, &read_panel)});
    return done(s, Placement::tab(before));
  }
  auto payload = json::newtype_payload(*variant);
  if (!payload) return json::fail(std::move(payload.error()));
  auto zone = read_zone(**payload);
  if (!zone) return json::fail(std::move(zone.error()));
  return Placement::split(*zone);
}

json::Result<Rect> read_rect(const JsonValue& v) {
  Rect r{};
  auto s = json::read_into(v, r);
  return done(s, r);
}

// Reads one node from an object whose key names its type, and calls itself through the field list
// for the two children of a split, so a whole tree is built from the leaves up.
json::Result<Node> dock_node_from_tagged_value(const JsonValue& v) {
  auto variant = json::read_variant(v, kNodeNames);
  if (!variant) return json::fail(std::move(variant.error()));
  switch (variant->index) {
    case 0: {
      SplitAxis axis{};
      SplitSize size;
      Node first, second;
      auto s = json::struct_payload(
          *variant, {json::required("axis", axis, &read_split_axis),
                     json::required("size", size, &read_split_size),
                     json::required("first", first, &dock_node_from_tagged_value),
                     json::required("second", second, &dock_node_from_tagged_value)});
      // The status is tested before Node::split runs, so children that were only partly read are
      // never joined into a node. On success both are moved into the new split, which takes over
      // their contents.
      if (!s) return json::fail(std::move(s.error()));
      return Node::split(axis, size, std::move(first), std::move(second));
    }
    case 1: {
      Node::Tabs tabs;
      auto s = json::struct_payload(*variant, {json::required("panels", tabs.panels),
                                               json::required("active", tabs.active, &read_active)});
      return done(s, Node{std::move(tabs)});
    }
    // Index 2, "Stack", lands here. A name added to kNodeNames without its own case would also be
    // read as a stack.
    default: {
      Node::Stack stack;
      auto s = json::struct_payload(
          *variant, {json::required("entries", stack.entries, &read_entries)});
      return done(s, Node{std::move(stack)});
    }
  }
}

json::Result<StackEntry> stack_entry_from_value(const JsonValue& v) {
  StackEntry e;
  auto s = json::read_record(v, "StackEntry",
                             {json::required("panel", e.panel), json::required("open", e.open),
                              json::optional_field("height", e.height)});
  return done(s, e);
}

json::Result<Floating> floating_from_value(const JsonValue& v) {
  Floating f;
  auto s = json::read_record(v, "Floating",
                             {json::required("panels", f.panels),
                              json::required("active", f.active, &read_active),
                              json::required("rect", f.rect, &read_rect)});
  return done(s, std::move(f));
}

json::Result<Layout> deserialize_layout_from_value(const JsonValue& v) {
  Layout l;
  // The root is optional because a layout may have no docked tree, but the floating list is
  // required even when it has no windows.
  auto s = json::read_record(
      v, "Layout",
      {json::optional_field("root", l.root, &dock_node_from_tagged_value),
       json::required("floating", l.floating, &read_floating_list)});
  return done(s, std::move(l));
}

// A location without "sibling" keeps an empty list, and Layout::restore_panel then opens the panel
// next to its anchor instead of looking for a matching subtree.
json::Result<Location> location_from_value(const JsonValue& v) {
  Location l;
  auto s = json::read_record(v, "Location",
                             {json::optional_field("floating", l.floating, &read_rect),
                              json::optional_field("anchor", l.anchor, &read_panel),
                              json::required("placement", l.placement, &read_placement),
                              json::optional_field("size", l.size, &read_split_size),
                              json::optional_field("stack", l.stack, &read_stack_state),
                              json::defaulted("sibling", l.sibling)});
  return done(s, std::move(l));
}

// The case numbers are positions in kActionNames. The writing side uses the index of the
// alternative held in Action::v for the same table, so the table, the variant's alternatives and
// these cases must stay in one order: 0 Move, 1 Float, 2 Close, 3 Activate, 4 Open, 5 OpenAt, 6
// MoveFloating, 7 ResizeSplit, 8 SetStackOpen, 9 ResizeStack.
json::Result<Action> deserialize_action(const JsonValue& v) {
  auto variant = json::read_variant(v, kActionNames);
  if (!variant) return json::fail(std::move(variant.error()));
  using A = Action;
  switch (variant->index) {
    // Move and OpenAt have the same three fields, so they are read together and the index is
    // tested again to pick the type to build.
    case 0:
    case 5: {
      Panel panel{}, anchor{};
      Placement placement;
      auto s = json::struct_payload(*variant,
                                    {json::required("panel", panel), json::required("anchor", anchor),
                                     json::required("placement", placement, &read_placement)});
      if (!s) return json::fail(std::move(s.error()));
      if (variant->index == 0) return A{A::Move{panel, anchor, placement}};
      return A{A::OpenAt{panel, anchor, placement}};
    }
    // Float and MoveFloating share a panel and a rectangle in the same way.
    case 1:
    case 6: {
      Panel panel{};
      Rect rect{};
      auto s = json::struct_payload(
          *variant, {json::required("panel", panel), json::required("rect", rect, &read_rect)});
      if (!s) return json::fail(std::move(s.error()));
      if (variant->index == 1) return A{A::Float{panel, rect}};
      return A{A::MoveFloating{panel, rect}};
    }
    case 2:
    case 3: {
      Panel panel{};
      auto s = json::struct_payload(*variant, {json::required("panel", panel)});
      if (!s) return json::fail(std::move(s.error()));
      if (variant->index == 2) return A{A::Close{panel}};
      return A{A::Activate{panel}};
    }
    // Unlike OpenAt, the anchor may be empty here and there is no placement to read.
    case 4: {
      A::Open open{};
      auto s = json::struct_payload(*variant, {json::required("panel", open.panel),
                                               json::optional_field("anchor", open.anchor, &read_panel)});
      return done(s, A{open});
    }
    case 7: {
      // This action names its split by a path of booleans through the tree, so it has no panel
      // field.
      A::ResizeSplit resize;
      auto s = json::struct_payload(*variant, {json::required("path", resize.path),
                                               json::required("size", resize.size, &read_split_size)});
      return done(s, A{std::move(resize)});
    }
    case 8: {
      A::SetStackOpen set{};
      auto s = json::struct_payload(*variant, {json::required("panel", set.panel),
                                               json::required("open", set.open)});
      return done(s, A{set});
    }
    // Index 9, "ResizeStack", is handled here, as would be a name added to the table without a
    // case.
    default: {
      A::ResizeStack resize{};
      auto s = json::struct_payload(*variant, {json::required("panel", resize.panel),
                                               json::optional_field("height", resize.height)});
      return done(s, A{resize});
    }
  }
}

// ---- generic values -----------------------------------------------------------

JsonValue to_json_value(Panel panel) { return std::string(panel_name(panel)); }
JsonValue to_json_value(SplitAxis axis) {
  return std::string(kAxisNames[static_cast<std::size_t>(axis)]);
}
JsonValue to_json_value(Zone zone) { return std::string(kZoneNames[static_cast<std::size_t>(zone)]); }

// Produces the one-key form that read_split_size takes apart, such as {"FixedFirst": 240.0} for a
// fixed first side of 240.
JsonValue to_json_value(SplitSize size) {
  JsonValue o = JsonValue::object();
  o[std::string(size_name(size))] = f32_value(size.value);
  return o;
}

JsonValue to_json_value(const Placement& placement) {
  JsonValue o = JsonValue::object();
  if (placement.kind == Placement::Kind::Tab) {
    JsonValue tab = JsonValue::object();
    // The key is written even when there is no following panel, with null as its value.
    tab["before"] = placement.before ? to_json_value(*placement.before) : JsonValue(nullptr);
    o["Tab"] = std::move(tab);
  } else {
    o["Split"] = to_json_value(placement.zone);
  }
  return o;
}

// Builds the fields first and then files them under the type name, the same nesting
// dock_node_from_tagged_value expects. A node that is neither a split nor tabs is taken to be a
// stack and dereferenced without a test, so a new node type needs its own branch before the last
// one. Both child pointers of a split must be set.
JsonValue to_json_value(const Node& node) {
  JsonValue fields = JsonValue::object();
  JsonValue o = JsonValue::object();
  if (auto* s = node.as_split()) {
    fields["axis"] = to_json_value(s->axis);
    fields["size"] = to_json_value(s->size);
    fields["first"] = to_json_value(*s->first);
    fields["second"] = to_json_value(*s->second);
    o["Split"] = std::move(fields);
  } else if (auto* t = node.as_tabs()) {
    fields["panels"] = panels_value(t->panels);
    fields["active"] = t->active;
    o["Tabs"] = std::move(fields);
  } else {
    JsonValue entries = JsonValue::array();
    for (const auto& e : node.as_stack()->entries) entries.push_back(to_json_value(e));
    fields["entries"] = std::move(entries);
    o["Stack"] = std::move(fields);
  }
  return o;
}

JsonValue to_json_value(const StackEntry& entry) {
  JsonValue o = JsonValue::object();
  o["panel"] = to_json_value(entry.panel);
  o["open"] = entry.open;
  o["height"] = opt_f32_value(entry.height);
  return o;
}

JsonValue to_json_value(const Floating& floating) {
  JsonValue o = JsonValue::object();
  o["panels"] = panels_value(floating.panels);
  o["active"] = floating.active;
  o["rect"] = rect_value(floating.rect);
  return o;
}

JsonValue to_json_value(const Layout& layout) {
  JsonValue o = JsonValue::object();
  // A missing tree is written as null rather than leaving the key out.
  o["root"] = layout.root ? to_json_value(*layout.root) : JsonValue(nullptr);
  JsonValue windows = JsonValue::array();
  for (const auto& f : layout.floating) windows.push_back(to_json_value(f));
  o["floating"] = std::move(windows);
  return o;
}

JsonValue to_json_value(const Location& l) {
  JsonValue o = JsonValue::object();
  o["floating"] = l.floating ? rect_value(*l.floating) : JsonValue(nullptr);
  o["anchor"] = l.anchor ? to_json_value(*l.anchor) : JsonValue(nullptr);
  o["placement"] = to_json_value(l.placement);
  o["size"] = l.size ? to_json_value(*l.size) : JsonValue(nullptr);
  if (l.stack) {
    // An open entry without a height becomes [true, null]; the null on the other branch means the
    // panel was not in a stack.
    o["stack"] = JsonValue::array({l.stack->open, opt_f32_value(l.stack->height)});
  } else {
    o["stack"] = nullptr;
  }
  o["sibling"] = panels_value(l.sibling);
  return o;
}

// One generic visitor serves the whole variant. The type tests are made at compile time because
// each branch names members that other alternatives lack. An added action with further fields
// would still compile without a branch, but just its panel would be written.
JsonValue to_json_value(const Action& action) {
  using A = Action;
  JsonValue fields = JsonValue::object();
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        // ResizeSplit is the one exception, since it is addressed by path.
        if constexpr (!std::is_same_v<T, A::ResizeSplit>) fields["panel"] = to_json_value(a.panel);
        if constexpr (std::is_same_v<T, A::Move> || std::is_same_v<T, A::OpenAt>) {
          fields["anchor"] = to_json_value(a.anchor);
          fields["placement"] = to_json_value(a.placement);
        } else if constexpr (std::is_same_v<T, A::Float> || std::is_same_v<T, A::MoveFloating>) {
          fields["rect"] = rect_value(a.rect);
        } else if constexpr (std::is_same_v<T, A::Open>) {
          fields["anchor"] = a.anchor ? to_json_value(*a.anchor) : JsonValue(nullptr);
        } else if constexpr (std::is_same_v<T, A::ResizeSplit>) {
          JsonValue path = JsonValue::array();
          for (bool b : a.path) path.push_back(b);
          fields["path"] = std::move(path);
          fields["size"] = to_json_value(a.size);
        } else if constexpr (std::is_same_v<T, A::SetStackOpen>) {
          fields["open"] = a.open;
        } else if constexpr (std::is_same_v<T, A::ResizeStack>) {
          fields["height"] = opt_f32_value(a.height);
        }
      },
      action.v);
  JsonValue o = JsonValue::object();
  // The held alternative's index picks the name, which is the reverse of the switch in
  // deserialize_action.
  o[std::string(kActionNames[action.v.index()])] = std::move(fields);
  return o;
}

// ---- declaration-order text ---------------------------------------------------

namespace {

// In these text helpers, the order of the calls is the order of the output, and each begin needs
// its matching end on every path.
void write_panels(json::TextWriter& w, const std::vector<Panel>& panels) {
  w.begin_array();
  for (Panel p : panels) w.string(panel_name(p));
  w.end_array();
}

void write_rect(json::TextWriter& w, const Rect& r) {
  w.begin_array();
  for (float f : r) w.f32(f);
  w.end_array();
}

// Writes exactly one value either way, so it can directly follow a key or stand as an array
// element.
void write_opt_f32(json::TextWriter& w, std::optional<float> f) {
  if (f) {
    w.f32(*f);
  } else {
    w.null();
  }
}

void write_size(json::TextWriter& w, SplitSize size) {
  w.begin_object();
  w.member_f32(size_name(size), size.value);
  w.end_object();
}

void write_placement(json::TextWriter& w, const Placement& p) {
  w.begin_object();
  if (p.kind == Placement::Kind::Tab) {
    w.key("Tab");
    w.begin_object();
    w.key("before");
    if (p.before) {
      w.string(panel_name(*p.before));
    } else {
      w.null();
    }
    w.end_object();
  } else {
    w.member_string("Split", kZoneNames[static_cast<std::size_t>(p.zone)]);
  }
  w.end_object();
}

// The outer object holds the type name as its single key and is opened and closed once for the
// three branches; each branch closes the inner object it opened. Children are written by recursion
// between their key and the next one.
void write_node(json::TextWriter& w, const Node& node) {
  w.begin_object();
  if (auto* s = node.as_split()) {
    w.key("Split");
    w.begin_object();
    w.member_string("axis", kAxisNames[static_cast<std::size_t>(s->axis)]);
    w.key("size");
    write_size(w, s->size);
    w.key("first");
    write_node(w, *s->first);
    w.key("second");
    write_node(w, *s->second);
    w.end_object();
  } else if (auto* t = node.as_tabs()) {
    w.key("Tabs");
    w.begin_object();
    w.key("panels");
    write_panels(w, t->panels);
    w.member_u64("active", t->active);
    w.end_object();
  } else {
    w.key("Stack");
    w.begin_object();
    w.key("entries");
    w.begin_array();
    for (const auto& e : node.as_stack()->entries) {
      w.begin_object();
      w.member_string("panel", panel_name(e.panel));
      w.member_bool("open", e.open);
      w.key("height");
      write_opt_f32(w, e.height);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_object();
}

}  // namespace

// Writes the same fields as to_json_value for a layout, with null for a missing root and an empty
// array when nothing floats.
void write_json(json::TextWriter& w, const Layout& layout) {
  w.begin_object();
  w.key("root");
  if (layout.root) {
    write_node(w, *layout.root);
  } else {
    w.null();
  }
  w.key("floating");
  w.begin_array();
  for (const auto& f : layout.floating) {
    w.begin_object();
    w.key("panels");
    write_panels(w, f.panels);
    w.member_u64("active", f.active);
    w.key("rect");
    write_rect(w, f.rect);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Every key is written, with null for empty optionals, and "stack" uses the same two-element form
// that read_stack_state reads.
void write_json(json::TextWriter& w, const Location& l) {
  w.begin_object();
  w.key("floating");
  if (l.floating) {
    write_rect(w, *l.floating);
  } else {
    w.null();
  }
  w.key("anchor");
  if (l.anchor) {
    w.string(panel_name(*l.anchor));
  } else {
    w.null();
  }
  w.key("placement");
  write_placement(w, l.placement);
  w.key("size");
  if (l.size) {
    write_size(w, *l.size);
  } else {
    w.null();
  }
  w.key("stack");
  if (l.stack) {
    w.begin_array();
    w.boolean(l.stack->open);
    write_opt_f32(w, l.stack->height);
    w.end_array();
  } else {
    w.null();
  }
  w.key("sibling");
  write_panels(w, l.sibling);
  w.end_object();
}

}  // namespace ostrel::ui
