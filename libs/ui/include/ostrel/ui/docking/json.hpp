#pragma once
// JSON forms of the dock records and actions: generic values (keys sorted,
// floats widened to 64 bits) for commands and configurations, declaration-
// order text for ui.json, and readers that accept the object and array forms
// with fixed error texts.
#include <nlohmann/json_fwd.hpp>

#include "ostrel/json/error.hpp"
#include "ostrel/ui/docking/actions.hpp"
#include "ostrel/ui/docking/model.hpp"

namespace ostrel::json {
class TextWriter;
}

namespace ostrel::ui {

using JsonValue = nlohmann::json;

// Readers. Errors carry no position; their message is the text to show.
json::Result<Panel> read_panel(const JsonValue& v);
json::Result<SplitAxis> read_split_axis(const JsonValue& v);
json::Result<SplitSize> read_split_size(const JsonValue& v);
json::Result<Zone> read_zone(const JsonValue& v);
json::Result<Placement> read_placement(const JsonValue& v);
json::Result<Rect> read_rect(const JsonValue& v);
json::Result<Node> dock_node_from_tagged_value(const JsonValue& v);
json::Result<StackEntry> stack_entry_from_value(const JsonValue& v);
json::Result<Floating> floating_from_value(const JsonValue& v);
json::Result<Layout> deserialize_layout_from_value(const JsonValue& v);
json::Result<Location> location_from_value(const JsonValue& v);
json::Result<Action> deserialize_action(const JsonValue& v);

// For the generic record readers (found by argument-dependent lookup).
json::Status read_into(const JsonValue& v, Panel& out);

// Generic values.
JsonValue to_json_value(Panel panel);
JsonValue to_json_value(SplitAxis axis);
JsonValue to_json_value(SplitSize size);
JsonValue to_json_value(Zone zone);
JsonValue to_json_value(const Placement& placement);
JsonValue to_json_value(const Node& node);
JsonValue to_json_value(const StackEntry& entry);
JsonValue to_json_value(const Floating& floating);
JsonValue to_json_value(const Layout& layout);
JsonValue to_json_value(const Location& location);
JsonValue to_json_value(const Action& action);

// Declaration-order text at the writer's current place (ui.json).
void write_json(json::TextWriter& w, const Layout& layout);
void write_json(json::TextWriter& w, const Location& location);

}  // namespace ostrel::ui
