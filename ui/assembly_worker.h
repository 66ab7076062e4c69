// One assembly job on a thread of its own, around core::run_job. It never
// touches a widget or the settings; it talks to the window only through its
// signals and the two typed answers to the questions the job asks.
#pragma once

#include <QMetaType>
#include <QString>
#include <QThread>
#include <future>
#include <mutex>
#include <optional>

#include "core/base/records.h"
#include "core/job/job.h"

Q_DECLARE_METATYPE(tessaloom::core::JobPayload)

namespace tessaloom::ui {

class AssemblyWorker : public QThread {
  Q_OBJECT

 public:
  explicit AssemblyWorker(core::JobInputs inputs);

  // The answers to the question the job waits on, `folder_conflict` or
  // `large_run`. The job asks one question at a time and blocks until it is
  // answered; an answer while no question of its kind is open is dropped.
  // Safe to call from any thread.
  void answer_conflict(const core::ConflictReply& reply);
  void answer_large_run(bool make_them);

  // Answers the open question and every later one with no (CANCEL, false),
  // so that a job never waits for a window that is going away. Safe to call
  // from any thread.
  void decline_questions();

  // Asks the job to stop at its next safe point; it then emits `stopped`
  // instead of `succeeded` or `error`. A question the job waits on is
  // declined, and so is any later one. Safe to call from any thread.
  void request_stop();

  // What the job runs on, as the window checked it.
  const core::JobInputs inputs;

 signals:
  void progress(int current, int total, const QString& message);
  // The job succeeded (QThread::finished follows at the end of every run).
  void succeeded(const tessaloom::core::JobPayload& payload);
  void error(const QString& message);
  void resolved_set_num(const QString& set_num);
  // The set folder exists; the job waits for answer_conflict.
  void folder_conflict(const QString& folder);
  // The run makes more than core::MAX_PIECES_WITHOUT_ASKING copies, taking
  // `bytes`; the job waits for answer_large_run.
  void large_run(qulonglong pieces, qulonglong bytes);
  // The job stopped on request; the message says what was done and what was not.
  void stopped(const QString& message);

 protected:
  void run() override;

 private:
  // Opens the question whose answer `open` will carry, answered at once with
  // `no` once questions are declined. The job's side.
  template <class Answer>
  std::future<Answer> _open_question(std::optional<std::promise<Answer>>& open, Answer no);

  std::mutex _questions_mutex;
  // The open question's promise, created when the job asks and fulfilled
  // once, by the window's answer or by a decline.
  std::optional<std::promise<core::ConflictReply>> _conflict_answer;
  std::optional<std::promise<bool>> _large_run_answer;
  bool _declined = false;
  core::StopFlag _stop;
};

}  // namespace tessaloom::ui
