// Start-up steps of the desktop program, kept apart from main() so the tests
// run the very same code.
#pragma once

#include <filesystem>
#include <optional>

class QApplication;

namespace tessaloom::ui {

// The log file in the XDG state folder: $XDG_STATE_HOME/tessaloom/app.log, or
// <home>/.local/state/tessaloom/app.log when XDG_STATE_HOME is unset, empty
// or not absolute (the XDG rules ignore a relative one).
std::filesystem::path log_file_path(const std::filesystem::path& home);

// Creates the folder of log_file_path(home) and sends every logger's records
// from DEBUG up into its app.log, emptied first. A log that an older version
// left in <home>/Library/Logs/Tessaloom is moved beside it once, as
// app.log.old, and the folders it leaves empty go. Gives the log file's path,
// or nothing when the folder or the file cannot be made: the program then
// runs without a log file (a note goes to stderr).
std::optional<std::filesystem::path> setup_logging(const std::filesystem::path& home);

// The user's home folder as core::home_dir() finds it; "/" when there is none.
std::filesystem::path home_folder();

// Names the application ("Tessaloom Desktop", organisation "Tessaloom") and
// its desktop entry, sets the window icon from the installed SVG, sets the
// "Fusion" style and lets the fonts fall back to a colour emoji font.
void configure_application(QApplication& app);

}  // namespace tessaloom::ui
