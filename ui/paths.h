// Paths as the user types them into the window's fields.
#pragma once

#include <QString>

namespace tessaloom::ui {

// A leading "~" or "~/" stands for the home folder, as in a shell; "~user"
// and a "~" further in are left alone.
QString expand_home(const QString& path);

// True when something (a dangling link too) is at `path`.
bool path_exists(const QString& path);

}  // namespace tessaloom::ui
