#pragma once
// The catalog of built-in processors and the factory that builds them.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ostrel/dsp/plugin.hpp"

namespace ostrel::dsp {

inline constexpr std::size_t kBuiltinPluginCount = 28;

// The 28 built-in descriptors in listing order.
extern const std::array<PluginDescriptor, kBuiltinPluginCount> BUILTIN_PLUGINS;

// The catalog entry whose id equals `id` byte for byte.
const PluginDescriptor* builtin_descriptor(std::string_view id);

enum class PluginErrorKind {
  UnknownId,  // not a built-in id: callers try the hosts next
};

struct PluginError {
  PluginErrorKind kind;
  std::string message;
};

// A new, unprepared processor for a catalog id. Allocates: call it off the
// audio thread.
tl::expected<std::unique_ptr<Plugin>, PluginError> create_builtin_plugin(std::string_view id);

}  // namespace ostrel::dsp
