#pragma once
// The named vector icons of the toolbars, the transport and the strips, and
// the two themed buttons drawn through the shared button painters: the
// record-enable lamp button and the icon button.
#include <string_view>

#include "ostrel/ui_shell/button_painters.hpp"
#include "ostrel/ui_shell/mix/strip_paint.hpp"

struct ImDrawList;

namespace ostrel::ui_shell::mix {

// Paints the icon called `name` into `r` in `colour`: coordinates are
// fractions of the rect, lines are stroked clamp(W / 14, 1.2, 2.4) wide. A
// name it does not know gives an outlined square inset by W / 4.
void paint_icon(ImDrawList* painter, const Rect& r, std::string_view name, Color colour);
// The stroke width of an icon `width` points wide.
float icon_stroke_width(float width);

// The looks of the two buttons in the current theme.
ButtonLook record_arm_look();
ButtonLook themed_button_look();

// The strip's record-enable button: a lamp lit while `armed`. `label`
// describes it to `ui.inspect`. True when clicked.
bool record_arm_button(float width, float height, bool armed, std::string_view hover,
                       std::string_view label = "Record enable");
// A toolbar button showing the icon `icon`, accent-filled while
// `selected`. `label` describes it (and names its id); empty uses `hover`.
// True when clicked.
bool themed_button(float width, float height, std::string_view icon, bool selected, std::string_view hover,
                   std::string_view label = {});

}  // namespace ostrel::ui_shell::mix
