// The session file (.ostp): a session written as pretty-printed JSON text in
// the records' declared key order, and read back into a checked, normalised
// session or one error that says why the text is not a usable session.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ostrel/model/session.hpp"

namespace ostrel::model {

// The one error of reading a session file.
struct SessionLoadError {
  enum class Kind : std::uint8_t {
    // Not JSON, no usable `format_version`, or a record that does not read;
    // `message` holds the reader's text.
    NotASession = 0,
    // `format_version` 2 or more; `version` holds it, saturated to u32.
    TooNew = 1,
    // Read, but the ids are unusable; `message` is the whole text.
    Invalid = 2,
  };

  Kind kind = Kind::NotASession;
  std::string message{};
  std::uint32_t version = 0;

  static SessionLoadError not_a_session(std::string message) { return {Kind::NotASession, std::move(message), 0}; }
  static SessionLoadError too_new(std::uint32_t version) { return {Kind::TooNew, {}, version}; }
  static SessionLoadError invalid(std::string message) { return {Kind::Invalid, std::move(message), 0}; }

  // "not a Ostrel session: {}", "session file version {} is newer than this
  // Ostrel supports", or the message alone.
  std::string display() const;

  friend bool operator==(const SessionLoadError&, const SessionLoadError&) = default;
};

// The newest `format_version` this program reads (and the one it writes
// for new sessions).
inline constexpr std::uint32_t kSessionFormatVersion = 1;

// The whole session file as text: UTF-8, two-space indentation, line feeds,
// no final line break. A session that could not be read back (a NaN or
// infinite number, an exhausted id counter) is refused with `Invalid` and
// the model's message, so a save never writes a file that will not open.
tl::expected<std::string, SessionLoadError> session_to_json(const Session& session);

// Parses, checks the format version, reads every record, normalises the
// values and checks the ids. Either the whole session or one error; nothing
// of a failed read is kept.
tl::expected<Session, SessionLoadError> session_from_json(std::string_view text);

// Nothing when the ids differ pairwise, else `Invalid` with
// "duplicate {kind} id {id}" for the first repeat.
tl::expected<void, SessionLoadError> check_unique_ids(std::string_view kind, std::span<const std::uint64_t> ids);

}  // namespace ostrel::model
