// Readers of sources, videos, memory locations, groups and the zoom records.
#include <array>

#include "ostrel/model/record_readers.hpp"
#include "record_read_helpers.hpp"
#include "session_names.hpp"

namespace ostrel::model {

using namespace detail;
using json::defaulted;
using json::required;

// Accepts only the names in names::kFileFormat, and only as names without data. Marker kinds are
// read in the same way from their own table.
ReadResult<FileFormat> file_format_from_value(const JsonValue& v) {
  return json::read_unit_enum<FileFormat>(v, names::kFileFormat);
}

ReadResult<MarkerKind> marker_kind_from_value(const JsonValue& v) {
  return json::read_unit_enum<MarkerKind>(v, names::kMarkerKind);
}

ReadResult<Source> source_from_value(const JsonValue& v) {
  // Seven keys must be present. Without "time_reference" or "unsaved", the source keeps what
  // Source{} sets for them.
  return read_struct(v, "Source", Source{}, [](Source& s) {
    return std::array<Field, 9>{
        required("id", s.id),
        required("name", s.name),
        required("path", s.path),
        required("channels", s.channels),
        required("frames", s.frames),
        required("sample_rate", s.sample_rate),
        required("format", s.format, &file_format_from_value),
        defaulted("time_reference", s.time_reference),
        defaulted("unsaved", s.unsaved),
    };
  });
}

ReadResult<VideoSource> video_source_from_value(const JsonValue& v) {
  // Only id, name and path are required. Size, frame rate, duration and codec may be missing, so
  // code that uses a video must be prepared to find the initial values of VideoSource in them.
  return read_struct(v, "VideoSource", VideoSource{}, [](VideoSource& s) {
    return std::array<Field, 8>{
        required("id", s.id),
        required("name", s.name),
        required("path", s.path),
        defaulted("width", s.width),
        defaulted("height", s.height),
        defaulted("frame_rate", s.frame_rate),
        defaulted("duration", s.duration),
        defaulted("codec", s.codec),
    };
  });
}

ReadResult<MemoryLocation> memory_location_from_value(const JsonValue& v) {
  MemoryLocation location;
  // The fallback for a location stored without "ruler". It has to be set before read_struct,
  // because a defaulted key leaves the member untouched when it is absent.
  location.ruler = 1;
  // The colour is optional here, so it goes through option_color_from_value, while a group must
  // have one and uses color_from_value directly.
  return read_struct(v, "MemoryLocation", std::move(location), [](MemoryLocation& m) {
    return std::array<Field, 10>{
        required("id", m.id),
        required("number", m.number),
        required("name", m.name),
        required("kind", m.kind, &marker_kind_from_value),
        required("start", m.start),
        required("end", m.end),
        defaulted("comments", m.comments),
        defaulted("color", m.color, &option_color_from_value),
        defaulted("ruler", m.ruler),
        defaulted("track", m.track),
    };
  });
}

ReadResult<Group> group_from_value(const JsonValue& v) {
  // Everything except "attributes" is required, including the three switches edit, mix and active,
  // so a group never gets its state from a silent default. The members are a list of u64 values
  // read by the same function as the track selection.
  return read_struct(v, "Group", Group{}, [](Group& g) {
    return std::array<Field, 9>{
        required("id", g.id),
        required("name", g.name),
        required("letter", g.letter),
        required("members", g.members, &u64_list_from_value_array),
        required("edit", g.edit),
        required("mix", g.mix),
        required("active", g.active),
        required("color", g.color, &color_from_value),
        defaulted("attributes", g.attributes, &string_list_from_array),
    };
  });
}

ReadResult<std::array<double, 5>> zoom_presets_from_array(const JsonValue& v) {
  // The braces zero all five values before the read. If read_into fails, the array is dropped and
  // only the error leaves the function.
  std::array<double, 5> presets{};
  auto s = json::read_into(v, presets);
  if (!s) return fail(std::move(s.error()));
  return presets;
}

ReadResult<ZoomState> zoom_state_from_value(const JsonValue& v) {
  // All four keys are required, and "presets" uses the fixed-size reader above because the member
  // is an array of exactly five doubles.
  return read_struct(v, "ZoomState", ZoomState{}, [](ZoomState& z) {
    return std::array<Field, 4>{
        required("samples_per_px", z.samples_per_px),
        required("scroll", z.scroll),
        required("waveform_zoom", z.waveform_zoom),
        required("presets", z.presets, &zoom_presets_from_array),
    };
  });
}

namespace {

using HeightPair = std::pair<std::uint64_t, TrackHeight>;

// Reads a two-element array, not an object: the first element is the number and the second a track
// height. For [7, h], the pair becomes 7 and whatever track_height_from_value makes of h.
ReadResult<HeightPair> height_pair_from_value(const JsonValue& v) {
  HeightPair pair{0, TrackHeight{}};
  auto s = json::read_fixed(v, 2, "a tuple of size 2", [&](std::size_t i, const JsonValue& e) -> Status {
    // Index 0 returns here, so the code after it deals only with index 1, as read_fixed is asked
    // for exactly two elements.
    if (i == 0) return json::read_into(e, pair.first);
    // Uses the public height reader, so the heights kept for the zoom toggle accept the legacy
    // form just as a track's own height does.
    auto h = track_height_from_value(e);
    if (!h) return fail(std::move(h.error()));
    pair.second = *h;
    return {};
  });
  if (!s) return fail(std::move(s.error()));
  return pair;
}

}  // namespace

ReadResult<ZoomToggle> zoom_toggle_from_value(const JsonValue& v) {
  // The heights are a vector of pairs and not a map, so the type itself does not stop two entries
  // from having the same number.
  return read_struct(v, "ZoomToggle", ZoomToggle{}, [](ZoomToggle& z) {
    return std::array<Field, 3>{
        required("samples_per_px", z.samples_per_px),
        required("scroll", z.scroll),
        required("heights", z.heights, &list_of<HeightPair, &height_pair_from_value>),
    };
  });
}

// Collects into a std::set, so repeats collapse and the order of the array is lost: ["b", "a",
// "b"] ends up as a, b. Use string_list_from_array where order or repeats matter.
ReadResult<std::set<std::string>> string_set_from_array(const JsonValue& v) {
  std::set<std::string> set;
  auto s = json::read_into(v, set);
  if (!s) return fail(std::move(s.error()));
  return set;
}

// Values stay doubles here. The narrowing and filtering applied to plug-in parameters in
// insert_params_from_value has no counterpart in this function.
ReadResult<std::map<std::string, double>> number_map_from_object(const JsonValue& v) {
  std::map<std::string, double> map;
  auto s = json::read_into(v, map);
  if (!s) return fail(std::move(s.error()));
  return map;
}

// A vector keeps the sequence of the array, which suits the rulers and the group attributes that
// are read through it.
ReadResult<std::vector<std::string>> string_list_from_array(const JsonValue& v) {
  return list_of<std::string, &string_of>(v);
}

// Despite the general name, element checks are those of u64_of, one value at a time. It serves the
// three selection lists of the edit state and the members of a group.
ReadResult<std::vector<std::uint64_t>> u64_list_from_value_array(const JsonValue& v) {
  return list_of<std::uint64_t, &u64_of>(v);
}

}  // namespace ostrel::model
