// Opens a folder or a web address with the desktop's opener (xdg-open), and
// says so in a box when nothing could open it.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace tessaloom::ui {

// Runs `program` with `args`; when it cannot be started or fails, shows
// `target` over `parent` in a box from which it can be copied. `what` is
// "folder" or "address". Does not wait for the program.
void open_externally(QWidget* parent, const QString& program, const QStringList& args, const QString& what,
                     const QString& target);

}  // namespace tessaloom::ui
