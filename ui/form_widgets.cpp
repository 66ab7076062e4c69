/*
 * Builds blank fixed-width widgets that line up the form's rows.
 */
#include "ui/form_widgets.h"

#include <QWidget>

namespace tessaloom::ui {

QWidget* fixed_spacer(int width) {
  auto* w = new QWidget;
  w->setFixedWidth(width);
  return w;
}

}  // namespace tessaloom::ui
