/*
 * The main window's behaviour: it reads the form into JobInputs, validates them and hands them to
 * a JobRunner, whose signals then drive the busy state, the report, the plate pictures and the
 * status bar. Before each run the shown result and report are kept aside, so a job cancelled at
 * the folder question can bring them back. The API key goes to the ApiKeyKeeper only after a set
 * run has ended with its key marked as accepted. The fit test runs on a QThread of its own and
 * leaves its message in a shared string that the finished handler reads. Closing during a job asks
 * whether to stop or wait, then retries through _close_when_idle.
 */
#include "ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <filesystem>
#include <memory>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/log.h"
#include "core/config.h"
#include "core/outputs/report.h"
#include "core/project3mf/fit_test.h"
#include "core/sources/ldraw_library.h"
#include "ui/api_key_keeper.h"
#include "ui/external_opener.h"
#include "ui/job_runner.h"
#include "ui/ldraw_fetch_row.h"
#include "ui/paths.h"
#include "ui/plate_pictures_view.h"
#include "ui/question_box.h"
#include "ui/startup.h"

namespace tessaloom::ui {

namespace {

// fromStdString reads the bytes as UTF-8, which is how the core's strings and paths reach the
// widgets.
QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), _settings(QStringLiteral("Tessaloom"), QStringLiteral("Desktop")) {
  // The runner is a child of the window, and every outcome of a job reaches the window through the
  // signals connected below.
  _runner = new JobRunner(this);
  connect(_runner, &JobRunner::progress, this, &MainWindow::_on_progress);
  // A question from the job counts the same as a success: _note_key_accepted marks the key as
  // taken, but only for a set run.
  connect(_runner, &JobRunner::question_asked, this, &MainWindow::_note_key_accepted);
  connect(_runner, &JobRunner::succeeded, this, &MainWindow::_on_succeeded);
  connect(_runner, &JobRunner::failed, this, &MainWindow::_on_error);
  connect(_runner, &JobRunner::stopped, this, &MainWindow::_on_stopped);
  connect(_runner, &JobRunner::ended, this, &MainWindow::_on_job_ended);
  _key_keeper = new ApiKeyKeeper(_settings, this);
  connect(_key_keeper, &ApiKeyKeeper::not_saved, this, &MainWindow::show_key_not_saved);
  // A later successful save hides a note left by an earlier failed one.
  connect(_key_keeper, &ApiKeyKeeper::saved, this, [this] { _key_note->hide(); });
  // Must come before the connect below and before _load_settings: _set_edit and the other widgets
  // exist only once _init_ui has built them.
  _init_ui();
  // Where the window shows it; the runner passes it on from the job.
  connect(_runner, &JobRunner::resolved_set_num, _set_edit, &QLineEdit::setText);
  _load_settings();
}

MainWindow::~MainWindow() {
  // The fetch is stopped and joined first. _fit_thread is a QPointer, so it is null once the
  // finished handler has deleted the thread, and only a live thread is waited for.
  _ldraw_fetch->stop_and_wait();
  if (_fit_thread) _fit_thread->wait();
  // The runner, a child of the window, waits for a running job as it goes.
}

// ---------------------------------------------------------------- modes

core::NamingMode MainWindow::naming_mode() const {
  // Anything other than the keep button being checked gives STANDARD.
  return _radio_keep->isChecked() ? core::NamingMode::KEEP_ORIGINAL : core::NamingMode::STANDARD;
}

int MainWindow::max_per_plate() const {
  // 0 is the spin box's special value, shown as "as many as fit", and means no cap.
  return _plate_cap_spin->value();
}

bool MainWindow::prefer_supports() const {
  return _radio_with_supports->isChecked();
}

core::SourceMode MainWindow::source_mode() const {
  // Checked in this order. When none of the three is checked, the result falls back to LOCAL_ONLY.
  if (_radio_ldraw_only->isChecked()) return core::SourceMode::LDRAW_ONLY;
  if (_radio_server_only->isChecked()) return core::SourceMode::SERVER_ONLY;
  if (_radio_local_server->isChecked()) return core::SourceMode::LOCAL_SERVER;
  return core::SourceMode::LOCAL_ONLY;
}

bool MainWindow::job_running() const {
  return _runner->running();
}

bool MainWindow::ldraw_fetch_running() const {
  return _ldraw_fetch->running();
}

// ---------------------------------------------------------------- pickers

QString MainWindow::_start_folder(const QLineEdit* field) const {
  // "~" is expanded first, so "~/models" starts in the home folder's models folder, not in a
  // folder named "~".
  const QString typed = expand_home(field->text().trimmed());
  if (!typed.isEmpty()) {
    // A file that exists is kept, so the file dialog selects it.
    if (field == _moc_edit && QFileInfo(typed).isFile()) return QFileInfo(typed).absoluteFilePath();
    // Starts at the typed path and steps up with cdUp. The loop ends at the first folder that
    // exists, or when cdUp fails, and in that case the home folder below is used.
    for (QDir dir(QFileInfo(typed).absoluteFilePath());;) {
      if (dir.exists()) return dir.absolutePath();
      if (!dir.cdUp()) break;
    }
  }
  return QString::fromStdString(core::path_to_utf8(home_folder()));
}

void MainWindow::_pick_moc_file() {
  const QString path = QFileDialog::getOpenFileName(
      this, QStringLiteral("Select MOC parts list file"), _start_folder(_moc_edit),
      QStringLiteral("MOC files (*.bsx *.pbg *.ldr *.mpd *.io *.csv);;All files (*)"));
  // An empty path means the dialog was cancelled: the field and the stored setting stay as they
  // were.
  if (path.isEmpty()) return;
  _moc_edit->setText(path);
  // Stored at once, so the choice survives even if no run follows.
  _settings.setValue(QStringLiteral("moc_path"), path);
}

void MainWindow::_pick_library() {
  const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Select STL library folder"),
                                                           _start_folder(_lib_edit));
  if (folder.isEmpty()) return;
  _lib_edit->setText(folder);
  _settings.setValue(QStringLiteral("library_path"), folder);
}

void MainWindow::_pick_output() {
  const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Select output folder"),
                                                           _start_folder(_out_edit));
  if (folder.isEmpty()) return;
  _out_edit->setText(folder);
  _settings.setValue(QStringLiteral("output_path"), folder);
}

void MainWindow::_pick_ldraw() {
  const QString folder = QFileDialog::getExistingDirectory(
      this, QStringLiteral("Select LDraw library folder"), _start_folder(_ldraw_edit));
  if (folder.isEmpty()) return;
  _ldraw_edit->setText(folder);
  _settings.setValue(QStringLiteral("ldraw_path"), folder);
}

// Connected to toggled on all four source buttons, so it runs for the button turned off as well as
// the one turned on. Page 0 is the library row (both local modes), 1 the server note, 2 the LDraw
// note, in the order _build_library_slot adds them.
void MainWindow::_on_source_mode_changed() {
  // The whole library row and its hint give way to a note of the same slot.
  _library_stack->setCurrentIndex(_radio_server_only->isChecked()  ? 1
                                  : _radio_ldraw_only->isChecked() ? 2
                                                                   : 0);
}

// ---------------------------------------------------------------- runs

void MainWindow::_start_stl_only() {
  _run(core::OutputMode::STL_ONLY);
}
void MainWindow::_start_orca_3mf() {
  _run(core::OutputMode::ORCA_3MF);
}
void MainWindow::_start_bambu_3mf() {
  _run(core::OutputMode::BAMBU_3MF);
}

// Pure read of the widgets and the settings. Trimming and "~" expansion happen here, so validate
// and the job see the cleaned paths.
core::JobInputs MainWindow::job_inputs(core::OutputMode output_mode) const {
  // "~/out" means the home folder's "out", not a folder named "~" here.
  auto path = [](const QLineEdit* field) { return expand_home(field->text().trimmed()).toStdString(); };
  core::JobInputs in;
  in.set_num = _set_edit->text().trimmed().toStdString();
  in.api_key = _api_edit->text().trimmed().toStdString();
  in.library_path = path(_lib_edit);
  in.output_path = path(_out_edit);
  in.naming_mode = naming_mode();
  in.moc_path = path(_moc_edit);
  in.prefer_supports = prefer_supports();
  in.output_mode = output_mode;
  in.source_mode = source_mode();
  in.ldraw_path = path(_ldraw_edit);
  in.ldraw.stud_allowance_mm = _stud_allowance_spin->value();
  in.three_mf.max_per_plate = max_per_plate();
  // Parts a project at most: a setting without a field (most users never need it).
  bool number = false;
  // Missing, non-numeric or non-positive values leave JobInputs' own default. For example, "250"
  // gives 250, while "abc" (number stays false) and "0" are ignored.
  const int max_objects = _settings.value(QStringLiteral("max_objects_per_project")).toInt(&number);
  if (number && max_objects > 0) in.three_mf.max_objects = max_objects;
  return in;
}

// Maps a validation fault to the field to focus. API_KEY breaks out to the shared return, which
// also catches any value the switch does not list.
QLineEdit* MainWindow::_field_of(core::InputField input) const {
  switch (input) {
    case core::InputField::LIBRARY_PATH:
      return _lib_edit;
    case core::InputField::OUTPUT_PATH:
      return _out_edit;
    case core::InputField::SET_NUM:
      return _set_edit;
    case core::InputField::LDRAW_PATH:
      return _ldraw_edit;
    case core::InputField::API_KEY:
      break;
  }
  return _api_edit;
}

void MainWindow::_run(core::OutputMode output_mode) {
  // The run button is disabled both while a job runs and while the LDraw fetch runs. This guard
  // also covers Enter in the set and MOC fields, which call _start_stl_only directly.
  if (!_run_btn->isEnabled()) return;  // busy: one job at a time

  core::JobInputs inputs = job_inputs(output_mode);
  // A starting value in case validate, which may overwrite it through the pointer, does not set
  // it.
  core::InputField at_fault = core::InputField::LIBRARY_PATH;
  if (const auto problem = core::validate(inputs, &at_fault)) {
    _warn(qs(*problem), _field_of(at_fault));
    return;
  }

  // Busy and the cleared report come before start, so no run button can be pressed between start
  // and the UI catching up.
  _set_busy(true);
  _clear_report_for_run();
  _key_accepted = false;
  // Copied before the move below empties inputs.
  const QString set_num = qs(inputs.set_num);
  _runner->start(std::move(inputs));

  _settings.setValue(QStringLiteral("set_num"), set_num);
  _save_paths();
}

void MainWindow::_clear_report_for_run() {
  // Kept for a job that is cancelled at the folder question.
  _previous_report = _last_result ? _log->toPlainText() : QString();
  _previous_result = _last_result;
  _showing_error = false;
  _log->clear();
  // Hidden, not dropped: a cancel at the folder question brings them back.
  _plate_pictures->setVisible(false);
  _last_result.reset();
  _open_btn->setEnabled(false);
}

void MainWindow::_on_progress(int current, int total, const QString& message) {
  // A total of 0 leaves the bar's range and value as they were; the message is still shown.
  if (total > 0) {
    _progress_bar->setMaximum(total);
    _progress_bar->setValue(current);
  }
  _progress_label->setText(message);
  _status_bar->showMessage(message);
}

void MainWindow::_set_busy(bool busy) {
  // The stop button is re-enabled on every busy start, because _request_stop disables it for the
  // rest of a job.
  _ldraw_fetch->fetch_button()->setEnabled(!busy);
  _run_btn->setEnabled(!busy);
  _orca_btn->setEnabled(!busy);
  _bambu_btn->setEnabled(!busy);
  _progress_bar->setVisible(busy);
  _stop_btn->setVisible(busy);
  _stop_btn->setEnabled(busy);
  if (!busy) _progress_label->clear();
}

void MainWindow::_on_fetching_changed(bool fetching) {
  // A run reads the library that the fetch may be replacing.
  for (auto* b : {_run_btn, _orca_btn, _bambu_btn}) b->setEnabled(!fetching && !job_running());
}

void MainWindow::_request_stop() {
  // When the runner refuses, nothing changes and the button stays usable.
  if (!_runner->request_stop()) return;
  _stop_btn->setEnabled(false);
  _status_bar->showMessage(QStringLiteral("Stopping at the next safe point…"));
}

void MainWindow::_warn(const QString& message, QWidget* field) {
  // The last run's error no longer applies to what the user is doing now.
  if (_showing_error) {
    _log->clear();
    _status_bar->showMessage(QStringLiteral("Ready"));
    _showing_error = false;
  }
  QMessageBox::warning(this, QStringLiteral("Warning"), message);
  if (field) _focus_field(field);
}

void MainWindow::_focus_field(QWidget* field) {
  // The focus alone does not scroll the form: typing would go into a field
  // out of sight.
  _form_scroll->ensureWidgetVisible(field);
  field->setFocus(Qt::OtherFocusReason);
}

// Runs after every job, in addition to the outcome slot. It is the one place that saves the key
// and continues a pending close.
void MainWindow::_on_job_ended(bool answered) {
  _set_busy(false);
  if (!answered) {
    // Cancelled at the folder question: nothing was written, and the last
    // report is still true.
    if (_previous_result) {
      _last_result = _previous_result;
      _log->setPlainText(_previous_report);
      _plate_pictures->setVisible(_plate_pictures->has_pictures());
      _open_btn->setEnabled(true);
    }
    _status_bar->showMessage(QStringLiteral("Cancelled — nothing was changed"));
  }
  // Saved only now that the job has ended, so a store's prompt does not
  // come up beside the job's own questions.
  if (_key_accepted && _runner->inputs()) _key_keeper->save(qs(_runner->inputs()->api_key));
  _key_accepted = false;
  // A close that was put off by closeEvent resumes here.
  if (_close_requested) _close_when_idle();
}

// ---------------------------------------------------------------- outcome

void MainWindow::_on_succeeded(const core::JobPayload& payload) {
  // A successful set run has used its key, so the key counts as accepted here even if the job
  // never asked a question.
  _note_key_accepted();
  _set_busy(false);
  _last_result = payload.result;
  // The naming label is read now, not at the job's start.
  _log->setPlainText(qs(core::report_text(payload.result, payload.three_mf, naming_mode())));
  // Only 3MF runs carry projects; an STL-only run clears any pictures left from an earlier run.
  if (payload.three_mf)
    _plate_pictures->show_projects(*payload.three_mf);
  else
    _plate_pictures->clear();
  _open_btn->setEnabled(true);
  _status_bar->showMessage(qs(core::status_text(payload.result, payload.three_mf)));
}

void MainWindow::_on_error(const QString& message) {
  _set_busy(false);
  // Lets the next _warn clear this error report.
  _showing_error = true;
  _log->setPlainText(QStringLiteral("❌ Error:\n") + message);
  _plate_pictures->clear();
  _status_bar->showMessage(QStringLiteral("Error"));
  QMessageBox::critical(this, QStringLiteral("Error"), message);
  // Rebrickable refused the key: the focus goes to the report that says so,
  // not into the key field, where the next keys typed would land unseen in a
  // password field.
  if (message.contains(QStringLiteral("Rebrickable API error 401"))) _log->setFocus();
}

void MainWindow::_on_stopped(const QString& message) {
  _set_busy(false);
  // Treated like an error, so the next warning clears the stop report too.
  _showing_error = true;
  _last_result.reset();
  _log->setPlainText(QStringLiteral("⏹ Stopped:\n") + message);
  _plate_pictures->clear();
  _open_btn->setEnabled(false);
  _status_bar->showMessage(QStringLiteral("Stopped"));
}

void MainWindow::open_result() {
  // Without a result there is no folder to open; the open button is disabled in that state as
  // well.
  if (!_last_result) return;
  const QString opener = QStringLiteral("xdg-open");
  const QString folder = qs(core::path_to_utf8(_last_result->output_dir));
  open_externally(this, opener, {folder}, QStringLiteral("folder"), folder);
}

void MainWindow::_open_support_page() {
  _open_url(QString::fromUtf8(core::config::SUPPORT_URL));
}

void MainWindow::_open_url(const QString& url) {
  // QDesktopServices starts xdg-open detached and calls that a success even
  // when xdg-open then finds no browser; its exit status tells.
  open_externally(this, QStringLiteral("xdg-open"), {url}, QStringLiteral("address"), url);
}

// ---------------------------------------------------------------- fit test

std::optional<std::filesystem::path> MainWindow::_fit_test_library() {
  // Checked before the library, so a missing output folder is reported first.
  if (expand_home(_out_edit->text().trimmed()).isEmpty()) {
    QMessageBox::warning(this, QStringLiteral("Fit test"), QStringLiteral("Please select an output folder."));
    _out_edit->setFocus();
    return std::nullopt;
  }
  std::optional<std::filesystem::path> ldraw;
  QString problem;
  try {
    // find_library_dir may throw; its message is shown as the problem. A null result without an
    // exception gets the generic text below.
    ldraw = core::ldraw_library::find_library_dir(expand_home(_ldraw_edit->text().trimmed()).toStdString());
  } catch (const std::exception& e) {
    problem = qs(core::user_message(e));
  }
  if (!ldraw && problem.isEmpty())
    problem =
        QStringLiteral("The fit test converts its parts from an LDraw parts library: choose its folder.");
  if (!problem.isEmpty()) {
    QMessageBox::warning(this, QStringLiteral("Fit test"), problem);
    _ldraw_edit->setFocus();
    return std::nullopt;
  }
  return ldraw;
}

// The fit test runs on a thread of its own (converting ten parts takes a
// moment); the window stays usable and the report says where it went.
void MainWindow::_start_fit_test() {
  // At most one fit test at a time, and none while a job runs. The button is also disabled until
  // the thread finishes.
  if (job_running() || _fit_thread) return;
  const auto library = _fit_test_library();
  if (!library) return;
  // Shared between the worker and the finished handler. The worker writes it and the handler reads
  // it only after the thread has ended, so the two never touch it at once.
  auto outcome = std::make_shared<QString>();
  const std::filesystem::path out_dir =
      core::path_from_utf8(expand_home(_out_edit->text().trimmed()).toStdString());
  // The path and the library are captured by value, so the worker uses no widget and no window
  // state.
  _fit_thread = QThread::create([outcome, out_dir, library = *library] {
    try {
      QStringList written;
      // Writes ORCA then BAMBU. If either throws, the catch replaces the whole message, so paths
      // already written are not listed.
      for (const auto slicer : {core::SlicerVariant::ORCA, core::SlicerVariant::BAMBU})
        written << qs(core::path_to_utf8(core::write_fit_test(out_dir, slicer, library).project));
      *outcome = QStringLiteral("✅ Fit test:\n   ") + written.join(QStringLiteral("\n   ")) +
                 QStringLiteral(
                     "\n\nA 2×2 brick and a 2×2 plate at each allowance, left to right: −0.10, "
                     "−0.05, 0, +0.05, +0.10 mm.\nPrint it, press each pair onto real bricks, and set "
                     "the Fit allowance of the pair that holds like a real one.");
    } catch (const std::exception& e) {
      *outcome = QStringLiteral("❌ Fit test not written:\n") + qs(core::user_message(e));
    }
  });
  // A child of the window: a thread still here goes with it, after the wait.
  _fit_thread->setParent(this);
  _fit_test_btn->setEnabled(false);
  _status_bar->showMessage(QStringLiteral("Writing the fit test…"));
  // The handler's context is the window, so it runs on the window's thread. Clearing _fit_thread
  // lets a new fit test start.
  connect(_fit_thread, &QThread::finished, this, [this, outcome] {
    _log->setPlainText(*outcome);
    // The outcome's leading mark tells success from failure.
    _status_bar->showMessage(outcome->startsWith(QStringLiteral("✅")) ? QStringLiteral("Fit test written")
                                                                      : QStringLiteral("Error"));
    _fit_test_btn->setEnabled(true);
    _fit_thread->deleteLater();
    _fit_thread = nullptr;
    emit fit_test_done();
  });
  _fit_thread->start();
}

// ---------------------------------------------------------------- about

QString MainWindow::about_text() {
  // %1 is filled with APP_VERSION.
  return QStringLiteral(
             "<p><b>Tessaloom Desktop %1</b><br>STL set folders and 3MF print projects for LEGO-compatible "
             "parts.<br>Licence: MIT.</p>"
             "<p>Parts converted from LDraw come from the <b>LDraw.org Parts Library</b> "
             "(<a href=\"https://library.ldraw.org\">library.ldraw.org</a>), © LDraw.org and the authors "
             "named "
             "in each part, under the Creative Commons Attribution licence <b>CC BY 4.0</b> "
             "(<a "
             "href=\"https://creativecommons.org/licenses/by/4.0/\">creativecommons.org/licenses/by/4.0</a>;"
             " CAreadme.txt in the library). Its text goes with the converted STL files.</p>"
             "<p>Set parts lists come from the Rebrickable API.</p>")
      .arg(QString::fromUtf8(APP_VERSION));
}

void MainWindow::_show_about() {
  QMessageBox::about(this, QStringLiteral("About Tessaloom Desktop"), about_text());
}

// ---------------------------------------------------------------- settings

void MainWindow::_load_settings() {
  // A key that was never stored reads as an empty string, so the field stays empty and shows its
  // placeholder.
  _lib_edit->setText(_settings.value(QStringLiteral("library_path"), QString()).toString());
  _out_edit->setText(_settings.value(QStringLiteral("output_path"), QString()).toString());
  _ldraw_edit->setText(_settings.value(QStringLiteral("ldraw_path"), QString()).toString());
  _set_edit->setText(_settings.value(QStringLiteral("set_num"), QString()).toString());
  _moc_edit->setText(_settings.value(QStringLiteral("moc_path"), QString()).toString());
  // Called after the LDraw field has its saved path, so the fetch row checks that folder.
  _ldraw_fetch->refresh();
  _stud_allowance_spin->setValue(_settings.value(QStringLiteral("stud_allowance_mm"), 0.0).toDouble());
  // A missing value gives 0, that is, no cap per plate.
  _plate_cap_spin->setValue(_settings.value(QStringLiteral("max_per_plate"), 0).toInt());
  // The key may arrive after the window is gone; the QPointer turns the callback into a no-op
  // then.
  _key_keeper->load([self = QPointer<MainWindow>(this)](const QString& key) {
    if (!self) return;
    // A key the user has typed meanwhile wins.
    if (!key.isEmpty() && self->_api_edit->text().isEmpty()) self->_api_edit->setText(key);
    // Emitted whether or not a key was found.
    emit self->api_key_loaded();
  });
}

// The set number is not saved here: _run stores it, and closing should not overwrite it with
// half-typed text.
void MainWindow::_save_paths() {
  _settings.setValue(QStringLiteral("library_path"), _lib_edit->text().trimmed());
  _settings.setValue(QStringLiteral("output_path"), _out_edit->text().trimmed());
  _settings.setValue(QStringLiteral("ldraw_path"), _ldraw_edit->text().trimmed());
  _settings.setValue(QStringLiteral("moc_path"), _moc_edit->text().trimmed());
  _settings.setValue(QStringLiteral("max_per_plate"), max_per_plate());
  _settings.setValue(QStringLiteral("stud_allowance_mm"), _stud_allowance_spin->value());
}

void MainWindow::_note_key_accepted() {
  // A MOC run does not use the key, so it says nothing about it.
  if (_runner->inputs() && _runner->inputs()->moc_path.empty()) _key_accepted = true;
}

void MainWindow::show_key_not_saved(KeyStore::Outcome outcome) {
  // Done means the key was stored, so no note is shown.
  if (outcome == KeyStore::Outcome::Done) return;
  _show_key_note(
      outcome == KeyStore::Outcome::NoStore
          ? QStringLiteral(
                "⚠️ This system has no password store: the key is kept until you close Tessaloom.")
          : QStringLiteral(
                "⚠️ The key was not saved in the password store: it is kept until you close Tessaloom."));
}

void MainWindow::_show_key_note(const QString& text) {
  _key_note->setText(text);
  _key_note->show();
}

// ---------------------------------------------------------------- closing

void MainWindow::closeEvent(QCloseEvent* event) {
  // A stopped fetch keeps what it downloaded for the next one, and ends
  // within a moment.
  if (ldraw_fetch_running()) _ldraw_fetch->stop_and_wait();
  // Idle: the paths are saved, a key emptied from the field is forgotten, and the window closes.
  if (!job_running()) {
    _save_paths();
    _key_keeper->forget_if_emptied(_api_edit->text());
    event->accept();
    return;
  }
  // Ignored, so the window stays open while a job runs.
  event->ignore();
  // While an earlier choice is still pending, further close attempts do nothing.
  if (_close_requested) return;
  // Compared against the value of the choice, so its order follows the three buttons passed below.
  enum { STOP_AND_CLOSE, CLOSE_WHEN_DONE, KEEP_OPEN };
  const int choice = ask_question(
      this, QMessageBox::Question, QStringLiteral("Job still running"),
      QStringLiteral("A job is still running.\nStop it and close, or close the window when it has finished?"),
      {},
      {{QStringLiteral("Stop and close"), QMessageBox::DestructiveRole},
       {QStringLiteral("Close when finished"), QMessageBox::AcceptRole},
       {QStringLiteral("Keep open"), QMessageBox::RejectRole}});
  if (choice == KEEP_OPEN) return;
  _close_requested = true;
  // The close is posted rather than called, so that this closeEvent returns before the next one
  // starts.
  if (!job_running()) {  // it ended while the question was open
    QTimer::singleShot(0, this, &MainWindow::_close_when_idle);
    return;
  }
  // Either way the window closes once _on_job_ended sees _close_requested.
  if (choice == STOP_AND_CLOSE) {
    _request_stop();
    _status_bar->showMessage(QStringLiteral("Stopping; the window closes when the job has stopped…"));
  } else {
    _status_bar->showMessage(QStringLiteral("The window closes when the job has finished…"));
  }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // Outside a dialog Qt presses a focused button only with Space.
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    auto* button = qobject_cast<QPushButton*>(watched);
    if (button && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        key->modifiers() == Qt::NoModifier) {
      // Auto-repeat is ignored, so a held Enter presses once. The key is consumed even when the
      // button is disabled.
      if (button->isEnabled() && !key->isAutoRepeat()) button->animateClick();
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::_close_when_idle() {
  // Let a report or error box that is still open be read first.
  if (QApplication::activeModalWidget() || job_running()) {
    QTimer::singleShot(100, this, &MainWindow::_close_when_idle);
    return;
  }
  close();
}

}  // namespace tessaloom::ui
