// The one window of the desktop program.
#pragma once

#include <QButtonGroup>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSettings>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QThread>
#include <QTextEdit>
#include <QVBoxLayout>
#include <functional>
#include <optional>
#include <utility>

#include "core/records.h"
#include "ui/assembly_worker.h"
#include "ui/key_store.h"
#include "ui/ldraw_fetch_worker.h"
#include "ui/plate_pictures_view.h"

namespace tessaloom::ui {

inline constexpr const char* APP_VERSION = "1.0.5";

// Service and user name of the API key in the credential store.
inline constexpr const char* KEYCHAIN_SERVICE = "Tessaloom";
inline constexpr const char* KEYCHAIN_USER = "rebrickable_api_key";
// Settings key: true once a key has been saved in the credential store, so a
// start without it never touches the store.
inline constexpr const char* API_KEY_IN_STORE = "api_key_in_store";

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  // Waits for a running job (answering a pending folder question with
  // "cancel"), so no thread is destroyed while it runs.
  ~MainWindow() override;

  // Mode properties, read at the moment they are used.
  core::NamingMode _naming_mode() const;
  bool _prefer_supports() const;
  core::SourceMode _source_mode() const;
  // Parts a 3MF plate takes at most; 0: as many as fit.
  int _max_per_plate() const;
  // The job's inputs as the fields and choices give them.
  core::JobInputs _job_inputs(core::OutputMode output_mode) const;

  // True while a job's thread is running.
  bool job_running() const;
  // True while the LDraw parts library is being fetched.
  bool ldraw_fetch_running() const;
  // The About box's text: the program, its licence and the LDraw library's.
  static QString about_text();

  // Says in the window why the key lives only in the field: no store on this
  // system, or a store that did not take it (its prompt was cancelled).
  void _show_key_not_saved(KeyStore::Outcome outcome);

  QSettings settings;
  QPointer<AssemblyWorker> worker;
  std::optional<core::AssemblyResult> _last_result;

  QLineEdit* lib_edit = nullptr;
  QPushButton* _lib_browse_btn = nullptr;
  QLineEdit* out_edit = nullptr;
  QLineEdit* ldraw_edit = nullptr;
  QPushButton* _ldraw_browse_btn = nullptr;
  // mm added to the outer radius of the studs of converted LDraw parts.
  QDoubleSpinBox* stud_allowance_spin = nullptr;
  QLineEdit* api_edit = nullptr;
  QLineEdit* set_edit = nullptr;
  QLineEdit* moc_edit = nullptr;

  QRadioButton* radio_keep = nullptr;
  QRadioButton* radio_standard = nullptr;
  QRadioButton* radio_no_supports = nullptr;
  QRadioButton* radio_with_supports = nullptr;
  QRadioButton* radio_local_only = nullptr;
  QRadioButton* radio_local_server = nullptr;
  QRadioButton* radio_server_only = nullptr;
  QRadioButton* radio_ldraw_only = nullptr;
  QButtonGroup* _naming_group = nullptr;
  QButtonGroup* _supports_group = nullptr;
  QButtonGroup* _source_group = nullptr;
  // Parts a 3MF plate takes at most; 0 ("as many as fit"): no cap.
  QSpinBox* plate_cap_spin = nullptr;

  // Writes the fit test's projects (Orca and Bambu) into the output folder.
  QPushButton* fit_test_btn = nullptr;
  QPushButton* run_btn = nullptr;
  QPushButton* orca_btn = nullptr;
  QPushButton* bambu_btn = nullptr;
  QPushButton* stop_btn = nullptr;
  QProgressBar* progress_bar = nullptr;
  QLabel* progress_label = nullptr;
  QTextEdit* log = nullptr;
  // The plate pictures of the last 3MF run's projects, under the report.
  PlatePicturesView* plate_pictures = nullptr;
  QPushButton* open_btn = nullptr;
  QPushButton* support_btn = nullptr;
  QPushButton* about_btn = nullptr;
  // Under the LDraw field: the library fetched in one step ("Download …" when
  // none is found, "Update …" for the one fetched before), its progress,
  // stop and outcome.
  QPushButton* ldraw_fetch_btn = nullptr;
  QProgressBar* ldraw_fetch_bar = nullptr;
  QPushButton* ldraw_fetch_stop_btn = nullptr;
  QLabel* ldraw_fetch_label = nullptr;
  QPointer<LdrawFetchWorker> ldraw_fetcher;
  QStatusBar* status_bar = nullptr;
  // Shown once a key could not be saved: it then lives only in the field.
  QLabel* _key_note = nullptr;
  // The library row and its hint, or in "Server only" and "LDraw only" mode a note in their place.
  QStackedWidget* _library_stack = nullptr;
  // The form above the start buttons; it scrolls when the window is short.
  QScrollArea* _form_scroll = nullptr;
  // The settings and the assemble box: side by side in a wide window.
  QBoxLayout* _form_columns = nullptr;
  QGroupBox* _result_box = nullptr;

 public slots:
  void _start_fit_test();
  void _start_stl_only();
  void _start_orca_3mf();
  void _start_bambu_3mf();
  void _run(tessaloom::core::OutputMode output_mode);

  void _pick_moc_file();
  void _pick_library();
  void _pick_output();
  void _pick_ldraw();
  void _on_source_mode_changed();

  void _on_progress(int current, int total, const QString& message);
  void _on_finished(const tessaloom::core::JobPayload& payload);
  void _on_error(const QString& message);
  void _on_stopped(const QString& message);
  void _request_stop();
  void _on_folder_conflict(const QString& folder);
  void _on_large_run(qulonglong pieces, qulonglong bytes);
  void _open_result();
  void _open_support_page();
  void _open_url(const QString& url);
  void _fetch_ldraw();
  void _stop_ldraw_fetch();
  // The download button's text and the STL field's hint follow the LDraw library found.
  void _refresh_ldraw_fetch();
  void _show_about();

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

 private:
  QPointer<QThread> _fit_thread;
  void _init_ui();
  // One builder per group of the window, called by _init_ui in the order of
  // the form (which is also the order of Tab).
  QHBoxLayout* _build_heading();
  QGroupBox* _build_settings_box();
  QStackedWidget* _build_library_slot();
  QHBoxLayout* _build_ldraw_fetch_row();
  void _set_fetching(bool fetching);
  void _add_fit_allowance(QHBoxLayout* row);
  void _add_api_key_rows(QVBoxLayout* layout);
  QGroupBox* _build_assemble_box();
  void _add_parts_list_rows(QVBoxLayout* layout);
  QHBoxLayout* _build_choice_row();
  QVBoxLayout* _build_source_group();
  QWidget* _build_run_strip();
  QHBoxLayout* _build_run_buttons();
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

  // The job's inputs as the fields and choices give them.

  // The field in which the user puts `input` right.
  QLineEdit* _field_of(core::InputField input) const;
  void _set_busy(bool busy);
  // Warns, then puts the focus into `field` (the field at fault).
  void _warn(const QString& message, QWidget* field = nullptr);
  // Scrolls the form to `field` and puts the focus there.
  void _focus_field(QWidget* field);
  void _load_settings();
  // The path fields as typed, so they come back at the next start.
  void _save_paths();
  // The current job is a set run that got past the parts list, so Rebrickable took its key.
  void _note_key_accepted();
  // Keeps a key that Rebrickable accepted in the credential store.
  void _save_api_key(const QString& key);
  // Deletes the stored key when the user has emptied its field.
  void _forget_emptied_key();
  void _show_key_note(const QString& text);
  // Gives the key to `done`: at once without a credential store, after the
  // store's answer with one.
  void _load_api_key(std::function<void(const QString&)> done);
  void _on_thread_ended(quint64 job_id);
  void _close_when_idle();
  // The folder where a Browse… dialog opens: the one in `field`, or the
  // nearest folder above it that exists, or the home folder.
  QString _start_folder(const QLineEdit* field) const;
  // Runs `program` with `args`; when it cannot be started or fails, shows
  // `target` in a box from which it can be copied.
  void _open_externally(const QString& program, const QStringList& args, const QString& what,
                        const QString& target);
  void _show_unopened(const QString& what, const QString& target);
  void _fit_to_screen();

  quint64 _job_id = 0;  // the current worker's job number
  bool _close_requested = false;
  // The current job's set number once Rebrickable has completed it, for the
  // folder that a new name leads to.
  QString _resolved_set_num;
  bool _job_answered = false;  // the current job has sent finished or error
  // What the result box showed before the job started, back after a cancel.
  QString _previous_report;
  std::optional<core::AssemblyResult> _previous_result;
  bool _showing_error = false;  // the result box shows a failed run
  QString _stored_api_key;      // the key as the credential store holds it
  bool _key_accepted = false;   // the current job's key got a set's parts list
  QString _refused_key;         // a key the store did not take: not offered again in this session
};

}  // namespace tessaloom::ui
