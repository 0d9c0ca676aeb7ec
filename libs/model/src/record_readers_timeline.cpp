// Readers of the timeline records: ranges, automation, fades and clips.
#include <array>

#include "ostrel/model/record_readers.hpp"
#include "record_read_helpers.hpp"
#include "session_names.hpp"

namespace ostrel::model {

using namespace detail;
using json::defaulted;
using json::required;

// A colour is an array of three u8 values in the order red, green, blue. For [255, 128, 0], index
// 0 sets r to 255, index 1 sets g to 128 and index 2 sets b to 0.
ReadResult<Rgb> color_from_value(const JsonValue& v) {
  Rgb rgb;
  auto s = json::read_fixed(v, 3, "an array of length 3", [&](std::size_t i, const JsonValue& e) -> Status {
    auto c = json::read_u8(e);
    if (!c) return fail(std::move(c.error()));
    (i == 0 ? rgb.r : i == 1 ? rgb.g : rgb.b) = *c;
    return {};
  });
  // A failure in the second or third component leaves rgb partly filled, so the error has to be
  // returned before rgb is used.
  if (!s) return fail(std::move(s.error()));
  return rgb;
}

// Wraps color_from_value for members of type std::optional<Rgb>, as in clips and memory locations.
ReadResult<std::optional<Rgb>> option_color_from_value(const JsonValue& v) { return optional_of<Rgb, &color_from_value>(v); }

ReadResult<FadeShape> fade_shape_from_value(const JsonValue& v) {
  return json::read_unit_enum<FadeShape>(v, names::kFadeShape);
}

// The tag decides how the payload is read: none for Volume and Mute, a bare u8 for Pan and the
// send parameters, and an object with two keys for Plugin. The cast relies on names::kAutoParam
// following the order of the enumerators.
ReadResult<AutoParam> auto_param_from_value(const JsonValue& v) {
  auto variant = json::read_variant(v, names::kAutoParam);
  if (!variant) return fail(std::move(variant.error()));
  AutoParam param;
  param.tag = static_cast<AutoParam::Tag>(variant->index);
  switch (param.tag) {
    // Neither of these sets slot or param, which keep their initial values and carry no meaning
    // for these tags.
    case AutoParam::Tag::Volume:
    case AutoParam::Tag::Mute: {
      auto s = json::unit_payload(*variant);
      if (!s) return fail(std::move(s.error()));
      break;
    }
    case AutoParam::Tag::Pan:
    case AutoParam::Tag::SendLevel:
    case AutoParam::Tag::SendPan:
    case AutoParam::Tag::SendMute: {
      auto slot = newtype_of<std::uint8_t, &u8_of>(*variant);
      if (!slot) return fail(std::move(slot.error()));
      param.slot = *slot;
      break;
    }
    case AutoParam::Tag::Plugin: {
      // Both keys are required and are written straight into param. The slot member is shared with
      // the tags above, so its meaning depends on the tag.
      auto s = json::struct_payload(*variant, {required("slot", param.slot), required("param", param.param)});
      if (!s) return fail(std::move(s.error()));
      break;
    }
  }
  return param;
}

ReadResult<ClipContent> clip_content_from_value(const JsonValue& v) {
  auto variant = json::read_variant(v, names::kClipContent);
  if (!variant) return fail(std::move(variant.error()));
  // The cases are bare positions in names::kClipContent: 0 is audio, 1 is MIDI and anything after
  // that is video. A fourth name in the table would be read as video until it had its own case,
  // and reordering the table means reordering the cases.
  switch (variant->index) {
    case 0: {
      AudioContent audio;
      auto s = json::struct_payload(*variant, {required("source", audio.source), required("offset", audio.offset)});
      if (!s) return fail(std::move(s.error()));
      return ClipContent(audio);
    }
    case 1: {
      MidiContent midi;
      auto s = json::struct_payload(*variant, {required("sequence", midi.sequence, &sequence_from_value)});
      if (!s) return fail(std::move(s.error()));
      // The MIDI content is moved because it owns a whole sequence of notes and controller events.
      // The audio and video contents are passed by copy.
      return ClipContent(std::move(midi));
    }
    default: {
      VideoContent video;
      auto s = json::struct_payload(*variant, {required("source", video.source), required("offset", video.offset)});
      if (!s) return fail(std::move(s.error()));
      return ClipContent(video);
    }
  }
}

ReadResult<Range> range_from_value(const JsonValue& v) {
  // Both ends are required. The edit state uses this reader for both its selection and its
  // timeline selection.
  return read_struct(v, "Range", Range{}, [](Range& r) {
    return std::array<Field, 2>{required("start", r.start), required("end", r.end)};
  });
}

ReadResult<AutomationPoint> automation_point_from_value(const JsonValue& v) {
  // A point is an object with the keys "at" and "value", unlike the gain points of a clip, which
  // are bare pairs.
  return read_struct(v, "AutomationPoint", AutomationPoint{}, [](AutomationPoint& p) {
    return std::array<Field, 2>{required("at", p.at), required("value", p.value)};
  });
}

ReadResult<AutomationLane> automation_lane_from_value(const JsonValue& v) {
  AutomationLane lane;
  // A lane stored without "enabled" loads switched off. The assignment comes before the read so
  // that a stored value can still override it.
  lane.enabled = false;
  return read_struct(v, "AutomationLane", std::move(lane), [](AutomationLane& l) {
    return std::array<Field, 3>{
        required("param", l.param, &auto_param_from_value),
        required("points", l.points, &list_of<AutomationPoint, &automation_point_from_value>),
        defaulted("enabled", l.enabled),
    };
  });
}

ReadResult<Fade> fade_from_value(const JsonValue& v) {
  // Starts from Fade{} and not from the clip's default fades, so a stored fade without "curvature"
  // gets the value that Fade itself sets.
  return read_struct(v, "Fade", Fade{}, [](Fade& f) {
    return std::array<Field, 3>{required("len", f.len), required("shape", f.shape, &fade_shape_from_value),
                                defaulted("curvature", f.curvature)};
  });
}

namespace {

// A gain point is a pair [position, gain], never an object.
ReadResult<GainPoint> gain_point_from_value(const JsonValue& v) {
  GainPoint p;
  auto s = json::read_fixed(v, 2, "a tuple of size 2", [&](std::size_t i, const JsonValue& e) -> Status {
    // Index 0 is the position and index 1 the gain, each read according to its member's type. The
    // status of either read is passed on unchanged, so a bad element ends the pair.
    return i == 0 ? json::read_into(e, p.at) : json::read_into(e, p.value);
  });
  if (!s) return fail(std::move(s.error()));
  return p;
}

// Supplies what a clip has when its defaulted keys are absent. A clip stored without fades gets
// two of length 0 with the EqualPower shape and curvature 0, along with a gain of 0 dB and a
// stretch of 1.0.
Clip clip_defaults() {
  Clip c;
  c.length = 0;
  c.gain_db = 0.0f;
  c.fade_in = Fade{0, FadeShape::EqualPower, 0.0f};
  // Copies fade_in, so it has to come after the line that sets it.
  c.fade_out = c.fade_in;
  c.stretch = 1.0;
  return c;
}

}  // namespace

ReadResult<Clip> clip_from_value(const JsonValue& v) {
  // Only id, name, start, length and content are required. Defaulted keys that clip_defaults does
  // not mention, such as "rating" or "color", fall back to what the Clip constructor sets.
  return read_struct(v, "Clip", clip_defaults(), [](Clip& c) {
    return std::array<Field, 18>{
        required("id", c.id),
        required("name", c.name),
        required("start", c.start),
        required("length", c.length),
        required("content", c.content, &clip_content_from_value),
        defaulted("gain_db", c.gain_db),
        defaulted("gain_env", c.gain_env, &list_of<GainPoint, &gain_point_from_value>),
        defaulted("fade_in", c.fade_in, &fade_from_value),
        defaulted("fade_out", c.fade_out, &fade_from_value),
        defaulted("muted", c.muted),
        defaulted("edit_locked", c.edit_locked),
        defaulted("time_locked", c.time_locked),
        defaulted("rating", c.rating),
        defaulted("sync_point", c.sync_point),
        defaulted("color", c.color, &option_color_from_value),
        defaulted("stretch", c.stretch),
        defaulted("group", c.group),
        defaulted("loop_id", c.loop_id),
    };
  });
}

}  // namespace ostrel::model
