/*
 * Drives one assembly job at a time from the window's thread. start waits for and drops the
 * previous AssemblyWorker, connects the new one's signals as queued connections so they arrive on
 * this thread, and starts it. Connections that can still fire after a newer job has begun carry
 * the job number they were made for, so an earlier worker cannot overwrite the current job's set
 * number or report its end. Questions the worker raises are shown in boxes over the window and
 * answered back to it. _answered records whether the job sent a final signal, which ended passes
 * on.
 */
#include "ui/job_runner.h"

#include <QMessageBox>
#include <QWidget>
#include <utility>

#include "core/base/log.h"
#include "core/outputs/report.h"
#include "ui/folder_conflict_dialog.h"
#include "ui/question_box.h"

namespace tessaloom::ui {

namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

JobRunner::JobRunner(QWidget* window) : QObject(window), _window(window) {}

JobRunner::~JobRunner() {
  if (!_worker) return;
  // A job waiting for an answer would wait for ever.
  _worker->decline_questions();
  _worker->wait();
}

bool JobRunner::running() const {
  return _worker && _worker->isRunning();
}

const core::JobInputs* JobRunner::inputs() const {
  return _worker ? &_worker->inputs : nullptr;
}

// Clears the per-job state first, so a set number or an answer left by the previous job cannot
// carry over into this one.
void JobRunner::start(core::JobInputs inputs) {
  _answered = false;
  _resolved_set_num.clear();
  if (_worker) {
    // The old thread may still be returning after its results were shown, and Qt aborts when a
    // QThread is destroyed while it runs.
    _worker->wait();
    _worker->deleteLater();
  }
  // A child of the runner: a worker still here goes with it, after the wait.
  _worker = new AssemblyWorker(std::move(inputs));
  _worker->setParent(this);
  // The new number tags this worker's guarded connections; the old worker's lambdas keep the old
  // number and are ignored from here on.
  _connect_worker(++_job_id);
  const core::JobInputs& started = _worker->inputs;
  core::log::get("ui")->info(
      "Starting job: output mode {}, source mode {}, {}", core::to_string(started.output_mode),
      core::to_string(started.source_mode),
      started.moc_path.empty() ? "set " + started.set_num : "MOC file " + started.moc_path);
  _worker->start();
}

void JobRunner::_connect_worker(quint64 job_id) {
  auto* w = _worker.data();
  // The worker emits from its own thread, while these slots touch widgets and runner state that
  // belong to the window's thread.
  const auto queued = Qt::QueuedConnection;
  connect(w, &AssemblyWorker::progress, this, &JobRunner::progress, queued);
  // The job's last word; a job without one was cancelled at a question.
  connect(
      w, &AssemblyWorker::succeeded, this,
      [this](const core::JobPayload& payload) {
        _answered = true;
        emit succeeded(payload);
      },
      queued);
  connect(
      w, &AssemblyWorker::error, this,
      [this](const QString& message) {
        _answered = true;
        emit failed(message);
      },
      queued);
  connect(
      w, &AssemblyWorker::stopped, this,
      [this](const QString& message) {
        _answered = true;
        emit stopped(message);
      },
      queued);
  connect(w, &AssemblyWorker::resolved_set_num, this, &JobRunner::resolved_set_num, queued);
  // Stored only when the signal belongs to the current job, so that a late signal from a replaced
  // worker cannot change the name used by the folder question.
  connect(
      w, &AssemblyWorker::resolved_set_num, this,
      [this, job_id](const QString& resolved) {
        if (job_id == _job_id) _resolved_set_num = resolved;
      },
      queued);
  connect(w, &AssemblyWorker::folder_conflict, this, &JobRunner::_ask_folder_conflict, queued);
  connect(w, &AssemblyWorker::large_run, this, &JobRunner::_ask_large_run, queued);
  connect(
      w, &QThread::finished, this,
      [this, job_id] {
        if (job_id == _job_id) emit ended(_answered);  // not an earlier worker
      },
      queued);
}

bool JobRunner::request_stop() {
  if (!running()) return false;
  _worker->request_stop();
  core::log::get("ui")->info("Stop requested");
  return true;
}

void JobRunner::_ask_folder_conflict(const QString& folder) {
  emit question_asked();
  // The set number is the job's: "moc" for a MOC file.
  QString set_num = _resolved_set_num;
  // A MOC job always uses "moc". Otherwise the resolved set number is used, and the typed set
  // number from the inputs is the fallback when no resolution has arrived.
  if (_worker && !_worker->inputs.moc_path.empty())
    set_num = QStringLiteral("moc");
  else if (set_num.isEmpty() && _worker)
    set_num = qs(_worker->inputs.set_num);
  const core::ConflictReply reply = ask_folder_conflict(_window, folder, set_num);
  // _worker is a QPointer, so the answer is dropped instead of being sent to a worker that has
  // been deleted.
  if (_worker) _worker->answer_conflict(reply);
}

void JobRunner::_ask_large_run(qulonglong pieces, qulonglong bytes) {
  emit question_asked();
  // Nothing is written yet; Enter and Escape keep it so.
  enum { MAKE, CANCEL };
  const int choice = ask_question(
      _window, QMessageBox::Warning, QStringLiteral("Large run"),
      QStringLiteral("This run makes <b>%1</b> copies of STL files.").arg(qs(core::format_count(pieces))),
      QStringLiteral("That is more than %1 pieces, taking %2 GB. A quantity in the parts list may be wrong.\n"
                     "Make them all?")
          .arg(qs(core::format_count(core::MAX_PIECES_WITHOUT_ASKING)), qs(core::format_gb(bytes))),
      {{QStringLiteral("Make them"), QMessageBox::AcceptRole},
       {QStringLiteral("Cancel"), QMessageBox::RejectRole}});
  core::log::get("ui")->info("Large run of {} copies: {}", pieces, choice == MAKE ? "continue" : "cancel");
  // Any choice other than MAKE answers false, so the job does not go on.
  if (_worker) _worker->answer_large_run(choice == MAKE);
}

}  // namespace tessaloom::ui
