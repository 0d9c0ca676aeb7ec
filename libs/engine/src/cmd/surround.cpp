// The surround group: where tracks and sends sit in the surround field, and
// the channel format of the main output.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "groups.hpp"
#include "mix_handlers.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/availability.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/mix_args.hpp"
#include "spec_row.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine::cmd {

namespace {

// The finite test has to come first, because std::clamp hands a NaN back unchanged. So 1.5 becomes
// 1, while infinity becomes 0 and not 1.
float finite_pan(float pan) { return std::isfinite(pan) ? std::clamp(pan, -1.0f, 1.0f) : 0.0f; }

// A track without a position starts where its mono pan puts it.
model::SurroundPan fresh_track_position(const model::Track& track) {
  model::SurroundPan p;
  // Only a single pan value can be carried over as x. With any other number of values x starts at
  // 0, and the remaining fields keep their defaults.
  p.x = track.mixer.pan.size() == 1 ? finite_pan(track.mixer.pan[0]) : 0.0f;
  return p;
}

// The counterpart for a send that has a pan of its own.
model::SurroundPan fresh_send_position(const model::SendSlot& send) {
  model::SurroundPan p;
  p.x = finite_pan(send.pan);
  return p;
}

// The position with the given value keys applied; a value that is not finite
// (also one beyond the float range) falls back to the fresh value.
model::SurroundPan apply_surround_params(model::SurroundPan position, const Json& params) {
  // Pairs each parameter key with the field it sets, so a new field needs just one more entry
  // here.
  const std::pair<std::string_view, float model::SurroundPan::*> keys[] = {
      {"x", &model::SurroundPan::x},           {"y", &model::SurroundPan::y},
      {"z", &model::SurroundPan::z},           {"divergence", &model::SurroundPan::divergence},
      {"center", &model::SurroundPan::center}, {"lfe_db", &model::SurroundPan::lfe_db},
  };
  for (const auto& [key, field] : keys) {
    // A key that yields no number leaves its field alone, so a call can change one value and keep
    // the rest.
    if (auto v = number_param(params, key)) position.*field = static_cast<float>(*v);
  }
  // Runs after all keys are applied, so it also covers the values the position started with.
  position.sanitize();
  return position;
}

// A null in the answer means that no surround position is set.
Json position_json(const std::optional<model::SurroundPan>& p) { return p ? surround_pan_to_value(*p) : Json(nullptr); }

// Sets, changes or clears the surround position of each target. When `clear` is true the value
// keys are not read.
CommandResult mix_surround_pan(Engine& e, const Json& p) {
  auto targets = resolve_tracks_arg(e, "mix.surround_pan", p);
  if (!targets) return tl::unexpected(targets.error());
  const bool clear = bool_param(p, "clear").value_or(false);
  model::Session& s = e.session_mut();
  Json entries = Json::array();
  for (std::uint64_t t : *targets) {
    model::Track* track = s.track_by_id(t);
    // Master and VCA tracks are passed over without an error and are missing from the answer.
    if (!track || track->kind == model::TrackKind::Master || track->kind == model::TrackKind::Vca) continue;
    auto& surround = track->mixer.surround;
    if (clear) {
      surround.reset();
    } else {
      // An existing position is edited in place of starting anew. On a mono track panned to 0.3
      // without a position, a call with only y = 0.5 gives x 0.3 and y 0.5.
      surround = apply_surround_params(surround.value_or(fresh_track_position(*track)), p);
    }
    entries.push_back(Json{{"track", t}, {"surround", position_json(surround)}});
  }
  return Json{{"tracks", std::move(entries)}};
}

// Works on one send of one track: if several tracks are resolved, the first is used.
CommandResult mix_send_surround_pan(Engine& e, const Json& p) {
  constexpr std::string_view id = "mix.send_surround_pan";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  const auto slot = slot_index_arg(p, "slot");
  if (!slot) return refuse(id, fmt::format("`slot` must be 0..{} or a..j", 9));
  const bool clear = bool_param(p, "clear").value_or(false);
  model::Session& s = e.session_mut();
  model::Track* track = s.track_by_id(targets->front());
  // The order matters: the track, then the slot range, then the slot's content, each test relying
  // on the one before.
  if (!track || *slot >= track->mixer.sends.size() || !track->mixer.sends[*slot]) return refuse(id, "empty send slot");
  model::SendSlot& send = *track->mixer.sends[*slot];
  if (clear) {
    send.surround.reset();
  } else {
    // A send that follows the main pan starts from the track's position.
    model::SurroundPan start = send.surround           ? *send.surround
                               : !send.follow_main_pan ? fresh_send_position(send)
                               : track->mixer.surround ? *track->mixer.surround
                                                       : fresh_track_position(*track);
    send.surround = apply_surround_params(start, p);
  }
  return Json{{"track", track->id}, {"slot", *slot}, {"surround", position_json(send.surround)}};
}

// "Out 1-" and an unsigned decimal: a name the program gave, which follows
// the format; any other name is the user's and stays.
bool generated_output_name(std::string_view name) {
  // "Out 1-6" counts as generated, while "Out 1-" and "Out 1-6b" do not.
  constexpr std::string_view prefix = "Out 1-";
  if (!name.starts_with(prefix)) return false;
  std::string_view digits = name.substr(prefix.size());
  // One leading plus sign is accepted, so "Out 1-+6" counts as generated too.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Tested after the sign is removed, so a lone plus sign is turned down as well.
  if (digits.empty()) return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. 18446744073709551615 still fits; with a final 6 the
    // limit is 1844674407370955160, the value so far ends in 161, and the name is turned down.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    value = value * 10 + d;
  }
  return true;
}

// Changes the format of the first output and of the master tracks together. The format is parsed
// and its channel count checked before the session is opened for change, so a refusal leaves
// everything as it was.
CommandResult setup_main_format(Engine& e, const Json& p) {
  constexpr std::string_view id = "setup.main_format";
  const auto text = param_str(p, "format");
  if (!text) return refuse(id, "`format` required");
  const auto format = model::ChannelFormat::parse(*text);
  if (!format) return refuse(id, fmt::format("unknown format `{}`", platform::quoted_text(*text)));
  const std::uint32_t n = format->channels();
  const std::string label = format->label();
  if (n < 2 || n > 16) {
    return refuse(id, fmt::format("the main output must have 2 to 16 channels (`{}` has {})", label, n));
  }

  model::Session& s = e.session_mut();
  const std::string name = fmt::format("Out 1-{}", n);
  if (s.outputs.empty()) {
    s.outputs.push_back(model::OutputPath{name, 0, *format});
  } else {
    model::OutputPath& main = s.outputs.front();
    // The format changes in any case; the name follows only if it was a generated one.
    main.format = *format;
    if (generated_output_name(main.name) && main.name != name) {
      // A copy, since the name is overwritten next and the old text is still needed to find the
      // routes.
      const std::string old = main.name;
      main.name = name;
      for (auto& t : s.tracks) {
        // Hardware routes refer to the output by name, so tracks that used the old name must be
        // moved along or they would point at a name this output no longer has.
        if (t.mixer.output == model::Route::to_hardware(old)) t.mixer.output = model::Route::to_hardware(name);
      }
    }
  }
  for (auto& t : s.tracks) {
    // A master track that already has the format is skipped and so keeps its pan.
    if (t.kind != model::TrackKind::Master || t.format == *format) continue;
    t.format = *format;
    // The default pan is made for a given format, so the old values are replaced along with it.
    t.mixer.pan = model::Mixer::default_for_format(*format).pan;
  }
  return Json{{"format", label}, {"channels", n}, {"output", s.outputs.front().name}};
}

// Every row of this group is journaled and undoable and has no menu entry or shortcut.
CommandSpec row(std::string_view id, std::string_view label, AvailableFn check, std::string_view hint,
                HandlerFn handler) {
  CommandSpec s = spec_row(id, label, {}, std::nullopt, hint, kJournaledUndoable, handler);
  s.available = check;
  return s;
}

}  // namespace

std::vector<CommandSpec> surround_commands() {
  return {
      row("mix.surround_pan", "Set Surround Pan", &require_selection,
          "{tracks?, x?: -1..1 (left..right), y?: -1..1 (back..front), z?: 0..1 (height), divergence?: 0..1, "
          "center?: 0..100, lfe_db?: -144..12, clear?: bool}",
          &mix_surround_pan),
      row("mix.send_surround_pan", "Set Send Surround Pan", &require_selection,
          "{track?, slot: 0..9|a..j, x?, y?, z?, divergence?, center?, lfe_db?, clear?: bool}", &mix_send_surround_pan),
      row("setup.main_format", "Main Output Format", &always_available,
          "{format: stereo|LCR|Quad|5.0|5.1|6.1|7.0|7.1|7.1.2|5.1.4|7.1.4|9.1.6|1st Order Ambisonics\u2026}",
          &setup_main_format),
  };
}

}  // namespace ostrel::engine::cmd
