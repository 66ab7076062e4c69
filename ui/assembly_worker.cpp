#include "ui/assembly_worker.h"

#include <QMutexLocker>
#include <exception>
#include <utility>

#include "core/log.h"

namespace tessaloom::ui {

AssemblyWorker::AssemblyWorker(core::JobInputs inputs) : inputs(std::move(inputs)) {
  qRegisterMetaType<core::JobPayload>();
}

void AssemblyWorker::set_conflict_response(const QString& reply) {
  QMutexLocker lock(&_conflict_mutex);
  _conflict_response = reply;
}

std::optional<QString> AssemblyWorker::_take_conflict_response() {
  QMutexLocker lock(&_conflict_mutex);
  std::optional<QString> reply;
  reply.swap(_conflict_response);
  return reply;
}

std::string AssemblyWorker::_wait_for_conflict_response() {
  // The lock is held only inside _take_conflict_response, never while sleeping.
  for (;;) {
    if (auto reply = _take_conflict_response()) return reply->toStdString();
    // A stop while the question is open ends the job before anything is written.
    if (_stop.requested()) return "cancel";
    QThread::msleep(CONFLICT_POLL_MS);
  }
}

void AssemblyWorker::run() {
  core::JobCallbacks callbacks;
  callbacks.stop = &_stop;
  callbacks.progress = [this](int current, int total, const std::string& message) {
    emit progress(current, total, QString::fromStdString(message));
  };
  callbacks.resolved_set_num = [this](const std::string& resolved) {
    emit resolved_set_num(QString::fromStdString(resolved));
  };
  callbacks.folder_conflict = [this](const std::string& folder) {
    emit folder_conflict(QString::fromStdString(folder));
    return core::conflict_reply_from_string(_wait_for_conflict_response());
  };
  // The same reply slot: the job asks one question at a time.
  callbacks.large_run = [this](std::uintmax_t pieces, std::uintmax_t bytes) {
    emit large_run(static_cast<qulonglong>(pieces), static_cast<qulonglong>(bytes));
    return _wait_for_conflict_response() == "continue";
  };

  try {
    if (auto payload = core::run_job(inputs, callbacks)) emit finished(*payload);
  } catch (const core::Stopped& e) {
    core::log::get("ui")->info("Job stopped: {}", e.what());
    emit stopped(QString::fromStdString(e.what()));
  } catch (const std::exception& e) {
    core::log::get("ui")->error("Job failed: {}", e.what());
    emit error(QString::fromStdString(core::user_message(e)));
  } catch (...) {
    core::log::get("ui")->error("Job failed with an unknown error");
    emit error(QStringLiteral("Unknown error"));
  }
}

}  // namespace tessaloom::ui
