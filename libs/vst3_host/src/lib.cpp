/*
 * Builds VST3 plugins from textual ids and converts class ids and errors to and from text.
 * create_plugin screens the id with parse_id, then calls try_create_plugin, which looks the id up,
 * wraps the instance it receives and prepares it. A failure travels back as null plus a Vst3Error,
 * which create_plugin logs.
 */
#include "ostrel/vst3_host/lib.hpp"

#include <fmt/format.h>

#include "ostrel/platform/log.hpp"
#include "ostrel/vst3_host/plugin.hpp"
#include "ostrel/vst3_host/registry.hpp"

namespace ostrel::vst3_host {

std::string Vst3Error::text() const {
  switch (kind) {
    case Kind::Load: return fmt::format("cannot load VST3 plugin {}: {}", subject, message);
    case Kind::NotFound: return fmt::format("no VST3 plugin `{}`", subject);
    case Kind::Create: return fmt::format("cannot create VST3 plugin `{}`: {}", subject, message);
    case Kind::Processing: return fmt::format("VST3 processing: {}", message);
    case Kind::Unsupported: return "VST3 plugins are not supported on this platform";
  }
  return {};
}

std::string hex_id(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<ClassId> parse_id(std::string_view id) {
  // The 37 characters are 5 of prefix plus two hex digits for each of 16 bytes, so the size check
  // keeps the indexes below in range. Either letter case passes: "7f" gives 7 * 16 + 15 = 127.
  if (id.size() != 37 || id.substr(0, 5) != kIdPrefix) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  ClassId out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = digit(id[5 + 2 * i]), lo = digit(id[6 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::unique_ptr<dsp::Plugin> try_create_plugin(std::string_view id, Vst3Error* error) {
  auto d = describe(id);
  if (!d) {
    if (error) *error = d.error();
    return nullptr;
  }
  auto plugin = std::make_unique<Vst3Plugin>(std::move(d->instance), *d->descriptor);
  plugin->prepare(48000.0f, 1024, 2);
  return plugin;
}

std::unique_ptr<dsp::Plugin> create_plugin(std::string_view id) {
  // A malformed id yields null silently, while a well-formed one that fails to create is logged.
  if (!parse_id(id)) return nullptr;
  Vst3Error error;
  auto plugin = try_create_plugin(id, &error);
  if (!plugin) platform::log_warn("ostrel_vst3_host", error.text());
  return plugin;
}

}  // namespace ostrel::vst3_host
