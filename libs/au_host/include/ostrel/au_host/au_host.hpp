#pragma once
// The Audio Unit host of this platform: it recognises "au:" ids
// ("au:<type>:<subtype>:<manufacturer>", each code four printable ASCII
// characters or "#" and eight hexadecimal digits) and refuses to create them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/dsp/plugin.hpp"

namespace ostrel::au_host {

inline constexpr std::string_view kLogTarget = "ostrel_au_host";

struct AuComponentId {
  std::uint32_t component_type = 0;
  std::uint32_t component_subtype = 0;
  std::uint32_t manufacturer = 0;
  bool operator==(const AuComponentId&) const = default;
};

struct AuError {
  enum class Kind { NotFound, Create, Processing, Unsupported };
  Kind kind = Kind::Unsupported;
  std::string id;
  std::string message;

  // "no Audio Unit `{}`", "cannot create Audio Unit `{}`: {}",
  // "Audio Unit processing: {}", "Audio Units are not supported on this platform"
  std::string to_string() const;
};

// One code at the start of `text` and the text after it, or none.
std::optional<std::pair<std::uint32_t, std::string_view>> parse_au_component_id(std::string_view text);

// The parsed id, or none when `id` is not an Audio Unit id of an effect
// ("aufx"), music effect ("aumf") or instrument ("aumu").
std::optional<AuComponentId> parse_id(std::string_view id);

// Always none here. A valid Audio Unit id logs the Unsupported text at warn
// under ostrel_au_host, once per call; any other text logs nothing.
std::unique_ptr<dsp::Plugin> create_plugin(std::string_view id);

}  // namespace ostrel::au_host
