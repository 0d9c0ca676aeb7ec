// Tracks from another session file: read (never opened), copied under new
// ids and free names, their audio sources copied as new sources of this
// session, bus routes re-made by bus name. Every id the copies carry is
// either one of this session's new ids or a fresh id that nothing here
// uses, so an imported clip never plays or groups with something unrelated.
#include "import_session_data.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/media_path.hpp"
#include "ostrel/engine/path_param.hpp"
#include "ostrel/engine/session_open.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/platform/utf8.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine::cmd {

namespace {

constexpr std::string_view kId = "file.import_session_data";

CommandError bad(std::string message) { return CommandError::bad_params(std::string(kId), std::move(message)); }

CommandError id_error(const model::ModelError& e) { return CommandError::failed(e.message()); }

// The other session's source file, as a path this process may open, or the
// reason it cannot.
tl::expected<fs::path, std::string> locate_source(std::string_view stored, const fs::path& other_file) {
  auto path = resolve_media_path(stored, other_file);
  if (!path) return tl::unexpected(path.error());
  auto fd = open_regular_file_checked(*path);
  if (!fd) return tl::unexpected("not opened: " + fd.error().text());
  ::close(*fd);
  return *path;
}

// The tracks named by `tracks`, else every track but the Master tracks.
tl::expected<std::vector<model::Track>, CommandError> choose_tracks(const model::Session& other, const Json& params,
                                                                   std::string_view path) {
  std::vector<model::Track> chosen;
  auto list = params.find("tracks");
  if (list != params.end() && list->is_array()) {
    for (const Json& el : *list) {
      if (!el.is_string()) continue;
      const std::string& name = el.get_ref<const std::string&>();
      const model::Track* t = other.track_by_name(name);
      if (!t) return tl::unexpected(bad(fmt::format("`{}` has no track named `{}`", platform::quoted_text(path), platform::quoted_text(name))));
      chosen.push_back(*t);
    }
  } else {
    chosen = tracks_except_master(other.tracks);
  }
  if (chosen.empty()) return tl::unexpected(bad("nothing to import"));
  return chosen;
}

std::vector<std::uint64_t> sources_to_copy(const std::vector<model::Track>& tracks) {
  std::vector<std::uint64_t> ids = audio_source_ids_of_tracks(tracks);
  // A sampler instrument's sample comes along too.
  for (const auto& t : tracks) {
    if (t.instrument && t.instrument->sample) ids.push_back(*t.instrument->sample);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Old ids mapped to ids of this session, each drawn once from its counter.
class FreshIds {
 public:
  explicit FreshIds(model::Session& s) : session_(s) {}
  tl::expected<std::uint64_t, CommandError> operator()(std::uint64_t old) {
    if (auto it = map_.find(old); it != map_.end()) return it->second;
    auto id = session_.new_id();
    if (!id) return tl::unexpected(id_error(id.error()));
    map_.emplace(old, *id);
    return *id;
  }

 private:
  model::Session& session_;
  std::map<std::uint64_t, std::uint64_t> map_;
};

struct SourceCopy {
  std::map<std::uint64_t, std::uint64_t> ids;  // other session's id -> new id
  std::uint64_t copied = 0;
  std::vector<std::string> missing;
};

tl::expected<SourceCopy, CommandError> copy_sources(model::Session& s, const model::Session& other,
                                                    const std::vector<std::uint64_t>& ids, const fs::path& other_file) {
  SourceCopy out;
  LoadCache cache;  // a file used by several sources is read once
  for (std::uint64_t old : ids) {
    const model::Source* src = other.source_by_id(old);
    if (!src) continue;
    model::Source copy = *src;
    auto id = s.new_id();
    if (!id) return tl::unexpected(id_error(id.error()));
    copy.id = *id;
    auto located = locate_source(src->path, other_file);
    if (!located) {
      out.missing.push_back(fmt::format("{}: {}", src->path, located.error()));
    } else {
      copy.path = platform::stored_path_text(*located);
      auto loaded = load_source_audio_cached(cache, *located, s.sample_rate);
      if (!loaded && loaded.error().over_memory) return tl::unexpected(CommandError::failed(loaded.error().text));
      model::SharedSourceAudio audio = loaded ? *loaded : nullptr;
      if (audio) {
        copy.frames = audio->audio.frames();
        copy.sample_rate = s.sample_rate;
        copy.unsaved = true;
        s.source_audio[copy.id] = audio;
      } else {
        out.missing.push_back(display_path(*located));
        copy.unsaved = false;
      }
    }
    out.ids.emplace(old, copy.id);
    s.sources.push_back(std::move(copy));
    ++out.copied;
  }
  return out;
}

// A route to a bus of the other session becomes a route to this session's
// bus of that name (made when missing); a bus the other session lacks, none.
tl::expected<model::Route, CommandError> remake_route(model::Session& s, const model::Session& other,
                                                      const model::Route& r) {
  if (r.kind != model::Route::Kind::Bus) return r;
  const model::Bus* bus = other.bus_by_id(r.bus);
  if (!bus) return model::Route::none();
  auto id = s.ensure_bus(bus->name, bus->format);
  if (!id) return tl::unexpected(id_error(id.error()));
  return model::Route::to_bus(*id);
}

// Per-track and per-clip options keyed by the other session's ids, copied
// under the new ids.
void copy_track_options(model::EditState& to, const model::EditState& from, std::uint64_t old_id,
                        std::uint64_t new_id) {
  for (const char* form : {"midi.offset.{}", "playlist.target.{}"}) {
    if (auto it = from.values.find(fmt::format(fmt::runtime(form), old_id)); it != from.values.end()) {
      to.values[fmt::format(fmt::runtime(form), new_id)] = it->second;
    }
  }
  std::string prefix = fmt::format("rtp.{}.", old_id);
  for (auto it = from.values.lower_bound(prefix); it != from.values.end() && it->first.starts_with(prefix); ++it) {
    to.values[fmt::format("rtp.{}.{}", new_id, it->first.substr(prefix.size()))] = it->second;
  }
}

void copy_clip_options(model::EditState& to, const model::EditState& from, std::uint64_t old_id,
                       std::uint64_t new_id) {
  std::string prefix = fmt::format("clip_fx.{}.", old_id);
  for (auto it = from.values.lower_bound(prefix); it != from.values.end() && it->first.starts_with(prefix); ++it) {
    to.values[fmt::format("clip_fx.{}.{}", new_id, it->first.substr(prefix.size()))] = it->second;
  }
  if (from.flags.count(fmt::format("clip_fx.bypass.{}", old_id))) {
    to.flags.insert(fmt::format("clip_fx.bypass.{}", new_id));
  }
}

struct IdMaps {
  std::map<std::uint64_t, std::uint64_t>* sources = nullptr;
  FreshIds* stray_sources = nullptr;
  FreshIds* stray_videos = nullptr;
  FreshIds* groups = nullptr;
  FreshIds* loops = nullptr;
};

tl::expected<void, CommandError> renumber_clips(model::Session& s, const model::Session& other, model::Track& t,
                                                IdMaps& maps) {
  for (auto& p : t.playlists) {
    for (auto& c : p.clips) {
      std::uint64_t old_clip = c.id;
      auto id = s.new_id();
      if (!id) return tl::unexpected(id_error(id.error()));
      c.id = *id;
      copy_clip_options(s.edit, other.edit, old_clip, c.id);
      if (auto* a = std::get_if<model::AudioContent>(&c.content)) {
        auto it = maps.sources->find(a->source);
        if (it != maps.sources->end()) {
          a->source = it->second;
        } else {
          auto fresh = (*maps.stray_sources)(a->source);
          if (!fresh) return tl::unexpected(fresh.error());
          a->source = *fresh;
        }
      } else if (auto* v = std::get_if<model::VideoContent>(&c.content)) {
        auto fresh = (*maps.stray_videos)(v->source);
        if (!fresh) return tl::unexpected(fresh.error());
        v->source = *fresh;
      }
      if (c.group) {
        auto fresh = (*maps.groups)(*c.group);
        if (!fresh) return tl::unexpected(fresh.error());
        c.group = *fresh;
      }
      if (c.loop_id) {
        auto fresh = (*maps.loops)(*c.loop_id);
        if (!fresh) return tl::unexpected(fresh.error());
        c.loop_id = *fresh;
      }
    }
  }
  return {};
}

tl::expected<void, CommandError> remake_routes(model::Session& s, const model::Session& other, model::Mixer& m) {
  auto input = remake_route(s, other, m.input);
  if (!input) return tl::unexpected(input.error());
  m.input = *input;
  auto output = remake_route(s, other, m.output);
  if (!output) return tl::unexpected(output.error());
  m.output = *output;
  for (auto& send : m.sends) {
    if (!send) continue;
    auto target = remake_route(s, other, send->target);
    if (!target) return tl::unexpected(target.error());
    send->target = *target;
  }
  return {};
}

}  // namespace

CommandResult import_session_data(Engine& engine, const Json& params) {
  auto other_path = required_nonblank_path_param(kId, params);
  if (!other_path) return tl::unexpected(other_path.error());
  const fs::path other_file = std::move(*other_path);
  const std::string path = display_path(other_file);
  auto text = read_session_text_checked(other_file);
  if (!text) return tl::unexpected(text.error());
  auto read = model::session_from_json(*text);
  if (!read) return tl::unexpected(CommandError::failed(fmt::format("{}: {}", path, read.error().display())));
  const model::Session& other = *read;

  auto chosen = choose_tracks(other, params, path);
  if (!chosen) return tl::unexpected(chosen.error());
  std::vector<std::uint64_t> source_ids = sources_to_copy(*chosen);

  model::Session& s = engine.session_mut();
  auto sources = copy_sources(s, other, source_ids, other_file);
  if (!sources) return tl::unexpected(sources.error());

  // New track ids first, so VCA and folder references among the imported
  // tracks can follow them; a track named twice maps to its first copy.
  std::map<std::uint64_t, std::uint64_t> track_ids;
  std::vector<std::uint64_t> new_ids;
  FreshIds stray_sources(s), stray_videos(s), groups(s), loops(s);
  IdMaps maps{&sources->ids, &stray_sources, &stray_videos, &groups, &loops};
  std::vector<model::Track> copies;
  for (model::Track t : *chosen) {
    std::uint64_t old_id = t.id;
    auto id = s.new_id();
    if (!id) return tl::unexpected(id_error(id.error()));
    t.id = *id;
    track_ids.emplace(old_id, t.id);
    if (auto done = renumber_clips(s, other, t, maps); !done) return tl::unexpected(done.error());
    if (t.instrument && t.instrument->sample) {
      auto it = sources->ids.find(*t.instrument->sample);
      t.instrument->sample = it == sources->ids.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
    }
    if (auto done = remake_routes(s, other, t.mixer); !done) return tl::unexpected(done.error());
    copy_track_options(s.edit, other.edit, old_id, t.id);
    new_ids.push_back(t.id);
    copies.push_back(std::move(t));
  }

  auto place = std::find_if(s.tracks.begin(), s.tracks.end(),
                            [](const model::Track& t) { return t.kind == model::TrackKind::Master; });
  std::size_t at = static_cast<std::size_t>(place - s.tracks.begin());
  for (auto& t : copies) {
    auto follow = [&](std::optional<std::uint64_t>& ref) {
      if (!ref) return;
      auto it = track_ids.find(*ref);
      ref = it == track_ids.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
    };
    follow(t.mixer.vca);
    follow(t.folder);
    // Names are made unique against the tracks placed so far.
    t.name = s.unique_track_name(t.name);
    s.tracks.insert(s.tracks.begin() + static_cast<std::ptrdiff_t>(at++), std::move(t));
  }
  s.edit.selected_tracks = new_ids;

  Json o = Json::object();
  o["tracks"] = u64_slice_to_json(new_ids);
  o["sources"] = sources->copied;
  o["missing"] = string_slice_to_json(sources->missing);
  return o;
}

}  // namespace ostrel::engine::cmd
