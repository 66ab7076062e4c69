// The one window of the desktop program: the form (main_window_form.cpp
// builds it), the start buttons and the report. The jobs run through a
// JobRunner, the LDraw download through a LdrawFetchRow, the API key is kept
// by an ApiKeyKeeper.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/base/records.h"
#include "core/job/job.h"
#include "ui/key_store.h"

class QBoxLayout;
class QButtonGroup;
class QDoubleSpinBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QSpinBox;
class QStackedWidget;
class QStatusBar;
class QTextEdit;
class QThread;
class QVBoxLayout;

namespace tessaloom::ui {

class ApiKeyKeeper;
class JobRunner;
class LdrawFetchRow;
class PlatePicturesView;

inline constexpr const char* APP_VERSION = "1.0.5";

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  // Waits for the LDraw download (stopped) and for a running job (declining
  // a question it asks), so no thread is destroyed while it runs.
  ~MainWindow() override;

  // Mode properties, read at the moment they are used.
  core::NamingMode naming_mode() const;
  bool prefer_supports() const;
  core::SourceMode source_mode() const;
  // Parts a 3MF plate takes at most; 0: as many as fit.
  int max_per_plate() const;
  // The job's inputs as the fields and choices give them.
  core::JobInputs job_inputs(core::OutputMode output_mode) const;
  // What the report shows: the last run's result, or nothing.
  const std::optional<core::AssemblyResult>& last_result() const { return _last_result; }

  // True while a job's thread is running.
  bool job_running() const;
  // True while the LDraw parts library is being fetched.
  bool ldraw_fetch_running() const;
  // The About box's text: the program, its licence and the LDraw library's.
  static QString about_text();

  // Says in the window why the key lives only in the field: no store on this
  // system, or a store that did not take it (its prompt was cancelled).
  void show_key_not_saved(KeyStore::Outcome outcome);

 public slots:
  // Opens the last run's set folder with the desktop's file browser.
  void open_result();

 signals:
  // The API key has been loaded (or found absent) after the start-up probe
  // of the credential store.
  void api_key_loaded();
  // The fit test has been written, or has failed (the report says which).
  void fit_test_done();

 protected:
  // Closing while a job runs asks whether to close once the job has ended;
  // the window stays open until then. The typed folders are saved.
  void closeEvent(QCloseEvent* event) override;
  // Enter on a focused push button presses it, as Space does.
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private slots:
  void _start_fit_test();
  void _start_stl_only();
  void _start_orca_3mf();
  void _start_bambu_3mf();

  void _pick_moc_file();
  void _pick_library();
  void _pick_output();
  void _pick_ldraw();
  void _on_source_mode_changed();

  void _on_progress(int current, int total, const QString& message);
  void _on_succeeded(const tessaloom::core::JobPayload& payload);
  void _on_error(const QString& message);
  void _on_stopped(const QString& message);
  void _on_job_ended(bool answered);
  void _request_stop();
  void _open_support_page();
  void _open_url(const QString& url);
  void _show_about();

 private:
  // ---- the form (main_window_form.cpp)
  void _init_ui();
  void _name_widgets();
  // One builder per group of the window, called by _init_ui in the order of
  // the form (which is also the order of Tab).
  QHBoxLayout* _build_heading();
  QGroupBox* _build_settings_box();
  QStackedWidget* _build_library_slot();
  QVBoxLayout* _build_ldraw_block();
  void _add_fit_allowance(QHBoxLayout* row);
  void _add_api_key_rows(QVBoxLayout* layout);
  QGroupBox* _build_assemble_box();
  void _add_parts_list_rows(QVBoxLayout* layout);
  QHBoxLayout* _build_choice_row();
  QVBoxLayout* _build_source_group();
  QWidget* _build_run_strip();
  QHBoxLayout* _build_run_buttons();
  void _add_plate_cap(QHBoxLayout* row);
  QGroupBox* _build_result_box();
  void _build_status_bar();
  // A label, a field and its Browse… button; `tooltip` goes on the label and the field.
  std::pair<QHBoxLayout*, QPushButton*> _path_row(const QString& label, QLineEdit*& edit,
                                                  const QString& placeholder, void (MainWindow::*callback)(),
                                                  const QString& tooltip = {});
  // One line of grey text under a field.
  QHBoxLayout* _hint(const QString& text, bool link = false);
  // A title over a column of radio buttons.
  QVBoxLayout* _choice_group(const QString& label, const QList<QRadioButton*>& buttons);
  // Two columns in a window `window_width` wide, one in a narrower one.
  void _arrange_form(int window_width);
  void _fit_to_screen();

  // ---- runs
  void _run(core::OutputMode output_mode);
  // Clears the report for a new run, keeping the last one for a cancel.
  void _clear_report_for_run();
  // The field in which the user puts `input` right.
  QLineEdit* _field_of(core::InputField input) const;
  void _set_busy(bool busy);
  // The LDraw download started or ended: the runs wait meanwhile.
  void _on_fetching_changed(bool fetching);
  // Warns, then puts the focus into `field` (the field at fault).
  void _warn(const QString& message, QWidget* field = nullptr);
  // Scrolls the form to `field` and puts the focus there.
  void _focus_field(QWidget* field);
  // The folder where a Browse… dialog opens: the one in `field`, or the
  // nearest folder above it that exists, or the home folder.
  QString _start_folder(const QLineEdit* field) const;
  // The fit test needs an output folder and an LDraw library: the library,
  // or nothing after a warning.
  std::optional<std::filesystem::path> _fit_test_library();

  // ---- settings and the API key
  void _load_settings();
  // The path fields as typed, so they come back at the next start.
  void _save_paths();
  // The current job is a set run that got past the parts list, so Rebrickable took its key.
  void _note_key_accepted();
  void _show_key_note(const QString& text);

  // ---- closing
  void _close_when_idle();

  QSettings _settings;
  JobRunner* _runner = nullptr;
  ApiKeyKeeper* _key_keeper = nullptr;
  LdrawFetchRow* _ldraw_fetch = nullptr;
  QPointer<QThread> _fit_thread;
  std::optional<core::AssemblyResult> _last_result;

  // The form's widgets; those that the tests reach have object names.
  QLineEdit* _lib_edit = nullptr;
  QPushButton* _lib_browse_btn = nullptr;
  QLineEdit* _out_edit = nullptr;
  QLineEdit* _ldraw_edit = nullptr;
  QPushButton* _ldraw_browse_btn = nullptr;
  // mm added to the outer radius of the studs of converted LDraw parts.
  QDoubleSpinBox* _stud_allowance_spin = nullptr;
  QLineEdit* _api_edit = nullptr;
  QLineEdit* _set_edit = nullptr;
  QLineEdit* _moc_edit = nullptr;
  QRadioButton* _radio_keep = nullptr;
  QRadioButton* _radio_standard = nullptr;
  QRadioButton* _radio_no_supports = nullptr;
  QRadioButton* _radio_with_supports = nullptr;
  QRadioButton* _radio_local_only = nullptr;
  QRadioButton* _radio_local_server = nullptr;
  QRadioButton* _radio_server_only = nullptr;
  QRadioButton* _radio_ldraw_only = nullptr;
  QButtonGroup* _naming_group = nullptr;
  QButtonGroup* _supports_group = nullptr;
  QButtonGroup* _source_group = nullptr;
  // Parts a 3MF plate takes at most; 0 ("as many as fit"): no cap.
  QSpinBox* _plate_cap_spin = nullptr;
  // Writes the fit test's projects (Orca and Bambu) into the output folder.
  QPushButton* _fit_test_btn = nullptr;
  QPushButton* _run_btn = nullptr;
  QPushButton* _orca_btn = nullptr;
  QPushButton* _bambu_btn = nullptr;
  QPushButton* _stop_btn = nullptr;
  QProgressBar* _progress_bar = nullptr;
  QLabel* _progress_label = nullptr;
  QTextEdit* _log = nullptr;
  // The plate pictures of the last 3MF run's projects, under the report.
  PlatePicturesView* _plate_pictures = nullptr;
  QPushButton* _open_btn = nullptr;
  QPushButton* _support_btn = nullptr;
  QPushButton* _about_btn = nullptr;
  QStatusBar* _status_bar = nullptr;
  // Shown once a key could not be saved: it then lives only in the field.
  QLabel* _key_note = nullptr;
  // The library row and its hint, or in "Server only" and "LDraw only" mode a note in their place.
  QStackedWidget* _library_stack = nullptr;
  // The form above the start buttons; it scrolls when the window is short.
  QScrollArea* _form_scroll = nullptr;
  // The settings and the assemble box: side by side in a wide window.
  QBoxLayout* _form_columns = nullptr;
  QGroupBox* _result_box = nullptr;

  bool _close_requested = false;
  // What the result box showed before the job started, back after a cancel.
  QString _previous_report;
  std::optional<core::AssemblyResult> _previous_result;
  bool _showing_error = false;  // the result box shows a failed run
  bool _key_accepted = false;   // the current job's key got a set's parts list
};

}  // namespace tessaloom::ui
