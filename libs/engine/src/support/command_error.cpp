/*
 * Builds the readable text of a command error from its kind, id and message. Failed errors show
 * their message alone, and unsupported ones leave out the command id.
 */
#include "ostrel/engine/command_error.hpp"
#include "ostrel/platform/utf8.hpp"

#include <fmt/format.h>

namespace ostrel::engine {

std::string CommandError::text() const {
  switch (kind_) {
    case Kind::UnknownCommand: return fmt::format("unknown command `{}`", platform::quoted_text(id_));
    case Kind::NotAvailable: return fmt::format("`{}` is not available: {}", id_, message_);
    case Kind::BadParams: return fmt::format("bad parameters for `{}`: {}", id_, message_);
    case Kind::Failed: return message_;
    case Kind::Unsupported: return fmt::format("unsupported: {}", message_);
    case Kind::Internal: return fmt::format("internal error in `{}`: {}", id_, message_);
  }
  // Reached only if kind_ holds a value that no case above names.
  return message_;
}

}  // namespace ostrel::engine
