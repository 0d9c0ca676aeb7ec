// The transport group: the tape-machine controls. Handlers only queue
// requests for the GUI's next frame and move the cursor; whether playback
// or recording can start is decided when the queue is drained.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "groups.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/platform/saturating.hpp"
#include "spec_row.hpp"

namespace ostrel::engine::cmd {

namespace {

using Code = TransportRequest::Code;

// The empty object only confirms that the request was queued; it does not say that the transport
// has changed state.
CommandResult queue(Engine& engine, std::uint64_t code) {
  engine.request_transport(code);
  return Json::object();
}

// Moves the playhead, keeps a selection that holds the position (else
// collapses it there) and queues a Locate.
Json locate_to(Engine& engine, std::int64_t position) {
  model::Session& s = engine.session_mut();
  s.edit.playhead = position;
  model::Range& sel = s.edit.selection;
  // The end is exclusive: with a selection of 100..200, position 100 keeps it, while 200 collapses
  // it to 200..200. An empty selection never holds the position, so it moves along with the
  // playhead.
  bool inside = sel.start < sel.end && sel.start <= position && position < sel.end;
  if (!inside) sel = model::Range{position, position};
  engine.request_transport(Code::Locate, position);
  Json o = Json::object();
  o["at"] = position;
  return o;
}

CommandResult play(Engine& engine, const Json& params) {
  auto from = parse_position_arg(engine, "transport.play", params, "from");
  if (!from) return tl::unexpected(from.error());
  // The Locate has to be queued ahead of Play so that playback starts from the new position. A
  // missing `from` queues Play alone, and a position before zero becomes 0. Unlike locate_to, this
  // leaves the session's playhead and selection untouched.
  if (*from) engine.request_transport(Code::Locate, std::max<std::int64_t>(**from, 0));
  return queue(engine, Code::Play);
}

CommandResult stop(Engine& engine, const Json&) { return queue(engine, Code::Stop); }
CommandResult toggle(Engine& engine, const Json&) { return queue(engine, Code::TogglePlay); }
CommandResult record(Engine& engine, const Json&) { return queue(engine, Code::Record); }
CommandResult pause(Engine& engine, const Json&) { return queue(engine, Code::Pause); }
CommandResult half_speed(Engine& engine, const Json&) { return queue(engine, Code::HalfSpeed); }
CommandResult play_selection(Engine& engine, const Json&) { return queue(engine, Code::PlaySelection); }

CommandResult rtz(Engine& engine, const Json&) { return locate_to(engine, 0); }

// The end is where the session's content ends at the time of the call, taken before locate_to
// moves anything.
CommandResult go_to_end(Engine& engine, const Json&) { return locate_to(engine, engine.session().content_end()); }

// The wind distance: `seconds` (1 unless a finite number), within one day.
std::int64_t wind_offset(const Engine& engine, const Json& params) {
  double seconds = 1.0;
  if (params.is_object()) {
    auto it = params.find("seconds");
    if (it != params.end() && it->is_number()) {
      double v = it->get<double>();
      // A missing, non-numeric or non-finite value keeps the default of one second, so the clamp
      // below never sees NaN.
      if (std::isfinite(v)) seconds = v;
    }
  }
  // Negative values become 0, so neither wind command can run backwards. At a sample rate of
  // 48000, 2 seconds give an offset of 96000 samples.
  seconds = std::clamp(seconds, 0.0, 86400.0);
  return saturating_round(seconds * static_cast<double>(engine.session().sample_rate));
}

// While playing the wind counts from where playback is, else from the
// insertion point.
std::int64_t wind_base(const Engine& engine) {
  return engine.transport().playing ? engine.transport().position : engine.session().edit.selection.start;
}

CommandResult rewind(Engine& engine, const Json& params) {
  // The subtraction saturates instead of overflowing, and the result is then held at zero: from
  // sample 48000, winding back 3 seconds at 48000 Hz gives -96000 and so locates to 0.
  std::int64_t to = platform::sat_sub(wind_base(engine), wind_offset(engine, params));
  return locate_to(engine, std::max<std::int64_t>(to, 0));
}

CommandResult fast_forward(Engine& engine, const Json& params) {
  // No limit is set at the end of the content, so the position may lie beyond it; only the integer
  // range bounds the sum.
  return locate_to(engine, platform::sat_add(wind_base(engine), wind_offset(engine, params)));
}

CommandResult locate(Engine& engine, const Json& params) {
  constexpr std::string_view id = "transport.locate";
  auto at = parse_position_arg(engine, id, params, "at");
  // There are two layers to check: the outer one reports a position that could not be parsed, the
  // inner one is empty when `at` was not given. Here that is an error, whereas play treats a
  // missing `from` as normal.
  if (!at) return tl::unexpected(at.error());
  if (!*at) return tl::unexpected(CommandError::bad_params(std::string(id), "`at` required"));
  return locate_to(engine, std::max<std::int64_t>(**at, 0));
}

// Only reads the engine's transport state. It queues nothing, so requests still waiting in the
// queue are not reflected in the answer.
CommandResult status(Engine& engine, const Json&) { return transport_state_to_json(engine.transport()); }

}  // namespace

// Builds the table that ties each command id to its handler. The handlers are local to this file,
// so a new one can be reached only through a row here. The ids of play and locate are repeated in
// their handlers for error messages, so a renamed row must be changed there as well.
std::vector<CommandSpec> transport_commands() {
  const RowFlags J = kJournaled;
  std::vector<CommandSpec> out;
  out.push_back(spec_row("transport.play", "Play", {}, "Space", "{from?: position}", J, &play));
  out.push_back(spec_row("transport.stop", "Stop", {}, "Space", "{}", J, &stop));
  out.push_back(spec_row("transport.toggle", "Play/Stop", {}, "Space", "{}", J, &toggle));
  out.push_back(spec_row("transport.record", "Record", {}, "Cmd+Space", "{}", J, &record));
  out.push_back(spec_row("transport.pause", "Pause", {}, std::nullopt, "{}", J, &pause));
  out.push_back(spec_row("transport.half_speed", "Half-Speed Playback", {}, "Shift+Space", "{}", J, &half_speed));
  out.push_back(
      spec_row("transport.play_selection", "Play Edit", {"Edit", "Selection"}, "Alt+[", "{}", J, &play_selection));
  out.push_back(spec_row("transport.rtz", "Return to Zero", {}, "Home", "{}", J, &rtz));
  out.push_back(spec_row("transport.go_to_end", "Go to End", {}, "End", "{}", J, &go_to_end));
  out.push_back(spec_row("transport.rewind", "Rewind", {}, std::nullopt, "{seconds?: 1}", J, &rewind));
  out.push_back(
      spec_row("transport.fast_forward", "Fast Forward", {}, std::nullopt, "{seconds?: 1}", J, &fast_forward));
  out.push_back(spec_row("transport.locate", "Locate", {}, std::nullopt, "{at: position}", J, &locate));
  out.push_back(spec_row("transport.status", "Transport Status", {}, std::nullopt, "{}", J, &status));
  return out;
}

}  // namespace ostrel::engine::cmd
