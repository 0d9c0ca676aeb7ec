#pragma once
// Session bundles (.ostpz): a ZIP archive holding one session file and the
// audio it uses, opened from memory; nothing is extracted to the disk.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"
#include "ostrel/platform/audio_memory.hpp"

namespace ostrel::engine {

class Engine;

// Limits on one bundle: entries in the archive, and declared sizes of all
// file entries together.
inline constexpr std::uint64_t kBundleMaxEntries = 10000;
inline constexpr std::uint64_t kBundleMaxBytes = 1073741824;
// A bundle file itself: its entries and room for their headers and names.
inline constexpr std::uint64_t kBundleMaxFileBytes = kBundleMaxBytes + (std::uint64_t{64} << 20);

// A session bundle's name: ending in ".ostpz" in any ASCII letter case.
bool is_session_bundle_name(std::string_view path);

// A bundle file's bytes, mostly audio: they count in the memory for audio
// while they are held, beside what their members become.
struct BundleFile {
  platform::AudioMemoryHold hold;
  std::vector<std::uint8_t> bytes;
};

// The bytes of a bundle file for `open_session_bundle`, through the checked
// file access; a file larger than `kBundleMaxFileBytes` is refused with
// "{path}: bundle: too large" before it is read, and one whose bytes do not
// fit in the memory for audio with the memory refusal naming the path.
tl::expected<BundleFile, CommandError> read_session_bundle_file(const std::filesystem::path& path);

// Opens the complete bytes of a file as a bundle when they are a ZIP archive,
// else as a plain session file (whose media are then all missing). `name` is
// the file's path or name as the caller knows it. The session gets no path
// (a save asks for one); the engine's document name becomes "<stem>.ostpz".
// Returns the missing media, each also posted as "missing media: {}"; any
// failure leaves the engine unchanged.
tl::expected<std::vector<std::string>, CommandError> open_session_bundle(Engine& engine, std::string_view name,
                                                                         std::span<const std::uint8_t> bytes);

}  // namespace ostrel::engine
