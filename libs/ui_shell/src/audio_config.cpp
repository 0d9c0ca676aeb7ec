/*
 * Moves audio settings and device listings between typed values and JSON, and turns request
 * parameters into a changed configuration. Reading a stored configuration tolerates absent
 * members, and both ways of writing one emit an unset member as an explicit null. Request
 * parameters are laid over a copy of the current configuration, so the caller's own is untouched
 * whether the request succeeds or fails.
 */
#include "ostrel/ui_shell/audio_config.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/json/record.hpp"
#include "ostrel/json/writer.hpp"

namespace ostrel::ui_shell {

namespace {

// Both overloads map an empty optional to null, so the callers' objects keep the same set of keys
// whatever is set.
nlohmann::json opt_value(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}
nlohmann::json opt_value(const std::optional<std::uint32_t>& n) {
  return n ? nlohmann::json(*n) : nlohmann::json(nullptr);
}

}  // namespace

json::Result<AudioConfig> audio_config_from_value(const nlohmann::json& v) {
  // Every member may be absent, in either form; absent means none.
  AudioConfig c;
  auto s = json::read_record(v, "AudioConfig",
                             {json::defaulted("system", c.system), json::defaulted("output", c.output),
                              json::defaulted("input", c.input),
                              json::defaulted("sample_rate", c.sample_rate),
                              json::defaulted("buffer_size", c.buffer_size)});
  if (!s) return json::fail(std::move(s.error()));
  return c;
}

nlohmann::json to_json_value(const AudioConfig& c) {
  nlohmann::json o = nlohmann::json::object();
  o["system"] = opt_value(c.system);
  o["output"] = opt_value(c.output);
  o["input"] = opt_value(c.input);
  o["sample_rate"] = opt_value(c.sample_rate);
  o["buffer_size"] = opt_value(c.buffer_size);
  return o;
}

nlohmann::json to_json_value(const AudioDeviceInfo& d) {
  nlohmann::json o = nlohmann::json::object();
  o["name"] = d.name;
  o["is_default"] = d.is_default;
  o["max_channels"] = d.max_channels;
  o["sample_rates"] = d.sample_rates;
  o["buffer_min"] = opt_value(d.buffer_min);
  o["buffer_max"] = opt_value(d.buffer_max);
  return o;
}

nlohmann::json to_json_value(const AudioSystemInfo& s) {
  // Starting from an explicit array makes a system without devices give [] rather than null.
  nlohmann::json outputs = nlohmann::json::array();
  for (const auto& d : s.outputs) outputs.push_back(to_json_value(d));
  nlohmann::json inputs = nlohmann::json::array();
  for (const auto& d : s.inputs) inputs.push_back(to_json_value(d));
  nlohmann::json o = nlohmann::json::object();
  o["name"] = s.name;
  o["is_default"] = s.is_default;
  o["outputs"] = std::move(outputs);
  o["inputs"] = std::move(inputs);
  return o;
}

nlohmann::json to_json_value(const std::vector<AudioSystemInfo>& systems) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& s : systems) a.push_back(to_json_value(s));
  return a;
}

// Emits the same keys and nulls as the `to_json_value` form, but in the order of the calls below,
// while a `nlohmann::json` object sorts its keys.
void write_json(json::TextWriter& w, const AudioConfig& c) {
  auto text = [&](std::string_view key, const std::optional<std::string>& s) {
    w.key(key);
    if (s) {
      w.string(*s);
    } else {
      w.null();
    }
  };
  auto number = [&](std::string_view key, const std::optional<std::uint32_t>& n) {
    w.key(key);
    if (n) {
      w.u64(*n);
    } else {
      w.null();
    }
  };
  w.begin_object();
  text("system", c.system);
  text("output", c.output);
  text("input", c.input);
  number("sample_rate", c.sample_rate);
  number("buffer_size", c.buffer_size);
  w.end_object();
}

tl::expected<AudioDeviceRequest, std::string> read_audio_device_params(const AudioConfig& current,
                                                                       const nlohmann::json& params) {
  AudioDeviceRequest req{current, false, false};
  // Parameters that are no object count as an empty request: nothing changed, no listing, no
  // error.
  if (!params.is_object()) return req;
  auto name = [&](const char* key, std::optional<std::string>& member) {
    auto it = params.find(key);
    if (it == params.end()) return;
    // Set by the key's presence alone, so sending the value already in force still counts as a
    // change.
    req.changed = true;
    if (it->is_string()) {
      member = it->get<std::string>();
    } else {
      // Any non-string clears the name, null and numbers alike; `number` below rejects wrong types
      // instead.
      member.reset();
    }
  };
  name("system", req.config.system);
  name("output", req.config.output);
  name("input", req.config.input);
  auto number = [&](const char* key, std::uint32_t lo, std::uint32_t hi,
                    std::optional<std::uint32_t>& member) -> tl::expected<void, std::string> {
    auto it = params.find(key);
    if (it == params.end()) return {};
    req.changed = true;
    if (it->is_null()) {
      member.reset();
      return {};
    }
    // Parsed text gives positive integers unsigned, values built in code
    // give them signed: both count, floats do not.
    if (it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
      auto n = it->get<std::uint64_t>();
      // Compared in 64 bits before narrowing: 4295015296 would narrow to 48000, but fails here.
      if (n >= lo && n <= hi) {
        member = static_cast<std::uint32_t>(n);
        return {};
      }
    }
    return tl::unexpected(fmt::format("`{}` must be a number in {}..={} or null", key, lo, hi));
  };
  // An error drops the whole local request, including names already replaced above.
  if (auto r = number("sample_rate", 8000, 768000, req.config.sample_rate); !r)
    return tl::unexpected(r.error());
  if (auto r = number("buffer_size", 16, 8192, req.config.buffer_size); !r)
    return tl::unexpected(r.error());
  auto list = params.find("list");
  // Only a boolean true asks for the listing; 1 or "true" is ignored without an error, and
  // `changed` stays as it was.
  req.list = list != params.end() && list->is_boolean() && list->get<bool>();
  return req;
}

}  // namespace ostrel::ui_shell
