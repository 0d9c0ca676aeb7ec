// CLAP parameters as ParamInfo records, and the maps between the two.
#include "ostrel/clap_host/params.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "ostrel/platform/utf8.hpp"

namespace ostrel::clap_host {
namespace {

using namespace ffi;

// A fixed-size text field up to its first NUL or its end.
std::string field_text(const char* field, std::size_t size) {
  const void* nul = std::memchr(field, 0, size);
  const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : size;
  return platform::lossy_utf8(std::string_view(field, n));
}

}  // namespace

// Skips parameters whose info is refused or whose range is unusable, so a record's position need
// not be the plug-in's index; the id is what identifies it.
std::vector<ClapParamRecord> read_clap_params(const ClapInstance& instance) {
  std::vector<ClapParamRecord> out;
  const auto* p = instance.params;
  if (!p || !p->count || !p->get_info || !instance.plugin) return out;
  const std::uint32_t n = std::min<std::uint32_t>(p->count(instance.plugin), kMaxParams);
  for (std::uint32_t i = 0; i < n; ++i) {
    clap_param_info info{};
    if (!p->get_info(instance.plugin, i, &info)) continue;
    // The finite checks are needed because a comparison with NaN is false and would let it
    // through. A range with min equal to max is accepted.
    if (!std::isfinite(info.min_value) || !std::isfinite(info.max_value) || info.max_value < info.min_value) continue;
    ClapParamRecord r;
    r.name = field_text(info.name, sizeof(info.name));
    r.module = field_text(info.module, sizeof(info.module));
    r.min = info.min_value;
    r.max = info.max_value;
    // std::clamp requires min <= max, which the check above ensures. A default that is not finite
    // becomes the minimum.
    r.default_value = std::isfinite(info.default_value) ? std::clamp(info.default_value, r.min, r.max) : r.min;
    r.id = info.id;
    r.flags = info.flags;
    out.push_back(std::move(r));
  }
  return out;
}

// The names, ids and labels in the infos are views of strings owned by the table, so the table
// must outlive each copy of an info. Hidden and read-only parameters are left out, so infos can be
// shorter than records.
std::unique_ptr<ClapParamTable> clap_param_infos(const ClapInstance& instance,
                                                 const std::vector<ClapParamRecord>& records) {
  auto table = std::make_unique<ClapParamTable>();
  auto keep = [&](std::string text) -> std::string_view { return table->texts.emplace_back(std::move(text)); };
  for (const auto& r : records) {
    if (r.flags & (CLAP_PARAM_IS_HIDDEN | CLAP_PARAM_IS_READONLY)) continue;
    dsp::ParamInfo info;
    // The host-side id is the CLAP id in decimal; parse_clap_param_id turns it back.
    info.id = keep(std::to_string(r.id));
    if (r.name.empty()) info.name = keep(fmt::format("Param {}", r.id));
    else if (!r.module.empty()) info.name = keep(fmt::format("{}/{}", r.module, r.name));
    else info.name = keep(r.name);
    info.min = static_cast<float>(r.min);
    info.max = static_cast<float>(r.max);
    info.default_value = static_cast<float>(r.default_value);
    info.taper = dsp::ParamTaper::Linear;
    info.unit = dsp::ParamUnit::None;
    // Only stepped parameters that start at 0 get a special unit. A 0 to 1 range without the enum
    // flag is a toggle; with the flag it is a choice of two. A stepped range whose maximum is
    // below 1 or above 128 stays a plain linear value.
    if ((r.flags & CLAP_PARAM_IS_STEPPED) && r.min == 0.0) {
      if ((r.flags & CLAP_PARAM_IS_ENUM) || r.max != 1.0) {
        if (r.max >= 1.0 && r.max <= 128.0) {
          info.unit = dsp::ParamUnit::Choice;
          auto& labels = table->choices.emplace_back();
          // Steps are whole numbers from 0 to the maximum inclusive, so a maximum of 2 gives three
          // labels. A step the plug-in gives no text for is labelled with its number.
          const auto last = static_cast<std::uint32_t>(std::trunc(r.max));
          for (std::uint32_t j = 0; j <= last; ++j) {
            std::string label;
            char buffer[128] = {};
            if (instance.params && instance.params->value_to_text && instance.plugin &&
                instance.params->value_to_text(instance.plugin, r.id, static_cast<double>(j), buffer, sizeof(buffer)))
              label = field_text(buffer, sizeof(buffer));
            if (label.empty()) label = std::to_string(j);
            labels.push_back(keep(std::move(label)));
          }
          info.choices = labels;
        }
      } else {
        info.unit = dsp::ParamUnit::Toggle;
      }
    }
    table->infos.push_back(info);
  }
  return table;
}

// Accepts decimal digits with an optional leading '+', and nothing else. Checking the limit after
// each digit keeps the 64-bit sum from overflowing: "4294967295" passes, while "4294967296" fails
// on its last digit.
std::optional<clap_id> parse_clap_param_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<clap_id>(v);
}

// Keeps one id per descriptor parameter, so index i means the same parameter in both lists; text
// that does not parse leaves CLAP_INVALID_ID as a placeholder instead of shifting the rest.
std::vector<clap_id> parse_clap_param_ids(const dsp::PluginDescriptor& descriptor) {
  std::vector<clap_id> ids;
  ids.reserve(descriptor.params.size());
  for (const auto& p : descriptor.params) ids.push_back(parse_clap_param_id(p.id).value_or(CLAP_INVALID_ID));
  return ids;
}

// Asks the plug-in for each current value and clamps it to the descriptor's range. A refused or
// non-finite answer gives the descriptor's default, so the result keeps its index alignment.
std::vector<float> initial_clap_param_values(const ClapInstance& instance, const dsp::PluginDescriptor& descriptor,
                                             const std::vector<clap_id>& ids) {
  std::vector<float> values;
  const std::size_t n = std::min(ids.size(), descriptor.params.size());
  values.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& info = descriptor.params[i];
    double v = 0.0;
    if (instance.params && instance.params->get_value && instance.plugin &&
        instance.params->get_value(instance.plugin, ids[i], &v) && std::isfinite(v))
      values.push_back(info.clamp(static_cast<float>(v)));
    else
      values.push_back(info.default_value);
  }
  return values;
}

// Unlike the initial read, a value the plug-in does not supply leaves the cached one as it was.
void reread_clap_param_values(const ClapInstance& instance, const dsp::PluginDescriptor& descriptor,
                              const std::vector<clap_id>& ids, std::vector<float>& values) {
  const std::size_t n = std::min({values.size(), descriptor.params.size(), ids.size()});
  const auto* params = instance.params;
  for (std::size_t i = 0; i < n; ++i) {
    double v = 0.0;
    if (params && params->get_value && instance.plugin && params->get_value(instance.plugin, ids[i], &v) &&
        std::isfinite(v))
      values[i] = descriptor.params[i].clamp(static_cast<float>(v));
  }
}

// Turns plug-in ids into descriptor ids and drops those that are not in the list. A repeated id
// keeps its first position but takes the last value: changes 7=0.2, 3=0.5, 7=0.9 give 7=0.9,
// 3=0.5, before clamping.
std::vector<std::pair<std::string, float>> convert_clap_param_changes(
    const std::vector<clap_id>& ids, const dsp::PluginDescriptor& descriptor,
    const std::vector<std::pair<clap_id, double>>& changes) {
  std::vector<std::pair<std::string, float>> out;
  for (const auto& [id, value] : changes) {
    const auto it = std::find(ids.begin(), ids.end(), id);
    if (it == ids.end()) continue;
    const auto i = static_cast<std::size_t>(it - ids.begin());
    if (i >= descriptor.params.size()) continue;
    const auto& info = descriptor.params[i];
    const float v = info.clamp(static_cast<float>(value));
    auto found = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == info.id; });
    if (found != out.end()) found->second = v;
    else out.emplace_back(std::string(info.id), v);
  }
  return out;
}

}  // namespace ostrel::clap_host
