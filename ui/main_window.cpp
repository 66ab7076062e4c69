#include "main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFontInfo>
#include <QFrame>
#include <QInputDialog>
#include <QMessageBox>
#include <QProcess>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdlib>
#include <filesystem>

#include "config.h"
#include "fsutil.h"
#include "key_store.h"
#include "log.h"
#include "report.h"

namespace tessaloom::ui {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return core::log::get("ui");
}

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// Host name of an address such as "https://host:8443/path"; the text itself
// when it does not parse as one.
QString host_of(const QString& address) {
  const QUrl url(address);
  return url.host().isEmpty() ? address : url.host();
}

// The parts server's host, as the client will contact it.
QString parts_server_host() {
  QString address = QString::fromUtf8(qgetenv("TESSALOOM_PARTS_SERVER"));
  if (address.isEmpty()) address = QString::fromUtf8(core::config::PARTS_SERVER_HOST);
  return address.isEmpty() ? QStringLiteral("the parts server") : host_of(address);
}

QString rebrickable_host() {
  return host_of(QString::fromUtf8(core::config::REBRICKABLE_API_KEY_URL));
}

QString with_tooltip_lines(const QString& first, const QString& second) {
  return first + "\n" + second;
}

QWidget* fixed_spacer(int width) {
  auto* w = new QWidget;
  w->setFixedWidth(width);
  return w;
}

const QString BUTTON_STYLE = QStringLiteral(
    "QPushButton { background:%1; color:white; border-radius:6px; font-weight:bold; padding:0 14px; }"
    "QPushButton:hover { background:%2; }"
    "QPushButton:disabled { background:#aaa; }");

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), settings(QStringLiteral("Tessaloom"), QStringLiteral("Desktop")) {
  _init_ui();
  _load_settings();
}

MainWindow::~MainWindow() {
  if (worker) {
    if (worker->isRunning()) {
      // A job waiting for a folder answer would wait for ever.
      worker->set_conflict_response(QStringLiteral("cancel"));
      worker->wait();
    }
    delete worker.data();
  }
}

// ---------------------------------------------------------------- layout

void MainWindow::_init_ui() {
  setWindowTitle(QStringLiteral("Tessaloom Desktop"));
  setMinimumSize(680, 400);
  resize(860, 760);

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget;
  auto* root = new QVBoxLayout(page);
  root->setContentsMargins(20, 16, 20, 16);
  root->setSpacing(14);
  scroll->setWidget(page);
  setCentralWidget(scroll);

  auto* heading = new QLabel(QStringLiteral("🧱 Tessaloom Desktop  v") + QString::fromUtf8(APP_VERSION));
  QFont heading_font = heading->font();
  heading_font.setPointSize(18);
  heading_font.setBold(true);
  heading->setFont(heading_font);
  root->addWidget(heading);

  auto* subtitle = new QLabel(QStringLiteral("Automatically assemble STL files from your personal library"));
  subtitle->setStyleSheet(QStringLiteral("color: gray;"));
  root->addWidget(subtitle);

  // Settings
  auto* settings_box = new QGroupBox(QStringLiteral("Settings"));
  auto* settings_layout = new QVBoxLayout(settings_box);
  auto [lib_row, lib_btn] =
      _path_row(QStringLiteral("STL Library:"), lib_edit, QStringLiteral("Folder containing your STL files…"),
                &MainWindow::_pick_library);
  _lib_browse_btn = lib_btn;
  settings_layout->addLayout(lib_row);
  settings_layout->addLayout(_hint(
      QStringLiteral("📁 Part number must be present anywhere in the filename and be separated by any symbol"
                     "  —  e.g. 3001_Brick.stl · Brick-3001.stl · tile.3001.stl")));
  settings_layout->addLayout(_path_row(QStringLiteral("Output folder:"), out_edit,
                                       QStringLiteral("Where to save assembled sets…"),
                                       &MainWindow::_pick_output)
                                 .first);
  auto [ldraw_row, ldraw_btn] = _path_row(
      QStringLiteral("LDraw library (optional):"), ldraw_edit,
      QStringLiteral("Folder with parts/ and p/ — empty: LDRAWDIR or ~/ldraw"), &MainWindow::_pick_ldraw);
  _ldraw_browse_btn = ldraw_btn;
  settings_layout->addLayout(ldraw_row);
  settings_layout->addLayout(
      _hint(QStringLiteral("🧱 Parts that no STL source has are converted from the LDraw parts library "
                           "(ldraw.org; LDCad, LeoCAD and Studio users already have it)")));

  auto* api_row = new QHBoxLayout;
  auto* api_label = new QLabel(QStringLiteral("API key:"));
  api_label->setFixedWidth(90);
  api_edit = new QLineEdit;
  api_edit->setEchoMode(QLineEdit::Password);
  api_edit->setPlaceholderText(QStringLiteral("Rebrickable API key  (") + rebrickable_host() + "/api/)");
  api_row->addWidget(api_label);
  api_row->addWidget(api_edit);
  api_row->addWidget(fixed_spacer(90));
  settings_layout->addLayout(api_row);
  settings_layout->addLayout(
      _hint(QStringLiteral("🔑 You need a free API key from <a href=\"%1\">%2</a>"
                           " — register and copy your key from the API section")
                .arg(QString::fromUtf8(core::config::REBRICKABLE_API_KEY_URL).toHtmlEscaped(),
                     rebrickable_host().toHtmlEscaped()),
            95, true));
  root->addWidget(settings_box);

  // Assemble set
  auto* assemble_box = new QGroupBox(QStringLiteral("Assemble set"));
  auto* assemble_layout = new QVBoxLayout(assemble_box);

  auto* set_row = new QHBoxLayout;
  set_row->addWidget(new QLabel(QStringLiteral("Set number:")));
  set_edit = new QLineEdit;
  set_edit->setPlaceholderText(QStringLiteral("e.g. 75344-1"));
  set_edit->setFixedWidth(180);
  set_row->addWidget(set_edit);
  set_row->addStretch();
  assemble_layout->addLayout(set_row);

  auto* moc_row = new QHBoxLayout;
  moc_row->addWidget(new QLabel(QStringLiteral("MOC file:    ")));
  moc_edit = new QLineEdit;
  moc_edit->setPlaceholderText(QStringLiteral("Or load a MOC parts list file…"));
  moc_row->addWidget(moc_edit);
  auto* moc_btn = new QPushButton(QStringLiteral("Browse…"));
  moc_btn->setFixedWidth(90);
  connect(moc_btn, &QPushButton::clicked, this, &MainWindow::_pick_moc_file);
  moc_row->addWidget(moc_btn);
  assemble_layout->addLayout(moc_row);
  assemble_layout->addLayout(
      _hint(QStringLiteral("Supported formats: .bsx · .pbg · .ldr · .mpd · .io · .csv (Rebrickable only)")));

  radio_keep = new QRadioButton(QStringLiteral("Keep original names"));
  radio_keep->setToolTip(
      with_tooltip_lines(QStringLiteral("Files are copied with their original names."),
                         QStringLiteral("Copies are numbered: 3003-2'2_1.stl, 3003-2'2_2.stl")));
  radio_standard = new QRadioButton(QStringLiteral("Use standard names"));
  radio_standard->setToolTip(
      with_tooltip_lines(QStringLiteral("Files are renamed using the official Rebrickable part name."),
                         QStringLiteral("Copies are numbered: 3003_Brick_2x2_1.stl, 3003_Brick_2x2_2.stl")));
  _naming_group = new QButtonGroup(this);
  _naming_group->addButton(radio_keep);
  _naming_group->addButton(radio_standard);
  radio_keep->setChecked(true);
  assemble_layout->addLayout(_radio_row(QStringLiteral("File naming:"), {radio_keep, radio_standard}));

  radio_no_supports = new QRadioButton(QStringLiteral("Without supports"));
  radio_no_supports->setToolTip(
      with_tooltip_lines(QStringLiteral("Prefer files without supports."),
                         QStringLiteral("Falls back to with-supports version if not found.")));
  radio_with_supports = new QRadioButton(QStringLiteral("With supports"));
  radio_with_supports->setToolTip(
      with_tooltip_lines(QStringLiteral("Prefer files with supports."),
                         QStringLiteral("Falls back to without-supports version if not found.")));
  _supports_group = new QButtonGroup(this);
  _supports_group->addButton(radio_no_supports);
  _supports_group->addButton(radio_with_supports);
  radio_no_supports->setChecked(true);
  assemble_layout->addLayout(
      _radio_row(QStringLiteral("Supports:"), {radio_no_supports, radio_with_supports}));

  const QString server = parts_server_host();
  radio_local_only = new QRadioButton(QStringLiteral("📁 Local only"));
  radio_local_only->setToolTip(
      with_tooltip_lines(QStringLiteral("Use only your local STL library."),
                         QStringLiteral("Parts not found locally are listed as missing.")));
  radio_local_server = new QRadioButton(QStringLiteral("📁+🌐 Local + Server"));
  radio_local_server->setToolTip(
      with_tooltip_lines(QStringLiteral("Search local library first."),
                         QStringLiteral("Parts not found locally are downloaded from ") + server + "."));
  radio_server_only = new QRadioButton(QStringLiteral("🌐 Server only"));
  radio_server_only->setToolTip(
      with_tooltip_lines(QStringLiteral("Download all STL files from ") + server + ".",
                         QStringLiteral("No local library needed — great for new users.")));
  _source_group = new QButtonGroup(this);
  for (auto* b : {radio_local_only, radio_local_server, radio_server_only}) {
    _source_group->addButton(b);
    connect(b, &QRadioButton::toggled, this, &MainWindow::_on_source_mode_changed);
  }
  radio_local_only->setChecked(true);
  assemble_layout->addLayout(
      _radio_row(QStringLiteral("Source:"), {radio_local_only, radio_local_server, radio_server_only}));

  assemble_layout->addSpacing(8);

  auto* button_row = new QHBoxLayout;
  button_row->addStretch();
  run_btn = new QPushButton(QStringLiteral("📂  Create STL folder"));
  orca_btn = new QPushButton(QStringLiteral("🟠  Build 3MF (Orca)"));
  bambu_btn = new QPushButton(QStringLiteral("🟢  Build 3MF (Bambu)"));
  run_btn->setToolTip(QStringLiteral("Copy STL files into colour subfolders and write the Excel parts list"));
  // A 3MF file holds at most 360 parts (the batch builder's limit).
  orca_btn->setToolTip(QStringLiteral(
      "Create STL folder + Excel + one or more .3mf files for Orca Slicer (≤360 parts per file)"));
  bambu_btn->setToolTip(QStringLiteral(
      "Create STL folder + Excel + one or more .3mf files for Bambu Studio (≤360 parts per file)"));
  run_btn->setStyleSheet(BUTTON_STYLE.arg(QStringLiteral("#1a73e8"), QStringLiteral("#1558b0")));
  orca_btn->setStyleSheet(BUTTON_STYLE.arg(QStringLiteral("#ec6608"), QStringLiteral("#c25404")));
  bambu_btn->setStyleSheet(BUTTON_STYLE.arg(QStringLiteral("#2ea14e"), QStringLiteral("#247c3d")));
  for (auto* b : {run_btn, orca_btn, bambu_btn}) {
    b->setFixedHeight(36);
    button_row->addWidget(b);
  }
  button_row->addStretch();
  connect(run_btn, &QPushButton::clicked, this, &MainWindow::_start_stl_only);
  connect(orca_btn, &QPushButton::clicked, this, &MainWindow::_start_orca_3mf);
  connect(bambu_btn, &QPushButton::clicked, this, &MainWindow::_start_bambu_3mf);
  assemble_layout->addLayout(button_row);

  progress_bar = new QProgressBar;
  progress_bar->setVisible(false);
  progress_bar->setFixedHeight(16);
  assemble_layout->addWidget(progress_bar);
  progress_label = new QLabel;
  progress_label->setStyleSheet(QStringLiteral("color: gray; font-size: 12px;"));
  progress_label->setFixedHeight(18);
  assemble_layout->addWidget(progress_label);
  root->addWidget(assemble_box);

  // Result
  auto* result_box = new QGroupBox(QStringLiteral("Result"));
  auto* result_layout = new QVBoxLayout(result_box);
  log = new QTextEdit;
  log->setReadOnly(true);
  log->setAcceptRichText(false);
  // "Courier", or the font the system gives for it, then colour emoji.
  QFont log_font(QStringLiteral("Courier"), 11);
  log_font.setFamilies(
      {QStringLiteral("Courier"), QFontInfo(log_font).family(), QStringLiteral("Noto Color Emoji")});
  log->setFont(log_font);
  log->setMinimumHeight(160);
  result_layout->addWidget(log);
  auto* open_row = new QHBoxLayout;
  open_btn = new QPushButton(QStringLiteral("📂 Open output folder"));
  open_btn->setEnabled(false);
  connect(open_btn, &QPushButton::clicked, this, &MainWindow::_open_result);
  open_row->addWidget(open_btn);
  open_row->addStretch();
  result_layout->addLayout(open_row);
  root->addWidget(result_box);

  // Status bar
  status_bar = new QStatusBar;
  setStatusBar(status_bar);
  status_bar->showMessage(QStringLiteral("Ready"));
  support_btn = new QPushButton(QStringLiteral("Support Tessaloom"));
  support_btn->setToolTip(QStringLiteral("Open the Tessaloom Ko-fi page"));
  support_btn->setCursor(Qt::PointingHandCursor);
  support_btn->setStyleSheet(QStringLiteral(
      "QPushButton { background:#e3000b; color:white; border:0; border-radius:5px; padding:5px 12px; "
      "font-weight:bold; }QPushButton:hover { background:#b30009; }"));
  connect(support_btn, &QPushButton::clicked, this, &MainWindow::_open_support_page);
  status_bar->addPermanentWidget(support_btn);
}

std::pair<QHBoxLayout*, QPushButton*> MainWindow::_path_row(const QString& label, QLineEdit*& edit,
                                                            const QString& placeholder,
                                                            void (MainWindow::*callback)()) {
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(label));
  edit = new QLineEdit;
  edit->setPlaceholderText(placeholder);
  row->addWidget(edit);
  auto* button = new QPushButton(QStringLiteral("Browse…"));
  button->setFixedWidth(90);
  connect(button, &QPushButton::clicked, this, callback);
  row->addWidget(button);
  return {row, button};
}

QHBoxLayout* MainWindow::_hint(const QString& text, int indent, bool link) {
  auto* row = new QHBoxLayout;
  row->addWidget(fixed_spacer(indent));
  auto* label = new QLabel(text);
  label->setStyleSheet(QStringLiteral("color: gray; font-size: 11px;"));
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  if (link) {
    label->setTextFormat(Qt::RichText);
    label->setOpenExternalLinks(true);
  }
  row->addWidget(label);
  row->addWidget(fixed_spacer(90));
  return row;
}

QHBoxLayout* MainWindow::_radio_row(const QString& label, const QList<QRadioButton*>& buttons) {
  auto* outer = new QHBoxLayout;
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(8);
  auto* title = new QLabel(label);
  title->setFixedWidth(90);
  outer->addWidget(title);
  auto* frame = new QFrame;
  frame->setStyleSheet(
      QStringLiteral("QFrame { background-color: rgba(255,255,255,0.06); border-radius: 6px; }"));
  auto* inner = new QHBoxLayout(frame);
  inner->setContentsMargins(8, 6, 8, 6);
  inner->setSpacing(0);
  static constexpr int MIN_WIDTHS[] = {165, 175, 155};
  for (int i = 0; i < buttons.size(); ++i) {
    if (i < 3) buttons[i]->setMinimumWidth(MIN_WIDTHS[i]);
    inner->addWidget(buttons[i]);
  }
  inner->addStretch();
  outer->addWidget(frame);
  return outer;
}

// ---------------------------------------------------------------- modes

core::NamingMode MainWindow::_naming_mode() const {
  return radio_keep->isChecked() ? core::NamingMode::KEEP_ORIGINAL : core::NamingMode::STANDARD;
}

bool MainWindow::_prefer_supports() const {
  return radio_with_supports->isChecked();
}

core::SourceMode MainWindow::_source_mode() const {
  if (radio_server_only->isChecked()) return core::SourceMode::SERVER_ONLY;
  if (radio_local_server->isChecked()) return core::SourceMode::LOCAL_SERVER;
  return core::SourceMode::LOCAL_ONLY;
}

bool MainWindow::job_running() const {
  return worker && worker->isRunning();
}

// ---------------------------------------------------------------- pickers

void MainWindow::_pick_moc_file() {
  const QString path = QFileDialog::getOpenFileName(
      this, QStringLiteral("Select MOC parts list file"), QString(),
      QStringLiteral("MOC files (*.bsx *.pbg *.ldr *.mpd *.io *.csv);;All files (*)"));
  if (!path.isEmpty()) moc_edit->setText(path);
}

void MainWindow::_pick_library() {
  const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Select STL library folder"));
  if (folder.isEmpty()) return;
  lib_edit->setText(folder);
  settings.setValue(QStringLiteral("library_path"), folder);
}

void MainWindow::_pick_output() {
  const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Select output folder"));
  if (folder.isEmpty()) return;
  out_edit->setText(folder);
  settings.setValue(QStringLiteral("output_path"), folder);
}

void MainWindow::_pick_ldraw() {
  const QString folder =
      QFileDialog::getExistingDirectory(this, QStringLiteral("Select LDraw library folder"));
  if (folder.isEmpty()) return;
  ldraw_edit->setText(folder);
  settings.setValue(QStringLiteral("ldraw_path"), folder);
}

void MainWindow::_on_source_mode_changed() {
  const bool local = !radio_server_only->isChecked();
  lib_edit->setVisible(local);
  _lib_browse_btn->setVisible(local);
}

// ---------------------------------------------------------------- runs

void MainWindow::_start_stl_only() {
  _run(QStringLiteral("stl_only"));
}
void MainWindow::_start_orca_3mf() {
  _run(QStringLiteral("3mf_orca"));
}
void MainWindow::_start_bambu_3mf() {
  _run(QStringLiteral("3mf_bambu"));
}

void MainWindow::_run(const QString& output_mode) {
  if (!run_btn->isEnabled()) return;  // busy: one job at a time

  const QString library_path = lib_edit->text().trimmed();
  const QString output_path = out_edit->text().trimmed();
  const QString set_num = set_edit->text().trimmed();
  const QString api_key = api_edit->text().trimmed();
  const QString moc_path = moc_edit->text().trimmed();

  if (_source_mode() != core::SourceMode::SERVER_ONLY && library_path.isEmpty()) {
    _warn(QStringLiteral("Please select your STL library folder."));
    return;
  }
  if (output_path.isEmpty()) {
    _warn(QStringLiteral("Please select an output folder."));
    return;
  }
  if (moc_path.isEmpty() && set_num.isEmpty()) {
    _warn(QStringLiteral("Please enter a set number or select a MOC file."));
    return;
  }
  if (moc_path.isEmpty() && api_key.isEmpty()) {
    _warn(QStringLiteral("Please enter your Rebrickable API key."));
    return;
  }

  _set_busy(true);
  log->clear();
  _last_result.reset();
  open_btn->setEnabled(false);

  // The previous job has ended (its results were shown); its thread may still
  // be returning from run(), so wait for that before letting it go.
  if (worker) {
    worker->wait();
    delete worker.data();
  }
  worker = new AssemblyWorker(set_num, api_key, library_path, output_path, _naming_mode(), moc_path,
                              _prefer_supports(), output_mode, _source_mode());
  worker->ldraw_path = ldraw_edit->text().trimmed();
  const quint64 job_id = ++_job_id;
  connect(worker, &AssemblyWorker::progress, this, &MainWindow::_on_progress, Qt::QueuedConnection);
  connect(worker, &AssemblyWorker::finished, this, &MainWindow::_on_finished, Qt::QueuedConnection);
  connect(worker, &AssemblyWorker::error, this, &MainWindow::_on_error, Qt::QueuedConnection);
  connect(worker, &AssemblyWorker::resolved_set_num, set_edit, &QLineEdit::setText, Qt::QueuedConnection);
  connect(worker, &AssemblyWorker::folder_conflict, this, &MainWindow::_on_folder_conflict,
          Qt::QueuedConnection);
  connect(
      worker, &QThread::finished, this, [this, job_id] { _on_thread_ended(job_id); }, Qt::QueuedConnection);

  logger()->info("Starting job: output mode {}, source mode {}, {}", output_mode.toStdString(),
                 std::string(core::to_string(_source_mode())),
                 moc_path.isEmpty() ? "set " + set_num.toStdString() : "MOC file " + moc_path.toStdString());
  worker->start();

  settings.setValue(QStringLiteral("set_num"), set_num);
  settings.setValue(QStringLiteral("ldraw_path"), ldraw_edit->text().trimmed());
  _save_api_key(api_key);
}

void MainWindow::_on_progress(int current, int total, const QString& message) {
  if (total > 0) {
    progress_bar->setMaximum(total);
    progress_bar->setValue(current);
  }
  progress_label->setText(message);
  status_bar->showMessage(message);
}

void MainWindow::_set_busy(bool busy) {
  run_btn->setEnabled(!busy);
  orca_btn->setEnabled(!busy);
  bambu_btn->setEnabled(!busy);
  progress_bar->setVisible(busy);
  if (!busy) progress_label->clear();
}

void MainWindow::_warn(const QString& message) {
  QMessageBox::warning(this, QStringLiteral("Warning"), message);
}

void MainWindow::_on_thread_ended(quint64 job_id) {
  if (job_id != _job_id) return;  // an earlier worker
  _set_busy(false);
  if (_close_requested) _close_when_idle();
}

// ---------------------------------------------------------------- outcome

void MainWindow::_on_finished(const core::JobPayload& payload) {
  _set_busy(false);
  _last_result = payload.result;
  // The naming label is read now, not at the job's start.
  log->setPlainText(qs(core::report_text(payload.result, payload.three_mf, _naming_mode())));
  open_btn->setEnabled(true);
  status_bar->showMessage(qs(core::status_text(payload.result, payload.three_mf)));
}

void MainWindow::_on_error(const QString& message) {
  _set_busy(false);
  log->setPlainText(QStringLiteral("❌ Error:\n") + message);
  status_bar->showMessage(QStringLiteral("Error"));
  QMessageBox::critical(this, QStringLiteral("Error"), message);
}

void MainWindow::_on_folder_conflict(const QString& folder) {
  const QString name = qs(core::path_to_utf8(core::path_from_utf8(folder.toStdString()).filename()));

  QMessageBox box(this);
  box.setWindowTitle(QStringLiteral("Folder already exists"));
  box.setTextFormat(Qt::RichText);
  box.setText(QStringLiteral("Folder <b>") + name.toHtmlEscaped() + QStringLiteral("</b> already exists."));
  box.setInformativeText(QStringLiteral("What would you like to do?"));
  auto* overwrite = box.addButton(QStringLiteral("Overwrite"), QMessageBox::DestructiveRole);
  auto* rename = box.addButton(QStringLiteral("New name"), QMessageBox::ActionRole);
  auto* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  box.setEscapeButton(cancel);
  box.exec();

  QString reply = QStringLiteral("cancel");
  if (box.clickedButton() == overwrite) {
    reply = QStringLiteral("overwrite");
  } else if (box.clickedButton() == rename) {
    bool ok = false;
    const QString text =
        QInputDialog::getText(this, QStringLiteral("New folder name"), QStringLiteral("Enter new name:"),
                              QLineEdit::Normal, QString(), &ok)
            .trimmed();
    if (ok && !text.isEmpty()) reply = QStringLiteral("rename:") + text;
  }
  if (worker) worker->set_conflict_response(reply);
}

void MainWindow::_open_result() {
  if (!_last_result) return;
#if defined(Q_OS_MACOS)
  const QString opener = QStringLiteral("open");
#elif defined(Q_OS_WIN)
  const QString opener = QStringLiteral("explorer");
#else
  const QString opener = QStringLiteral("xdg-open");
#endif
  // The folder is the one argument of the opener; no shell is involved. The
  // window does not wait: a file browser that stays in the foreground must
  // not freeze it.
  auto* process = new QProcess(this);
  process->setProgram(opener);
  process->setArguments({qs(core::path_to_utf8(_last_result->output_dir))});
  process->setStandardInputFile(QProcess::nullDevice());
  connect(process, &QProcess::finished, process, &QObject::deleteLater);
  connect(process, &QProcess::errorOccurred, process, [process, opener](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    logger()->warn("Could not start {}: {}", opener.toStdString(), process->errorString().toStdString());
    process->deleteLater();
  });
  process->start();
}

void MainWindow::_open_support_page() {
  QDesktopServices::openUrl(QUrl(QString::fromUtf8(core::config::SUPPORT_URL)));
}

// ---------------------------------------------------------------- settings

void MainWindow::_load_settings() {
  lib_edit->setText(settings.value(QStringLiteral("library_path"), QString()).toString());
  out_edit->setText(settings.value(QStringLiteral("output_path"), QString()).toString());
  ldraw_edit->setText(settings.value(QStringLiteral("ldraw_path"), QString()).toString());
  set_edit->setText(settings.value(QStringLiteral("set_num"), QString()).toString());
  _load_api_key([this](const QString& key) {
    // A key the user has typed meanwhile wins.
    if (!key.isEmpty() && api_edit->text().isEmpty()) api_edit->setText(key);
    emit api_key_loaded();
  });
}

void MainWindow::_load_api_key(std::function<void(const QString&)> done) {
  auto& store = KeyStore::instance();
  auto from_state = [this, done](KeyStore::State state) {
    if (state == KeyStore::State::Available)
      KeyStore::instance().read(QString::fromUtf8(KEYCHAIN_USER), done);
    else
      done(settings.value(QStringLiteral("api_key"), QString()).toString());
  };
  if (store.state() != KeyStore::State::Probing) {
    // Deliver later even so, like the store's own answer.
    QTimer::singleShot(0, this, [from_state, state = store.state()] { from_state(state); });
    return;
  }
  connect(
      &store, &KeyStore::probed, this,
      [from_state](bool available) {
        from_state(available ? KeyStore::State::Available : KeyStore::State::Unavailable);
      },
      Qt::SingleShotConnection);
}

void MainWindow::_save_api_key(const QString& key) {
  auto& store = KeyStore::instance();
  switch (store.state()) {
    case KeyStore::State::Available:
      store.write(QString::fromUtf8(KEYCHAIN_USER), key);
      return;
    case KeyStore::State::Unavailable:
      return;  // the key lives only in the field
    case KeyStore::State::Probing:
      // Save it once the store has answered (the newest key wins).
      connect(
          &store, &KeyStore::probed, this,
          [key](bool available) {
            if (available) KeyStore::instance().write(QString::fromUtf8(KEYCHAIN_USER), key);
          },
          Qt::SingleShotConnection);
      return;
  }
}

// ---------------------------------------------------------------- closing

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!job_running()) {
    event->accept();
    return;
  }
  event->ignore();
  if (_close_requested) return;
  const auto answer =
      QMessageBox::question(this, QStringLiteral("Job still running"),
                            QStringLiteral("A job is still running.\nClose the window when it has finished?"),
                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  _close_requested = true;
  status_bar->showMessage(QStringLiteral("The window closes when the job has finished…"));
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
