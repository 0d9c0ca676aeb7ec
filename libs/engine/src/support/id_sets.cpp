/*
 * Reads sets of 64-bit ids out of JSON for commands. The parameter reader looks up the key, checks
 * that it holds an array and passes the elements to the element reader, which either yields a
 * whole set or fails.
 */
#include "ostrel/engine/id_sets.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/json/record.hpp"

namespace ostrel::engine {

// The first element that is not a u64 ends the read, so no partial set comes back. Duplicates
// collapse: `[7, 3, 7]` gives {3, 7}.
json::Result<std::set<std::uint64_t>> ids_from_json_array(std::span<const Json> elements) {
  std::set<std::uint64_t> ids;
  for (const Json& e : elements) {
    auto id = json::read_u64(e);
    if (!id) return json::fail(std::move(id.error()));
    ids.insert(*id);
  }
  return ids;
}

// An absent key gives an empty optional, while `[]` gives an engaged one holding an empty set, so
// callers can tell "not given" from "no ids".
tl::expected<std::optional<std::set<std::uint64_t>>, CommandError> id_set_param(const Json& params,
                                                                               std::string_view command,
                                                                               std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(std::string(key));
  if (it == params.end()) return std::nullopt;
  // The reader's own text is not shown: the parameter is named instead.
  const auto refuse = [&] {
    return tl::unexpected(CommandError::bad_params(std::string(command), fmt::format("`{}` must be an array of ids", key)));
  };
  if (!it->is_array()) return refuse();
  auto ids = ids_from_json_array(it->get_ref<const Json::array_t&>());
  if (!ids) return refuse();
  return std::optional<std::set<std::uint64_t>>(std::move(*ids));
}

}  // namespace ostrel::engine
