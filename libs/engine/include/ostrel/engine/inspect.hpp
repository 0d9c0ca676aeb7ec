#pragma once
// Descriptions of the open session for callers that look before they act:
// the session, one track and one clip as JSON, the session's plain-text
// report, and the labels of the undo history. All of them only read.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/model/automation.hpp"
#include "ostrel/model/channel_format.hpp"
#include "ostrel/model/clip.hpp"
#include "ostrel/model/mixer.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/model/track.hpp"
#include "ostrel/model/track_height.hpp"
#include "ostrel/timebase/time_format.hpp"

namespace ostrel::engine {

class Engine;
struct UndoEntry;
using Json = nlohmann::json;

// "23.976", "29.97 Drop", "120" ...
std::string_view frame_rate_label(timebase::FrameRate rate);
// The sync offset stored under `key` ("sync.external_offset",
// "video.sync_offset") in frames of the session's frame rate; 0 when none.
double sync_offset_frames(const model::Session& session, const std::string& key);
// "custom", "micro", ... "fit to window".
std::string_view track_height_label(model::TrackHeight::Kind kind);
// The label of the session's main output format: its first output path's
// format when that has 2 to 16 channels, else "Stereo".
std::string main_format_label(const model::Session& session);

// The whole session. `full` adds insert parameters and automation points to
// every track.
Json inspect_session(Engine& engine, bool full);
// One track with its mixer strip, automation and the clips of its active
// playlist.
Json inspect_track(const Engine& engine, const model::Track& track, bool full);
Json clip_to_json(const Engine& engine, const model::Clip& clip);
// The clip with this id on any track's active playlist, with its track and,
// for MIDI, its notes; none when no active playlist holds it.
std::optional<Json> inspect_clip(const Engine& engine, std::uint64_t id);

// Slot objects; none for an empty slot.
std::optional<Json> insert_slot_json(bool full, std::size_t slot, const std::optional<model::Insert>& insert);
std::optional<Json> send_slot_json(std::size_t slot, const std::optional<model::SendSlot>& send);
// The lanes that hold points: {param, points} with the points (full) or
// their number.
Json automation_lanes_to_json(std::span<const model::AutomationLane> lanes, bool full);

// The tab-separated text report of the session. Texts from the session are
// written as stored, except that control characters (tabs, line breaks)
// become spaces so that they cannot break the report's rows and columns.
std::string session_text_report(const model::Session& session);
std::string export_session_text(const Engine& engine);

// The labels of undo or redo entries, in the given order.
std::vector<std::string> undo_labels(std::span<const UndoEntry> entries);

}  // namespace ostrel::engine
