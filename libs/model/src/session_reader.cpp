// Reads the text of a session file: parse, version gate, records,
// normalisation, id checks. The first failure ends the read.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/json/reader.hpp"
#include "ostrel/model/record_readers.hpp"
#include "ostrel/model/session_file.hpp"

namespace ostrel::model {

// Invalid leaves the switch and shows its message as it stands, without a prefix.
std::string SessionLoadError::display() const {
  switch (kind) {
    case Kind::NotASession: return fmt::format("not a Ostrel session: {}", message);
    case Kind::TooNew: return fmt::format("session file version {} is newer than this Ostrel supports", version);
    case Kind::Invalid: break;
  }
  return message;
}

// Walks the ids in order and stops at the first repeat: 4, 7, 7, 4 reports 7. An empty list
// passes.
tl::expected<void, SessionLoadError> check_unique_ids(std::string_view kind, std::span<const std::uint64_t> ids) {
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(ids.size());
  for (std::uint64_t id : ids)
    if (!seen.insert(id).second) return tl::unexpected(SessionLoadError::invalid(fmt::format("duplicate {} id {}", kind, id)));
  return {};
}

namespace {

template <class T>
std::vector<std::uint64_t> ids_of(const std::vector<T>& items) {
  std::vector<std::uint64_t> ids;
  ids.reserve(items.size());
  for (const T& item : items) ids.push_back(item.id);
  return ids;
}

// Ids need to be unique within their kind only, so track 3 and clip 3 may both exist. Clips are
// gathered from every playlist of every track, including inactive ones.
tl::expected<void, SessionLoadError> check_ids(const Session& s) {
  std::vector<std::uint64_t> clips;
  for (const Track& t : s.tracks)
    for (const Playlist& p : t.playlists)
      for (const Clip& c : p.clips) clips.push_back(c.id);
  const std::pair<std::string_view, std::vector<std::uint64_t>> kinds[] = {
      {"track", ids_of(s.tracks)}, {"clip", std::move(clips)}, {"source", ids_of(s.sources)},
      {"video", ids_of(s.videos)}, {"bus", ids_of(s.busses)},  {"marker", ids_of(s.markers)},
      {"group", ids_of(s.groups)},
  };
  for (const auto& [kind, ids] : kinds)
    if (auto ok = check_unique_ids(kind, ids); !ok) return ok;
  return {};
}

}  // namespace

tl::expected<Session, SessionLoadError> session_from_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return tl::unexpected(SessionLoadError::not_a_session(value.error().display()));

  // The version decides how (and whether) the rest is read, so it is found
  // before any record: a session is always an object at the top level.
  const JsonValue* version = nullptr;
  if (value->is_object()) {
    auto it = value->find("format_version");
    // A negative, fractional or quoted version is not an unsigned number and is reported as
    // missing.
    if (it != value->end() && it->is_number_unsigned()) version = &*it;
  }
  if (version == nullptr) return tl::unexpected(SessionLoadError::not_a_session("missing format_version"));
  const auto found = version->get<std::uint64_t>();
  if (found > kSessionFormatVersion) {
    // Capped rather than cut to 32 bits: 4294967297 would otherwise turn into 1 and be reported as
    // version 1.
    const auto saturated = static_cast<std::uint32_t>(std::min<std::uint64_t>(found, std::numeric_limits<std::uint32_t>::max()));
    return tl::unexpected(SessionLoadError::too_new(saturated));
  }

  auto session = session_from_value(*value);
  if (!session) return tl::unexpected(SessionLoadError::not_a_session(session.error().display()));
  // Runs before the id checks: it raises next_id above the ids in the file where a higher number
  // exists, and drops clips without a positive length, whose ids then no longer count as
  // duplicates.
  session->normalize();
  // The counter ends at the maximum when the file stores that value, or when it uses the maximum
  // or the number just below it as an id.
  if (session->next_id == std::numeric_limits<std::uint64_t>::max())
    return tl::unexpected(SessionLoadError::invalid("the session id space is exhausted"));
  if (auto ok = check_ids(*session); !ok) return tl::unexpected(std::move(ok.error()));
  return std::move(*session);
}

}  // namespace ostrel::model
