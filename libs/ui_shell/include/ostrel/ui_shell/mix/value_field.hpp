#pragma once
// A small box that shows a value as text and takes a typed one in place:
// a click opens the editor, Enter or focus loss commits a text the parser
// accepts, Escape leaves the value alone, Alt-click gives the default.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "ostrel/ui_shell/mix/strip_paint.hpp"

namespace ostrel::ui_shell::mix {

using ValueParser = std::function<std::optional<float>(std::string_view)>;

struct ValueFieldResult {
  bool hovered = false;
  bool editing = false;        // the editor is open after this frame
  std::optional<float> value;  // chosen this frame
};

// `rect` is already allocated (and its background painted) by the caller.
ValueFieldResult value_field_ui(const Rect& rect, std::uint32_t id, std::string_view display_text,
                                std::string_view edit_text, const ValueParser& parse, float default_value);

}  // namespace ostrel::ui_shell::mix
