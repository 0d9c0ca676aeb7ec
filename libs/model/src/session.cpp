/*
 * Builds and edits the session in memory, looks up its parts, converts positions to text and back,
 * and compares sessions or checks them before a save. add_track, ensure_bus and
 * add_memory_location draw ids from the next_id counter through new_id before touching their list,
 * so a failed call adds nothing. Lookups are linear scans that return pointers into the session's
 * own vectors, so growing a list can invalidate them. make_source_audio wraps decoded samples for
 * sharing and records their memory use.
 */
#include "ostrel/model/session.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "ostrel/model/limits.hpp"
#include "ostrel/model/text.hpp"
#include "saturating.hpp"

namespace ostrel::model {

using detail::sat_add;

const std::array<Rgb, 16> TRACK_PALETTE{{
    {86, 132, 214},  {94, 170, 214},  {80, 190, 168},  {104, 186, 98}, {168, 196, 76},  {222, 196, 72},
    {230, 152, 62},  {222, 104, 72},  {214, 82, 110},  {196, 86, 168}, {150, 98, 206},  {110, 104, 214},
    {130, 150, 170}, {178, 140, 110}, {120, 170, 140}, {190, 120, 150},
}};

namespace {

// Indexed by the value of BitDepthSetting in both directions, so the order here must follow the
// enumerators.
constexpr std::array<std::string_view, 3> kBitDepthNames{"Int16", "Int24", "Float32"};
constexpr std::array<std::string_view, kTrackKindCount> kDefaultNames{"Audio", "Aux",    "Master", "MIDI",
                                                                      "Inst",  "VCA",    "Folder", "Video"};
// Never used as a track name on their own: they always get a number.
constexpr std::array<std::string_view, 7> kReservedLabels{"Audio", "Aux", "MIDI", "Inst", "VCA", "Folder", "Master"};

// The plain decimal form of a uint64: digits only, no leading zero but in
// "0", within range.
std::optional<std::uint64_t> plain_u64(std::string_view text) {
  // Refusing a leading zero keeps "Audio 01" from occupying number 1, since that name differs from
  // "Audio 1".
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the pointer test refuses "12a"; the error code
  // covers text that starts with no digit and values beyond 64 bits.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Scans in list order and gives null when no item has the id. The pointer lasts only until the
// vector reallocates or its items shift.
template <typename T>
T* find_by_id(std::vector<T>& list, std::uint64_t id) {
  for (T& item : list)
    if (item.id == id) return &item;
  return nullptr;
}

template <typename T>
const T* find_by_id(const std::vector<T>& list, std::uint64_t id) {
  for (const T& item : list)
    if (item.id == id) return &item;
  return nullptr;
}

// Searches just the active playlist of each track, so a clip in another playlist is not found even
// though its id is in the session. Constness follows SessionT: a const session yields a pointer to
// const Clip.
template <typename SessionT>
auto lookup_clip(SessionT& session, std::uint64_t id) {
  using ClipT = std::remove_reference_t<decltype(session.tracks.front().playlists.front().clips.front())>;
  std::optional<ClipLookup<ClipT>> found;
  for (auto& track : session.tracks) {
    auto* playlist = track.active();
    if (!playlist) continue;
    for (auto& clip : playlist->clips) {
      if (clip.id == id) {
        found = ClipLookup<ClipT>{track.id, &clip};
        return found;
      }
    }
  }
  return found;
}

// Runs an exact pass over the whole list before the one that ignores ASCII case. With tracks
// "lead" and "Lead", asking for "Lead" gives the second and "LEAD" the first.
template <typename SessionT>
auto lookup_track_by_name(SessionT& session, std::string_view name) {
  for (auto& t : session.tracks)
    if (t.name == name) return &t;
  for (auto& t : session.tracks)
    if (equals_ascii_ci(t.name, name)) return &t;
  return static_cast<decltype(&session.tracks.front())>(nullptr);
}

// Names the first field holding NaN or infinity, as a path relative to the clip; callers put their
// own part in front, giving for example "tracks[0].playlists[1].clips[2].gain_env[3]".
std::optional<std::string> clip_non_finite(const Clip& clip) {
  if (!std::isfinite(clip.gain_db)) return "gain_db";
  for (std::size_t i = 0; i < clip.gain_env.size(); ++i)
    if (!std::isfinite(clip.gain_env[i].value)) return fmt::format("gain_env[{}]", i);
  if (!std::isfinite(clip.fade_in.curvature)) return "fade_in.curvature";
  if (!std::isfinite(clip.fade_out.curvature)) return "fade_out.curvature";
  if (!std::isfinite(clip.stretch)) return "stretch";
  return std::nullopt;
}

std::optional<std::string> track_non_finite(const Track& track) {
  for (std::size_t p = 0; p < track.playlists.size(); ++p) {
    const auto& clips = track.playlists[p].clips;
    for (std::size_t c = 0; c < clips.size(); ++c)
      if (auto f = clip_non_finite(clips[c])) return fmt::format("playlists[{}].clips[{}].{}", p, c, *f);
  }
  if (auto f = track.mixer.first_non_finite()) return fmt::format("mixer.{}", *f);
  for (std::size_t l = 0; l < track.automation.size(); ++l) {
    const auto& points = track.automation[l].points;
    for (std::size_t i = 0; i < points.size(); ++i)
      if (!std::isfinite(points[i].value)) return fmt::format("automation[{}].points[{}].value", l, i);
  }
  if (track.instrument)
    for (const auto& [id, value] : track.instrument->params)
      if (!std::isfinite(value)) return fmt::format("instrument.params.{}", id);
  return std::nullopt;
}

}  // namespace

std::string_view bit_depth_name(BitDepthSetting depth) { return kBitDepthNames[static_cast<std::size_t>(depth)]; }

std::optional<BitDepthSetting> bit_depth_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kBitDepthNames.size(); ++i)
    if (kBitDepthNames[i] == name) return static_cast<BitDepthSetting>(i);
  return std::nullopt;
}

std::string_view default_track_name(TrackKind kind) { return kDefaultNames[static_cast<std::size_t>(kind)]; }

// A counter of 0 counts as 1, so 0 is not handed out. kMaxId itself is the last id given; after it
// the counter rests at kMaxId + 1 and further calls fail without changing it.
tl::expected<std::uint64_t, ModelError> Session::new_id() {
  std::uint64_t id = next_id == 0 ? 1 : next_id;
  if (id > kMaxId) return tl::unexpected(ModelError{ModelError::Kind::IdSpaceExhausted, {}});
  next_id = id + 1;
  return id;
}

// Keeps the wanted name if it is non-empty, free and not a reserved label; otherwise appends the
// lowest free number. With "Audio 1" and "Audio 3" present, "Audio" becomes "Audio 2".
std::string Session::unique_track_name(std::string_view given) const {
  // No character takes more than four bytes: copy no more than the name keeps.
  std::string wanted(given.substr(0, std::min(given.size(), kTrackNameChars * 4)));
  // The byte cut above can split a character only beyond the ones kept here, so this cut removes
  // the broken piece.
  truncate_chars(wanted, kTrackNameChars);
  bool reserved = std::find(kReservedLabels.begin(), kReservedLabels.end(), wanted) != kReservedLabels.end();
  bool taken = std::any_of(tracks.begin(), tracks.end(), [&](const Track& t) { return t.name == wanted; });
  if (!wanted.empty() && !taken && !reserved) return wanted;

  const std::string prefix = fmt::format("{} ", wanted);
  // Numbers already used after this exact prefix. "Audio 2b" and "Audio 02" add nothing, because
  // neither can equal a generated name.
  std::set<std::uint64_t> used;
  for (const Track& t : tracks) {
    if (t.name.size() <= prefix.size() || t.name.compare(0, prefix.size(), prefix) != 0) continue;
    if (auto n = plain_u64(std::string_view(t.name).substr(prefix.size()))) used.insert(*n);
  }
  std::uint64_t n = 1;
  while (used.count(n) != 0) ++n;
  std::string numbered = fmt::format("{}{}", prefix, n);
  if (count_chars(numbered) <= kTrackNameChars) return numbered;

  // The number takes its room from the end of the name; among tracks.size()
  // + 1 numbers at least one is free.
  std::set<std::string_view> names;
  for (const Track& t : tracks) names.insert(t.name);
  for (std::uint64_t k = 1;; ++k) {
    const std::string number = fmt::format(" {}", k);
    std::string candidate = wanted;
    // The number is plain ASCII, so its byte size equals its character count: for " 12" three
    // characters are given up.
    truncate_chars(candidate, kTrackNameChars - number.size());
    // A cut that ends on a blank would put two before the number.
    while (!candidate.empty() && candidate.back() == ' ') candidate.pop_back();
    candidate += number;
    if (names.count(candidate) == 0) return candidate;
  }
}

// Takes the id first, so an exhausted id space adds no track. A master is appended, any other
// track goes in front of the first master. Either may move existing tracks, so pointers from
// track_by_id must be fetched again.
tl::expected<std::uint64_t, ModelError> Session::add_track(TrackKind kind, ChannelFormat format,
                                                           std::optional<std::string_view> name) {
  auto id = new_id();
  if (!id) return id;
  std::string track_name = unique_track_name(name ? *name : default_track_name(kind));

  if (kind == TrackKind::Master) {
    Track track = Track::make(*id, std::move(track_name), kind, format, kMasterColor);
    track.mixer.input = Route::main();
    track.mixer.output = Route::main();
    tracks.push_back(std::move(track));
    return id;
  }

  // Counted before the insertion: the first track takes entry 0, and the seventeenth, with 16
  // already there, takes 16 % 16 = 0 again.
  auto non_master = std::count_if(tracks.begin(), tracks.end(), [](const Track& t) { return t.kind != TrackKind::Master; });
  Rgb color = TRACK_PALETTE[static_cast<std::size_t>(non_master) % TRACK_PALETTE.size()];
  auto place = std::find_if(tracks.begin(), tracks.end(), [](const Track& t) { return t.kind == TrackKind::Master; });
  tracks.insert(place, Track::make(*id, std::move(track_name), kind, format, color));
  return id;
}

// An existing bus is matched ignoring ASCII case and keeps its format even when the caller asks
// for another. An id is drawn only for a new bus.
tl::expected<std::uint64_t, ModelError> Session::ensure_bus(std::string_view name, ChannelFormat format) {
  if (const Bus* bus = bus_by_name(name)) return bus->id;
  auto id = new_id();
  if (!id) return id;
  busses.push_back(Bus{*id, std::string(name), format});
  return id;
}

// An end before the start is stored as the start, so the new location has no negative length. Its
// number is separate from its id: one above the highest in use, so 1, 2 and 5 give 6.
tl::expected<std::uint64_t, ModelError> Session::add_memory_location(std::string name, MarkerKind kind,
                                                                     std::int64_t start, std::int64_t end) {
  auto id = new_id();
  if (!id) return id;
  std::uint32_t number = 1;
  if (!markers.empty()) {
    std::uint32_t highest = 0;
    for (const MemoryLocation& m : markers) highest = std::max(highest, m.number);
    // At the 32-bit maximum the number stays put, because adding one would wrap to 0.
    number = highest == std::numeric_limits<std::uint32_t>::max() ? highest : highest + 1;
  }
  MemoryLocation location;
  location.id = *id;
  location.number = number;
  location.name = std::move(name);
  location.kind = kind;
  location.start = start;
  location.end = std::max(start, end);
  location.ruler = 1;
  markers.push_back(std::move(location));
  // The sort is stable, so a new location lands after existing ones with the same start.
  if (markers.size() >= 2)
    std::stable_sort(markers.begin(), markers.end(),
                     [](const MemoryLocation& a, const MemoryLocation& b) { return a.start < b.start; });
  return id;
}

// The first bus in list order whose name matches ignoring ASCII case; an exact
// match further down does not take precedence.
const Bus* Session::bus_by_name(std::string_view name) const {
  for (const Bus& b : busses)
    if (equals_ascii_ci(b.name, name)) return &b;
  return nullptr;
}

bool Session::is_reserved_bus_name(std::string_view name) {
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  const std::string lower = ascii_lower(name);
  for (std::string_view word : {"none", "no input", "no output", "main", "master", "out 1-2"})
    if (lower == word) return true;
  // Hardware inputs: "In" and a number.
  if (lower.size() > 3 && lower.starts_with("in ")) {
    // The size test leaves at least one character here, so all_of cannot pass on an empty range.
    // "In 12" is reserved, "In 1-2" is not.
    const std::string_view digits = std::string_view(lower).substr(3);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

const Track* Session::track_by_name(std::string_view name) const { return lookup_track_by_name(*this, name); }
Track* Session::track_by_name(std::string_view name) { return lookup_track_by_name(*this, name); }

const Track* Session::track_by_id(std::uint64_t id) const { return find_by_id(tracks, id); }
Track* Session::track_by_id(std::uint64_t id) { return find_by_id(tracks, id); }
const Bus* Session::bus_by_id(std::uint64_t id) const { return find_by_id(busses, id); }
const Source* Session::source_by_id(std::uint64_t id) const { return find_by_id(sources, id); }
const VideoSource* Session::video_by_id(std::uint64_t id) const { return find_by_id(videos, id); }
const MemoryLocation* Session::marker_by_id(std::uint64_t id) const { return find_by_id(markers, id); }
const Group* Session::group_by_id(std::uint64_t id) const { return find_by_id(groups, id); }

std::optional<ClipLookup<const Clip>> Session::clip_by_id(std::uint64_t id) const { return lookup_clip(*this, id); }
std::optional<ClipLookup<Clip>> Session::clip_by_id(std::uint64_t id) { return lookup_clip(*this, id); }

const Clip* Session::find_clip(std::uint64_t id) const {
  auto found = clip_by_id(id);
  return found ? found->clip : nullptr;
}

Clip* Session::find_clip(std::uint64_t id) {
  auto found = clip_by_id(id);
  return found ? found->clip : nullptr;
}

// The latest clip end over the active playlists. A track whose active playlist is empty counts as
// ending at 0, while a lone clip from -100 with length 40 gives -60. With no active playlist
// anywhere the result is 0.
std::int64_t Session::content_end() const {
  std::optional<std::int64_t> result;
  for (const Track& track : tracks) {
    const Playlist* playlist = track.active();
    if (!playlist) continue;
    std::int64_t track_end = 0;
    if (!playlist->clips.empty()) {
      track_end = std::numeric_limits<std::int64_t>::min();
      for (const Clip& c : playlist->clips) track_end = std::max(track_end, sat_add(c.start, c.length));
    }
    result = result ? std::max(*result, track_end) : track_end;
  }
  return result.value_or(0);
}

// Either a grid edit mode or the edit.snap_to_grid flag turns snapping on; with neither, the
// position comes back unchanged.
std::int64_t Session::snap_position(std::int64_t pos) const {
  const bool grid_mode = edit.edit_mode == EditMode::Grid || edit.edit_mode == EditMode::GridRelative;
  if (!grid_mode && !edit.has_flag("edit.snap_to_grid")) return pos;
  return edit.grid.nearest(pos, sample_rate, tempo, frame_rate);
}

// A missing or non-finite setting counts as 0; otherwise the fraction is dropped toward zero, so
// -1.9 gives -1.
std::int64_t Session::feet_frames_start() const {
  auto it = edit.values.find("feet_frames.start");
  if (it == edit.values.end() || !std::isfinite(it->second)) return 0;
  double v = std::trunc(it->second);
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // Converting a double outside the int64 range is undefined behaviour, so both ends are caught
  // before the cast.
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::string Session::format_position(std::int64_t pos, timebase::TimeFormat format) const {
  return timebase::format_position(pos, format, sample_rate, tempo, frame_rate, timecode_start, feet_frames_start());
}

tl::expected<std::int64_t, timebase::TimeValueError> Session::parse_position(std::string_view text,
                                                                             timebase::TimeFormat format) const {
  return timebase::parse_position(text, format, sample_rate, tempo, frame_rate, timecode_start, feet_frames_start());
}

// Reports the path of the first non-finite number, which JSON cannot express. A counter at kMaxId
// + 1 still passes, since new_id leaves it there after the last id.
tl::expected<void, ModelError> Session::check_saveable() const {
  auto refuse = [](std::string field) { return tl::unexpected(ModelError{ModelError::Kind::NotFinite, std::move(field)}); };
  if (next_id > kMaxId + 1) return tl::unexpected(ModelError{ModelError::Kind::IdSpaceExhausted, {}});
  for (std::size_t i = 0; i < tempo.tempos.size(); ++i)
    if (!std::isfinite(tempo.tempos[i].bpm)) return refuse(fmt::format("tempo.tempos[{}].bpm", i));
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (auto f = track_non_finite(tracks[i])) return refuse(fmt::format("tracks[{}].{}", i, *f));
  for (std::size_t i = 0; i < videos.size(); ++i) {
    if (!std::isfinite(videos[i].frame_rate)) return refuse(fmt::format("videos[{}].frame_rate", i));
    if (!std::isfinite(videos[i].duration)) return refuse(fmt::format("videos[{}].duration", i));
  }
  if (auto f = edit.first_non_finite()) return refuse(fmt::format("edit.{}", *f));
  return {};
}

// Compares the listed fields, then the audio of each source id. base_dir is not compared, and a
// field added to Session takes part only once it joins the list.
bool operator==(const Session& a, const Session& b) {
  auto saved = [](const Session& s) {
    return std::tie(s.format_version, s.name, s.sample_rate, s.bit_depth, s.frame_rate, s.timecode_start, s.tempo,
                    s.key_signatures, s.tracks, s.sources, s.videos, s.busses, s.outputs, s.markers, s.groups, s.edit,
                    s.next_id, s.comments, s.midi_originals);
  };
  if (saved(a) != saved(b)) return false;
  if (a.source_audio.size() != b.source_audio.size()) return false;
  for (auto ia = a.source_audio.begin(), ib = b.source_audio.begin(); ia != a.source_audio.end(); ++ia, ++ib) {
    if (ia->first != ib->first) return false;
    // The same shared block, or null on both sides, needs no comparison of samples.
    if (ia->second == ib->second) continue;
    // The overview follows from the audio, so the audio alone decides.
    if (!ia->second || !ib->second || !(ia->second->audio == ib->second->audio)) return false;
  }
  return true;
}

namespace {

// Counts capacity rather than size, since that is what the vectors keep allocated. The structs'
// own size is left out.
std::uint64_t bytes_held(const SourceAudio& a) {
  std::uint64_t n = 0;
  for (const auto& c : a.audio.channels) n += c.capacity() * sizeof(float);
  for (const auto& p : a.peaks)
    for (const auto& level : p.levels) n += level.capacity() * sizeof(WaveformPeak);
  return n;
}

}  // namespace

// The peaks are built first because the audio is moved away in the next call.
SharedSourceAudio make_source_audio(audio_io::DecodedAudio audio, platform::AudioMemoryHold hold) {
  auto peaks = build_waveform_peaks(audio);
  return make_source_audio(std::move(audio), std::move(peaks), std::move(hold));
}

SharedSourceAudio make_source_audio(audio_io::DecodedAudio audio, std::vector<WaveformOverview> peaks,
                                    platform::AudioMemoryHold hold) {
  auto held = std::make_shared<SourceAudio>(SourceAudio{std::move(audio), std::move(peaks), std::move(hold)});
  // Measured once the buffers sit in the shared object, so the hold covers the capacity they have
  // there.
  held->hold.set(bytes_held(*held));
  return held;
}

Session new_session(std::string name, std::uint32_t sample_rate) {
  Session s;
  s.format_version = 1;
  s.name = std::move(name);
  s.sample_rate = sample_rate;
  s.bit_depth = BitDepthSetting::Int24;
  s.frame_rate = timebase::FrameRate::Fps30;
  s.timecode_start = 0;
  s.tempo = timebase::TempoMap::default_map();
  s.outputs.push_back(OutputPath{"Out 1-2", 0, ChannelFormat::Layout::Stereo});
  s.edit = EditState::make_default();
  // Two seconds at the session's rate.
  s.edit.pre_roll = 2 * static_cast<std::int64_t>(sample_rate);
  // Widening comes before the doubling, so a large 32-bit rate cannot wrap; 48000 gives 96000.
  s.edit.post_roll = 2 * static_cast<std::int64_t>(sample_rate);
  s.next_id = 1;
  return s;
}

Session default_session() { return new_session("Untitled", 48000); }

}  // namespace ostrel::model
