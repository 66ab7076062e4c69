// The window's form: its widgets, their layout and the window's size. The
// widgets that the tests reach get object names here.
#include <QButtonGroup>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "core/base/records.h"
#include "core/config.h"
#include "core/sources/ldraw_library.h"
#include "ui/form_widgets.h"
#include "ui/ldraw_fetch_row.h"
#include "ui/main_window.h"
#include "ui/plate_pictures_view.h"

namespace tessaloom::ui {

namespace {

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

  _name_widgets();
  for (auto* button : findChildren<QPushButton*>()) button->installEventFilter(this);
  _fit_to_screen();
}

// The names by which the tests find the widgets.
void MainWindow::_name_widgets() {
  const std::pair<QObject*, const char*> names[] = {
      {_form_scroll, "form_scroll"},
      {_library_stack, "library_slot"},
      {_lib_edit, "library"},
      {_lib_browse_btn, "library_browse"},
      {_out_edit, "output"},
      {_ldraw_edit, "ldraw"},
      {_ldraw_browse_btn, "ldraw_browse"},
      {_stud_allowance_spin, "stud_allowance"},
      {_fit_test_btn, "fit_test"},
      {_api_edit, "api_key"},
      {_key_note, "key_note"},
      {_set_edit, "set_number"},
      {_moc_edit, "moc_file"},
      {_radio_keep, "naming_keep"},
      {_radio_standard, "naming_standard"},
      {_radio_no_supports, "without_supports"},
      {_radio_with_supports, "with_supports"},
      {_radio_local_only, "source_local"},
      {_radio_local_server, "source_local_server"},
      {_radio_server_only, "source_server"},
      {_radio_ldraw_only, "source_ldraw"},
      {_run_btn, "run"},
      {_orca_btn, "orca"},
      {_bambu_btn, "bambu"},
      {_stop_btn, "stop"},
      {_plate_cap_spin, "parts_per_plate"},
      {_progress_bar, "progress"},
      {_progress_label, "progress_text"},
      {_log, "report"},
      {_plate_pictures, "plate_pictures"},
      {_open_btn, "open_output"},
      {_status_bar, "status_bar"},
      {_support_btn, "support"},
      {_about_btn, "about"},
  };
  for (const auto& [widget, name] : names) widget->setObjectName(QString::fromUtf8(name));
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
  settings_layout->addLayout(_path_row(QStringLiteral("Output folder:"), _out_edit,
                                       QStringLiteral("Where to save assembled sets…"),
                                       &MainWindow::_pick_output)
                                 .first);
  settings_layout->addLayout(_build_ldraw_block());
  _add_api_key_rows(settings_layout);
  settings_layout->addStretch();
  return settings_box;
}

// The LDraw folder's row, with the fit allowance at its end, and the download
// row that hangs under the field as the hints hang under theirs.
QVBoxLayout* MainWindow::_build_ldraw_block() {
  auto [ldraw_row, ldraw_btn] = _path_row(
      QStringLiteral("LDraw library (optional):"), _ldraw_edit,
      QStringLiteral("Folder with parts/ and p/ — empty: LDRAWDIR or ~/ldraw"), &MainWindow::_pick_ldraw,
      QStringLiteral("Parts that no STL source has are converted from the LDraw parts library\n"
                     "(ldraw.org; LDCad, LeoCAD and Studio users already have it)."));
  _ldraw_browse_btn = ldraw_btn;
  _add_fit_allowance(ldraw_row);
  _ldraw_fetch = new LdrawFetchRow(
      _ldraw_edit, [this] { return job_running(); }, this);
  connect(_ldraw_fetch, &LdrawFetchRow::fetching_changed, this, &MainWindow::_on_fetching_changed);
  connect(_ldraw_fetch, &LdrawFetchRow::library_found, this, [this](bool found) {
    _lib_edit->setPlaceholderText(
        found ? QStringLiteral("Optional: the LDraw library has the parts — folder of your STL files…")
              : QStringLiteral("Folder containing your STL files…"));
  });
  connect(_ldraw_fetch, &LdrawFetchRow::status_message, this,
          [this](const QString& message) { _status_bar->showMessage(message); });
  connect(_ldraw_fetch, &LdrawFetchRow::warning, this, [this](const QString& message) { _warn(message); });
  auto* ldraw_block = new QVBoxLayout;
  ldraw_block->setSpacing(2);
  ldraw_block->addLayout(ldraw_row);
  ldraw_block->addLayout(_ldraw_fetch->layout());
  return ldraw_block;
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
  _stud_allowance_spin = new QDoubleSpinBox;
  _stud_allowance_spin->setRange(-core::ldraw::MAX_STUD_ALLOWANCE_MM, core::ldraw::MAX_STUD_ALLOWANCE_MM);
  _stud_allowance_spin->setDecimals(2);
  _stud_allowance_spin->setSingleStep(0.01);
  _stud_allowance_spin->setSuffix(QStringLiteral(" mm"));
  _stud_allowance_spin->setValue(0.0);
  _stud_allowance_spin->setAccessibleName(QStringLiteral("Fit allowance of LDraw studs"));
  _stud_allowance_spin->setToolTip(tooltip);
  // No taller than the folder's field beside it, which sets the row's height.
  _stud_allowance_spin->setMaximumHeight(_ldraw_edit->sizeHint().height());
  row->addWidget(_stud_allowance_spin);
  _fit_test_btn = new QPushButton(QStringLiteral("Fit test…"));
  _fit_test_btn->setToolTip(QStringLiteral(
      "Writes a fit test into the output folder: a 2×2 brick and a 2×2 plate from the LDraw library\n"
      "at five allowances (−0.10 to +0.10 mm) in a row. Print it, press each pair onto real bricks,\n"
      "and set the Fit allowance of the pair that holds like a real one."));
  _fit_test_btn->setMaximumHeight(_ldraw_edit->sizeHint().height());
  connect(_fit_test_btn, &QPushButton::clicked, this, &MainWindow::_start_fit_test);
  row->addWidget(_fit_test_btn);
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
      _path_row(QStringLiteral("STL Library:"), _lib_edit,
                QStringLiteral("Folder containing your STL files…"), &MainWindow::_pick_library, rule);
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
  _api_edit = new QLineEdit;
  _api_edit->setEchoMode(QLineEdit::Password);
  _api_edit->setPlaceholderText(QStringLiteral("Rebrickable API key  (") + rebrickable_host() + "/api/)");
  api_row->addWidget(api_label);
  api_row->addWidget(_api_edit);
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
  _set_edit = new QLineEdit;
  _set_edit->setPlaceholderText(QStringLiteral("e.g. 75344-1"));
  _set_edit->setFixedWidth(180);
  connect(_set_edit, &QLineEdit::returnPressed, this, &MainWindow::_start_stl_only);
  set_row->addWidget(_set_edit);
  set_row->addStretch();
  layout->addLayout(set_row);
  auto* moc_row = new QHBoxLayout;
  auto* moc_label = new QLabel(QStringLiteral("MOC file:"));
  // The two fields begin at one line.
  moc_label->setMinimumWidth(set_row->itemAt(0)->widget()->sizeHint().width());
  moc_row->addWidget(moc_label);
  _moc_edit = new QLineEdit;
  _moc_edit->setPlaceholderText(
      QStringLiteral("Or load a MOC parts list file (.bsx .pbg .ldr .mpd .io .csv)…"));
  const QString formats =
      QStringLiteral("Supported formats: .bsx · .pbg · .ldr · .mpd · .io · .csv (Rebrickable only)");
  moc_label->setToolTip(formats);
  _moc_edit->setToolTip(formats);
  connect(_moc_edit, &QLineEdit::returnPressed, this, &MainWindow::_start_stl_only);
  moc_row->addWidget(_moc_edit);
  auto* moc_btn = new QPushButton(QStringLiteral("Browse…"));
  moc_btn->setFixedWidth(BROWSE_WIDTH);
  connect(moc_btn, &QPushButton::clicked, this, &MainWindow::_pick_moc_file);
  moc_row->addWidget(moc_btn);
  layout->addLayout(moc_row);
}

// File naming and supports: two labelled groups side by side.
QHBoxLayout* MainWindow::_build_choice_row() {
  _radio_keep = new QRadioButton(QStringLiteral("Keep original names"));
  _radio_keep->setToolTip(
      with_tooltip_lines(QStringLiteral("Files are copied with their original names."),
                         QStringLiteral("Copies are numbered: 3003-2'2_1.stl, 3003-2'2_2.stl")));
  _radio_standard = new QRadioButton(QStringLiteral("Use standard names"));
  _radio_standard->setToolTip(
      with_tooltip_lines(QStringLiteral("Files are renamed using the official Rebrickable part name."),
                         QStringLiteral("Copies are numbered: 3003_Brick_2x2_1.stl, 3003_Brick_2x2_2.stl")));
  _naming_group = new QButtonGroup(this);
  _naming_group->addButton(_radio_keep);
  _naming_group->addButton(_radio_standard);
  _radio_keep->setChecked(true);
  _radio_no_supports = new QRadioButton(QStringLiteral("Without supports"));
  _radio_no_supports->setToolTip(
      with_tooltip_lines(QStringLiteral("Prefer files without supports."),
                         QStringLiteral("Falls back to with-supports version if not found.")));
  _radio_with_supports = new QRadioButton(QStringLiteral("With supports"));
  _radio_with_supports->setToolTip(
      with_tooltip_lines(QStringLiteral("Prefer files with supports."),
                         QStringLiteral("Falls back to without-supports version if not found.")));
  _supports_group = new QButtonGroup(this);
  _supports_group->addButton(_radio_no_supports);
  _supports_group->addButton(_radio_with_supports);
  _radio_no_supports->setChecked(true);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addLayout(_choice_group(QStringLiteral("File naming:"), {_radio_keep, _radio_standard}), 1);
  row->addLayout(_choice_group(QStringLiteral("Supports:"), {_radio_no_supports, _radio_with_supports}), 1);
  return row;
}

// Where the STL files come from.
QVBoxLayout* MainWindow::_build_source_group() {
  const QString server = parts_server_host();
  _radio_local_only = new QRadioButton(QStringLiteral("📁 Local only"));
  _radio_local_only->setToolTip(
      with_tooltip_lines(QStringLiteral("Use only your local STL library."),
                         QStringLiteral("Parts not found locally are listed as missing.")));
  _radio_local_server = new QRadioButton(QStringLiteral("📁+🌐 Local + Server"));
  _radio_local_server->setToolTip(
      with_tooltip_lines(QStringLiteral("Search local library first."),
                         QStringLiteral("Parts not found locally are downloaded from ") + server + "."));
  _radio_server_only = new QRadioButton(QStringLiteral("🌐 Server only"));
  _radio_server_only->setToolTip(
      with_tooltip_lines(QStringLiteral("Download all STL files from ") + server + ".",
                         QStringLiteral("No local library needed — great for new users.")));
  _radio_ldraw_only = new QRadioButton(QStringLiteral("🧱 LDraw only"));
  _radio_ldraw_only->setToolTip(
      with_tooltip_lines(QStringLiteral("Convert every part from the LDraw parts library."),
                         QStringLiteral("No STL library needed: download the LDraw library once with the "
                                        "button under its field.")));
  _source_group = new QButtonGroup(this);
  for (auto* b : {_radio_local_only, _radio_local_server, _radio_server_only, _radio_ldraw_only}) {
    _source_group->addButton(b);
    connect(b, &QRadioButton::toggled, this, &MainWindow::_on_source_mode_changed);
  }
  _radio_local_only->setChecked(true);
  return _choice_group(QStringLiteral("Source:"),
                       {_radio_local_only, _radio_local_server, _radio_server_only, _radio_ldraw_only});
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
  _progress_bar = new QProgressBar;
  _progress_bar->setVisible(false);
  _progress_bar->setFixedHeight(16);
  progress_row->addWidget(_progress_bar, 2);
  _progress_label = new QLabel;
  _progress_label->setStyleSheet(QStringLiteral("color: gray; font-size: 12px;"));
  // A long message is cut, not a reason for a wider window.
  _progress_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  progress_row->addWidget(_progress_label, 3);
  layout->addWidget(progress_line);
  return strip;
}

// The three start buttons, and the stop button that joins them while a job runs.
QHBoxLayout* MainWindow::_build_run_buttons() {
  auto* button_row = new QHBoxLayout;
  button_row->addStretch();
  _run_btn = new QPushButton(QStringLiteral("📂  Create STL folder"));
  _orca_btn = new QPushButton(QStringLiteral("🟠  Build 3MF (Orca)"));
  _bambu_btn = new QPushButton(QStringLiteral("🟢  Build 3MF (Bambu)"));
  _run_btn->setToolTip(
      QStringLiteral("Copy STL files into colour subfolders and write the Excel parts list"));
  // A project holds at most 36 plates, 16 colours and 500 parts; a set past them gets several files.
  _orca_btn->setToolTip(
      QStringLiteral("Create STL folder + Excel + one or more .3mf files for Orca Slicer (one per set where "
                     "it fits: 36 plates, 16 colours)"));
  _bambu_btn->setToolTip(
      QStringLiteral("Create STL folder + Excel + one or more .3mf files for Bambu Studio (one per set where "
                     "it fits: 36 plates, 16 colours)"));
  _run_btn->setStyleSheet(BUTTON_STYLE.arg(QStringLiteral("#1a73e8"), QStringLiteral("#1558b0")));
  _orca_btn->setStyleSheet(BUTTON_STYLE.arg(QStringLiteral("#ec6608"), QStringLiteral("#c25404")));
  _bambu_btn->setStyleSheet(BUTTON_STYLE.arg(QStringLiteral("#2ea14e"), QStringLiteral("#247c3d")));
  for (auto* b : {_run_btn, _orca_btn, _bambu_btn}) {
    b->setFixedHeight(36);
    button_row->addWidget(b);
  }
  // Shown only while a job runs: the job stops at its next safe point and
  // removes what it had half written.
  _stop_btn = new QPushButton(QStringLiteral("⏹ Stop"));
  _stop_btn->setFixedHeight(36);
  _stop_btn->setToolTip(QStringLiteral("Stop the running job at its next safe point"));
  _stop_btn->setVisible(false);
  _stop_btn->installEventFilter(this);
  button_row->addWidget(_stop_btn);
  connect(_stop_btn, &QPushButton::clicked, this, &MainWindow::_request_stop);
  _add_plate_cap(button_row);
  button_row->addStretch();
  connect(_run_btn, &QPushButton::clicked, this, &MainWindow::_start_stl_only);
  connect(_orca_btn, &QPushButton::clicked, this, &MainWindow::_start_orca_3mf);
  connect(_bambu_btn, &QPushButton::clicked, this, &MainWindow::_start_bambu_3mf);
  return button_row;
}

// How full the 3MF plates are: beside the buttons that make them.
void MainWindow::_add_plate_cap(QHBoxLayout* row) {
  const QString plate_tip =
      with_tooltip_lines(QStringLiteral("3MF projects: each plate takes as many parts of its colour as fit,"),
                         QStringLiteral("or at most this many (smaller plates: a failed print costs less)."));
  auto* plate_label = new QLabel(QStringLiteral("Parts per plate:"));
  plate_label->setToolTip(plate_tip);
  _plate_cap_spin = new QSpinBox;
  _plate_cap_spin->setRange(0, core::DEFAULT_MAX_PROJECT_OBJECTS);
  _plate_cap_spin->setSpecialValueText(QStringLiteral("as many as fit"));
  _plate_cap_spin->setPrefix(QStringLiteral("at most "));
  _plate_cap_spin->setValue(0);
  _plate_cap_spin->setAccessibleName(QStringLiteral("Parts per plate"));
  _plate_cap_spin->setToolTip(plate_tip);
  plate_label->setBuddy(_plate_cap_spin);
  row->addSpacing(12);
  row->addWidget(plate_label);
  row->addWidget(_plate_cap_spin);
}

// The report, and under it the plate pictures with the button that opens the
// set folder at their right.
QGroupBox* MainWindow::_build_result_box() {
  auto* result_box = new QGroupBox(QStringLiteral("Result"));
  _result_box = result_box;
  auto* result_layout = new QVBoxLayout(result_box);
  result_layout->setSpacing(6);
  _log = new QTextEdit;
  _log->setReadOnly(true);
  _log->setAcceptRichText(false);
  // A caret shows where the focus is, and the report can be selected with the keys.
  _log->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // The caret alone is easy to miss in a large box: its frame turns blue too.
  _log->setStyleSheet(
      QStringLiteral("QTextEdit { border: 1px solid #b8b8b8; border-radius: 2px; }"
                     "QTextEdit:focus { border-color: #1a73e8; }"));
  QFont log_font(monospace_family(), 11);
  // The text font first, so digits and letters come from it; the colour emoji
  // font only for the emoji that the text font lacks.
  log_font.setFamilies({monospace_family(), QStringLiteral("Noto Color Emoji")});
  _log->setFont(log_font);
  _log->setMinimumHeight(160);
  result_layout->addWidget(_log, 1);
  auto* bottom_row = new QHBoxLayout;
  _plate_pictures = new PlatePicturesView;
  bottom_row->addWidget(_plate_pictures, 1);
  bottom_row->addStretch(0);  // holds the button at the right while there are no pictures
  _open_btn = new QPushButton(QStringLiteral("📂 Open output folder"));
  _open_btn->setEnabled(false);
  connect(_open_btn, &QPushButton::clicked, this, &MainWindow::open_result);
  bottom_row->addWidget(_open_btn, 0, Qt::AlignBottom);
  result_layout->addLayout(bottom_row);
  return result_box;
}

// "Ready" and the messages of a run, with the support button at the right.
void MainWindow::_build_status_bar() {
  _status_bar = new QStatusBar;
  setStatusBar(_status_bar);
  _status_bar->showMessage(QStringLiteral("Ready"));
  _support_btn = new QPushButton(QStringLiteral("Support Tessaloom"));
  _support_btn->setToolTip(QStringLiteral("Open the Tessaloom Ko-fi page"));
  _support_btn->setCursor(Qt::PointingHandCursor);
  _support_btn->setStyleSheet(SUPPORT_STYLE);
  connect(_support_btn, &QPushButton::clicked, this, &MainWindow::_open_support_page);
  _about_btn = new QPushButton(QStringLiteral("About"));
  _about_btn->setToolTip(QStringLiteral("The program's version and licences, and the LDraw library's"));
  connect(_about_btn, &QPushButton::clicked, this, &MainWindow::_show_about);
  _status_bar->addPermanentWidget(_about_btn);
  _status_bar->addPermanentWidget(_support_btn);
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

}  // namespace tessaloom::ui
