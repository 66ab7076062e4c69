// A fetch of the LDraw parts library (core::ldraw_fetch) on a thread of its
// own, so that the window stays responsive while some 90 MB arrive. It talks
// to the window only through its signals.
#pragma once

#include <QString>
#include <QThread>
#include <filesystem>

#include "core/base/stop.h"

namespace tessaloom::ui {

class LdrawFetchWorker : public QThread {
  Q_OBJECT

 public:
  explicit LdrawFetchWorker(std::filesystem::path dir) : dir(std::move(dir)) {}

  // Asks the fetch to stop; it then emits `failed` with what was kept. Safe
  // to call from any thread.
  void request_stop() { _stop.request(); }

  // Where the library goes.
  const std::filesystem::path dir;

 signals:
  // `percent` is -1 while the whole is not known.
  void progress(int percent, const QString& message);
  // The fetch succeeded: what it did ("The LDraw parts library is installed in …").
  void succeeded(const QString& message);
  // It failed or was stopped; the library is as it was.
  void failed(const QString& message);

 protected:
  void run() override;

 private:
  core::StopFlag _stop;
};

}  // namespace tessaloom::ui
