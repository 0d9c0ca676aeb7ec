#pragma once
// CLAP parameters (numeric ids, 64-bit values) translated to and from the
// ParamInfo records the rest of the system uses (text ids, 32-bit values).
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/clap_host/ffi.hpp"
#include "ostrel/clap_host/lib.hpp"
#include "ostrel/dsp/plugin.hpp"

namespace ostrel::clap_host {

inline constexpr std::size_t kMaxParams = 4096;

struct ClapParamRecord {
  std::string name;
  std::string module;
  double min = 0.0;
  double max = 0.0;
  double default_value = 0.0;
  ffi::clap_id id = 0;
  std::uint32_t flags = 0;
};

// ParamInfo records with the texts they point into. A described plug-in's
// table is kept for the rest of the run, so the views stay valid.
struct ClapParamTable {
  std::deque<std::string> texts;
  std::deque<std::vector<std::string_view>> choices;
  std::vector<dsp::ParamInfo> infos;
};

std::vector<ClapParamRecord> read_clap_params(const ClapInstance& instance);
// Without hidden and read-only parameters, in record order.
std::unique_ptr<ClapParamTable> clap_param_infos(const ClapInstance& instance,
                                                 const std::vector<ClapParamRecord>& records);
// The CLAP id of each descriptor parameter; CLAP_INVALID_ID for a text that
// is not an unsigned 32-bit decimal number.
std::vector<ffi::clap_id> parse_clap_param_ids(const dsp::PluginDescriptor& descriptor);
std::optional<ffi::clap_id> parse_clap_param_id(std::string_view text);
std::vector<float> initial_clap_param_values(const ClapInstance& instance, const dsp::PluginDescriptor& descriptor,
                                             const std::vector<ffi::clap_id>& ids);
// After a state load: each cached value becomes what the plug-in now holds
// (clamped), where it gives a finite value; the others stay.
void reread_clap_param_values(const ClapInstance& instance, const dsp::PluginDescriptor& descriptor,
                              const std::vector<ffi::clap_id>& ids, std::vector<float>& values);
// (text id, value) per parameter, in order of first appearance, each with
// its latest value; unknown ids skipped.
std::vector<std::pair<std::string, float>> convert_clap_param_changes(
    const std::vector<ffi::clap_id>& ids, const dsp::PluginDescriptor& descriptor,
    const std::vector<std::pair<ffi::clap_id, double>>& changes);

}  // namespace ostrel::clap_host
