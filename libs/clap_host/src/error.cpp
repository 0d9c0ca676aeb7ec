/*
 * Builds the message text for an error by its kind: NotFound names just the subject, Processing
 * just the message, and Unsupported uses neither, so those fields may stay empty there.
 */
#include "ostrel/clap_host/error.hpp"

#include <fmt/format.h>

namespace ostrel::clap_host {

std::string ClapError::to_string() const {
  switch (kind) {
    case Kind::Load: return fmt::format("cannot load CLAP plugin {}: {}", subject, message);
    case Kind::NotFound: return fmt::format("no CLAP plugin `{}`", subject);
    case Kind::Create: return fmt::format("cannot create CLAP plugin `{}`: {}", subject, message);
    case Kind::Processing: return fmt::format("CLAP processing: {}", message);
    case Kind::Unsupported: return "CLAP plugins are not supported on this platform";
  }
  return {};
}

}  // namespace ostrel::clap_host
