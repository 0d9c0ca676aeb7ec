/*
 * Builds the registry rows of the command groups, so that a table states only what differs from
 * row to row. spec_row fills a CommandSpec from its arguments and a set of flags and leaves the
 * command available at all times; checked_row calls it and then puts its own check in place.
 */
#pragma once
// One registry row of a command group, written as the group tables give it.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/engine/command_spec.hpp"

namespace ostrel::engine::cmd {

struct RowFlags {
  bool journaled = false;
  bool undoable = false;
  bool viewport = false;
};
// The braces fill the fields by position, in the order journaled, undoable, viewport, so a new
// field belongs at the end of RowFlags.
inline constexpr RowFlags kJournaled{true, false, false};
inline constexpr RowFlags kJournaledUndoable{true, true, false};
inline constexpr RowFlags kViewport{false, false, true};
inline constexpr RowFlags kQuery{false, false, false};

inline CommandSpec spec_row(std::string_view id, std::string_view label, std::vector<std::string_view> menu,
                            std::optional<std::string_view> shortcut, std::string_view params, RowFlags flags,
                            HandlerFn handler) {
  CommandSpec s;
  s.shortcut = shortcut;
  s.id = id;
  s.label = label;
  s.menu = std::move(menu);
  s.params = params;
  // A starting value: a caller that needs a condition overwrites it on the returned spec.
  s.available = &always_available;
  s.handler = handler;
  s.journaled = flags.journaled;
  s.undoable = flags.undoable;
  s.viewport = flags.viewport;
  return s;
}

// A journaled row whose command runs only when `available` allows it.
inline CommandSpec checked_row(std::string_view id, std::string_view label, std::vector<std::string_view> menu,
                               std::optional<std::string_view> shortcut, AvailableFn available, bool undoable,
                               HandlerFn handler, std::string_view params) {
  CommandSpec s = spec_row(id, label, std::move(menu), shortcut, params, undoable ? kJournaledUndoable : kJournaled,
                           handler);
  s.available = available;
  return s;
}

}  // namespace ostrel::engine::cmd
