// Measures and small pieces shared by the parts of the window's form.
#pragma once

class QWidget;

namespace tessaloom::ui {

// Where the hints under the fields begin, and the width of a Browse… button.
inline constexpr int HINT_INDENT = 95;
inline constexpr int BROWSE_WIDTH = 90;

// An empty widget of a fixed width, to line things up in a row.
QWidget* fixed_spacer(int width);

}  // namespace tessaloom::ui
