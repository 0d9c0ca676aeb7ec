#pragma once
// The GUI's speaker vocabulary and what a channel strip draws from a channel
// format: the layout the panner mathematics take, the labelled speaker
// markers of the panner view, and the channel labels of a meter.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/model/channel_format.hpp"

namespace ostrel::ui_shell {

// One speaker, 0 to 20: L R C LFE Ls Rs Lc Rc Cs Lss Rss Lrs Rrs Lw Rw Ltf Rtf
// Ltm Rtm Ltr Rtr. Codes from 15 up are height speakers; 3 is the only LFE.
using SpeakerCode = std::uint8_t;
inline constexpr std::size_t kSpeakerCodeCount = 21;

// "L", "LFE", "Ltf" ... ("?" past the table).
std::string_view speaker_code_label(SpeakerCode code);
// Degrees from the front, negative to the left, 180 behind.
float speaker_code_azimuth(SpeakerCode code);
constexpr bool is_height_code(SpeakerCode code) { return code >= 15; }
constexpr bool is_lfe_code(SpeakerCode code) { return code == 3; }

// The speakers of a format in channel order (empty for ambisonics).
std::vector<SpeakerCode> format_speaker_codes(const model::ChannelFormat& format);

struct SpeakerInfo {
  float azimuth = 0.0f;
  float elevation = 0.0f;  // 45 for height speakers
  bool is_lfe = false;
  bool operator==(const SpeakerInfo&) const = default;
};

struct SpeakerMarker {
  std::string_view label;
  float x = 0.0f;  // -1 left .. 1 right
  float y = 0.0f;  // -1 behind .. 1 front
  bool is_height = false;
};

// One entry per code, LFE included.
std::vector<SpeakerInfo> build_speaker_infos(std::span<const SpeakerCode> codes);
// One marker per code other than LFE, placed where the panner must be dragged
// to aim at that speaker in this layout.
std::vector<SpeakerMarker> collect_speaker_markers(std::span<const SpeakerCode> codes,
                                                   std::span<const SpeakerInfo> layout);
// The labels of channels first..end-1 ("9" for a channel past the speakers).
std::vector<std::string> channel_labels(const model::ChannelFormat& format, std::size_t first, std::size_t end);

}  // namespace ostrel::ui_shell
