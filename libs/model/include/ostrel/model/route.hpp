// Where a strip or a send is connected: nothing, the main output, a bus or a
// named hardware output path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::model {

// Bus carries `bus` (a bus id), Hardware carries `hardware` (a path name);
// the other fields are ignored, also by equality. Existence of the bus or
// path is not checked here.
struct Route {
  enum class Kind : std::uint8_t { None = 0, Main = 1, Bus = 2, Hardware = 3 };

  Kind kind = Kind::None;
  std::uint64_t bus = 0;
  std::string hardware{};

  static Route none() { return {}; }
  static Route main() { return {Kind::Main, 0, {}}; }
  static Route to_bus(std::uint64_t id) { return {Kind::Bus, id, {}}; }
  static Route to_hardware(std::string name) { return {Kind::Hardware, 0, std::move(name)}; }

  friend bool operator==(const Route& a, const Route& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == Kind::Bus) return a.bus == b.bus;
    if (a.kind == Kind::Hardware) return a.hardware == b.hardware;
    return true;
  }
};

// Variant name as written in files ("None", "Main", "Bus", "Hardware").
std::string_view route_kind_name(Route::Kind kind);
std::optional<Route::Kind> route_kind_from_name(std::string_view name);

}  // namespace ostrel::model
