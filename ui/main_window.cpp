#include "ui/main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFrame>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QTextDocumentFragment>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdlib>
#include <filesystem>

#include "core/assembler.h"
#include "core/config.h"
#include "core/error.h"
#include "core/fit_test.h"
#include "core/ldraw_library.h"
#include "core/fsutil.h"
#include "core/ldraw_fetch.h"
#include "core/log.h"
#include "core/report.h"
#include "core/set_folder.h"
#include "ui/key_store.h"
#include "ui/startup.h"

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

// "Courier" where it exists, else a fixed-width family that does: a name
// that exists nowhere would leave the digits to the next family in the list,
// the emoji font.
QString monospace_family() {
  for (const char* name : {"Courier", "Courier New", "DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono"})
    if (QFontDatabase::hasFamily(QString::fromUtf8(name))) return QString::fromUtf8(name);
  return QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family();
}

// Where the hints under the fields begin, and the width of a Browse… button.
constexpr int HINT_INDENT = 95;
constexpr int BROWSE_WIDTH = 90;

QWidget* fixed_spacer(int width) {
  auto* w = new QWidget;
  w->setFixedWidth(width);
  return w;
}

// A style sheet replaces the style's focus frame, so the focused button gets
// a dark ring of its own; the transparent ring keeps the size unchanged.
const QString BUTTON_STYLE = QStringLiteral(
    "QPushButton { background:%1; color:white; border-radius:6px; font-weight:bold; padding:0 12px; "
    "border:2px solid transparent; }"
    "QPushButton:hover { background:%2; }"
    "QPushButton:focus { border-color:#202124; }"
    "QPushButton:disabled { background:#aaa; }");

const QString SUPPORT_STYLE = QStringLiteral(
    "QPushButton { background:#e3000b; color:white; border:2px solid transparent; border-radius:5px; "
    "padding:3px 10px; font-weight:bold; }QPushButton:hover { background:#b30009; }"
    "QPushButton:focus { border-color:#202124; }");

// The window's width with the form in one column; the width from which the
// settings and the assemble box stand side by side, and the width of two
// columns where the hints have room for their whole line; the least height.
constexpr int ONE_COLUMN_WIDTH = 860;
constexpr int TWO_COLUMN_WIDTH = 1100;
constexpr int TWO_COLUMN_PREFERRED_WIDTH = 1240;
constexpr int LEAST_HEIGHT = 760;

// How much of the screen the window frame and title bar take, before the
// window manager has said.
constexpr int FRAME_ALLOWANCE_W = 16;
constexpr int FRAME_ALLOWANCE_H = 48;

// A leading "~" or "~/" stands for the home folder, as in a shell; "~user"
// and a "~" further in are left alone.
QString expand_home(const QString& path) {
  const QString home = QString::fromStdString(core::path_to_utf8(home_folder()));
  if (path == QStringLiteral("~")) return home;
  if (path.startsWith(QStringLiteral("~/"))) return home + path.mid(1);
  return path;
}

bool path_exists(const QString& path) {
  std::error_code ec;
  return std::filesystem::exists(
      std::filesystem::symlink_status(core::path_from_utf8(path.toStdString()), ec));
}

// The set folder that a typed folder name leads to, as the job names it;
// only the folder's name when `parent` is empty.
QString folder_for_name(const QString& set_num, const QString& parent, const QString& name) {
  const std::string num = set_num.toStdString();
  const QString folder = qs(core::_set_folder_name(num, core::set_name_for_folder(num, name.toStdString())));
  return parent.isEmpty() ? folder : QDir(parent).filePath(folder);
}

// A folder name that, typed as it is, gives a free folder: "moc_castle_2" for
// "moc_castle", and "moc_castle_3" (not "moc_castle_2_2") for "moc_castle_2".
QString suggest_name(const QString& set_num, const QString& base, const QString& parent) {
  static const QRegularExpression numbered(QStringLiteral("^(.*\\S)[_ ](\\d{1,6})$"));
  QString stem = base.trimmed();
  int n = 2;
  if (const auto m = numbered.match(stem); m.hasMatch()) {
    stem = m.captured(1);
    n = m.captured(2).toInt() + 1;
  }
  for (int tries = 0; tries < 1000; ++tries, ++n)
    if (!path_exists(folder_for_name(set_num, parent, stem + '_' + QString::number(n)))) break;
  return stem + '_' + QString::number(n);
}

// One answer of a question box.
struct Choice {
  QString text;
  QMessageBox::ButtonRole role;
};

// Asks a question whose last choice changes nothing: Enter and Escape both
// take it, so a key pressed by mistake loses nothing. Gives the index of the
// choice made.
int ask(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
        const QString& informative, const QList<Choice>& choices) {
  QMessageBox box(parent);
  box.setIcon(icon);
  box.setWindowTitle(title);
  // Rich text where the question marks up a name; plain text keeps its line breaks.
  box.setTextFormat(Qt::mightBeRichText(text) ? Qt::RichText : Qt::PlainText);
  box.setText(text);
  if (!informative.isEmpty()) box.setInformativeText(informative);
  QList<QAbstractButton*> buttons;
  for (const Choice& choice : choices) buttons.append(box.addButton(choice.text, choice.role));
  auto* safe = qobject_cast<QPushButton*>(buttons.back());
  box.setDefaultButton(safe);
  box.setEscapeButton(safe);
  box.exec();
  const qsizetype made = buttons.indexOf(box.clickedButton());
  return made < 0 ? static_cast<int>(buttons.size() - 1) : static_cast<int>(made);
}

// The form's scroll area asks for the form's whole height, so the result box
// gets only the height that is left; Qt's own hint stops at 24 lines.
class FormScrollArea : public QScrollArea {
 public:
  QSize sizeHint() const override {
    if (!widget()) return QScrollArea::sizeHint();
    return widget()->sizeHint() + QSize(2 * frameWidth(), 2 * frameWidth());
  }
  QSize minimumSizeHint() const override {
    return {QScrollArea::minimumSizeHint().width(), std::min(120, sizeHint().height())};
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The form's layout changed (its columns rearranged, a note shown): the
    // window's layout has to ask for the new height, which it would not on
    // its own.
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(watched, event);
  }
};

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), settings(QStringLiteral("Tessaloom"), QStringLiteral("Desktop")) {
  _init_ui();
  _load_settings();
}

MainWindow::~MainWindow() {
  if (ldraw_fetcher) {
    ldraw_fetcher->request_stop();
    ldraw_fetcher->wait();
    delete ldraw_fetcher.data();
  }
  if (_fit_thread) _fit_thread->wait();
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

  // The form scrolls; below it, outside the scrolling, the start buttons
  // with the progress, then the result box, which takes the height that is
  // left. So the buttons and a report are never scrolled out of sight.
  auto* central = new QWidget;
  auto* central_layout = new QVBoxLayout(central);
  central_layout->setContentsMargins(0, 0, 0, 0);
  central_layout->setSpacing(0);
  auto* scroll = new FormScrollArea;
  _form_scroll = scroll;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // The area itself is no stop for Tab: its fields are.
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* page = new QWidget;
  auto* root = new QVBoxLayout(page);
  root->setContentsMargins(20, 6, 20, 4);
  root->setSpacing(6);
  scroll->setWidget(page);
  central_layout->addWidget(scroll);
  setCentralWidget(central);

  root->addLayout(_build_heading());
  // Side by side in a wide window (see _arrange_form), one above the other
  // in a narrow one.
  _form_columns = new QBoxLayout(QBoxLayout::TopToBottom);
  _form_columns->setSpacing(10);
  // The settings' paths and hints want the room; the choices fit in less.
  _form_columns->addWidget(_build_settings_box(), 4);
  _form_columns->addWidget(_build_assemble_box(), 3);
  root->addLayout(_form_columns);
  root->addStretch();

  central_layout->addWidget(_build_run_strip());
  auto* result_area = new QVBoxLayout;
  result_area->setContentsMargins(20, 0, 20, 6);
  result_area->addWidget(_build_result_box());
  central_layout->addLayout(result_area, 1);
  _build_status_bar();

  for (auto* button : findChildren<QPushButton*>()) button->installEventFilter(this);
  _fit_to_screen();
}

// The program's name with the line that says what it does beside it.
QHBoxLayout* MainWindow::_build_heading() {
  auto* row = new QHBoxLayout;
  row->setSpacing(14);
  auto* heading = new QLabel(QStringLiteral("🧱 Tessaloom Desktop  v") + QString::fromUtf8(APP_VERSION));
  QFont heading_font = heading->font();
  heading_font.setPointSize(18);
  heading_font.setBold(true);
  heading->setFont(heading_font);
  row->addWidget(heading);
  auto* subtitle = new QLabel(QStringLiteral("Automatically assemble STL files from your personal library"));
  subtitle->setStyleSheet(QStringLiteral("color: gray;"));
  // Cut rather than widen a narrow window.
  subtitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(subtitle, 1, Qt::AlignBottom);
  return row;
}

QGroupBox* MainWindow::_build_settings_box() {
  auto* settings_box = new QGroupBox(QStringLiteral("Settings"));
  auto* settings_layout = new QVBoxLayout(settings_box);
  // Close to the frame above and below: the form fits a 1280 × 720 screen.
  settings_layout->setContentsMargins(9, 5, 9, 5);
  settings_layout->setSpacing(4);
  settings_layout->addWidget(_build_library_slot());
  settings_layout->addLayout(_path_row(QStringLiteral("Output folder:"), out_edit,
                                       QStringLiteral("Where to save assembled sets…"),
                                       &MainWindow::_pick_output)
                                 .first);
  auto [ldraw_row, ldraw_btn] = _path_row(
      QStringLiteral("LDraw library (optional):"), ldraw_edit,
      QStringLiteral("Folder with parts/ and p/ — empty: LDRAWDIR or ~/ldraw"), &MainWindow::_pick_ldraw,
      QStringLiteral("Parts that no STL source has are converted from the LDraw parts library\n"
                     "(ldraw.org; LDCad, LeoCAD and Studio users already have it)."));
  _ldraw_browse_btn = ldraw_btn;
  _add_fit_allowance(ldraw_row);
  // The download row hangs under the field as the hints hang under theirs.
  auto* ldraw_block = new QVBoxLayout;
  ldraw_block->setSpacing(2);
  ldraw_block->addLayout(ldraw_row);
  ldraw_block->addLayout(_build_ldraw_fetch_row());
  settings_layout->addLayout(ldraw_block);
  _add_api_key_rows(settings_layout);
  settings_layout->addStretch();
  return settings_box;
}

// The studs' fit allowance of converted LDraw parts, at the end of the LDraw
// folder's row (a row of its own would make the form scroll on a small screen).
void MainWindow::_add_fit_allowance(QHBoxLayout* row) {
  const QString tooltip = QStringLiteral(
      "LDraw parts: added to the outer radius of every stud and underside tube.\n"
      "More: printed parts hold tighter; less: looser. 0: as the library draws them.");
  row->addSpacing(8);
  auto* title = new QLabel(QStringLiteral("Fit allowance:"));
  title->setToolTip(tooltip);
  row->addWidget(title);
  stud_allowance_spin = new QDoubleSpinBox;
  stud_allowance_spin->setRange(-core::ldraw::MAX_STUD_ALLOWANCE_MM, core::ldraw::MAX_STUD_ALLOWANCE_MM);
  stud_allowance_spin->setDecimals(2);
  stud_allowance_spin->setSingleStep(0.01);
  stud_allowance_spin->setSuffix(QStringLiteral(" mm"));
  stud_allowance_spin->setValue(0.0);
  stud_allowance_spin->setAccessibleName(QStringLiteral("Fit allowance of LDraw studs"));
  stud_allowance_spin->setToolTip(tooltip);
  // No taller than the folder's field beside it, which sets the row's height.
  stud_allowance_spin->setMaximumHeight(ldraw_edit->sizeHint().height());
  row->addWidget(stud_allowance_spin);
  fit_test_btn = new QPushButton(QStringLiteral("Fit test…"));
  fit_test_btn->setToolTip(QStringLiteral(
      "Writes a fit test into the output folder: a 2×2 brick and a 2×2 plate from the LDraw library\n"
      "at five allowances (−0.10 to +0.10 mm) in a row. Print it, press each pair onto real bricks,\n"
      "and set the Fit allowance of the pair that holds like a real one."));
  fit_test_btn->setMaximumHeight(ldraw_edit->sizeHint().height());
  connect(fit_test_btn, &QPushButton::clicked, this, &MainWindow::_start_fit_test);
  row->addWidget(fit_test_btn);
}

// The fit test runs on a thread of its own (converting ten parts takes a
// moment); the window stays usable and the report says where it went.
void MainWindow::_start_fit_test() {
  if (job_running() || _fit_thread) return;
  const QString output = expand_home(out_edit->text().trimmed());
  if (output.isEmpty()) {
    QMessageBox::warning(this, QStringLiteral("Fit test"), QStringLiteral("Please select an output folder."));
    out_edit->setFocus();
    return;
  }
  std::optional<std::filesystem::path> ldraw;
  QString problem;
  try {
    ldraw = core::ldraw_library::find_library_dir(expand_home(ldraw_edit->text().trimmed()).toStdString());
  } catch (const std::exception& e) {
    problem = qs(core::user_message(e));
  }
  if (!ldraw && problem.isEmpty())
    problem = QStringLiteral("The fit test converts its parts from an LDraw parts library: choose its folder.");
  if (!problem.isEmpty()) {
    QMessageBox::warning(this, QStringLiteral("Fit test"), problem);
    ldraw_edit->setFocus();
    return;
  }
  auto outcome = std::make_shared<QString>();
  const std::filesystem::path out_dir = core::path_from_utf8(output.toStdString());
  const std::filesystem::path library = *ldraw;
  _fit_thread = QThread::create([outcome, out_dir, library] {
    try {
      QStringList written;
      for (const auto slicer : {core::SlicerVariant::ORCA, core::SlicerVariant::BAMBU})
        written << qs(core::path_to_utf8(core::write_fit_test(out_dir, slicer, library).project));
      *outcome = QStringLiteral("✅ Fit test:\n   ") + written.join(QStringLiteral("\n   ")) +
                 QStringLiteral("\n\nA 2×2 brick and a 2×2 plate at each allowance, left to right: −0.10, "
                                "−0.05, 0, +0.05, +0.10 mm.\nPrint it, press each pair onto real bricks, and set "
                                "the Fit allowance of the pair that holds like a real one.");
    } catch (const std::exception& e) {
      *outcome = QStringLiteral("❌ Fit test not written:\n") + qs(core::user_message(e));
    }
  });
  fit_test_btn->setEnabled(false);
  status_bar->showMessage(QStringLiteral("Writing the fit test…"));
  connect(_fit_thread, &QThread::finished, this, [this, outcome] {
    log->setPlainText(*outcome);
    status_bar->showMessage(outcome->startsWith(QStringLiteral("✅")) ? QStringLiteral("Fit test written")
                                                                      : QStringLiteral("Error"));
    fit_test_btn->setEnabled(true);
    _fit_thread->deleteLater();
    _fit_thread = nullptr;
    emit fit_test_done();
  });
  _fit_thread->start();
}

// The library row with its hint, and the note that stands in their place in
// "Server only" mode: one slot of one height, so the form does not move.
QStackedWidget* MainWindow::_build_library_slot() {
  auto* library_block = new QWidget;
  auto* library_layout = new QVBoxLayout(library_block);
  library_layout->setContentsMargins(0, 0, 0, 0);
  library_layout->setSpacing(2);
  // The whole rule, with every example, where the one-line hint has no room.
  const QString rule = QStringLiteral(
      "The part number must be present anywhere in the file name and be separated by any symbol,\n"
      "e.g. 3001_Brick.stl · Brick-3001.stl · tile.3001.stl");
  auto [lib_row, lib_btn] =
      _path_row(QStringLiteral("STL Library:"), lib_edit, QStringLiteral("Folder containing your STL files…"),
                &MainWindow::_pick_library, rule);
  _lib_browse_btn = lib_btn;
  library_layout->addLayout(lib_row);
  auto* hint = _hint(QStringLiteral("📁 File names hold the part number: 3001_Brick.stl · Brick-3001.stl"));
  hint->itemAt(1)->widget()->setToolTip(rule);
  library_layout->addLayout(hint);
  auto* server_note = new QLabel(QStringLiteral("🌐 Server only — no STL library needed: every part is "
                                                "downloaded from ") +
                                 parts_server_host() + ".");
  server_note->setStyleSheet(QStringLiteral("color: gray;"));
  // One line, as the hints: a wrapped text would give the slot a height of
  // its own in this mode.
  server_note->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  server_note->setAlignment(Qt::AlignCenter);
  auto* ldraw_note =
      new QLabel(QStringLiteral("🧱 LDraw only — no STL library needed: every part is converted "
                                "from the LDraw parts library."));
  ldraw_note->setStyleSheet(server_note->styleSheet());
  ldraw_note->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  ldraw_note->setAlignment(Qt::AlignCenter);
  _library_stack = new QStackedWidget;
  _library_stack->addWidget(library_block);
  _library_stack->addWidget(server_note);
  _library_stack->addWidget(ldraw_note);
  return _library_stack;
}

// The API key field, the note shown when the key cannot be stored, and where to get a key.
void MainWindow::_add_api_key_rows(QVBoxLayout* layout) {
  auto* api_row = new QHBoxLayout;
  auto* api_label = new QLabel(QStringLiteral("API key:"));
  api_label->setFixedWidth(HINT_INDENT - 5);
  api_edit = new QLineEdit;
  api_edit->setEchoMode(QLineEdit::Password);
  api_edit->setPlaceholderText(QStringLiteral("Rebrickable API key  (") + rebrickable_host() + "/api/)");
  api_row->addWidget(api_label);
  api_row->addWidget(api_edit);
  api_row->addWidget(fixed_spacer(BROWSE_WIDTH));
  // The field with its note and hint close under it.
  auto* block = new QVBoxLayout;
  block->setSpacing(2);
  layout->addLayout(block);
  layout = block;
  layout->addLayout(api_row);
  _key_note = new QLabel;
  _key_note->setStyleSheet(QStringLiteral("color: #b06000; font-size: 11px;"));
  _key_note->setContentsMargins(HINT_INDENT, 0, 0, 0);
  _key_note->setWordWrap(true);
  _key_note->hide();
  layout->addWidget(_key_note);
  layout->addLayout(_hint(QStringLiteral("🔑 You need a free API key from <a href=\"%1\">%2</a>"
                                         " — register and copy your key from the API section")
                              .arg(QString::fromUtf8(core::config::REBRICKABLE_API_KEY_URL).toHtmlEscaped(),
                                   rebrickable_host().toHtmlEscaped()),
                          true));
}

QGroupBox* MainWindow::_build_assemble_box() {
  auto* assemble_box = new QGroupBox(QStringLiteral("Assemble set"));
  // The parts list and two of the choices on the left, the source beside
  // them: four sources in a column as tall as the rest.
  auto* columns = new QHBoxLayout(assemble_box);
  columns->setContentsMargins(9, 5, 9, 5);
  columns->setSpacing(8);
  auto* assemble_layout = new QVBoxLayout;
  assemble_layout->setSpacing(6);
  _add_parts_list_rows(assemble_layout);
  assemble_layout->addSpacing(2);
  assemble_layout->addLayout(_build_choice_row(), 1);
  columns->addLayout(assemble_layout, 1);
  columns->addLayout(_build_source_group());
  return assemble_box;
}

// The two sources of a parts list: a set number or a MOC file. Enter in
// either starts the first run, as the default button of a form would.
void MainWindow::_add_parts_list_rows(QVBoxLayout* layout) {
  auto* set_row = new QHBoxLayout;
  set_row->addWidget(new QLabel(QStringLiteral("Set number:")));
  set_edit = new QLineEdit;
  set_edit->setPlaceholderText(QStringLiteral("e.g. 75344-1"));
  set_edit->setFixedWidth(180);
  connect(set_edit, &QLineEdit::returnPressed, this, &MainWindow::_start_stl_only);
  set_row->addWidget(set_edit);
  set_row->addStretch();
  layout->addLayout(set_row);
  auto* moc_row = new QHBoxLayout;
  auto* moc_label = new QLabel(QStringLiteral("MOC file:"));
  // The two fields begin at one line.
  moc_label->setMinimumWidth(set_row->itemAt(0)->widget()->sizeHint().width());
  moc_row->addWidget(moc_label);
  moc_edit = new QLineEdit;
  moc_edit->setPlaceholderText(
      QStringLiteral("Or load a MOC parts list file (.bsx .pbg .ldr .mpd .io .csv)…"));
  const QString formats =
      QStringLiteral("Supported formats: .bsx · .pbg · .ldr · .mpd · .io · .csv (Rebrickable only)");
  moc_label->setToolTip(formats);
  moc_edit->setToolTip(formats);
  connect(moc_edit, &QLineEdit::returnPressed, this, &MainWindow::_start_stl_only);
  moc_row->addWidget(moc_edit);
  auto* moc_btn = new QPushButton(QStringLiteral("Browse…"));
  moc_btn->setFixedWidth(BROWSE_WIDTH);
  connect(moc_btn, &QPushButton::clicked, this, &MainWindow::_pick_moc_file);
  moc_row->addWidget(moc_btn);
  layout->addLayout(moc_row);
}

// File naming and supports: two labelled groups side by side.
QHBoxLayout* MainWindow::_build_choice_row() {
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
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addLayout(_choice_group(QStringLiteral("File naming:"), {radio_keep, radio_standard}), 1);
  row->addLayout(_choice_group(QStringLiteral("Supports:"), {radio_no_supports, radio_with_supports}), 1);
  return row;
}

// Where the STL files come from.
QVBoxLayout* MainWindow::_build_source_group() {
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
  radio_ldraw_only = new QRadioButton(QStringLiteral("🧱 LDraw only"));
  radio_ldraw_only->setToolTip(
      with_tooltip_lines(QStringLiteral("Convert every part from the LDraw parts library."),
                         QStringLiteral("No STL library needed: download the LDraw library once with the "
                                        "button under its field.")));
  _source_group = new QButtonGroup(this);
  for (auto* b : {radio_local_only, radio_local_server, radio_server_only, radio_ldraw_only}) {
    _source_group->addButton(b);
    connect(b, &QRadioButton::toggled, this, &MainWindow::_on_source_mode_changed);
  }
  radio_local_only->setChecked(true);
  return _choice_group(QStringLiteral("Source:"),
                       {radio_local_only, radio_local_server, radio_server_only, radio_ldraw_only});
}

// The start buttons, the stop button that joins them while a job runs, and
// the progress: a strip of fixed height between the form and the result box.
QWidget* MainWindow::_build_run_strip() {
  auto* strip = new QWidget;
  auto* layout = new QVBoxLayout(strip);
  layout->setContentsMargins(20, 6, 20, 0);
  layout->setSpacing(2);
  layout->addLayout(_build_run_buttons());
  // One line for the bar and the text; hidden or shown, it keeps its height,
  // so the result box does not jump when a run starts.
  auto* progress_line = new QWidget;
  progress_line->setFixedHeight(16);
  auto* progress_row = new QHBoxLayout(progress_line);
  progress_row->setContentsMargins(0, 0, 0, 0);
  progress_bar = new QProgressBar;
  progress_bar->setVisible(false);
  progress_bar->setFixedHeight(16);
  progress_row->addWidget(progress_bar, 2);
  progress_label = new QLabel;
  progress_label->setStyleSheet(QStringLiteral("color: gray; font-size: 12px;"));
  // A long message is cut, not a reason for a wider window.
  progress_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  progress_row->addWidget(progress_label, 3);
  layout->addWidget(progress_line);
  return strip;
}

// The three start buttons, and the stop button that joins them while a job runs.
QHBoxLayout* MainWindow::_build_run_buttons() {
  auto* button_row = new QHBoxLayout;
  button_row->addStretch();
  run_btn = new QPushButton(QStringLiteral("📂  Create STL folder"));
  orca_btn = new QPushButton(QStringLiteral("🟠  Build 3MF (Orca)"));
  bambu_btn = new QPushButton(QStringLiteral("🟢  Build 3MF (Bambu)"));
  run_btn->setToolTip(QStringLiteral("Copy STL files into colour subfolders and write the Excel parts list"));
  // A project holds at most 36 plates, 16 colours and 500 parts; a set past them gets several files.
  orca_btn->setToolTip(QStringLiteral(
      "Create STL folder + Excel + one or more .3mf files for Orca Slicer (one per set where it fits: 36 plates, 16 colours)"));
  bambu_btn->setToolTip(QStringLiteral(
      "Create STL folder + Excel + one or more .3mf files for Bambu Studio (one per set where it fits: 36 plates, 16 colours)"));
  run_btn->setStyleSheet(BUTTON_STYLE.arg(QStringLiteral("#1a73e8"), QStringLiteral("#1558b0")));
  orca_btn->setStyleSheet(BUTTON_STYLE.arg(QStringLiteral("#ec6608"), QStringLiteral("#c25404")));
  bambu_btn->setStyleSheet(BUTTON_STYLE.arg(QStringLiteral("#2ea14e"), QStringLiteral("#247c3d")));
  for (auto* b : {run_btn, orca_btn, bambu_btn}) {
    b->setFixedHeight(36);
    button_row->addWidget(b);
  }
  // Shown only while a job runs: the job stops at its next safe point and
  // removes what it had half written.
  stop_btn = new QPushButton(QStringLiteral("⏹ Stop"));
  stop_btn->setFixedHeight(36);
  stop_btn->setToolTip(QStringLiteral("Stop the running job at its next safe point"));
  stop_btn->setVisible(false);
  stop_btn->installEventFilter(this);
  button_row->addWidget(stop_btn);
  connect(stop_btn, &QPushButton::clicked, this, &MainWindow::_request_stop);
  // How full the 3MF plates are: beside the buttons that make them.
  const QString plate_tip = with_tooltip_lines(
      QStringLiteral("3MF projects: each plate takes as many parts of its colour as fit,"),
      QStringLiteral("or at most this many (smaller plates: a failed print costs less)."));
  auto* plate_label = new QLabel(QStringLiteral("Parts per plate:"));
  plate_label->setToolTip(plate_tip);
  plate_cap_spin = new QSpinBox;
  plate_cap_spin->setRange(0, core::DEFAULT_MAX_PROJECT_OBJECTS);
  plate_cap_spin->setSpecialValueText(QStringLiteral("as many as fit"));
  plate_cap_spin->setPrefix(QStringLiteral("at most "));
  plate_cap_spin->setValue(0);
  plate_cap_spin->setAccessibleName(QStringLiteral("Parts per plate"));
  plate_cap_spin->setToolTip(plate_tip);
  plate_label->setBuddy(plate_cap_spin);
  button_row->addSpacing(12);
  button_row->addWidget(plate_label);
  button_row->addWidget(plate_cap_spin);
  button_row->addStretch();
  connect(run_btn, &QPushButton::clicked, this, &MainWindow::_start_stl_only);
  connect(orca_btn, &QPushButton::clicked, this, &MainWindow::_start_orca_3mf);
  connect(bambu_btn, &QPushButton::clicked, this, &MainWindow::_start_bambu_3mf);
  return button_row;
}

// The report, and under it the plate pictures with the button that opens the
// set folder at their right.
QGroupBox* MainWindow::_build_result_box() {
  auto* result_box = new QGroupBox(QStringLiteral("Result"));
  _result_box = result_box;
  auto* result_layout = new QVBoxLayout(result_box);
  result_layout->setSpacing(6);
  log = new QTextEdit;
  log->setReadOnly(true);
  log->setAcceptRichText(false);
  // A caret shows where the focus is, and the report can be selected with the keys.
  log->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // The caret alone is easy to miss in a large box: its frame turns blue too.
  log->setStyleSheet(
      QStringLiteral("QTextEdit { border: 1px solid #b8b8b8; border-radius: 2px; }"
                     "QTextEdit:focus { border-color: #1a73e8; }"));
  QFont log_font(monospace_family(), 11);
  // The text font first, so digits and letters come from it; the colour emoji
  // font only for the emoji that the text font lacks.
  log_font.setFamilies({monospace_family(), QStringLiteral("Noto Color Emoji")});
  log->setFont(log_font);
  log->setMinimumHeight(160);
  result_layout->addWidget(log, 1);
  auto* bottom_row = new QHBoxLayout;
  plate_pictures = new PlatePicturesView;
  bottom_row->addWidget(plate_pictures, 1);
  bottom_row->addStretch(0);  // holds the button at the right while there are no pictures
  open_btn = new QPushButton(QStringLiteral("📂 Open output folder"));
  open_btn->setEnabled(false);
  connect(open_btn, &QPushButton::clicked, this, &MainWindow::_open_result);
  bottom_row->addWidget(open_btn, 0, Qt::AlignBottom);
  result_layout->addLayout(bottom_row);
  return result_box;
}

// "Ready" and the messages of a run, with the support button at the right.
void MainWindow::_build_status_bar() {
  status_bar = new QStatusBar;
  setStatusBar(status_bar);
  status_bar->showMessage(QStringLiteral("Ready"));
  support_btn = new QPushButton(QStringLiteral("Support Tessaloom"));
  support_btn->setToolTip(QStringLiteral("Open the Tessaloom Ko-fi page"));
  support_btn->setCursor(Qt::PointingHandCursor);
  support_btn->setStyleSheet(SUPPORT_STYLE);
  connect(support_btn, &QPushButton::clicked, this, &MainWindow::_open_support_page);
  about_btn = new QPushButton(QStringLiteral("About"));
  about_btn->setToolTip(QStringLiteral("The program's version and licences, and the LDraw library's"));
  connect(about_btn, &QPushButton::clicked, this, &MainWindow::_show_about);
  status_bar->addPermanentWidget(about_btn);
  status_bar->addPermanentWidget(support_btn);
}

std::pair<QHBoxLayout*, QPushButton*> MainWindow::_path_row(const QString& label, QLineEdit*& edit,
                                                            const QString& placeholder,
                                                            void (MainWindow::*callback)(),
                                                            const QString& tooltip) {
  auto* row = new QHBoxLayout;
  auto* title = new QLabel(label);
  title->setToolTip(tooltip);
  row->addWidget(title);
  edit = new QLineEdit;
  edit->setPlaceholderText(placeholder);
  edit->setToolTip(tooltip);
  row->addWidget(edit);
  auto* button = new QPushButton(QStringLiteral("Browse…"));
  button->setFixedWidth(BROWSE_WIDTH);
  connect(button, &QPushButton::clicked, this, callback);
  row->addWidget(button);
  return {row, button};
}

QHBoxLayout* MainWindow::_hint(const QString& text, bool link) {
  auto* row = new QHBoxLayout;
  row->addWidget(fixed_spacer(HINT_INDENT));
  auto* label = new QLabel(text);
  label->setStyleSheet(QStringLiteral("color: gray; font-size: 11px;"));
  if (link)  // Tab stops at the link: a frame shows it
    label->setStyleSheet(
        QStringLiteral("QLabel { color: gray; font-size: 11px; border: 1px solid transparent; "
                       "border-radius: 3px; } QLabel:focus { border-color: #1a73e8; }"));
  // One line: in a window too narrow for it the end is cut (the fields'
  // tooltips say it all), never a second line that pushes the form down.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // A line cut short is still there to read in whole.
  label->setToolTip(link ? QTextDocumentFragment::fromHtml(text).toPlainText() : text);
  if (link) {
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // Through the window's opener, which says so when no browser starts.
    connect(label, &QLabel::linkActivated, this, &MainWindow::_open_url);
  }
  row->addWidget(label, 1);
  return row;
}

QVBoxLayout* MainWindow::_choice_group(const QString& label, const QList<QRadioButton*>& buttons) {
  auto* group = new QVBoxLayout;
  group->setSpacing(2);
  group->addWidget(new QLabel(label));
  auto* frame = new QFrame;
  frame->setStyleSheet(
      QStringLiteral("QFrame { background-color: rgba(255,255,255,0.06); border-radius: 6px; }"));
  auto* inner = new QVBoxLayout(frame);
  inner->setContentsMargins(8, 4, 8, 4);
  inner->setSpacing(2);
  // As wide as its text, so that the focus frame around the text is a
  // change to much of the button.
  for (QRadioButton* button : buttons) inner->addWidget(button, 0, Qt::AlignLeft);
  inner->addStretch();
  group->addWidget(frame, 1);
  return group;
}

// ---------------------------------------------------------------- modes

core::NamingMode MainWindow::_naming_mode() const {
  return radio_keep->isChecked() ? core::NamingMode::KEEP_ORIGINAL : core::NamingMode::STANDARD;
}

int MainWindow::_max_per_plate() const {
  return plate_cap_spin->value();
}

bool MainWindow::_prefer_supports() const {
  return radio_with_supports->isChecked();
}

core::SourceMode MainWindow::_source_mode() const {
  if (radio_ldraw_only->isChecked()) return core::SourceMode::LDRAW_ONLY;
  if (radio_server_only->isChecked()) return core::SourceMode::SERVER_ONLY;
  if (radio_local_server->isChecked()) return core::SourceMode::LOCAL_SERVER;
  return core::SourceMode::LOCAL_ONLY;
}

bool MainWindow::job_running() const {
  return worker && worker->isRunning();
}

// ---------------------------------------------------------------- pickers

QString MainWindow::_start_folder(const QLineEdit* field) const {
  const QString typed = expand_home(field->text().trimmed());
  if (!typed.isEmpty()) {
    // A file that exists is kept, so the file dialog selects it.
    if (field == moc_edit && QFileInfo(typed).isFile()) return QFileInfo(typed).absoluteFilePath();
    for (QDir dir(QFileInfo(typed).absoluteFilePath());;) {
      if (dir.exists()) return dir.absolutePath();
      if (!dir.cdUp()) break;
    }
  }
  return QString::fromStdString(core::path_to_utf8(home_folder()));
}

void MainWindow::_pick_moc_file() {
  const QString path = QFileDialog::getOpenFileName(
      this, QStringLiteral("Select MOC parts list file"), _start_folder(moc_edit),
      QStringLiteral("MOC files (*.bsx *.pbg *.ldr *.mpd *.io *.csv);;All files (*)"));
  if (path.isEmpty()) return;
  moc_edit->setText(path);
  settings.setValue(QStringLiteral("moc_path"), path);
}

void MainWindow::_pick_library() {
  const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Select STL library folder"),
                                                           _start_folder(lib_edit));
  if (folder.isEmpty()) return;
  lib_edit->setText(folder);
  settings.setValue(QStringLiteral("library_path"), folder);
}

void MainWindow::_pick_output() {
  const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Select output folder"),
                                                           _start_folder(out_edit));
  if (folder.isEmpty()) return;
  out_edit->setText(folder);
  settings.setValue(QStringLiteral("output_path"), folder);
}

void MainWindow::_pick_ldraw() {
  const QString folder = QFileDialog::getExistingDirectory(
      this, QStringLiteral("Select LDraw library folder"), _start_folder(ldraw_edit));
  if (folder.isEmpty()) return;
  ldraw_edit->setText(folder);
  settings.setValue(QStringLiteral("ldraw_path"), folder);
}

void MainWindow::_on_source_mode_changed() {
  // The whole library row and its hint give way to a note of the same slot.
  _library_stack->setCurrentIndex(radio_server_only->isChecked() ? 1 : radio_ldraw_only->isChecked() ? 2 : 0);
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

core::JobInputs MainWindow::_job_inputs(core::OutputMode output_mode) const {
  // "~/out" means the home folder's "out", not a folder named "~" here.
  auto path = [](const QLineEdit* field) { return expand_home(field->text().trimmed()).toStdString(); };
  core::JobInputs in;
  in.set_num = set_edit->text().trimmed().toStdString();
  in.api_key = api_edit->text().trimmed().toStdString();
  in.library_path = path(lib_edit);
  in.output_path = path(out_edit);
  in.naming_mode = _naming_mode();
  in.moc_path = path(moc_edit);
  in.prefer_supports = _prefer_supports();
  in.output_mode = output_mode;
  in.source_mode = _source_mode();
  in.ldraw_path = path(ldraw_edit);
  in.ldraw.stud_allowance_mm = stud_allowance_spin->value();
  in.three_mf.max_per_plate = _max_per_plate();
  // Parts a project at most: a setting without a field (most users never need it).
  bool number = false;
  const int max_objects = settings.value(QStringLiteral("max_objects_per_project")).toInt(&number);
  if (number && max_objects > 0) in.three_mf.max_objects = max_objects;
  return in;
}

QLineEdit* MainWindow::_field_of(core::InputField input) const {
  switch (input) {
    case core::InputField::LIBRARY_PATH:
      return lib_edit;
    case core::InputField::OUTPUT_PATH:
      return out_edit;
    case core::InputField::SET_NUM:
      return set_edit;
    case core::InputField::LDRAW_PATH:
      return ldraw_edit;
    case core::InputField::API_KEY:
      break;
  }
  return api_edit;
}

void MainWindow::_run(core::OutputMode output_mode) {
  if (!run_btn->isEnabled()) return;  // busy: one job at a time

  core::JobInputs inputs = _job_inputs(output_mode);
  core::InputField at_fault = core::InputField::LIBRARY_PATH;
  if (const auto problem = core::validate(inputs, &at_fault)) {
    _warn(qs(*problem), _field_of(at_fault));
    return;
  }

  _set_busy(true);
  // Kept for a job that is cancelled at the folder question.
  _previous_report = _last_result ? log->toPlainText() : QString();
  _previous_result = _last_result;
  _showing_error = false;
  log->clear();
  // Hidden, not dropped: a cancel at the folder question brings them back.
  plate_pictures->setVisible(false);
  _last_result.reset();
  open_btn->setEnabled(false);
  _job_answered = false;
  _key_accepted = false;
  _resolved_set_num.clear();

  // The previous job has ended (its results were shown); its thread may still
  // be returning from run(), so wait for that before letting it go.
  if (worker) {
    worker->wait();
    delete worker.data();
  }
  const QString set_num = qs(inputs.set_num);
  worker = new AssemblyWorker(std::move(inputs));
  const quint64 job_id = ++_job_id;
  connect(worker, &AssemblyWorker::progress, this, &MainWindow::_on_progress, Qt::QueuedConnection);
  connect(worker, &AssemblyWorker::finished, this, &MainWindow::_on_finished, Qt::QueuedConnection);
  connect(worker, &AssemblyWorker::error, this, &MainWindow::_on_error, Qt::QueuedConnection);
  connect(worker, &AssemblyWorker::stopped, this, &MainWindow::_on_stopped, Qt::QueuedConnection);
  connect(worker, &AssemblyWorker::resolved_set_num, set_edit, &QLineEdit::setText, Qt::QueuedConnection);
  connect(
      worker, &AssemblyWorker::resolved_set_num, this,
      [this, job_id](const QString& resolved) {
        if (job_id == _job_id) _resolved_set_num = resolved;
      },
      Qt::QueuedConnection);
  connect(worker, &AssemblyWorker::folder_conflict, this, &MainWindow::_on_folder_conflict,
          Qt::QueuedConnection);
  connect(worker, &AssemblyWorker::large_run, this, &MainWindow::_on_large_run, Qt::QueuedConnection);
  connect(
      worker, &QThread::finished, this, [this, job_id] { _on_thread_ended(job_id); }, Qt::QueuedConnection);

  const core::JobInputs& started = worker->inputs;
  logger()->info("Starting job: output mode {}, source mode {}, {}", core::to_string(started.output_mode),
                 core::to_string(started.source_mode),
                 started.moc_path.empty() ? "set " + started.set_num : "MOC file " + started.moc_path);
  worker->start();

  settings.setValue(QStringLiteral("set_num"), set_num);
  _save_paths();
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
  ldraw_fetch_btn->setEnabled(!busy);
  run_btn->setEnabled(!busy);
  orca_btn->setEnabled(!busy);
  bambu_btn->setEnabled(!busy);
  progress_bar->setVisible(busy);
  stop_btn->setVisible(busy);
  stop_btn->setEnabled(busy);
  if (!busy) progress_label->clear();
}

void MainWindow::_request_stop() {
  if (!job_running()) return;
  worker->request_stop();
  stop_btn->setEnabled(false);
  status_bar->showMessage(QStringLiteral("Stopping at the next safe point…"));
  logger()->info("Stop requested");
}

void MainWindow::_warn(const QString& message, QWidget* field) {
  // The last run's error no longer applies to what the user is doing now.
  if (_showing_error) {
    log->clear();
    status_bar->showMessage(QStringLiteral("Ready"));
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

void MainWindow::_on_thread_ended(quint64 job_id) {
  if (job_id != _job_id) return;  // an earlier worker
  _set_busy(false);
  if (!_job_answered) {
    // Cancelled at the folder question: nothing was written, and the last
    // report is still true.
    if (_previous_result) {
      _last_result = _previous_result;
      log->setPlainText(_previous_report);
      plate_pictures->setVisible(plate_pictures->has_pictures());
      open_btn->setEnabled(true);
    }
    status_bar->showMessage(QStringLiteral("Cancelled — nothing was changed"));
  }
  // Saved only now that the job has ended, so a store's prompt does not
  // come up beside the job's own questions.
  if (_key_accepted && worker) _save_api_key(qs(worker->inputs.api_key));
  _key_accepted = false;
  if (_close_requested) _close_when_idle();
}

// ---------------------------------------------------------------- outcome

void MainWindow::_on_finished(const core::JobPayload& payload) {
  _job_answered = true;
  _note_key_accepted();
  _set_busy(false);
  _last_result = payload.result;
  // The naming label is read now, not at the job's start.
  log->setPlainText(qs(core::report_text(payload.result, payload.three_mf, _naming_mode())));
  if (payload.three_mf)
    plate_pictures->show_projects(*payload.three_mf);
  else
    plate_pictures->clear();
  open_btn->setEnabled(true);
  status_bar->showMessage(qs(core::status_text(payload.result, payload.three_mf)));
}

void MainWindow::_on_error(const QString& message) {
  _job_answered = true;
  _set_busy(false);
  _showing_error = true;
  log->setPlainText(QStringLiteral("❌ Error:\n") + message);
  plate_pictures->clear();
  status_bar->showMessage(QStringLiteral("Error"));
  QMessageBox::critical(this, QStringLiteral("Error"), message);
  // Rebrickable refused the key: the focus goes to the report that says so,
  // not into the key field, where the next keys typed would land unseen in a
  // password field.
  if (message.contains(QStringLiteral("Rebrickable API error 401"))) log->setFocus();
}

void MainWindow::_on_stopped(const QString& message) {
  _job_answered = true;
  _set_busy(false);
  _showing_error = true;
  _last_result.reset();
  log->setPlainText(QStringLiteral("⏹ Stopped:\n") + message);
  plate_pictures->clear();
  open_btn->setEnabled(false);
  status_bar->showMessage(QStringLiteral("Stopped"));
}

void MainWindow::_on_folder_conflict(const QString& folder) {
  _note_key_accepted();  // the question comes after the parts list
  const QString name = qs(core::path_to_utf8(core::path_from_utf8(folder.toStdString()).filename()));

  const QString parent = qs(core::path_to_utf8(core::path_from_utf8(folder.toStdString()).parent_path()));

  // Overwrite deletes the whole folder, files the user put there too: say
  // what goes, and let Enter mean the answer that loses nothing.
  const auto count = core::count_set_folder(core::path_from_utf8(folder.toStdString()));
  QString removes;
  if (count.files == 0) {
    removes = QStringLiteral("Overwrite deletes the folder (it is empty).");
  } else {
    removes = QStringLiteral("Overwrite deletes the folder and everything in it: %1 %2")
                  .arg(count.files)
                  .arg(count.files == 1 ? QStringLiteral("file") : QStringLiteral("files"));
    if (count.foreign > 0) removes += QStringLiteral(", %1 not made by Tessaloom").arg(count.foreign);
    removes += ".";
  }

  enum { OVERWRITE, RENAME, CANCEL };
  const int choice =
      ask(this, QMessageBox::NoIcon, QStringLiteral("Folder already exists"),
          QStringLiteral("Folder <b>") + name.toHtmlEscaped() + QStringLiteral("</b> already exists."),
          removes + QStringLiteral("\nWhat would you like to do?"),
          {{QStringLiteral("Overwrite"), QMessageBox::DestructiveRole},
           {QStringLiteral("New name"), QMessageBox::ActionRole},
           {QStringLiteral("Cancel"), QMessageBox::RejectRole}});

  core::ConflictReply reply{core::ConflictReply::Kind::CANCEL, {}};
  if (choice == OVERWRITE) {
    reply.kind = core::ConflictReply::Kind::OVERWRITE;
  } else if (choice == RENAME) {
    // The job writes into whatever folder the new name leads to, so a name
    // whose folder exists too is asked for again. The set number is the
    // job's: "moc" for a MOC file. The box shows the folder as it is typed.
    QString set_num = _resolved_set_num;
    if (worker && !worker->inputs.moc_path.empty())
      set_num = QStringLiteral("moc");
    else if (set_num.isEmpty() && worker)
      set_num = qs(worker->inputs.set_num);
    QString label = QStringLiteral("Enter the new folder's name:");
    QString suggestion = suggest_name(set_num, name, parent);
    for (;;) {
      QInputDialog dialog(this);
      dialog.setWindowTitle(QStringLiteral("New folder name"));
      auto show_target = [&](const QString& typed) {
        const QString trimmed = typed.trimmed();
        dialog.setLabelText(label + QStringLiteral("\nCreates: ") +
                            (trimmed.isEmpty() ? QStringLiteral("—") : folder_for_name(set_num, QString(), trimmed)));
      };
      show_target(suggestion);
      dialog.setTextValue(suggestion);
      connect(&dialog, &QInputDialog::textValueChanged, &dialog, show_target);
      // Wide enough for the whole title in a window manager's title bar, and
      // for a long folder name.
      dialog.setMinimumWidth(440);
      dialog.resize(440, dialog.sizeHint().height());
      if (dialog.exec() != QDialog::Accepted) break;
      const QString text = dialog.textValue().trimmed();
      if (text.isEmpty()) break;
      const QString target = folder_for_name(set_num, parent, text);
      if (!path_exists(target)) {
        reply = {core::ConflictReply::Kind::RENAME, text.toStdString()};
        break;
      }
      label = QStringLiteral("Folder “%1” already exists too.\nEnter another name:")
                  .arg(QFileInfo(target).fileName());
      suggestion = suggest_name(set_num, text, parent);
    }
  }
  if (worker) worker->set_conflict_response(qs(core::to_string(reply)));
}

void MainWindow::_on_large_run(qulonglong pieces, qulonglong bytes) {
  _note_key_accepted();  // the question comes after the parts list
  // Nothing is written yet; Enter and Escape keep it so.
  enum { MAKE, CANCEL };
  const int choice = ask(
      this, QMessageBox::Warning, QStringLiteral("Large run"),
      QStringLiteral("This run makes <b>%1</b> copies of STL files.").arg(qs(core::format_count(pieces))),
      QStringLiteral("That is more than %1 pieces, taking %2 GB. A quantity in the parts list may be wrong.\n"
                     "Make them all?")
          .arg(qs(core::format_count(core::MAX_PIECES_WITHOUT_ASKING)), qs(core::format_gb(bytes))),
      {{QStringLiteral("Make them"), QMessageBox::AcceptRole},
       {QStringLiteral("Cancel"), QMessageBox::RejectRole}});
  const QString reply = choice == MAKE ? QStringLiteral("continue") : QStringLiteral("cancel");
  logger()->info("Large run of {} copies: {}", pieces, reply.toStdString());
  if (worker) worker->set_conflict_response(reply);
}

void MainWindow::_open_result() {
  if (!_last_result) return;
  const QString opener = QStringLiteral("xdg-open");
  const QString folder = qs(core::path_to_utf8(_last_result->output_dir));
  _open_externally(opener, {folder}, QStringLiteral("folder"), folder);
}

void MainWindow::_open_support_page() {
  _open_url(QString::fromUtf8(core::config::SUPPORT_URL));
}

void MainWindow::_open_url(const QString& url) {
  // QDesktopServices starts xdg-open detached and calls that a success even
  // when xdg-open then finds no browser; its exit status tells.
  _open_externally(QStringLiteral("xdg-open"), {url}, QStringLiteral("address"), url);
}

void MainWindow::_open_externally(const QString& program, const QStringList& args, const QString& what,
                                  const QString& target) {
  // The target is the one argument of the opener; no shell is involved. The
  // window does not wait: a browser that stays in the foreground must not
  // freeze it. The process has no parent, so closing the window does not
  // kill a browser that is still running.
  auto* process = new QProcess;
  process->setProgram(program);
  process->setArguments(args);
  process->setStandardInputFile(QProcess::nullDevice());
  QPointer<MainWindow> self(this);
  connect(process, &QProcess::finished, process, [=](int code, QProcess::ExitStatus status) {
    process->deleteLater();
    if (status == QProcess::NormalExit && code == 0) return;
    logger()->warn("{} could not open {} (exit status {}): {}", program.toStdString(), what.toStdString(),
                   code, QString::fromLocal8Bit(process->readAllStandardError()).trimmed().toStdString());
    if (self) self->_show_unopened(what, target);
  });
  connect(process, &QProcess::errorOccurred, process, [=](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    logger()->warn("Could not start {}: {}", program.toStdString(), process->errorString().toStdString());
    process->deleteLater();
    if (self) self->_show_unopened(what, target);
  });
  process->start();
}

void MainWindow::_show_unopened(const QString& what, const QString& target) {
  // Without a file browser or web browser the user still gets the place, to
  // copy into whatever they use.
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  const bool folder = what == QStringLiteral("folder");
  dialog->setWindowTitle(folder ? QStringLiteral("Open output folder") : QStringLiteral("Open web page"));
  auto* layout = new QVBoxLayout(dialog);
  layout->addWidget(new QLabel(folder ? QStringLiteral("No file browser could be started. The folder is:")
                                      : QStringLiteral("No web browser could be started. The address is:")));
  auto* field = new QLineEdit(target);
  field->setObjectName(QStringLiteral("unopened_target"));
  field->setReadOnly(true);
  field->setMinimumWidth(std::min(640, field->fontMetrics().horizontalAdvance(target) + 24));
  layout->addWidget(field);
  auto* buttons = new QDialogButtonBox;
  auto* copy = buttons->addButton(QStringLiteral("Copy"), QDialogButtonBox::ActionRole);
  buttons->addButton(QDialogButtonBox::Close);
  connect(copy, &QPushButton::clicked, dialog, [field, copy] {
    QGuiApplication::clipboard()->setText(field->text());
    copy->setText(QStringLiteral("Copied ✓"));
  });
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  layout->addWidget(buttons);
  field->selectAll();
  field->setFocus();
  dialog->open();
}

// ---------------------------------------------------------------- LDraw library

namespace {

const QString LDRAW_DOWNLOAD_TEXT = QStringLiteral("Download the LDraw parts library (about 90 MB)");
const QString LDRAW_UPDATE_TEXT = QStringLiteral("Update the LDraw parts library");

}  // namespace

// Under the LDraw field: the button that fetches the library, and while it
// runs its progress and a stop; the outcome stays beside it.
QHBoxLayout* MainWindow::_build_ldraw_fetch_row() {
  auto* row = new QHBoxLayout;
  row->addWidget(fixed_spacer(HINT_INDENT));
  ldraw_fetch_btn = new QPushButton(LDRAW_DOWNLOAD_TEXT);
  ldraw_fetch_btn->setToolTip(
      QStringLiteral("The official LDraw parts library (library.ldraw.org, CC BY 4.0): every part it has is\n"
                     "converted to STL when needed, so no STL library is needed."));
  // Hidden where the user's own library is used; the row keeps its height.
  QSizePolicy keep = ldraw_fetch_btn->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  ldraw_fetch_btn->setSizePolicy(keep);
  connect(ldraw_fetch_btn, &QPushButton::clicked, this, &MainWindow::_fetch_ldraw);
  row->addWidget(ldraw_fetch_btn);
  ldraw_fetch_bar = new QProgressBar;
  ldraw_fetch_bar->setFixedHeight(14);
  ldraw_fetch_bar->setVisible(false);
  row->addWidget(ldraw_fetch_bar, 1);
  ldraw_fetch_stop_btn = new QPushButton(QStringLiteral("⏹ Stop download"));
  ldraw_fetch_stop_btn->setToolTip(QStringLiteral("Stop; what has arrived is kept for the next download"));
  ldraw_fetch_stop_btn->setVisible(false);
  connect(ldraw_fetch_stop_btn, &QPushButton::clicked, this, &MainWindow::_stop_ldraw_fetch);
  row->addWidget(ldraw_fetch_stop_btn);
  // Small buttons, in the hints' type: the row is a line of the LDraw field's.
  for (auto* b : {ldraw_fetch_btn, ldraw_fetch_stop_btn})
    b->setStyleSheet(QStringLiteral("QPushButton { font-size: 11px; padding: 1px 10px; }"));
  ldraw_fetch_label = new QLabel;
  ldraw_fetch_label->setStyleSheet(QStringLiteral("color: gray; font-size: 11px;"));
  ldraw_fetch_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(ldraw_fetch_label, 1);
  connect(ldraw_edit, &QLineEdit::textChanged, this, &MainWindow::_refresh_ldraw_fetch);
  return row;
}

bool MainWindow::ldraw_fetch_running() const {
  return ldraw_fetcher && ldraw_fetcher->isRunning();
}

void MainWindow::_refresh_ldraw_fetch() {
  if (ldraw_fetch_running()) return;
  std::optional<std::filesystem::path> found;
  std::filesystem::path fetched;
  try {
    fetched = core::ldraw_fetch::default_dir();
    found = core::ldraw_fetch::library_found(expand_home(ldraw_edit->text().trimmed()).toStdString());
  } catch (const std::exception&) {
    // No home folder: nothing is found, and a download will say why.
  }
  std::error_code ec;
  const bool ours = found && !fetched.empty() && std::filesystem::equivalent(*found, fetched, ec);
  ldraw_fetch_btn->setText(found ? LDRAW_UPDATE_TEXT : LDRAW_DOWNLOAD_TEXT);
  ldraw_fetch_btn->setVisible(!found || ours);
  if (found && !ours)
    ldraw_fetch_label->setText(QStringLiteral("Using the LDraw library in ") +
                               qs(core::path_to_utf8(*found)));
  else if (ldraw_fetch_label->text().startsWith(QStringLiteral("Using ")))
    ldraw_fetch_label->clear();
  lib_edit->setPlaceholderText(
      found ? QStringLiteral("Optional: the LDraw library has the parts — folder of your STL files…")
            : QStringLiteral("Folder containing your STL files…"));
}

void MainWindow::_set_fetching(bool fetching) {
  ldraw_fetch_btn->setVisible(!fetching);
  ldraw_fetch_bar->setVisible(fetching);
  ldraw_fetch_stop_btn->setVisible(fetching);
  ldraw_fetch_stop_btn->setEnabled(fetching);
  // A run reads the library that the fetch may be replacing.
  for (auto* b : {run_btn, orca_btn, bambu_btn}) b->setEnabled(!fetching && !job_running());
}

void MainWindow::_fetch_ldraw() {
  if (ldraw_fetch_running() || job_running()) return;
  std::filesystem::path dir;
  try {
    dir = core::ldraw_fetch::default_dir();
  } catch (const std::exception& e) {
    _warn(qs(core::user_message(e)));
    return;
  }
  if (ldraw_fetcher) {
    ldraw_fetcher->wait();
    delete ldraw_fetcher.data();
  }
  ldraw_fetcher = new LdrawFetchWorker(dir);
  connect(
      ldraw_fetcher, &LdrawFetchWorker::progress, this,
      [this](int percent, const QString& message) {
        ldraw_fetch_bar->setRange(0, percent < 0 ? 0 : 100);
        if (percent >= 0) ldraw_fetch_bar->setValue(percent);
        ldraw_fetch_label->setText(message);
      },
      Qt::QueuedConnection);
  connect(
      ldraw_fetcher, &LdrawFetchWorker::succeeded, this,
      [this, dir](const QString& message) {
        ldraw_fetch_label->setText(QStringLiteral("✅ ") + message);
        status_bar->showMessage(message);
        // A typed folder that is no library would hide the new one.
        const QString typed = expand_home(ldraw_edit->text().trimmed());
        if (!typed.isEmpty() && !core::ldraw_fetch::is_library(core::path_from_utf8(typed.toStdString())))
          ldraw_edit->setText(qs(core::path_to_utf8(dir)));
      },
      Qt::QueuedConnection);
  connect(
      ldraw_fetcher, &LdrawFetchWorker::failed, this,
      [this](const QString& message) {
        ldraw_fetch_label->setText(QStringLiteral("⚠️ ") + message);
        ldraw_fetch_label->setToolTip(message);
        status_bar->showMessage(QStringLiteral("The LDraw parts library was not changed"));
      },
      Qt::QueuedConnection);
  connect(
      ldraw_fetcher, &QThread::finished, this,
      [this] {
        _set_fetching(false);
        _refresh_ldraw_fetch();
      },
      Qt::QueuedConnection);
  ldraw_fetch_label->clear();
  ldraw_fetch_label->setToolTip({});
  ldraw_fetch_bar->setRange(0, 0);
  _set_fetching(true);
  logger()->info("Fetching the LDraw parts library into {}", core::path_to_utf8(dir));
  ldraw_fetcher->start();
}

void MainWindow::_stop_ldraw_fetch() {
  if (!ldraw_fetch_running()) return;
  ldraw_fetcher->request_stop();
  ldraw_fetch_stop_btn->setEnabled(false);
}

QString MainWindow::about_text() {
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
  lib_edit->setText(settings.value(QStringLiteral("library_path"), QString()).toString());
  out_edit->setText(settings.value(QStringLiteral("output_path"), QString()).toString());
  ldraw_edit->setText(settings.value(QStringLiteral("ldraw_path"), QString()).toString());
  set_edit->setText(settings.value(QStringLiteral("set_num"), QString()).toString());
  moc_edit->setText(settings.value(QStringLiteral("moc_path"), QString()).toString());
  _refresh_ldraw_fetch();
  stud_allowance_spin->setValue(settings.value(QStringLiteral("stud_allowance_mm"), 0.0).toDouble());
  plate_cap_spin->setValue(settings.value(QStringLiteral("max_per_plate"), 0).toInt());
  _load_api_key([self = QPointer<MainWindow>(this)](const QString& key) {
    if (!self) return;
    // A key the user has typed meanwhile wins.
    if (!key.isEmpty() && self->api_edit->text().isEmpty()) self->api_edit->setText(key);
    emit self->api_key_loaded();
  });
}

void MainWindow::_save_paths() {
  settings.setValue(QStringLiteral("library_path"), lib_edit->text().trimmed());
  settings.setValue(QStringLiteral("output_path"), out_edit->text().trimmed());
  settings.setValue(QStringLiteral("ldraw_path"), ldraw_edit->text().trimmed());
  settings.setValue(QStringLiteral("moc_path"), moc_edit->text().trimmed());
  settings.setValue(QStringLiteral("max_per_plate"), _max_per_plate());
  settings.setValue(QStringLiteral("stud_allowance_mm"), stud_allowance_spin->value());
}

void MainWindow::_load_api_key(std::function<void(const QString&)> done) {
  // The store is asked only when a key was saved there: asking an empty
  // desktop store can start its daemon and a "new keyring" prompt.
  if (settings.value(QString::fromUtf8(API_KEY_IN_STORE), false).toBool()) {
    KeyStore::instance().read(QString::fromUtf8(KEYCHAIN_USER),
                              [self = QPointer<MainWindow>(this), done](const QString& key) {
                                if (self) self->_stored_api_key = key;
                                done(key);
                              });
    return;
  }
  // A key that an older version kept in the settings; it is never written there.
  const QString legacy = settings.value(QStringLiteral("api_key"), QString()).toString();
  QTimer::singleShot(0, this, [done, legacy] { done(legacy); });
}

void MainWindow::_note_key_accepted() {
  // A MOC run does not use the key, so it says nothing about it.
  if (worker && worker->inputs.moc_path.empty()) _key_accepted = true;
}

void MainWindow::_save_api_key(const QString& key) {
  // Only a key that Rebrickable has taken: writing can start the store's
  // daemon and its "new keyring" prompt, which a refused key is not worth.
  if (key.isEmpty() || key == _refused_key) return;
  const bool in_store = settings.value(QString::fromUtf8(API_KEY_IN_STORE), false).toBool();
  if (in_store && key == _stored_api_key) return;  // saved already
  auto& store = KeyStore::instance();
  if (store.state() == KeyStore::State::Unavailable) {
    _show_key_not_saved(KeyStore::Outcome::NoStore);
    return;
  }
  store.write(QString::fromUtf8(KEYCHAIN_USER), key,
              [self = QPointer<MainWindow>(this), key](KeyStore::Outcome outcome, const QString&) {
                if (outcome == KeyStore::Outcome::Done) {
                  // Also when the window has gone meanwhile: the next start must read it.
                  QSettings(QStringLiteral("Tessaloom"), QStringLiteral("Desktop"))
                      .setValue(QString::fromUtf8(API_KEY_IN_STORE), true);
                  if (!self) return;
                  self->_stored_api_key = key;
                  self->_key_note->hide();
                  return;
                }
                if (!self) return;
                // Cancelled prompts are not brought back at every run.
                self->_refused_key = key;
                self->_show_key_not_saved(outcome);
              });
}

void MainWindow::_forget_emptied_key() {
  // Only a key that was read from the store and then cleared by the user; a
  // key that could not be read (a keyring left locked) stays where it is.
  if (_stored_api_key.isEmpty() || !api_edit->text().trimmed().isEmpty()) return;
  if (!settings.value(QString::fromUtf8(API_KEY_IN_STORE), false).toBool()) return;
  KeyStore::instance().remove(QString::fromUtf8(KEYCHAIN_USER));
  settings.setValue(QString::fromUtf8(API_KEY_IN_STORE), false);
  _stored_api_key.clear();
}

void MainWindow::_show_key_not_saved(KeyStore::Outcome outcome) {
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
  if (ldraw_fetch_running()) {
    // A stopped fetch keeps what it downloaded for the next one, and ends
    // within a moment.
    ldraw_fetcher->request_stop();
    ldraw_fetcher->wait();
  }
  if (!job_running()) {
    _save_paths();
    _forget_emptied_key();
    event->accept();
    return;
  }
  event->ignore();
  if (_close_requested) return;
  enum { STOP_AND_CLOSE, CLOSE_WHEN_DONE, KEEP_OPEN };
  const int choice =
      ask(this, QMessageBox::Question, QStringLiteral("Job still running"),
          QStringLiteral("A job is still running.\nStop it and close, or close the window when it has "
                         "finished?"),
          {},
          {{QStringLiteral("Stop and close"), QMessageBox::DestructiveRole},
           {QStringLiteral("Close when finished"), QMessageBox::AcceptRole},
           {QStringLiteral("Keep open"), QMessageBox::RejectRole}});
  if (choice == KEEP_OPEN) return;
  _close_requested = true;
  if (!job_running()) {  // it ended while the question was open
    QTimer::singleShot(0, this, &MainWindow::_close_when_idle);
    return;
  }
  if (choice == STOP_AND_CLOSE) {
    _request_stop();
    status_bar->showMessage(QStringLiteral("Stopping; the window closes when the job has stopped…"));
  } else {
    status_bar->showMessage(QStringLiteral("The window closes when the job has finished…"));
  }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // Outside a dialog Qt presses a focused button only with Space.
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    auto* button = qobject_cast<QPushButton*>(watched);
    if (button && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        key->modifiers() == Qt::NoModifier) {
      if (button->isEnabled() && !key->isAutoRepeat()) button->animateClick();
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  _arrange_form(width());
}

void MainWindow::_arrange_form(int window_width) {
  const auto direction = window_width >= TWO_COLUMN_WIDTH ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
  if (_form_columns->direction() != direction) _form_columns->setDirection(direction);
}

void MainWindow::_fit_to_screen() {
  // The window's own size where the screen has room for it: two columns
  // where the screen is wide enough, taller than the least height where the
  // whole form and a result box of full height need it. A screen without
  // that room (1280 × 720, 1366 × 768) gets a window of its whole available
  // area, maximised: the window manager then fits it under its own title bar
  // and panels, which no allowance here can know.
  const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  const QRect area = s ? s->availableGeometry() : QRect(0, 0, TWO_COLUMN_WIDTH, 4 * LEAST_HEIGHT);
  const QSize room(area.width() - FRAME_ALLOWANCE_W, area.height() - FRAME_ALLOWANCE_H);
  int width = ONE_COLUMN_WIDTH;
  if (room.width() >= TWO_COLUMN_WIDTH) width = std::min(room.width(), TWO_COLUMN_PREFERRED_WIDTH);
  _arrange_form(width);
  const QSize wanted(width, std::max(LEAST_HEIGHT, sizeHint().height()));
  if (wanted.width() <= room.width() && wanted.height() <= room.height()) {
    resize(wanted);
    return;
  }
  resize(room.expandedTo(minimumSize()));
  setWindowState(windowState() | Qt::WindowMaximized);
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
