// Runs the window's assembly jobs, one at a time: starts each on a worker
// thread of its own, asks the job's questions (an existing set folder, a very
// large run) in boxes over the window and hands the answers back, and passes
// on what the job reports.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "core/job/job.h"
#include "ui/assembly_worker.h"

class QWidget;

namespace tessaloom::ui {

class JobRunner : public QObject {
  Q_OBJECT

 public:
  // `window` parents the question boxes and the runner.
  explicit JobRunner(QWidget* window);
  // Waits for a running job, declining a question it asks, so no thread is
  // destroyed while it runs.
  ~JobRunner() override;

  // True while a job's thread is running.
  bool running() const;
  // The inputs of the current job, or of the last one; nullptr before the first.
  const core::JobInputs* inputs() const;

  // Starts a job on `inputs`, as checked. The previous job has ended (its
  // results were shown); its thread may still be returning, which is waited for.
  void start(core::JobInputs inputs);
  // Asks the running job to stop at its next safe point; false when none runs.
  bool request_stop();

 signals:
  void progress(int current, int total, const QString& message);
  // The set number as Rebrickable completed it.
  void resolved_set_num(const QString& set_num);
  // The job is past its parts list and asks a question, about to be shown.
  void question_asked();
  void succeeded(const tessaloom::core::JobPayload& payload);
  void failed(const QString& message);
  void stopped(const QString& message);
  // The current job's thread has ended. `answered`: it had sent succeeded,
  // failed or stopped; otherwise it was cancelled at a question and nothing
  // was written.
  void ended(bool answered);

 private:
  void _connect_worker(quint64 job_id);
  void _ask_folder_conflict(const QString& folder);
  void _ask_large_run(qulonglong pieces, qulonglong bytes);

  QWidget* _window;
  QPointer<AssemblyWorker> _worker;
  quint64 _job_id = 0;  // the current worker's job number
  // The current job's set number once Rebrickable has completed it, for the
  // folder that a new name leads to.
  QString _resolved_set_num;
  bool _answered = false;  // the current job has sent succeeded, failed or stopped
};

}  // namespace tessaloom::ui
