// Start-up steps of the desktop program, kept apart from main() so the tests
// run the very same code.
#pragma once

#include <filesystem>
#include <optional>

class QApplication;

namespace tessaloom::ui {

// Creates <home>/Library/Logs/Tessaloom and sends every logger's records from
// DEBUG up into its app.log, emptied first. Gives the log file's path, or
// nothing when the folder or the file cannot be made: the program then runs
// without a log file (a note goes to stderr).
std::optional<std::filesystem::path> setup_logging(const std::filesystem::path& home);

// The user's home folder as core::home_dir() finds it; "/" when there is none.
std::filesystem::path home_folder();

// Names the application ("Tessaloom Desktop", organisation "Tessaloom") and
// its desktop entry, sets the window icon from the installed SVG, sets the
// "Fusion" style and lets the fonts fall back to a colour emoji font.
void configure_application(QApplication& app);

}  // namespace tessaloom::ui
