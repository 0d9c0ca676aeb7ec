// Readers of the mixer records: strips, inserts, sends, busses, output
// paths and surround pans.
#include <array>
#include <cmath>

#include "ostrel/model/record_readers.hpp"
#include "record_read_helpers.hpp"
#include "session_names.hpp"

namespace ostrel::model {

using namespace detail;
using json::defaulted;
using json::required;

// Turns the matched name's position in names::kChannelFormat into a Layout by a plain cast, so the
// table must list its names in the order of the enumerators. Moving an entry in one without the
// other would load a different layout with no error raised.
ReadResult<ChannelFormat> channel_format_from_value(const JsonValue& v) {
  auto variant = json::read_variant(v, names::kChannelFormat);
  if (!variant) return fail(std::move(variant.error()));
  const auto layout = static_cast<ChannelFormat::Layout>(variant->index);
  // Ambisonics is the one layout that carries data, a u8 order. Each other layout goes through
  // unit_payload, which checks the form of a name without data.
  if (layout == ChannelFormat::Layout::Ambisonics) {
    auto order = newtype_of<std::uint8_t, &u8_of>(*variant);
    if (!order) return fail(std::move(order.error()));
    return ChannelFormat::ambisonics(*order);
  }
  auto s = json::unit_payload(*variant);
  if (!s) return fail(std::move(s.error()));
  return ChannelFormat(layout);
}

// Bus and Hardware return from inside the switch because each has its own payload type. Main and
// None break out to share the unit_payload check below.
ReadResult<Route> route_from_value(const JsonValue& v) {
  auto variant = json::read_variant(v, names::kRoute);
  if (!variant) return fail(std::move(variant.error()));
  switch (static_cast<Route::Kind>(variant->index)) {
    case Route::Kind::Bus: {
      auto id = newtype_of<std::uint64_t, &u64_of>(*variant);
      if (!id) return fail(std::move(id.error()));
      return Route::to_bus(*id);
    }
    case Route::Kind::Hardware: {
      auto name = newtype_of<std::string, &string_of>(*variant);
      if (!name) return fail(std::move(name.error()));
      return Route::to_hardware(std::move(*name));
    }
    case Route::Kind::Main:
    case Route::Kind::None: break;
  }
  auto s = json::unit_payload(*variant);
  if (!s) return fail(std::move(s.error()));
  // The literal 1 has to stay the position of Main in names::kRoute and in Route::Kind. By this
  // point Bus and Hardware have returned, so the other outcome is None.
  return variant->index == 1 ? Route::main() : Route::none();
}

// The object form takes any value under its one key: the key alone names the mode.
ReadResult<AutomationMode> automation_mode_from_value(const JsonValue& v) {
  auto variant = json::read_variant(v, names::kAutomationMode);
  if (!variant) return fail(std::move(variant.error()));
  // The index is cast without a look at the payload, which is how the object form gets through
  // with any value. As with the layouts, table order and enumerator order must agree.
  return static_cast<AutomationMode>(variant->index);
}

ReadResult<SurroundPan> surround_pan_from_value(const JsonValue& v) {
  // read_struct gets a starting record and a lambda that ties key names to that record's members.
  // Each Field refers to its member, so values are written straight into the record, and a
  // defaulted key that is absent leaves the starting value in place.
  return read_struct(v, "SurroundPan", SurroundPan{}, [](SurroundPan& p) {
    // The array size has to follow the list. One entry too many does not compile, while one too
    // few leaves a Field in the array that names no key, or fails to compile if Field has no
    // default constructor.
    return std::array<Field, 6>{defaulted("x", p.x),          defaulted("y", p.y),
                                defaulted("z", p.z),          defaulted("divergence", p.divergence),
                                defaulted("center", p.center), defaulted("lfe_db", p.lfe_db)};
  });
}

ReadResult<Bus> bus_from_value(const JsonValue& v) {
  return read_struct(v, "Bus", Bus{}, [](Bus& b) {
    // Plain members such as id and name need no reader argument. A member with its own JSON form,
    // like format, passes the function that reads it.
    return std::array<Field, 3>{required("id", b.id), required("name", b.name),
                                required("format", b.format, &channel_format_from_value)};
  });
}

ReadResult<OutputPath> output_path_from_value(const JsonValue& v) {
  return read_struct(v, "OutputPath", OutputPath{}, [](OutputPath& o) {
    return std::array<Field, 3>{required("name", o.name), required("first_channel", o.first_channel),
                                required("format", o.format, &channel_format_from_value)};
  });
}

namespace {

// Parameter values may be null or overflow a 32-bit float; such entries are
// dropped, since a plug-in cannot take them.
ReadResult<std::map<std::string, float>> insert_params_from_value(const JsonValue& v) {
  // Works in two passes: everything is first collected as optional doubles, then
  // finite_param_entries decides what survives. The drop rule thus stays in one function that
  // other callers can use as well.
  std::map<std::string, std::optional<double>> read;
  auto s = json::for_each_member(v, "a map", [&](const std::string& key, const JsonValue& e) -> Status {
    if (e.is_null()) {
      // The null is stored rather than skipped, so if a key came twice and the later value was
      // null, the earlier number would be replaced and the parameter dropped.
      read.insert_or_assign(key, std::nullopt);
      return {};
    }
    auto value = json::read_f64(e);
    // Only null and overflow are forgiven. A value that read_f64 rejects fails the whole map, and
    // no partial map is returned.
    if (!value) return fail(std::move(value.error()));
    read.insert_or_assign(key, *value);
    return {};
  });
  if (!s) return fail(std::move(s.error()));
  std::map<std::string, float> params;
  // The entries come out of a std::map and so are already in ascending key order. That makes end()
  // the right hint each time and keeps every insertion cheap. The names can be moved because the
  // returned vector is a temporary that lives until the loop ends.
  for (auto& [name, value] : finite_param_entries(read)) params.emplace_hint(params.end(), std::move(name), value);
  return params;
}

}  // namespace

// Keeps the key order of the input map, which insert_params_from_value relies on for its insertion
// hint.
std::vector<std::pair<std::string, float>> finite_param_entries(
    const std::map<std::string, std::optional<double>>& params) {
  std::vector<std::pair<std::string, float>> out;
  for (const auto& [name, v] : params) {
    if (!v) continue;
    // The test has to follow the narrowing, since a finite double can still be too large for a
    // float. For example, 1e39 exceeds the float maximum of about 3.4e38, becomes infinity and is
    // left out, while 1e-50 becomes 0 and is kept.
    const auto f = static_cast<float>(*v);
    if (std::isfinite(f)) out.emplace_back(name, f);
  }
  return out;
}

ReadResult<Insert> insert_from_value(const JsonValue& v) {
  Insert insert;
  // Set before the read because "active" is a defaulted key: an insert stored without it loads as
  // active.
  insert.active = true;
  return read_struct(v, "Insert", std::move(insert), [](Insert& i) {
    return std::array<Field, 7>{
        required("plugin", i.plugin),
        defaulted("params", i.params, &insert_params_from_value),
        defaulted("bypass", i.bypass),
        defaulted("active", i.active),
        defaulted("preset", i.preset),
        defaulted("state", i.state),
        defaulted("sample", i.sample),
    };
  });
}

ReadResult<SendSlot> send_slot_from_value(const JsonValue& v) {
  SendSlot send;
  // A send stored without "follow_main_pan" loads with it switched on. The five keys from target
  // to pre_fader have no such fallback and must be present.
  send.follow_main_pan = true;
  return read_struct(v, "SendSlot", std::move(send), [](SendSlot& s) {
    return std::array<Field, 7>{
        required("target", s.target, &route_from_value),
        required("level_db", s.level_db),
        required("pan", s.pan),
        required("mute", s.mute),
        required("pre_fader", s.pre_fader),
        defaulted("follow_main_pan", s.follow_main_pan),
        defaulted("surround", s.surround, &optional_of<SurroundPan, &surround_pan_from_value>),
    };
  });
}

ReadResult<Mixer> mixer_from_value(const JsonValue& v) {
  // Input and output share route_from_value with the send targets, so a change to the route form
  // affects all three. Inserts and sends go through slots_of, not the list_of used for ordinary
  // lists, and the two helpers should not be swapped.
  return read_struct(v, "Mixer", Mixer{}, [](Mixer& m) {
    return std::array<Field, 16>{
        required("volume_db", m.volume_db),
        required("pan", m.pan),
        required("mute", m.mute),
        required("solo", m.solo),
        defaulted("solo_safe", m.solo_safe),
        defaulted("record_arm", m.record_arm),
        defaulted("input_monitor", m.input_monitor),
        defaulted("phase_invert", m.phase_invert),
        required("input", m.input, &route_from_value),
        required("output", m.output, &route_from_value),
        required("inserts", m.inserts, &slots_of<Insert, &insert_from_value>),
        required("sends", m.sends, &slots_of<SendSlot, &send_slot_from_value>),
        required("automation_mode", m.automation_mode, &automation_mode_from_value),
        defaulted("trim_db", m.trim_db),
        defaulted("vca", m.vca),
        defaulted("surround", m.surround, &optional_of<SurroundPan, &surround_pan_from_value>),
    };
  });
}

}  // namespace ostrel::model
