#include "ui/assembly_worker.h"

#include <QMutexLocker>
#include <exception>

#include "core/log.h"

namespace tessaloom::ui {

AssemblyWorker::AssemblyWorker(QString set_num, QString api_key, QString library_path, QString output_path,
                               core::NamingMode naming_mode, QString moc_path, bool prefer_supports,
                               QString output_mode, core::SourceMode source_mode)
    : set_num(std::move(set_num)),
      api_key(std::move(api_key)),
      library_path(std::move(library_path)),
      output_path(std::move(output_path)),
      naming_mode(naming_mode),
      moc_path(std::move(moc_path)),
      prefer_supports(prefer_supports),
      output_mode(std::move(output_mode)),
      source_mode(source_mode) {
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
  core::JobInputs inputs;
  inputs.set_num = set_num.toStdString();
  inputs.api_key = api_key.toStdString();
  inputs.library_path = library_path.toStdString();
  inputs.output_path = output_path.toStdString();
  inputs.naming_mode = naming_mode;
  inputs.moc_path = moc_path.toStdString();
  inputs.prefer_supports = prefer_supports;
  inputs.output_mode = output_mode.toStdString();
  inputs.source_mode = source_mode;
  inputs.ldraw_path = ldraw_path.toStdString();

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
    return _wait_for_conflict_response();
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
