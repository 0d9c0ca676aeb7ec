// The root record of one session, its identifier counter, and the
// operations shared by every command: construction, adding tracks, buses
// and memory locations, look-ups, and positions in the session's formats.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/audio_io/decoded_audio.hpp"
#include "ostrel/model/bus.hpp"
#include "ostrel/model/channel_format.hpp"
#include "ostrel/model/clip.hpp"
#include "ostrel/model/color.hpp"
#include "ostrel/model/edit_state.hpp"
#include "ostrel/model/group.hpp"
#include "ostrel/model/memory_location.hpp"
#include "ostrel/model/midi_sequence.hpp"
#include "ostrel/model/model_error.hpp"
#include "ostrel/model/source.hpp"
#include "ostrel/model/waveform.hpp"
#include "ostrel/platform/audio_memory.hpp"
#include "ostrel/model/track.hpp"
#include "ostrel/timebase/tempo_map.hpp"
#include "ostrel/timebase/time_format.hpp"
#include "ostrel/timebase/time_value_error.hpp"

namespace ostrel::model {

// Written as the variant name.
enum class BitDepthSetting : std::uint8_t { Int16 = 0, Int24 = 1, Float32 = 2 };

std::string_view bit_depth_name(BitDepthSetting depth);
std::optional<BitDepthSetting> bit_depth_from_name(std::string_view name);

// A key change: sample position and the key's name ("C major").
using KeySignature = std::pair<std::int64_t, std::string>;

// The in-memory audio of one source at the session rate, with its waveform
// overview; immutable once built and shared by every copy of a session.
struct SourceAudio {
  audio_io::DecodedAudio audio;
  std::vector<WaveformOverview> peaks;  // one per channel, built from `audio`
  // Its share of the memory for audio (make_source_audio sets it; afterwards
  // only the engine changes it, to stop counting audio it let go while
  // playback or the autosave still read it).
  mutable platform::AudioMemoryHold hold{};
};
using SharedSourceAudio = std::shared_ptr<const SourceAudio>;

// Wraps decoded audio with the overview built from it. The result holds its
// share of the program's memory for audio for as long as a session, an undo
// step or a renderer keeps it: `hold` (what the decode or render took for
// it beforehand) is set to what the audio and overview take.
SharedSourceAudio make_source_audio(audio_io::DecodedAudio audio, platform::AudioMemoryHold hold = {});
// The same with an overview built already.
SharedSourceAudio make_source_audio(audio_io::DecodedAudio audio, std::vector<WaveformOverview> peaks,
                                    platform::AudioMemoryHold hold = {});

// The largest id that is ever handed out: one more would leave the counter
// at the top of its range, which no session file may hold.
inline constexpr std::uint64_t kMaxId = UINT64_MAX - 2;

// Colour of Master tracks.
inline constexpr Rgb kMasterColor{140, 140, 140};
// Colours of the other tracks, taken in turn.
extern const std::array<Rgb, 16> TRACK_PALETTE;

// The default name of a track of each kind ("Audio", "MIDI", "Inst"...).
std::string_view default_track_name(TrackKind kind);

// A clip found on a track's active playlist.
template <typename ClipT>
struct ClipLookup {
  std::uint64_t track_id = 0;
  ClipT* clip = nullptr;
};

// Fields in the order of the session file, then the in-memory audio.
struct Session {
  std::uint32_t format_version = 1;
  std::string name{};
  std::uint32_t sample_rate = 48000;
  BitDepthSetting bit_depth = BitDepthSetting::Int24;
  timebase::FrameRate frame_rate = timebase::FrameRate::Fps30;
  // The timecode shown at position 0, as a sample count.
  std::int64_t timecode_start = 0;
  timebase::TempoMap tempo{};
  std::vector<KeySignature> key_signatures{};
  std::vector<Track> tracks{};
  std::vector<Source> sources{};
  std::vector<VideoSource> videos{};
  std::vector<Bus> busses{};
  std::vector<OutputPath> outputs{};
  // Kept sorted by start by add_memory_location.
  std::vector<MemoryLocation> markers{};
  std::vector<Group> groups{};
  EditState edit{};
  // The next id to hand out (0 stands for 1).
  std::uint64_t next_id = 1;
  std::string comments{};
  // Stored performances of MIDI clips, by clip id.
  std::map<std::uint64_t, Sequence> midi_originals{};

  // Never saved: decoded audio by source id, shared between copies.
  std::map<std::uint64_t, SharedSourceAudio> source_audio{};
  // Never saved: the folder of the session file this session was opened
  // from or last saved to; none for a session that never had a file.
  std::optional<std::filesystem::path> base_dir{};

  // Hands out the next id and advances the counter. Refused once the
  // counter would reach the top of its range.
  tl::expected<std::uint64_t, ModelError> new_id();

  // Adds a track named `name` (the kind's default when none), made unique,
  // coloured from the palette (grey for Master) and placed before the first
  // Master track; returns its id.
  tl::expected<std::uint64_t, ModelError> add_track(TrackKind kind, ChannelFormat format,
                                                    std::optional<std::string_view> name = std::nullopt);
  // `wanted`, or `wanted` with the lowest free number ("Audio 1"); the name
  // keeps its first kTrackNameChars characters, and a number takes the room
  // it needs from the end of `wanted`.
  std::string unique_track_name(std::string_view wanted) const;
  // The id of the bus named `name` (ASCII case-insensitive), created with
  // `format` when there is none.
  tl::expected<std::uint64_t, ModelError> ensure_bus(std::string_view name, ChannelFormat format);
  // Names a route reads as something other than a bus ("none", "main",
  // "In 3" ...), in any letter case: a bus may not be given one.
  static bool is_reserved_bus_name(std::string_view name);
  // Adds a numbered memory location, keeps `markers` sorted by start and
  // returns the new id.
  tl::expected<std::uint64_t, ModelError> add_memory_location(std::string name, MarkerKind kind, std::int64_t start,
                                                              std::int64_t end);

  // Look-ups by name: exactly first, then ASCII case-insensitively (so of
  // two buses differing only in case, each is found by its own spelling).
  const Bus* bus_by_name(std::string_view name) const;
  const Track* track_by_name(std::string_view name) const;
  Track* track_by_name(std::string_view name);

  // Look-ups by id.
  const Track* track_by_id(std::uint64_t id) const;
  Track* track_by_id(std::uint64_t id);
  const Bus* bus_by_id(std::uint64_t id) const;
  const Source* source_by_id(std::uint64_t id) const;
  const VideoSource* video_by_id(std::uint64_t id) const;
  const MemoryLocation* marker_by_id(std::uint64_t id) const;
  const Group* group_by_id(std::uint64_t id) const;
  // Clips on the active playlist of every track only.
  std::optional<ClipLookup<const Clip>> clip_by_id(std::uint64_t id) const;
  std::optional<ClipLookup<Clip>> clip_by_id(std::uint64_t id);
  const Clip* find_clip(std::uint64_t id) const;
  Clip* find_clip(std::uint64_t id);

  // The end of the last clip on any active playlist; 0 without clips.
  std::int64_t content_end() const;
  // The position moved to the nearer grid line (a tie takes the earlier)
  // in the grid modes or with the option `edit.snap_to_grid`, else as is.
  std::int64_t snap_position(std::int64_t pos) const;

  // The feet+frames start: the option `feet_frames.start` as whole frames.
  std::int64_t feet_frames_start() const;
  std::string format_position(std::int64_t pos, timebase::TimeFormat format) const;
  tl::expected<std::int64_t, timebase::TimeValueError> parse_position(std::string_view text,
                                                                      timebase::TimeFormat format) const;

  // Refuses a session that would save but not read back: a NaN or infinite
  // number anywhere, or an exhausted id counter.
  tl::expected<void, ModelError> check_saveable() const;

  // Repairs a session just read from a file: raises `next_id` above every
  // id, cuts names and comments, puts mixers, clips, positions, rates, zoom
  // and the tempo map in range, restores clip and automation order, gives
  // every track a playlist and drops clips of no length, non-finite
  // automation points and MIDI originals of missing clips. Never fails.
  void normalize();

  // Every saved field by value; `source_audio` by handle, or by content
  // when two handles differ. `base_dir` says where the file is, not what the
  // session holds, and takes no part.
  friend bool operator==(const Session& a, const Session& b);
};

// About how many bytes one copy of `session` takes in memory: its records
// and what their strings, lists and maps hold. Decoded audio is shared
// between copies and not counted.
std::uint64_t estimated_bytes(const Session& session);

// A new document: "Untitled", 48000 Hz, 24-bit, 30 fps, 120 bpm and 4/4,
// one stereo output path "Out 1-2", no tracks.
Session default_session();
// The same with another name and rate; pre- and post-roll are two seconds.
Session new_session(std::string name, std::uint32_t sample_rate);

}  // namespace ostrel::model
