#pragma once
// The sampler panel's row: "Load Sample…" through the native open dialog
// and "Clear" when a sample is loaded. Needs a current GUI toolkit frame.
#include <array>
#include <cstdint>
#include <string_view>

namespace ostrel::ui_shell {

class UiApp;

inline constexpr std::array<std::string_view, 14> kSamplerSampleExtensions = {
    "wav", "wave", "bwf", "aif", "aiff", "aifc", "flac", "mp3", "ogg", "oga", "m4a", "aac", "mp4", "caf"};

void sampler_load_row(UiApp& app, std::uint64_t track, bool has_sample);

}  // namespace ostrel::ui_shell
