// The compact JSON form of the recording record (`recording.json`).
#include "ostrel/model/recording.hpp"

#include "ostrel/json/writer.hpp"
#include "ostrel/platform/stored_path.hpp"

namespace ostrel::model {

json::Status json_write_take(json::TextWriter& w, const Take& take) {
  // In its stored form: a take in a folder whose name is not UTF-8 is found
  // again by the same bytes.
  const std::string path = platform::stored_path_text(take.path);
  w.begin_object();
  w.member_u64("track", take.track);
  w.member_string("path", path);
  w.member_u64("channels", take.channels);
  w.end_object();
  return {};
}

json::Status json_write_recording(json::TextWriter& w, const Recording& recording) {
  w.begin_object();
  w.member_i64("start", recording.start);
  w.key("pass");
  if (recording.pass) {
    w.i64(*recording.pass);
  } else {
    w.null();
  }
  w.key("punch");
  if (recording.punch) {
    w.begin_object();
    w.member_i64("start", recording.punch->start);
    w.member_i64("end", recording.punch->end);
    w.end_object();
  } else {
    w.null();
  }
  w.member_u64("rate", recording.rate);
  w.key("takes");
  w.begin_array();
  for (const Take& take : recording.takes)
    if (auto ok = json_write_take(w, take); !ok) return ok;
  w.end_array();
  w.end_object();
  return {};
}

json::Result<std::string> recording_to_json(const Recording& recording) {
  json::TextWriter w({json::Layout::Compact});
  if (auto ok = json_write_recording(w, recording); !ok) return json::fail(ok.error());
  return w.take();
}

}  // namespace ostrel::model
