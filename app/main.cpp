// The desktop program: log file, application identity, the main window and
// Qt's event loop.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include "core/base/log.h"
#include "ui/key_store.h"

#include "core/base/memory.h"
#include "ui/main_window.h"
#include "ui/startup.h"

int main(int argc, char** argv) {
  tessaloom::core::tune_allocator();
  // Before anything else, so every record of the run reaches app.log. Without
  // a usable log folder the program still runs.
  tessaloom::ui::setup_logging(tessaloom::ui::home_folder());

  QApplication app(argc, argv);
  tessaloom::ui::configure_application(app);
  tessaloom::core::log::get("ui")->info("Tessaloom Desktop {} starting", tessaloom::ui::APP_VERSION);

  int code = 0;
  {
    tessaloom::ui::MainWindow window;
    window.show();
    code = QApplication::exec();
  }  // the window waits for a job that is still running

  // Give a key that is still on its way to the credential store a moment.
  auto& store = tessaloom::ui::KeyStore::instance();
  if (store.pending_writes() > 0) {
    QEventLoop loop;
    QObject::connect(&store, &tessaloom::ui::KeyStore::writes_done, &loop, &QEventLoop::quit);
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return code;
}
