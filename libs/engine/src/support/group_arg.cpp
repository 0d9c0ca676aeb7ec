/*
 * Resolves the `group` argument of a command to a group id in the session, given as a numeric id,
 * a name or the group's letter. Each failure gives the same error, tagged with the command's name.
 */
#include "ostrel/engine/group_arg.hpp"

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include "ostrel/engine/helpers.hpp"

namespace ostrel::engine {

namespace {

// The letter as UTF-8 text.
std::string letter_text(char32_t c) {
  char buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  UBool error = false;
  // A code point that UTF-8 cannot encode sets error and yields empty text, which the lookup below
  // refuses to match.
  U8_APPEND(buf, n, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
  return error ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

tl::expected<std::uint64_t, CommandError> resolve_group_arg(const model::Session& session, const Json& params,
                                                            std::string_view command) {
  auto unknown = [&] { return tl::unexpected(CommandError::bad_params(std::string(command), "unknown `group`")); };
  if (!params.is_object()) return unknown();
  auto it = params.find("group");
  if (it == params.end()) return unknown();
  if (auto id = json_u64(*it)) {
    if (session.group_by_id(*id)) return *id;
    return unknown();
  }
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    // The first match in session order wins, whether by name or by letter.
    for (const auto& g : session.groups) {
      const std::string letter = letter_text(g.letter);
      if (g.name == text || (!letter.empty() && letter == text)) return g.id;
    }
  }
  return unknown();
}

}  // namespace ostrel::engine
