/*
 * Runs core::run_job on the worker thread and turns its callbacks into Qt signals. Each question
 * the job asks becomes a promise held under _questions_mutex: the job blocks on its future while
 * the window answers from its own thread through answer_conflict or answer_large_run. Once
 * decline_questions or request_stop has run, _declined makes the open question and every later one
 * be answered no at once. The job's outcome chooses which one of `succeeded`, `stopped` or
 * `error`, if any, is emitted.
 */
#include "ui/assembly_worker.h"

#include <exception>
#include <utility>

#include "core/base/log.h"

namespace tessaloom::ui {

namespace {

// The "no" to a folder conflict, given on a decline or stop: CANCEL with no new name.
const core::ConflictReply NO_CONFLICT_ANSWER{core::ConflictReply::Kind::CANCEL, {}};

// Fulfils and closes the open question in `open`, if there is one.
template <class Answer>
void fulfil(std::optional<std::promise<Answer>>& open, Answer answer) {
  if (!open) return;
  open->set_value(std::move(answer));
  // Resetting after set_value means a second answer finds nothing open and is dropped, instead of
  // setting the same promise twice.
  open.reset();
}

}  // namespace

AssemblyWorker::AssemblyWorker(core::JobInputs inputs) : inputs(std::move(inputs)) {
  // Registering the payload lets `succeeded` carry it through a queued connection to the window's
  // thread.
  qRegisterMetaType<core::JobPayload>();
}

void AssemblyWorker::answer_conflict(const core::ConflictReply& reply) {
  std::lock_guard lock(_questions_mutex);
  fulfil(_conflict_answer, reply);
}

void AssemblyWorker::answer_large_run(bool make_them) {
  std::lock_guard lock(_questions_mutex);
  fulfil(_large_run_answer, make_them);
}

void AssemblyWorker::decline_questions() {
  std::lock_guard lock(_questions_mutex);
  // Set under the lock before fulfilling, so a question opened after this is answered no by
  // _open_question.
  _declined = true;
  fulfil(_conflict_answer, NO_CONFLICT_ANSWER);
  fulfil(_large_run_answer, false);
}

void AssemblyWorker::request_stop() {
  _stop.request();
  // A stop while a question is open ends the job before anything is written.
  decline_questions();
}

template <class Answer>
std::future<Answer> AssemblyWorker::_open_question(std::optional<std::promise<Answer>>& open, Answer no) {
  std::lock_guard lock(_questions_mutex);
  open.emplace();
  std::future<Answer> answer = open->get_future();
  // After a decline the future is ready before the job waits on it, so get() returns at once.
  if (_declined) fulfil(open, std::move(no));
  return answer;
}

void AssemblyWorker::run() {
  core::JobCallbacks callbacks;
  callbacks.control.stop = &_stop;
  callbacks.control.progress = [this](int current, int total, const std::string& message) {
    emit progress(current, total, QString::fromStdString(message));
  };
  callbacks.resolved_set_num = [this](const std::string& resolved) {
    emit resolved_set_num(QString::fromStdString(resolved));
  };
  // The question is open before the window hears of it, so an answer given
  // at once (or a stop) is never lost.
  callbacks.folder_conflict = [this](const std::string& folder) {
    std::future<core::ConflictReply> answer = _open_question(_conflict_answer, NO_CONFLICT_ANSWER);
    emit folder_conflict(QString::fromStdString(folder));
    // Blocks the job thread until the window answers or the question is declined.
    return answer.get();
  };
  callbacks.large_run = [this](std::uintmax_t pieces, std::uintmax_t bytes) {
    std::future<bool> answer = _open_question(_large_run_answer, false);
    emit large_run(static_cast<qulonglong>(pieces), static_cast<qulonglong>(bytes));
    return answer.get();
  };

  core::JobResult run = core::run_job(inputs, callbacks);
  switch (run.outcome) {
    case core::JobOutcome::DONE:
    case core::JobOutcome::DONE_WITH_FAILURES:
      emit succeeded(*run.payload);
      break;
    case core::JobOutcome::CANCELLED:
    case core::JobOutcome::DECLINED:
      break;  // the window asked, and heard no
    case core::JobOutcome::STOPPED:
      core::log::get("ui")->info("Job stopped: {}", run.message);
      emit stopped(QString::fromStdString(run.message));
      break;
    case core::JobOutcome::FAILED:
      core::log::get("ui")->error("Job failed: {}", run.message);
      emit error(QString::fromStdString(run.message));
      break;
  }
}

}  // namespace tessaloom::ui
