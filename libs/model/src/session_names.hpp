// Variant names of every enum as the session file spells them, in variant
// index order. The writer and the readers share these tables, so a name can
// only change in one place.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace ostrel::model::names {

using Names = std::string_view;

inline constexpr std::array<Names, 3> kBitDepth{"Int16", "Int24", "Float32"};
inline constexpr std::array<Names, 15> kFrameRate{
    "Fps23_976", "Fps24", "Fps25", "Fps29_97", "Fps29_97Drop", "Fps30", "Fps47_952", "Fps48",
    "Fps50",     "Fps59_94", "Fps59_94Drop", "Fps60", "Fps100", "Fps119_88", "Fps120"};
inline constexpr std::array<Names, 9> kFileFormat{"Wav", "Aiff", "Flac", "Mp3", "Ogg", "Aac", "Alac", "Caf", "Other"};
inline constexpr std::array<Names, 8> kTrackKind{"Audio", "Aux", "Master", "Midi", "Instrument", "Vca", "Folder", "Video"};
inline constexpr std::array<Names, 9> kTrackHeight{"Custom", "Micro", "Mini",    "Small", "Medium",
                                                    "Large",  "Jumbo", "Extreme", "Fit"};
// The legacy height form: only `Fit` without a size.
inline constexpr std::array<Names, 1> kLegacyFit{"Fit"};
inline constexpr std::array<Names, 28> kChannelFormat{
    "Mono",     "Stereo",   "Lcr",      "Quad",     "Lcrs",     "Surround50", "Surround51",
    "Surround60", "Surround61", "Sdds70", "Sdds71",   "Surround70", "Surround71", "Atmos702",
    "Atmos712", "Atmos502", "Atmos512", "Atmos504", "Atmos514", "Atmos704",   "Atmos714",
    "Atmos706", "Atmos716", "Atmos904", "Atmos914", "Atmos906", "Atmos916",   "Ambisonics"};
inline constexpr std::array<Names, 4> kRoute{"None", "Main", "Bus", "Hardware"};
inline constexpr std::array<Names, 7> kAutomationMode{"Off", "Read", "Touch", "Latch", "TouchLatch", "Write", "Trim"};
inline constexpr std::array<Names, 7> kAutoParam{"Volume", "Pan", "Mute", "SendLevel", "SendPan", "SendMute", "Plugin"};
inline constexpr std::array<Names, 3> kClipContent{"Audio", "Midi", "Video"};
inline constexpr std::array<Names, 5> kFadeShape{"Linear", "EqualPower", "SCurve", "Exponential", "Logarithmic"};
inline constexpr std::array<Names, 3> kMarkerKind{"Marker", "Selection", "None"};
inline constexpr std::array<Names, 5> kCtrlKind{"Cc", "PitchBend", "ChannelPressure", "PolyPressure", "Program"};
inline constexpr std::array<Names, 7> kTool{"Zoom", "Trim", "Selector", "Grabber", "Scrubber", "Pencil", "Smart"};
inline constexpr std::array<Names, 5> kEditMode{"Shuffle", "Slip", "Spot", "Grid", "GridRelative"};
inline constexpr std::array<Names, 5> kTimeFormat{"BarsBeats", "MinSecs", "Timecode", "FeetFrames", "Samples"};
inline constexpr std::array<Names, 4> kGridValue{"Note", "Seconds", "Frames", "Samples"};
inline constexpr std::array<Names, 7> kNoteValue{"Bar",       "Half",         "Quarter",    "Eighth",
                                                  "Sixteenth", "ThirtySecond", "SixtyFourth"};

// The name of variant `index`, or "" for an index out of range (a value
// that no operation of the model produces).
template <std::size_t N>
constexpr std::string_view name_at(const std::array<Names, N>& table, std::size_t index) {
  return index < N ? table[index] : std::string_view{};
}

}  // namespace ostrel::model::names
