// One assembly job on a thread of its own, around core::run_job. It never
// touches a widget or the settings; it talks to the window only through its
// signals and the folder-conflict reply slot.
#pragma once

#include <QMetaType>
#include <QMutex>
#include <QString>
#include <QThread>
#include <optional>

#include "core/job.h"
#include "core/records.h"

Q_DECLARE_METATYPE(tessaloom::core::JobPayload)

namespace tessaloom::ui {

class AssemblyWorker : public QThread {
  Q_OBJECT

 public:
  // How often the job looks for the window's reply to a folder conflict.
  static constexpr int CONFLICT_POLL_MS = 50;

  explicit AssemblyWorker(core::JobInputs inputs);

  // The window's answer to the question the job waits on: to folder_conflict
  // the text of a core::ConflictReply ("overwrite", "cancel" or
  // "rename:<name>"); to large_run "continue" or "cancel". Safe to call from
  // any thread.
  void set_conflict_response(const QString& reply);
  // Takes the reply out of the slot (the job's side), or nothing yet.
  std::optional<QString> _take_conflict_response();

  // Asks the job to stop at its next safe point; it then emits `stopped`
  // instead of `finished` or `error`. Safe to call from any thread.
  void request_stop() { _stop.request(); }

  // What the job runs on, as the window checked it.
  const core::JobInputs inputs;

 signals:
  void progress(int current, int total, const QString& message);
  // The job succeeded (distinct from QThread::finished, which ends every run).
  void finished(const tessaloom::core::JobPayload& payload);
  void error(const QString& message);
  void resolved_set_num(const QString& set_num);
  void folder_conflict(const QString& folder);
  // The run makes more than core::MAX_PIECES_WITHOUT_ASKING copies, taking
  // `bytes`; the job waits for "continue" or "cancel" in the reply slot.
  void large_run(qulonglong pieces, qulonglong bytes);
  // The job stopped on request; the message says what was done and what was not.
  void stopped(const QString& message);

 protected:
  void run() override;

 private:
  std::string _wait_for_conflict_response();

  QMutex _conflict_mutex;
  std::optional<QString> _conflict_response;
  core::StopFlag _stop;
};

}  // namespace tessaloom::ui
