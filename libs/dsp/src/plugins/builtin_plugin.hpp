#pragma once
// What every built-in processor starts with: its catalog descriptor and the
// parameter values of that descriptor.
#include "common.hpp"

namespace ostrel::dsp {

class BuiltinPlugin : public Plugin {
 public:
  explicit BuiltinPlugin(std::string_view id) : BuiltinPlugin(detail::builtin(id)) {}
  explicit BuiltinPlugin(const PluginDescriptor& descriptor) : descriptor_(&descriptor), params_(descriptor.params) {}

  const PluginDescriptor& descriptor() const override { return *descriptor_; }
  std::optional<float> param(std::string_view id) const override { return params_.get(id); }

 protected:
  const PluginDescriptor* descriptor_;
  ParamBlock params_;
};

}  // namespace ostrel::dsp
