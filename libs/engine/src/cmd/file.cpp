// The file group: sessions created, opened, saved, copied, templated and
// reverted; audio, MIDI, movies and clip groups imported; bounces; MIDI,
// report, clip, track-subset, score and clip-group exports; `clip.clear`.
// The file work itself is done by the session, import and export modules;
// handlers read parameters and choose targets.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "groups.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/audio_import.hpp"
#include "ostrel/engine/bounce.hpp"
#include "ostrel/engine/bounce_options.hpp"
#include "ostrel/engine/clip_groups.hpp"
#include "ostrel/engine/demo_session.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/export_checks.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/id_sets.hpp"
#include "ostrel/engine/inspect.hpp"
#include "ostrel/engine/io.hpp"
#include "ostrel/engine/midi_file.hpp"
#include "ostrel/engine/movie_import.hpp"
#include "ostrel/engine/names.hpp"
#include "ostrel/engine/option_store.hpp"
#include "ostrel/engine/path_param.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/engine/score.hpp"
#include "ostrel/engine/score_svg.hpp"
#include "ostrel/engine/session_bundle.hpp"
#include "ostrel/engine/session_open.hpp"
#include "ostrel/engine/session_save.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/platform/utf8.hpp"
#include "ostrel/timebase/time_value_error.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine::cmd {

namespace {

// The offline render budget of one clip export, over all channels.
constexpr std::int64_t kRenderBudget = 536870912;

// Yields the bare error, which callers wrap in tl::unexpected.
CommandError bad(std::string_view command, std::string message) {
  return CommandError::bad_params(std::string(command), std::move(message));
}

// Paths in messages: with U+FFFD where a name is not UTF-8.
std::string path_text(const fs::path& p) { return platform::lossy_utf8(p.native()); }

// Guards the later `params.at(key)`, which would throw on a missing key or on parameters that are
// not an object.
bool has_key(const Json& params, std::string_view key) { return params.is_object() && params.contains(key); }

// The JSON text of a value without surrounding double quotes, so 16 and
// "16" read alike.
std::string unquoted_text(const Json& value) {
  // dump() writes the string "32f" with its quotes and the number 16 without; cutting the quotes
  // from both ends leaves 32f and 16.
  std::string text = value.dump();
  std::size_t a = 0, b = text.size();
  while (a < b && text[a] == '"') ++a;
  while (b > a && text[b - 1] == '"') --b;
  return text.substr(a, b - a);
}

// Media files found changed on the disk are named with the files their audio
// went into instead ("changed_media_rewritten": [{"was", "now"}]).
Json save_result(const fs::path& path, std::uint64_t written, const std::vector<RewrittenMedia>& rewritten) {
  Json o = Json::object();
  o["path"] = path_answer(path);
  o["audio_files_written"] = written;
  if (!rewritten.empty()) {
    Json list = Json::array();
    for (const auto& r : rewritten) list.push_back(Json{{"was", r.was}, {"now", r.now}});
    o["changed_media_rewritten"] = std::move(list);
  }
  return o;
}

// ---- session commands ----

std::uint32_t sample_rate_param(const Json& params) {
  if (!params.is_object()) return 48000;
  auto it = params.find("sample_rate");
  if (it == params.end() || !it->is_number()) return 48000;
  double v = 0.0;
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // reading one above the signed 64-bit range as signed would turn it negative.
  if (it->is_number_unsigned()) {
    v = static_cast<double>(it->get<std::uint64_t>());
  } else if (it->is_number_integer()) {
    v = static_cast<double>(it->get<std::int64_t>());
  } else {
    v = std::round(it->get<double>());
  }
  // Clamped before the cast, because converting a double outside the range of the target type is
  // undefined. A rate of -1 becomes 0, which session_new then refuses.
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0));
}

// The answer names the file written (".ostp" added where the save adds it),
// which is also the session's file from now on.
CommandResult save_to(Engine& engine, std::string_view command, const fs::path& path, const Json& params) {
  // The check looks at the name with its extension added, since that is the file which would be
  // replaced, while the save receives the path as given.
  if (auto ok = check_replace_target(engine, command, ensure_session_extension(path), params); !ok) {
    return tl::unexpected(ok.error());
  }
  std::vector<RewrittenMedia> rewritten;
  auto written = engine.save_to_path(path, &rewritten);
  if (!written) return tl::unexpected(written.error());
  // Read after the save, so the answer carries the path the engine recorded; the given path is
  // only a fallback.
  return save_result(engine.session_path().value_or(path), *written, rewritten);
}

// Works on a copy, so the open session keeps its material. Clips are cleared from all playlists,
// not just the active one, since a clip left behind would refer to a source that is cleared below.
// Everything else, such as tracks and tempo, is carried over.
model::Session template_of(const model::Session& session) {
  model::Session copy = session;
  for (auto& track : copy.tracks) {
    for (auto& playlist : track.playlists) playlist.clips.clear();
  }
  copy.sources.clear();
  copy.videos.clear();
  copy.source_audio.clear();
  return copy;
}

// ---- score exports ----

// A private folder for score files written without a path, readable only by
// the user: made when the first such file may be written, removed with its
// files when the program ends. Another program may still be reading a score
// it was handed; the folder outlives nothing but this process.
class ScoreFolder {
 public:
  ~ScoreFolder() {
    if (!ours()) return;
    std::error_code ec;
    // The error code form is used so that a failed removal does not throw out of a destructor; the
    // result is ignored.
    fs::remove_all(*folder_, ec);
  }

  // The folder, made now when there is none yet; refused without making
  // anything when the authority in force may not write there.
  tl::expected<fs::path, CommandError> get() {
    std::lock_guard guard(lock_);
    // Later scores share the folder made by the first one.
    if (ours()) return *folder_;
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the folder would be made relative to the working
    // directory.
    const fs::path base = env != nullptr && *env != '\0' ? fs::path(env) : fs::path("/tmp");
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string of our own,
    // and after the call it holds the real folder name.
    std::string pattern = (base / "ostrel-scores-XXXXXX").native();
    if (auto c = check_write_access(pattern); !c) return tl::unexpected(CommandError::failed(c.error()));
    if (::mkdtemp(pattern.data()) == nullptr) {
      return tl::unexpected(CommandError::failed(fmt::format("{}: {}", path_text(base), std::strerror(errno))));
    }
    folder_ = fs::path(pattern);
    // Recorded together with the folder; ours() compares it with the running process.
    owner_ = ::getpid();
    return *folder_;
  }

  // After a failed write: a folder that holds nothing goes at once.
  void release_if_empty() {
    std::lock_guard guard(lock_);
    // rmdir refuses a folder that still holds something, so scores written by earlier calls keep
    // it alive. Once it is gone, the reset makes the next get() create a new one.
    if (ours() && ::rmdir(folder_->c_str()) == 0) folder_.reset();
  }

 private:
  // A process forked from the one that made the folder neither writes into
  // it nor removes it.
  bool ours() const { return folder_ && owner_ == ::getpid(); }

  // Guards folder_ and owner_ in get() and release_if_empty(). ours() takes no lock itself, so
  // those two can call it while holding this one.
  std::mutex lock_;
  std::optional<fs::path> folder_;
  pid_t owner_ = 0;
};

// The static is made on the first call and destroyed at normal program end, which is when the
// folder is removed. A program that never asks for it makes no folder.
ScoreFolder& private_score_folder() {
  static ScoreFolder folder;
  return folder;
}

enum class ScoreFormat { MusicXml, Svg };

// Shared by the notation and print handlers, which differ in format and in the command named by
// errors. The score is built and turned into text before any folder or file is touched, so a
// session with nothing to notate leaves no trace on the disk.
CommandResult export_score(Engine& engine, const Json& params, std::string_view command, ScoreFormat format) {
  auto given = path_param(params, "path");
  if (!given) return tl::unexpected(given.error());
  std::vector<std::uint64_t> tracks;
  // The resolver is called only when one of the keys is given. Otherwise the list stays empty and
  // the current selection has no say in what is notated.
  if (has_key(params, "tracks") || has_key(params, "track")) {
    auto resolved = resolve_tracks_or_selection(engine, command, params);
    if (!resolved) return tl::unexpected(resolved.error());
    tracks = std::move(*resolved);
  }
  const model::Session& s = engine.session();
  const std::vector<ScorePart> parts = build_score(s, tracks);
  if (parts.empty()) return tl::unexpected(bad(command, "no MIDI or instrument tracks to notate"));
  const ScoreSetup setup = read_score_setup(s);
  const bool svg = format == ScoreFormat::Svg;
  const std::string text = svg ? engrave_score_svg(parts, setup) : write_musicxml_score(parts, setup);

  fs::path path;
  if (*given) {
    path = **given;
  } else {
    auto folder = private_score_folder().get();
    if (!folder) return tl::unexpected(folder.error());
    // The name depends on the session name and the format alone, so scoring the same session twice
    // in one run leads to the same path.
    path = *folder / fmt::format("{}.{}", sanitize_file_name(s.name), svg ? "svg" : "musicxml");
  }
  // The write runs only when the file is not refused as in use, and either failure arrives in the
  // one error branch below.
  auto written = refuse_file_in_use(engine, path).and_then([&] { return write_text_file_checked(path, text); });
  if (!written) {
    // A failed write leaves nothing of its own (it writes beside the file
    // and renames): a private folder made for it that holds nothing goes.
    if (!*given) private_score_folder().release_if_empty();
    return tl::unexpected(written.error());
  }
  std::size_t measures = 0;
  // Parts may differ in length, so the answer gives the longest.
  for (const ScorePart& p : parts) measures = std::max(measures, p.measures.size());
  Json o = Json::object();
  o["path"] = path_answer(path);
  o["parts"] = parts.size();
  o["measures"] = measures;
  return o;
}

Json setup_to_json(const ScoreSetup& setup) {
  Json o = Json::object();
  o["title"] = setup.title;
  o["composer"] = setup.composer;
  o["bars_per_system"] = setup.bars_per_system;
  o["show_track_names"] = setup.show_track_names;
  return o;
}

// A JSON number limited to 1..16, fractions cut towards zero.
std::optional<std::uint32_t> bars_param(const Json& params) {
  // An empty result leaves the stored setting as it is; 0 could not say that, as it is limited to
  // 1 like other small numbers.
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("bars_per_system");
  if (it == params.end() || !it->is_number()) return std::nullopt;
  double v = 0.0;
  if (it->is_number_unsigned()) {
    v = static_cast<double>(it->get<std::uint64_t>());
  } else if (it->is_number_integer()) {
    v = static_cast<double>(it->get<std::int64_t>());
  } else {
    v = it->get<double>();
  }
  // The clamp comes first, so the cast sees a small positive number: 0.5 gives 1, 4.9 gives 4 and
  // 99 gives 16.
  return static_cast<std::uint32_t>(std::trunc(std::clamp(v, 1.0, 16.0)));
}

// ---- clip export ----

std::int64_t track_channel_count(const model::Track& track) {
  // Full-sphere ambisonics of order n has (n + 1) squared channels: 4 for order 1, 16 for order 3,
  // 64 for order 7.
  if (track.format.is_ambisonics()) {
    const std::int64_t order = std::clamp<std::int64_t>(track.format.order, 1, 7);
    return (order + 1) * (order + 1);
  }
  // At least 1, because file_export_clips divides its render budget by this number.
  return std::max<std::int64_t>(track.format.channels(), 1);
}

}  // namespace

// Decides in three steps: whether the target may be written at all, whether dispatch_save_command
// sees something to confirm, and whether the call confirmed it. Callers that save a session pass
// the name with its extension already added, or the check would look at another file than the one
// written.
tl::expected<void, CommandError> check_replace_target(const Engine& engine, std::string_view command,
                                                      const fs::path& target, const Json& params) {
  if (auto c = check_write_access(target); !c) return tl::unexpected(CommandError::failed(c.error()));
  if (!dispatch_save_command(engine, command, target)) return {};
  if (params.is_object()) {
    auto it = params.find("replace");
    // Only the JSON value true confirms; the text "true" or the number 1 does not.
    if (it != params.end() && it->is_boolean() && it->get<bool>()) return {};
  }
  return tl::unexpected(
      bad(command, fmt::format("{} already exists: pass `replace: true` to replace it", path_text(target))));
}

CommandResult session_new(Engine& engine, const Json& params) {
  constexpr std::string_view id = "session.new";
  auto name = param_str(params, "name");
  TextCuts cuts;
  const std::string session_name = name ? cuts.keep("name", *name) : std::string("Untitled");
  const std::uint32_t rate = sample_rate_param(params);
  // Both limits are allowed. The check stands before the session is replaced, so a refused rate
  // leaves the open session in place.
  if (rate < 8000 || rate > 768000) {
    return tl::unexpected(bad(id, timebase::TimeValueError::invalid_sample_rate(rate).message()));
  }
  const auto templ = param_str(params, "template");
  // The demo session is built without `rate`, which is why the answer reads the rate back from the
  // engine instead of repeating the parameter.
  model::Session session = templ && *templ == "demo" ? build_demo_session() : model::new_session(session_name, rate);
  // Needed for the demo session, which is built without the given name.
  session.name = session_name;
  if (has_key(params, "bit_depth")) {
    const std::string depth = unquoted_text(params.at("bit_depth"));
    // Accepts numbers and text alike. Anything but 16, 32 or 32f means 24 bits, and without the
    // key the session keeps the depth it was built with.
    session.bit_depth = depth == "16"                     ? model::BitDepthSetting::Int16
                        : depth == "32" || depth == "32f" ? model::BitDepthSetting::Float32
                                                          : model::BitDepthSetting::Int24;
  }
  engine.load_session(std::move(session));
  // The new session has no file yet. If the old path stayed, the next save without `path` would go
  // to the previous session's file.
  engine.set_session_path(std::nullopt);
  engine.set_document_name(std::nullopt);
  Json o = Json::object();
  o["name"] = engine.session().name;
  o["sample_rate"] = engine.session().sample_rate;
  cuts.tell(o);
  return o;
}

CommandResult session_open(Engine& engine, const Json& params) {
  auto path = required_path_param("session.open", params);
  if (!path) return tl::unexpected(path.error());
  // A bundle opens from its bytes, as the Open dialog, a drop and the
  // command line open it; it keeps no path, so a save asks for one.
  auto missing = is_session_bundle_name(path->native())
                     ? read_session_bundle_file(*path).and_then([&](const BundleFile& file) {
                         // Both ways of opening give the same kind of result, so the error check
                         // and the answer below serve for either.
                         return open_session_bundle(engine, display_path(*path), file.bytes);
                       })
                     : open_session_file(engine, *path, *path);
  if (!missing) return tl::unexpected(missing.error());
  Json o = Json::object();
  o["name"] = engine.session().name;
  o["tracks"] = engine.session().tracks.size();
  o["missing"] = *missing;
  return o;
}

CommandResult session_close(Engine& engine, const Json&) {
  // Closing puts a default session in place, so that the engine still has one to work on, and
  // drops the path and document name of the old one as session_new does.
  engine.load_session(model::default_session());
  engine.set_session_path(std::nullopt);
  engine.set_document_name(std::nullopt);
  return Json::object();
}

CommandResult session_save(Engine& engine, const Json& params) {
  auto given = path_param(params, "path");
  if (!given) return tl::unexpected(given.error());
  // A given `path` wins over the session's own file; with neither the call is refused, since there
  // is no name to make up.
  fs::path path;
  if (*given) {
    path = **given;
  } else if (engine.session_path()) {
    path = *engine.session_path();
  } else {
    return tl::unexpected(bad("session.save", "no path yet: pass `path` (Save As)"));
  }
  return save_to(engine, "session.save", path, params);
}

CommandResult session_save_as(Engine& engine, const Json& params) {
  auto path = required_path_param("session.save_as", params);
  if (!path) return tl::unexpected(path.error());
  return save_to(engine, "session.save_as", *path, params);
}

CommandResult session_save_copy(Engine& engine, const Json& params) {
  constexpr std::string_view id = "session.save_copy";
  auto path = required_path_param(id, params);
  if (!path) return tl::unexpected(path.error());
  const fs::path& target = *path;
  if (auto ok = check_replace_target(engine, id, ensure_session_extension(target), params); !ok) {
    return tl::unexpected(ok.error());
  }
  // Saves the session directly instead of through engine.save_to_path, so the open session keeps
  // its own path and later saves do not go to the copy.
  auto saved = save_session_file(engine.session(), target);
  if (!saved) return tl::unexpected(saved.error());
  return save_result(saved->path, saved->audio_written, saved->rewritten);
}

CommandResult session_save_template(Engine& engine, const Json& params) {
  constexpr std::string_view id = "session.save_template";
  auto path = required_path_param(id, params);
  if (!path) return tl::unexpected(path.error());
  // The extension is added once at the top, so the check, the write and the answer all name the
  // same file.
  const fs::path target = ensure_session_extension(*path);
  if (auto ok = check_replace_target(engine, id, target, params); !ok) return tl::unexpected(ok.error());
  auto text = model::session_to_json(template_of(engine.session()));
  if (!text) return tl::unexpected(CommandError::failed(text.error().display()));
  fs::path temp = target;
  // Gives a neighbour such as Song.ostp.tmp. Being in the target's own folder, it is on the same
  // file system, which a rename into place needs.
  temp.replace_extension("ostp.tmp");
  // Only a view of the bytes held by `text`, which has to stay alive until the write is done.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (auto w = write_file_atomically(temp, target, bytes); !w) return tl::unexpected(w.error());
  Json o = Json::object();
  o["path"] = path_answer(target);
  return o;
}

CommandResult session_revert(Engine& engine, const Json&) {
  if (!engine.session_path()) return tl::unexpected(bad("session.revert", "the session has not been saved"));
  // Copied rather than referenced, because opening replaces the state the engine's path belongs to
  // while the path is still in use.
  const fs::path path = *engine.session_path();
  auto missing = open_session_file(engine, path, path);
  if (!missing) return tl::unexpected(missing.error());
  return Json::object();
}

CommandResult file_get_info(Engine& engine, const Json&) { return inspect_session(engine, false); }

// Ends nothing by itself: the engine is left alone and the answer carries the wish to quit.
CommandResult app_quit(Engine&, const Json&) {
  Json o = Json::object();
  o["quit"] = true;
  return o;
}

// ---- imports ----

CommandResult file_import_audio(Engine& engine, const Json& params) {
  constexpr std::string_view id = "file.import_audio";
  auto listed = path_list_param(params, "paths");
  if (!listed) return tl::unexpected(listed.error());
  std::vector<fs::path> paths = std::move(*listed);
  auto one = path_param(params, "path");
  if (!one) return tl::unexpected(one.error());
  // Both keys may be used together; the single `path` is then imported after the listed ones.
  if (*one) paths.push_back(std::move(**one));
  if (paths.empty()) return tl::unexpected(bad(id, "`path` or `paths` required"));

  auto at = parse_position_arg(engine, id, params, "at");
  if (!at) return tl::unexpected(at.error());
  // Without `at` the files go to the session start, and a position before it is raised to 0.
  const std::int64_t position = std::max<std::int64_t>(at->value_or(0), 0);
  auto track = resolve_track_arg(engine, id, params, "track");
  if (!track) return tl::unexpected(track.error());
  std::optional<std::uint64_t> target = *track;
  // An explicit `track` comes first. Only a literal `new_tracks: false` makes the selection count,
  // and then the first selected audio track is taken, with other kinds passed over. In all other
  // cases the target stays empty.
  if (!target && has_key(params, "new_tracks") && params.at("new_tracks").is_boolean() &&
      !params.at("new_tracks").get<bool>()) {
    const model::Session& s = engine.session();
    for (std::uint64_t t : s.edit.selected_tracks) {
      const model::Track* found = s.track_by_id(t);
      if (found != nullptr && found->kind == model::TrackKind::Audio) {
        target = t;
        break;
      }
    }
    if (!target) return tl::unexpected(bad(id, "`new_tracks: false` needs `track` or a selected audio track"));
  }

  // What every file's headers declare is taken from the memory for audio
  // before any is decoded: files that together cannot fit are refused at
  // once, not after decoding those that come first.
  const std::uint32_t rate = engine.session().sample_rate;
  std::vector<std::optional<ImportedAudio>> cached(paths.size());
  // Runs parallel to `paths` and `cached`: for each index either the finished audio is in `cached`
  // or the memory reserved for it is here. The second loop relies on the shared index.
  std::vector<platform::AudioMemoryHold> declared(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const fs::path& path = paths[i];
    if (auto c = check_read_access(path); !c) return tl::unexpected(CommandError::failed(c.error()));
    // Audio that has been decoded before is taken over from the engine, so it needs neither a
    // reservation nor a second decode.
    if (auto decoded = engine.take_decoded_audio(path)) {
      cached[i] = std::move(decoded->imported);
      continue;
    }
    auto share = reserve_declared_import(path, rate);
    if (!share) return tl::unexpected(share.error());
    declared[i] = std::move(*share);
  }

  Json imported = Json::array();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const fs::path& path = paths[i];
    const std::string file_name = path.filename().native();
    // The name falls back to "Audio" when the path has no last part or when that part is not valid
    // UTF-8.
    const std::string name = !file_name.empty() && platform::is_valid_utf8(file_name) ? file_name : "Audio";
    ImportedAudio audio;
    if (cached[i]) {
      audio = std::move(*cached[i]);
    } else {
      // The reservation is handed on to the decoder, so the memory held for this file is not
      // counted beside its decoded audio.
      auto decoded = decode_file_for_import(path, rate, std::move(declared[i]));
      if (!decoded) return tl::unexpected(decoded.error());
      audio = std::move(decoded->imported);
    }
    // All files receive the same position and target; they are not laid one after another here.
    auto result = import_media_file(engine, name, audio, platform::stored_path_text(path), target, position);
    if (!result) return tl::unexpected(result.error());
    imported.push_back(std::move(*result));
  }
  Json o = Json::object();
  o["imported"] = std::move(imported);
  return o;
}

CommandResult file_import_midi(Engine& engine, const Json& params) {
  constexpr std::string_view id = "file.import_midi";
  auto path = required_path_param(id, params);
  if (!path) return tl::unexpected(path.error());
  auto at = parse_position_arg(engine, id, params, "at");
  if (!at) return tl::unexpected(at.error());
  // Read after the position has been parsed, so a bad `at` is reported without touching the file.
  auto bytes = read_file_checked(*path);
  if (!bytes) return tl::unexpected(bytes.error());
  // The file's tempo map is used unless `tempo_map` turns it off.
  auto tracks = import_midi_file(engine, *bytes, at->value_or(0), param_bool_or(params, "tempo_map", true));
  if (!tracks) return tl::unexpected(tracks.error());
  Json o = Json::object();
  o["tracks"] = *tracks;
  return o;
}

CommandResult file_import_video(Engine& engine, const Json& params) {
  constexpr std::string_view id = "file.import_video";
  auto path = required_path_param(id, params);
  if (!path) return tl::unexpected(path.error());
  auto at = parse_position_arg(engine, id, params, "at");
  if (!at) return tl::unexpected(at.error());
  return import_movie(engine, *path, std::max<std::int64_t>(at->value_or(0), 0));
}

CommandResult file_import_clip_groups(Engine& engine, const Json& params) {
  constexpr std::string_view id = "file.import_clip_groups";
  auto path = required_path_param(id, params);
  if (!path) return tl::unexpected(path.error());
  auto at = parse_position_arg(engine, id, params, "at");
  if (!at) return tl::unexpected(at.error());
  // Unlike the other imports, this one defaults to the start of the edit selection instead of 0.
  const std::int64_t position = std::max<std::int64_t>(at->value_or(engine.session().edit.selection.start), 0);
  auto tracks = resolve_tracks_or_selection(engine, id, params);
  if (!tracks) return tl::unexpected(tracks.error());
  std::optional<std::uint64_t> target;
  // Only the first resolved track is used, and with no track the target stays empty for
  // import_clip_groups to deal with.
  if (!tracks->empty()) target = tracks->front();
  auto clips = import_clip_groups(engine, path->native(), target, position);
  if (!clips) return tl::unexpected(clips.error());
  // The imported clips become the selection, replacing the former one, so a following command
  // without `clips` can act on them.
  engine.session_mut().edit.selected_clips = *clips;
  Json o = Json::object();
  o["clips"] = *clips;
  return o;
}

// ---- bounces ----

CommandResult file_bounce_mix(Engine& engine, const Json& params) {
  auto options = parse_bounce_options(engine, params);
  if (!options) return tl::unexpected(options.error());
  auto job = start_bounce(engine, *options);
  if (!job) return tl::unexpected(job.error());
  // The bounce runs to its end within this call, so the answer can carry measured levels.
  auto summary = job->run_to_end();
  if (!summary) return tl::unexpected(summary.error());
  // JSON has no infinity or NaN. A silent mix has a peak of minus infinity in decibels, so such
  // levels are answered as null.
  auto level = [](float v) { return std::isfinite(v) ? Json(static_cast<double>(v)) : Json(nullptr); };
  // For example 96000 samples at 48000 per second give 2.0. A rate of 0 would make the quotient
  // infinite or NaN, which is answered as null.
  const double seconds = static_cast<double>(platform::sat_sub(options->end, options->start)) /
                         static_cast<double>(engine.session().sample_rate);
  Json o = Json::object();
  o["path"] = path_answer(options->path);
  o["bytes"] = summary->bytes;
  o["seconds"] = std::isfinite(seconds) ? Json(seconds) : Json(nullptr);
  o["peak_db"] = level(summary->peak_db);
  o["lufs"] = level(summary->loudness);
  o["true_peak_db"] = level(summary->true_peak_db);
  // Faulted plug-ins were left out: the answer and the notices say so.
  if (!summary->faulted_tracks.empty()) {
    o["faulted_tracks"] = summary->faulted_tracks;
    if (auto notice = bounce_fault_notice(platform::lossy_utf8(options->path.filename().native()), *summary))
      engine.notice(std::move(*notice));
  }
  return o;
}

CommandResult file_bounce_stems(Engine& engine, const Json& params) {
  auto options = parse_stem_bounce_options(engine, params);
  if (!options) return tl::unexpected(options.error());
  // Range, encoding and fold-down come from the parsed options, so no parameter is read past this
  // point.
  auto files = bounce_stems(engine, options->dir, options->start, options->end, options->encode, options->fold_down);
  if (!files) return tl::unexpected(files.error());
  Json o = Json::object();
  o["files"] = *files;
  return o;
}

// ---- exports ----

CommandResult file_export_midi(Engine& engine, const Json& params) {
  constexpr std::string_view id = "file.export_midi";
  auto path = required_path_param(id, params);
  if (!path) return tl::unexpected(path.error());
  // Empty means that no tracks were named, which is different from a list that resolved to
  // nothing; export_midi_file is told the two apart.
  std::optional<std::vector<std::uint64_t>> tracks;
  if (has_key(params, "tracks") || has_key(params, "track")) {
    auto resolved = resolve_tracks_or_selection(engine, id, params);
    if (!resolved) return tl::unexpected(resolved.error());
    tracks = std::move(*resolved);
  }
  // The whole file is built in memory first, so an export that fails here leaves the target as it
  // was.
  auto bytes = tracks ? export_midi_file(engine, std::span<const std::uint64_t>(*tracks))
                      : export_midi_file(engine, std::nullopt);
  if (!bytes) return tl::unexpected(bytes.error());
  const fs::path& target = *path;
  if (auto used = refuse_file_in_use(engine, target); !used) return tl::unexpected(used.error());
  if (auto w = write_file_checked(target, *bytes); !w) return tl::unexpected(w.error());
  Json o = Json::object();
  o["path"] = path_answer(target);
  o["bytes"] = bytes->size();
  return o;
}

CommandResult file_export_session_text(Engine& engine, const Json& params) {
  constexpr std::string_view id = "file.export_session_text";
  // The report is made whether or not a path is given, because the answer carries its text either
  // way; `path` adds a file with the same content.
  std::string report = export_session_text(engine);
  auto path = path_param(params, "path");
  if (!path) return tl::unexpected(path.error());
  if (*path) {
    const fs::path& target = **path;
    if (auto ok = check_replace_target(engine, id, target, params); !ok) return tl::unexpected(ok.error());
    if (auto w = write_text_file_checked(target, report); !w) return tl::unexpected(w.error());
  }
  Json o = Json::object();
  o["text"] = std::move(report);
  return o;
}

CommandResult file_export_clips(Engine& engine, const Json& params) {
  constexpr std::string_view id = "file.export_clips";
  auto dir = required_path_param(id, params, "dir");
  if (!dir) return tl::unexpected(dir.error());
  auto clips_arg = resolve_clips_arg(engine, id, params);
  if (!clips_arg) return tl::unexpected(clips_arg.error());
  const std::vector<std::uint64_t> clips = std::move(*clips_arg);
  if (clips.empty()) return tl::unexpected(bad(id, "no clips selected"));
  const model::Session& s = engine.session();
  // All clips are checked before the first is written, so one that is too long stops the export
  // before it leaves files behind. Ids without a clip are passed over by this check.
  for (std::uint64_t clip_id : clips) {
    auto found = s.clip_by_id(clip_id);
    if (!found) continue;
    // The budget is shared by the channels: a stereo track may render 536870912 / 2 = 268435456
    // samples, about 93 minutes at 48000 per second.
    const std::int64_t limit = kRenderBudget / track_channel_count(*s.track_by_id(found->track_id));
    if (auto ok = check_too_long(s.sample_rate, id, found->clip->name, "export", found->clip->length, limit); !ok) {
      return tl::unexpected(ok.error());
    }
  }
  auto written = export_clips(s, clips, *dir);
  if (!written) return tl::unexpected(written.error());
  Json o = Json::object();
  o["written"] = *written;
  o["dir"] = path_answer(*dir);
  return o;
}

CommandResult file_export_selected_tracks_as_session(Engine& engine, const Json& params) {
  constexpr std::string_view id = "file.export_selected_tracks_as_session";
  auto path = required_path_param(id, params);
  if (!path) return tl::unexpected(path.error());
  const fs::path& target = *path;
  if (auto ok = check_replace_target(engine, id, ensure_session_extension(target), params); !ok) {
    return tl::unexpected(ok.error());
  }
  auto tracks = resolve_tracks_arg(engine, id, params);
  if (!tracks) return tl::unexpected(tracks.error());
  model::Session copy = engine.session();
  // Master tracks stay even when they are not listed; the removal works on the copy, so the open
  // session keeps all its tracks.
  std::erase_if(copy.tracks, [&](const model::Track& t) {
    return t.kind != model::TrackKind::Master && std::find(tracks->begin(), tracks->end(), t.id) == tracks->end();
  });
  // A second engine does the saving, so the path and state that go with a save change there and
  // not in the engine of the open session.
  Engine temporary(std::move(copy));
  auto saved = temporary.save_to_path(target);
  if (!saved) return tl::unexpected(saved.error());
  Json o = Json::object();
  o["path"] = path_answer(temporary.session_path().value_or(target));
  return o;
}

CommandResult file_export_notation_editor(Engine& engine, const Json& params) {
  return export_score(engine, params, "file.export_notation_editor", ScoreFormat::MusicXml);
}

// Writes the same MusicXML as file.export_notation_editor; the command name only shows in errors.
CommandResult file_send_to_notation_editor(Engine& engine, const Json& params) {
  return export_score(engine, params, "file.send_to_notation_editor", ScoreFormat::MusicXml);
}

// The same score as the notation exports, but engraved as an SVG drawing instead of MusicXML.
CommandResult file_print_score(Engine& engine, const Json& params) {
  return export_score(engine, params, "file.print_score", ScoreFormat::Svg);
}

CommandResult file_score_setup(Engine& engine, const Json& params) {
  // Starts from the stored setup, so keys that are absent or of the wrong type keep their current
  // value.
  ScoreSetup setup = read_score_setup(engine.session());
  TextCuts cuts;
  if (auto title = param_str(params, "title")) setup.title = cuts.keep("title", *title, kTextOptionChars);
  if (auto composer = param_str(params, "composer")) setup.composer = cuts.keep("composer", *composer, kTextOptionChars);
  if (auto bars = bars_param(params)) setup.bars_per_system = *bars;
  if (has_key(params, "show_track_names") && params.at("show_track_names").is_boolean()) {
    setup.show_track_names = params.at("show_track_names").get<bool>();
  }
  // Stored through a copy first, so that a call that changes nothing leaves
  // no undo step behind.
  model::Session stored = engine.session();
  write_score_setup(setup, stored);
  // The setup lives in the session's edit state, so comparing and moving that part is enough, and
  // session_mut is not called when nothing differs.
  if (!(stored.edit == engine.session().edit)) engine.session_mut().edit = std::move(stored.edit);
  // Read back from the session rather than taken from `setup`, so the answer shows what is really
  // stored.
  Json answer = setup_to_json(read_score_setup(engine.session()));
  cuts.tell(answer);
  return answer;
}

CommandResult file_export_clip_groups(Engine& engine, const Json& params) {
  auto path = required_path_param("file.export_clip_groups", params);
  if (!path) return tl::unexpected(path.error());
  auto clips_arg = resolve_clips_arg(engine, "file.export_clip_groups", params);
  if (!clips_arg) return tl::unexpected(clips_arg.error());
  const std::vector<std::uint64_t> clips = std::move(*clips_arg);
  // The path goes in as given; the answer below derives the name of the written file from it
  // through clip_group_file_path.
  auto count = export_clip_groups(engine, path->native(), clips);
  if (!count) return tl::unexpected(count.error());
  Json o = Json::object();
  // The file written (".osgrp" added), as a save answers: what a client opens next.
  o["path"] = path_answer(clip_group_file_path(path->native()));
  o["clips"] = *count;
  return o;
}

// ---- clip.clear ----

CommandResult clip_clear(Engine& engine, const Json& params) {
  constexpr std::string_view id = "clip.clear";
  const model::Session& s = engine.session();
  std::set<std::uint64_t> clips, sources;
  auto named_clips = id_set_param(params, id, "clips");
  if (!named_clips) return tl::unexpected(named_clips.error());
  auto named_sources = id_set_param(params, id, "sources");
  if (!named_sources) return tl::unexpected(named_sources.error());
  // Naming either key sets the selection aside entirely: `clips: [5]` with files selected in the
  // Clip List clears clip 5 and none of the files.
  if (*named_clips || *named_sources) {
    if (*named_clips) clips = std::move(**named_clips);
    if (*named_sources) sources = std::move(**named_sources);
  } else {
    clips.insert(s.edit.selected_clips.begin(), s.edit.selected_clips.end());
    sources.insert(s.edit.selected_sources.begin(), s.edit.selected_sources.end());
  }

  const std::vector<std::uint64_t> on_timeline = all_clip_ids(s.tracks);
  // A set of all clip ids, so that looking up many ids does not scan the tracks each time.
  const std::set<std::uint64_t> timeline(on_timeline.begin(), on_timeline.end());
  for (std::uint64_t c : clips) {
    // One unknown id refuses the whole command; nothing has been removed at this point.
    if (timeline.count(c) == 0) return tl::unexpected(bad(id, fmt::format("no clip with id {}", c)));
  }
  // After the clips, so a bad clip id is reported before a bad file id.
  auto named = lookup_named_sources(sources, s.sources);
  if (!named) return tl::unexpected(named.error());
  const std::vector<const model::Source*>& found = *named;
  if (clips.empty() && found.empty()) {
    return tl::unexpected(bad(id, "nothing to clear: pass `clips` or `sources`, or select them in the Clip List"));
  }
  const bool with_clips =
      has_key(params, "with_clips") && params.at("with_clips").is_boolean() && params.at("with_clips").get<bool>();
  // Without `with_clips`, a file may go only if all clips that use it go too. If clips 3 and 4 use
  // it, naming clip 3 leaves n = 1 and is refused, while naming both leaves 0 and passes.
  if (!with_clips) {
    for (const model::Source* src : found) {
      const auto users = clip_ids_using_source(s.tracks, src->id);
      const auto n = std::count_if(users.begin(), users.end(), [&](std::uint64_t c) { return clips.count(c) == 0; });
      if (n != 0) {
        return tl::unexpected(bad(id, fmt::format("`{}` is used by {} clip{} on the timeline; pass `with_clips: "
                                                  "true` to remove them too",
                                                  src->name, n, n == 1 ? "" : "s")));
      }
    }
  }
  // Built from the clips and the files together, so that clips using a cleared file are removed
  // along with it.
  const std::vector<std::uint64_t> removal_list = clear_clip_id_list(clips, sources, s.tracks);
  const std::set<std::uint64_t> removal(removal_list.begin(), removal_list.end());
  // Counted now because `found` holds pointers into the session's source list, which is about to
  // shrink; they must not be followed after that.
  const std::size_t sources_removed = found.size();

  // All refusals lie above this line, so a refused call leaves the session unchanged.
  model::Session& m = engine.session_mut();
  for (auto& track : m.tracks) {
    // Goes through all playlists of a track, including those that are not active.
    for (auto& playlist : track.playlists) remove_clips_in_id_set(playlist.clips, removal);
  }
  remove_sources_in_id_set(m.sources, sources);
  // The audio is kept apart from the source list under the same id, so it has to be dropped
  // separately or it would stay in memory.
  for (std::uint64_t src : sources) m.source_audio.erase(src);
  // The selections are cleaned last, so that they hold no ids of removed clips or files for later
  // commands to trip over.
  std::erase_if(m.edit.selected_clips, [&](std::uint64_t c) { return removal.count(c) > 0; });
  std::erase_if(m.edit.selected_sources, [&](std::uint64_t c) { return sources.count(c) > 0; });
  Json o = Json::object();
  // Counts the clips in the full removal list, which can be more than the caller named when files
  // took further clips with them.
  o["clips"] = removal.size();
  o["sources"] = sources_removed;
  return o;
}

}  // namespace ostrel::engine::cmd
