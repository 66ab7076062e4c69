// Drives the real window: validation, busy state, runs on a small fixture
// library, the folder-conflict dialogs, settings, the credential store and the
// log file. Dialogs are answered from the test (dialog_answerer.h).
#include <qt6keychain/keychain.h>
#include <QClipboard>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGlyphRun>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRawFont>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTextEdit>
#include <QTextLayout>
#include <QToolButton>
#include <QtTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "core/base/fsutil.h"
#include "core/base/log.h"
#include "core/config.h"
#include "core/project3mf/project_writer.h"
#include "core/sources/ldraw_fetch.h"
#include "dialog_answerer.h"
#include "fake_rebrickable.h"
#include "https_server.h"
#include "ldraw_archive.h"
#include "silent_server.h"
#include "stl_fixture.h"
#include "test_support.h"
#include "ui/api_key_keeper.h"
#include "ui/assembly_worker.h"
#include "ui/folder_conflict_dialog.h"
#include "ui/job_runner.h"
#include "ui/key_store.h"
#include "ui/main_window.h"
#include "ui/plate_pictures_view.h"
#include "ui/startup.h"

namespace fs = std::filesystem;
using tessaloom::core::ConflictReply;
using tessaloom::test::click_box_button;
using tessaloom::test::on_next_dialog;
using tessaloom::test::SeenBox;
using tessaloom::test::TempDir;
using tessaloom::ui::ask_folder_conflict;
using tessaloom::ui::AssemblyWorker;
using tessaloom::ui::JobRunner;
using tessaloom::ui::KeyStore;
using tessaloom::ui::MainWindow;
using tessaloom::ui::PlatePicturesView;

namespace {

QString q(const fs::path& p) {
  return QString::fromStdString(tessaloom::core::path_to_utf8(p));
}

// The window's widget named `name`. A missing one fails the test at once:
// the exception leaves the test function, and QtTest reports it.
template <class T>
T* child(const QWidget& w, const char* name) {
  T* found = w.findChild<T*>(QString::fromUtf8(name));
  if (!found) {
    const QString missing = QStringLiteral("no %1 named \"%2\"").arg(T::staticMetaObject.className(), name);
    QTest::qFail(qPrintable(missing), __FILE__, __LINE__);
    throw std::runtime_error(missing.toStdString());
  }
  return found;
}

// What the window keeps in its settings (one store for the whole process).
QVariant setting(const QString& key) {
  return QSettings(QStringLiteral("Tessaloom"), QStringLiteral("Desktop")).value(key);
}

bool has_setting(const QString& key) {
  return QSettings(QStringLiteral("Tessaloom"), QStringLiteral("Desktop")).contains(key);
}

// The inputs of a MOC run into `out`, from `library` when given.
tessaloom::core::JobInputs moc_run(const fs::path& out, const fs::path& moc, const fs::path& library = {}) {
  tessaloom::core::JobInputs in;
  in.library_path = tessaloom::core::path_to_utf8(library);
  in.output_path = tessaloom::core::path_to_utf8(out);
  in.moc_path = tessaloom::core::path_to_utf8(moc);
  return in;
}

// A library with two parts, a MOC file with three lines (one of them missing
// from the library) and an output root.
struct Fixture {
  TempDir dir;
  fs::path library = dir / "library";
  fs::path out = dir / "out";
  fs::path moc = dir / "My Castle.ldr";
  fs::path set_folder = out / "moc_My_Castle";

  Fixture() {
    const std::string stl =
        tessaloom::test::binary_stl({{0, 0, 0, 10, 0, 0, 0, 10, 0}, {0, 0, 0, 0, 10, 0, 0, 0, 10}});
    tessaloom::test::write_file(library / "3001_Brick.stl", stl);
    tessaloom::test::write_file(library / "plates" / "3023-plate.stl", stl);
    tessaloom::test::write_file(moc,
                                "0 My Castle\n"
                                "1 4 0 0 0 1 0 0 0 1 0 0 0 1 3001.dat\n"
                                "1 4 20 0 0 1 0 0 0 1 0 0 0 1 3001.dat\n"
                                "1 1 0 0 0 1 0 0 0 1 0 0 0 1 3023.dat\n"
                                "1 15 0 0 0 1 0 0 0 1 0 0 0 1 9999.dat\n");
    fs::create_directories(out);
  }

  // The fields of a MOC run from the local library.
  void fill(MainWindow& w, const QString& set_num = {}, const QString& api_key = {}) const {
    child<QLineEdit>(w, "library")->setText(q(library));
    child<QLineEdit>(w, "output")->setText(q(out));
    child<QLineEdit>(w, "moc_file")->setText(q(moc));
    child<QLineEdit>(w, "set_number")->setText(set_num);
    child<QLineEdit>(w, "api_key")->setText(api_key);
  }

  QString report(const QString& folder, const QString& naming) const {
    return QStringList{
        "✅ My Castle.ldr — done!",
        "   Output: " + q(out / folder.toStdString()),
        "   Files copied: 3",
        "   Parts found: 2 / 3",
        "   Success rate: 67%",
        "   Source: 📁 Local: 2",
        "   Naming: " + naming,
        "",
        "Found:",
        "   ✓ 3001 x2 → Red/",
        "   ✓ 3023 x1 → Blue/",
        "",
        "Missing from library (1):",
        "   ✗ 9999 x1 (White)",
    }
        .join('\n');
  }
};

bool idle(const MainWindow& w) {
  return child<QPushButton>(w, "run")->isEnabled() && !w.job_running();
}

void wait_idle(const MainWindow& w) {
  QTRY_VERIFY_WITH_TIMEOUT(idle(w), 30000);
}

void wait_api_key_loaded(MainWindow& w) {
  QSignalSpy spy(&w, &MainWindow::api_key_loaded);
  QVERIFY(spy.wait(5000));
}

QString read_text(const fs::path& p) {
  return QString::fromStdString(tessaloom::test::read_file(p));
}

// The log file of the test run (the test's home, see main()).
fs::path app_log(const fs::path& home) {
  return home / ".local/state/tessaloom/app.log";
}

// Whether `widget` lies whole inside the part of the form that is in sight.
bool in_sight(const MainWindow& w, const QWidget* widget) {
  const QWidget* viewport = child<QScrollArea>(w, "form_scroll")->viewport();
  return viewport->rect().contains(QRect(widget->mapTo(viewport, QPoint(0, 0)), widget->size()));
}

// Rebrickable on loopback with one set of one part line, for runs from a set
// number; the window's clients are pointed at it while it lives.
struct RebrickableStandIn {
  tessaloom::test::FakeRebrickable api;

  RebrickableStandIn(const std::string& key, const std::string& set_num) : api(key) {
    using Json = nlohmann::ordered_json;
    api.add_set(set_num, Json{{"set_num", set_num}, {"name", "Test Set"}},
                Json::array({Json{{"part", {{"part_num", "3001"}, {"name", "Brick 2 x 4"}}},
                                  {"color", {{"id", 4}, {"name", "Red"}}},
                                  {"quantity", 2},
                                  {"is_spare", false}}}));
    api.set_colors(Json::array({Json{{"id", 4}, {"name", "Red"}, {"rgb", "C91A09"}}}));
    api.start();
    qputenv("TESSALOOM_REBRICKABLE_API", QByteArray::fromStdString(api.base_url()));
    qputenv("TESSALOOM_CA_BUNDLE", QByteArray::fromStdString(tessaloom::core::path_to_utf8(api.ca_file())));
  }
  ~RebrickableStandIn() {
    qunsetenv("TESSALOOM_REBRICKABLE_API");
    qunsetenv("TESSALOOM_CA_BUNDLE");
  }
};

// The share of a picture's pixels that are neither transparent nor grey: the
// parts in it, as an eye would pick them out.
double coloured_share(const QImage& picture) {
  const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
  qsizetype coloured = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      coloured += c.alpha() >= 128 &&
                  std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 40;
    }
  return double(coloured) / (double(image.width()) * image.height());
}

QString settings_file_text() {
  QSettings s(QStringLiteral("Tessaloom"), QStringLiteral("Desktop"));
  s.sync();
  QFile f(s.fileName());
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 public:
  fs::path home;

 private slots:
  void init() {
    QSettings s(QStringLiteral("Tessaloom"), QStringLiteral("Desktop"));
    s.clear();
  }

  void cleanup() { tessaloom::test::drop_dialog_answers(); }

  void layout_and_defaults() {
    MainWindow w;
    w.show();
    QCOMPARE(w.windowTitle(), QStringLiteral("Tessaloom Desktop"));
    QCOMPARE(w.minimumSize(), QSize(680, 400));
    // 860 × 760 does not fit the offscreen screen (800 × 800): the window does.
    const QSize area = w.screen()->availableGeometry().size();
    QVERIFY2(w.frameGeometry().width() <= area.width() && w.frameGeometry().height() <= area.height(),
             qPrintable(QStringLiteral("%1 × %2").arg(w.width()).arg(w.height())));
    QVERIFY(child<QRadioButton>(w, "naming_keep")->isChecked());
    QVERIFY(child<QRadioButton>(w, "without_supports")->isChecked());
    QVERIFY(child<QRadioButton>(w, "source_local")->isChecked());
    QCOMPARE(w.naming_mode(), tessaloom::core::NamingMode::KEEP_ORIGINAL);
    QCOMPARE(w.prefer_supports(), false);
    QCOMPARE(w.source_mode(), tessaloom::core::SourceMode::LOCAL_ONLY);
    QVERIFY(child<QProgressBar>(w, "progress")->isHidden());
    QVERIFY(child<QLabel>(w, "progress_text")->text().isEmpty());
    QVERIFY(!child<QPushButton>(w, "open_output")->isEnabled());
    QCOMPARE(child<QStatusBar>(w, "status_bar")->currentMessage(), QStringLiteral("Ready"));
    QCOMPARE(child<QLineEdit>(w, "api_key")->echoMode(), QLineEdit::Password);
    QCOMPARE(child<QLineEdit>(w, "api_key")->placeholderText(),
             QStringLiteral("Rebrickable API key  (rebrickable.com/api/)"));
    // The link goes to the page that the placeholder names.
    const QString key_page = QString::fromUtf8(tessaloom::core::config::REBRICKABLE_API_KEY_URL);
    QCOMPARE(QUrl(key_page).host() + QUrl(key_page).path(), QStringLiteral("rebrickable.com/api/"));
    const auto hints = w.findChildren<QLabel*>();
    const auto key_hint = std::find_if(hints.begin(), hints.end(),
                                       [](QLabel* l) { return l->text().startsWith(QStringLiteral("🔑")); });
    QVERIFY(key_hint != hints.end());
    QCOMPARE((*key_hint)->text(), QStringLiteral("🔑 You need a free API key from <a href=\"") + key_page +
                                      QStringLiteral("\">rebrickable.com</a> — register and copy your key "
                                                     "from the API section"));
    QCOMPARE(child<QPushButton>(w, "run")->text(), QStringLiteral("📂  Create STL folder"));
    QCOMPARE(child<QPushButton>(w, "orca")->toolTip(),
             QStringLiteral("Create STL folder + Excel + one or more .3mf files for Orca Slicer (one per set "
                            "where it fits: 36 plates, 16 colours)"));
    QCOMPARE(child<QPushButton>(w, "bambu")->toolTip(),
             QStringLiteral("Create STL folder + Excel + one or more .3mf files for Bambu Studio (one per "
                            "set where it fits: 36 plates, 16 colours)"));
    QCOMPARE(child<QPushButton>(w, "run")->height(), 36);
    QCOMPARE(child<QRadioButton>(w, "naming_keep")->toolTip(),
             QStringLiteral("Files are copied with their original names.\n"
                            "Copies are numbered: 3003-2'2_1.stl, 3003-2'2_2.stl"));

    // Mode properties follow the buttons; each group is exclusive.
    child<QRadioButton>(w, "naming_standard")->click();
    child<QRadioButton>(w, "with_supports")->click();
    child<QRadioButton>(w, "source_local_server")->click();
    QVERIFY(!child<QRadioButton>(w, "naming_keep")->isChecked());
    QCOMPARE(w.naming_mode(), tessaloom::core::NamingMode::STANDARD);
    QCOMPARE(w.prefer_supports(), true);
    QCOMPARE(w.source_mode(), tessaloom::core::SourceMode::LOCAL_SERVER);
    child<QRadioButton>(w, "source_server")->click();
    QCOMPARE(w.source_mode(), tessaloom::core::SourceMode::SERVER_ONLY);

    // Parts per plate: as many as fit, or at most the number given, which
    // the job gets and the next start shows again.
    QCOMPARE(child<QSpinBox>(w, "parts_per_plate")->text(), QStringLiteral("as many as fit"));
    QCOMPARE(w.job_inputs(tessaloom::core::OutputMode::ORCA_3MF).three_mf.max_per_plate, 0);
    child<QSpinBox>(w, "parts_per_plate")->setValue(12);
    QCOMPARE(child<QSpinBox>(w, "parts_per_plate")->text(), QStringLiteral("at most 12"));
    QCOMPARE(w.job_inputs(tessaloom::core::OutputMode::ORCA_3MF).three_mf.max_per_plate, 12);
    QCOMPARE(w.job_inputs(tessaloom::core::OutputMode::ORCA_3MF).three_mf.max_objects, 500);
    w.close();  // saves the settings
    {
      MainWindow again;
      QCOMPARE(again.max_per_plate(), 12);
    }
    w.show();
    child<QSpinBox>(w, "parts_per_plate")->setValue(0);

    // Server only hides the whole library row with its hint, and nothing
    // below it moves.
    auto labels = w.findChildren<QLabel*>();
    auto label = [&](const QString& start) {
      auto it =
          std::find_if(labels.begin(), labels.end(), [&](QLabel* l) { return l->text().startsWith(start); });
      return it == labels.end() ? nullptr : *it;
    };
    QLabel* lib_label = label(QStringLiteral("STL Library:"));
    QLabel* lib_hint = label(QStringLiteral("📁 File names hold the part number"));
    QVERIFY(lib_label && lib_hint);
    QVERIFY(!child<QLineEdit>(w, "library")->isVisible() &&
            !child<QPushButton>(w, "library_browse")->isVisible());
    QVERIFY(!lib_label->isVisible() && !lib_hint->isVisible());
    QVERIFY(label(QStringLiteral("🌐 Server only — no STL library needed"))->isVisible());
    QApplication::processEvents();
    const QPoint out_at = child<QLineEdit>(w, "output")->mapTo(&w, QPoint(0, 0));
    child<QRadioButton>(w, "source_local")->click();
    QApplication::processEvents();
    QVERIFY(child<QLineEdit>(w, "library")->isVisible() &&
            child<QPushButton>(w, "library_browse")->isVisible());
    QVERIFY(lib_label->isVisible() && lib_hint->isVisible());
    QCOMPARE(child<QLineEdit>(w, "output")->mapTo(&w, QPoint(0, 0)), out_at);
  }

  // The start buttons and the progress lie outside the scrolling form, in
  // sight at the sizes of 1280 × 720 and 1366 × 768 screens less a title bar,
  // and in a window as short as it goes. At those screens' sizes the whole
  // form shows too, and the report keeps its height.
  void start_buttons_in_sight_on_small_screens() {
    MainWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The stop button and the progress join the start buttons in their strip.
    QCOMPARE(child<QPushButton>(w, "stop")->parentWidget(), child<QPushButton>(w, "run")->parentWidget());
    QCOMPARE(child<QProgressBar>(w, "progress")->parentWidget(),
             child<QLabel>(w, "progress_text")->parentWidget());
    struct Case {
      QSize size;
      bool whole_form;
    };
    for (const Case& c : {Case{{1280, 690}, true}, Case{{1366, 738}, true}, Case{{700, 300}, false}}) {
      w.setWindowState(Qt::WindowNoState);
      w.resize(c.size);
      QApplication::processEvents();
      const QString at = QStringLiteral("%1 × %2").arg(w.width()).arg(w.height());
      if (c.whole_form) QCOMPARE(w.size(), c.size);
      const QRect area = w.centralWidget()->rect();
      for (QWidget* widget : {static_cast<QWidget*>(child<QPushButton>(w, "run")),
                              static_cast<QWidget*>(child<QPushButton>(w, "orca")),
                              static_cast<QWidget*>(child<QPushButton>(w, "bambu")),
                              static_cast<QWidget*>(child<QLabel>(w, "progress_text"))}) {
        const QRect placed(widget->mapTo(w.centralWidget(), QPoint(0, 0)), widget->size());
        QVERIFY2(widget->isVisible() && area.contains(placed), qPrintable(at));
        for (QWidget* p = widget; p; p = p->parentWidget()) QVERIFY(!qobject_cast<QScrollArea*>(p));
      }
      QVERIFY2(child<QTextEdit>(w, "report")->height() >= 160,
               qPrintable(at + ": " + QString::number(child<QTextEdit>(w, "report")->height())));
      if (c.whole_form)
        QVERIFY2(child<QScrollArea>(w, "form_scroll")->verticalScrollBar()->maximum() == 0,
                 qPrintable(
                     at + ": the form scrolls by " +
                     QString::number(child<QScrollArea>(w, "form_scroll")->verticalScrollBar()->maximum())));
    }
  }

  void validation_data() {
    QTest::addColumn<bool>("server_only");
    QTest::addColumn<QString>("lib");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("set_num");
    QTest::addColumn<QString>("moc");
    QTest::addColumn<QString>("api");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("focus");  // the field that has the focus after the warning
    const QString lib_msg = "Please select your STL library folder.";
    QTest::newRow("all empty: library first") << false << ""
                                              << ""
                                              << ""
                                              << ""
                                              << "" << lib_msg << "lib";
    QTest::newRow("blank library") << false << "   "
                                   << "/o"
                                   << "75344"
                                   << ""
                                   << "k" << lib_msg << "lib";
    QTest::newRow("no output") << false << "/l"
                               << " "
                               << "75344"
                               << ""
                               << "k"
                               << "Please select an output folder."
                               << "out";
    QTest::newRow("server only skips library") << true << ""
                                               << ""
                                               << "75344"
                                               << ""
                                               << "k"
                                               << "Please select an output folder."
                                               << "out";
    QTest::newRow("no set, no moc") << false << "/l"
                                    << "/o"
                                    << "  "
                                    << ""
                                    << "k"
                                    << "Please enter a set number or select a MOC file."
                                    << "set";
    QTest::newRow("set without key") << false << "/l"
                                     << "/o"
                                     << "75344"
                                     << ""
                                     << "  "
                                     << "Please enter your Rebrickable API key."
                                     << "api";
  }

  void validation() {
    QFETCH(bool, server_only);
    QFETCH(QString, lib);
    QFETCH(QString, out);
    QFETCH(QString, set_num);
    QFETCH(QString, moc);
    QFETCH(QString, api);
    QFETCH(QString, message);
    QFETCH(QString, focus);
    MainWindow w;
    // Short, so the form scrolls.
    w.setWindowState(Qt::WindowNoState);
    w.resize(700, 300);
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    if (server_only) child<QRadioButton>(w, "source_server")->click();
    child<QLineEdit>(w, "library")->setText(lib);
    child<QLineEdit>(w, "output")->setText(out);
    child<QLineEdit>(w, "set_number")->setText(set_num);
    child<QLineEdit>(w, "moc_file")->setText(moc);
    child<QLineEdit>(w, "api_key")->setText(api);
    const QMap<QString, QWidget*> fields{{"lib", child<QLineEdit>(w, "library")},
                                         {"out", child<QLineEdit>(w, "output")},
                                         {"set", child<QLineEdit>(w, "set_number")},
                                         {"api", child<QLineEdit>(w, "api_key")}};
    // The form scrolled to its other end: the field at fault is out of sight.
    QApplication::processEvents();
    QScrollBar* scroll = child<QScrollArea>(w, "form_scroll")->verticalScrollBar();
    const bool upper_half =
        fields[focus]->mapTo(child<QScrollArea>(w, "form_scroll")->widget(), QPoint(0, 0)).y() <
        child<QScrollArea>(w, "form_scroll")->widget()->height() / 2;
    scroll->setValue(upper_half ? scroll->maximum() : 0);
    QVERIFY(!in_sight(w, fields[focus]));
    SeenBox seen;
    on_next_dialog([&](QWidget* d) { click_box_button(d, "OK", &seen); });
    QTest::mouseClick(child<QPushButton>(w, "orca"), Qt::LeftButton);
    QCOMPARE(seen.title, QStringLiteral("Warning"));
    QCOMPARE(seen.text, message);
    QCOMPARE(w.focusWidget(), fields[focus]);
    QVERIFY(in_sight(w, fields[focus]));
    QVERIFY(idle(w));
    QVERIFY(!w.findChild<AssemblyWorker*>());  // no job started
    QVERIFY(!has_setting(QStringLiteral("set_num")));
    QVERIFY(!has_setting(QStringLiteral("output_path")));
  }

  // Enter in the set-number or the MOC field does what the first button
  // does: the same warning, or an STL folder run.
  void enter_in_set_or_moc_field_starts_a_run() {
    Fixture fx;
    MainWindow w;
    w.show();
    child<QLineEdit>(w, "library")->setText(q(fx.library));
    child<QLineEdit>(w, "output")->setText(q(fx.out));
    child<QLineEdit>(w, "set_number")->setText(QStringLiteral("75344"));
    SeenBox seen;
    on_next_dialog([&](QWidget* d) { click_box_button(d, "OK", &seen); });
    QTest::keyClick(child<QLineEdit>(w, "set_number"), Qt::Key_Return);
    QCOMPARE(seen.text, QStringLiteral("Please enter your Rebrickable API key."));
    QCOMPARE(w.focusWidget(), child<QLineEdit>(w, "api_key"));

    child<QLineEdit>(w, "moc_file")->setText(q(fx.moc));
    QTest::keyClick(child<QLineEdit>(w, "moc_file"), Qt::Key_Enter);
    QVERIFY(!idle(w));
    wait_idle(w);
    QCOMPARE(child<QTextEdit>(w, "report")->toPlainText(), fx.report("moc_My_Castle", "original names"));
    for (const auto& e : fs::directory_iterator(fx.set_folder)) QVERIFY(e.path().extension() != ".3mf");
  }

  // A parts server that takes the connection and never answers is given up
  // once, after about 20 s; the report's headline says the run finished with
  // problems, and names the source asked.
  void a_silent_parts_server_ends_the_run_with_problems() {
    // A set of its own: the parts list it fetches stays in the cache.
    RebrickableStandIn rebrickable("good-key", "10009-1");
    tessaloom::test::SilentServer silent;
    qputenv("TESSALOOM_PARTS_SERVER", QByteArray::fromStdString(silent.url()));
    Fixture fx;
    MainWindow w;
    w.show();
    child<QRadioButton>(w, "source_server")->click();
    child<QLineEdit>(w, "output")->setText(q(fx.out));
    child<QLineEdit>(w, "set_number")->setText(QStringLiteral("10009-1"));
    child<QLineEdit>(w, "api_key")->setText(QStringLiteral("good-key"));
    QElapsedTimer timer;
    timer.start();
    QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(idle(w), 40000);
    qunsetenv("TESSALOOM_PARTS_SERVER");
    QVERIFY2(timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
    const QStringList lines = child<QTextEdit>(w, "report")->toPlainText().split('\n');
    QCOMPARE(lines.value(0), QStringLiteral("⚠️ Set 10009-1 — finished with problems"));
    QCOMPARE(lines.value(5), QStringLiteral("   Source: 🌐 Server: 0"));
    QVERIFY(child<QTextEdit>(w, "report")
                ->toPlainText()
                .contains(QStringLiteral("⚠️ Parts server unreachable: ")));
    child<QRadioButton>(w, "source_local")->click();  // the source is kept for the next window
  }

  // The credential store is asked only to keep a key that Rebrickable took:
  // never for a MOC run, never for a refused key. A refused key sends the
  // focus to the report that tells of it.
  void api_key_saved_only_after_rebrickable_took_it() {
    RebrickableStandIn rebrickable("good-key", "10001-1");
    Fixture fx;
    MainWindow w;
    w.setWindowState(Qt::WindowNoState);
    w.resize(700, 300);
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    auto& store = KeyStore::instance();
    const int asked = store.requests();

    fx.fill(w, {}, QStringLiteral("key-of-a-moc-run"));
    QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
    wait_idle(w);
    QVERIFY(child<QTextEdit>(w, "report")->toPlainText().startsWith(QStringLiteral("✅")));
    QCOMPARE(store.requests(), asked);
    QVERIFY(child<QLabel>(w, "key_note")->isHidden());

    child<QLineEdit>(w, "moc_file")->clear();
    child<QLineEdit>(w, "set_number")->setText(QStringLiteral("10001-1"));
    child<QLineEdit>(w, "api_key")->setText(QStringLiteral("wrong-key"));
    child<QScrollArea>(w, "form_scroll")
        ->verticalScrollBar()
        ->setValue(child<QScrollArea>(w, "form_scroll")->verticalScrollBar()->maximum());
    QVERIFY(!in_sight(w, child<QLineEdit>(w, "api_key")));
    SeenBox seen;
    on_next_dialog([&](QWidget* d) { click_box_button(d, "OK", &seen); });
    QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
    wait_idle(w);
    QTRY_COMPARE(seen.title, QStringLiteral("Error"));
    QVERIFY2(seen.text.startsWith(QStringLiteral("Rebrickable API error 401")), qPrintable(seen.text));
    // The focus goes to the report that tells of the refused key.
    QTRY_COMPARE(w.focusWidget(), static_cast<QWidget*>(child<QTextEdit>(w, "report")));
    QCOMPARE(store.requests(), asked);
    QVERIFY(child<QLabel>(w, "key_note")->isHidden());

    // The right key: kept once the run has ended; the test's session has no
    // store, and the window says so.
    child<QLineEdit>(w, "api_key")->setText(QStringLiteral("good-key"));
    QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
    wait_idle(w);
    QVERIFY2(child<QTextEdit>(w, "report")->toPlainText().startsWith(QStringLiteral("✅ Set 10001-1")),
             qPrintable(child<QTextEdit>(w, "report")->toPlainText()));
    QTRY_VERIFY(child<QLabel>(w, "key_note")->isVisible());
    QCOMPARE(child<QLabel>(w, "key_note")->text(),
             QStringLiteral(
                 "⚠️ This system has no password store: the key is kept until you close Tessaloom."));
    QVERIFY(store.requests() <= asked + 1);
  }

  // A store that says no (a cancelled prompt) is not "no store".
  void key_store_outcomes() {
    using Outcome = KeyStore::Outcome;
    struct Case {
      int error;
      bool store_on_bus;
      Outcome outcome;
    };
    const Case cases[] = {
        {QKeychain::NoError, false, Outcome::Done},
        {QKeychain::EntryNotFound, true, Outcome::Done},
        {QKeychain::AccessDeniedByUser, false, Outcome::Refused},
        {QKeychain::AccessDenied, true, Outcome::Refused},
        {QKeychain::OtherError, true, Outcome::Refused},  // libsecret's dismissed prompt
        {QKeychain::OtherError, false, Outcome::NoStore},
        {QKeychain::NoBackendAvailable, true, Outcome::NoStore},
        {QKeychain::NotImplemented, false, Outcome::NoStore},
    };
    for (const Case& c : cases)
      QVERIFY2(KeyStore::outcome_of(c.error, c.store_on_bus) == c.outcome,
               qPrintable(QStringLiteral("error %1, store on bus %2").arg(c.error).arg(c.store_on_bus)));

    MainWindow w;
    w.show_key_not_saved(Outcome::Refused);
    QCOMPARE(
        child<QLabel>(w, "key_note")->text(),
        QStringLiteral(
            "⚠️ The key was not saved in the password store: it is kept until you close Tessaloom."));
    w.show_key_not_saved(Outcome::NoStore);
    QCOMPARE(child<QLabel>(w, "key_note")->text(),
             QStringLiteral(
                 "⚠️ This system has no password store: the key is kept until you close Tessaloom."));
  }

  // Every stop of the Tab chain looks different with the focus than without,
  // and Enter presses a focused push button as Space does.
  void every_tab_stop_shows_focus_and_enter_presses() {
    MainWindow w;
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QList<QWidget*> stops;
    child<QLineEdit>(w, "library")->setFocus(Qt::TabFocusReason);
    for (QWidget* at = child<QLineEdit>(w, "library"); stops.size() < 60;) {
      stops.append(at);
      QTest::keyClick(at, Qt::Key_Tab);
      at = QApplication::focusWidget();
      if (at == child<QLineEdit>(w, "library")) break;
    }
    QVERIFY(stops.size() > 15 && stops.size() < 60);
    auto picture = [&](QWidget* stop) {
      QApplication::processEvents();
      const QRect around(stop->mapTo(&w, QPoint(-3, -3)), stop->size() + QSize(6, 6));
      return w.grab(around).toImage();
    };
    for (QWidget* stop : stops) {
      const QString name = QString::fromUtf8(stop->metaObject()->className()) + " " +
                           (stop->property("text").toString().isEmpty() ? stop->objectName()
                                                                        : stop->property("text").toString());
      QWidget* other = stop == child<QLineEdit>(w, "set_number") ? child<QLineEdit>(w, "moc_file")
                                                                 : child<QLineEdit>(w, "set_number");
      // Tab scrolls the form to the focused field; setFocus alone does not.
      for (QWidget* p = stop->parentWidget(); p; p = p->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(p)) area->ensureWidgetVisible(stop);
      stop->setFocus(Qt::TabFocusReason);
      const QImage focused = picture(stop);
      other->setFocus(Qt::TabFocusReason);
      const QImage unfocused = picture(stop);
      // Visible: a clear change (not a faint shade) along at least half of
      // the widget's outline.
      int strong = 0;
      for (int y = 0; y < focused.height(); ++y)
        for (int x = 0; x < focused.width(); ++x) {
          const QColor a = focused.pixelColor(x, y), b = unfocused.pixelColor(x, y);
          strong += std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                              std::abs(a.blue() - b.blue())}) >= 64;
        }
      QVERIFY2(strong >= stop->width() + stop->height(),
               qPrintable(QStringLiteral("no visible focus: %1 (%2 pixels)").arg(name).arg(strong)));
    }

    // No program to open anything: the support button answers with a box.
    const QByteArray old_path = qgetenv("PATH");
    TempDir empty;
    qputenv("PATH", QByteArray::fromStdString(tessaloom::core::path_to_utf8(empty.path())));
    // The download of the LDraw library goes to a port where nobody listens,
    // and says why it failed beside its button.
    qputenv("TESSALOOM_LDRAW_URL",
            QByteArray::fromStdString("https://127.0.0.1:" + std::to_string(tessaloom::test::closed_port()) +
                                      "/x"));
    const auto restore = qScopeGuard([] { qunsetenv("TESSALOOM_LDRAW_URL"); });
    for (QWidget* stop : stops) {
      auto* button = qobject_cast<QPushButton*>(stop);
      if (!button) continue;
      QSignalSpy clicked(button, &QPushButton::clicked);
      if (button == child<QPushButton>(w, "ldraw_fetch")) {
        button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(button, Qt::Key_Return);
        QTRY_COMPARE(clicked.count(), 1);
        QTRY_VERIFY(!w.ldraw_fetch_running() &&
                    child<QLabel>(w, "ldraw_fetch_text")->text().startsWith(QStringLiteral("⚠️")));
        continue;
      }
      bool answered = false;
      on_next_dialog([&](QWidget* d) {  // a warning, a file dialog or the box with the address
        answered = true;
        d->close();
      });
      button->setFocus(Qt::TabFocusReason);
      QTest::keyClick(button, Qt::Key_Return);
      QTRY_COMPARE(clicked.count(), 1);
      QTRY_VERIFY(answered);
      tessaloom::test::drop_dialog_answers();
    }
    qputenv("PATH", old_path);
  }

  void progress_with_zero_total_changes_only_texts() {
    MainWindow w;
    // As the window hears it from the job.
    auto* runner = w.findChild<JobRunner*>();
    QVERIFY(runner);
    emit runner->progress(3, 10, QStringLiteral("Looking for 3001 (Red)…"));
    QCOMPARE(child<QProgressBar>(w, "progress")->maximum(), 10);
    QCOMPARE(child<QProgressBar>(w, "progress")->value(), 3);
    emit runner->progress(0, 0, QStringLiteral("Exporting Excel…"));
    QCOMPARE(child<QProgressBar>(w, "progress")->maximum(), 10);
    QCOMPARE(child<QProgressBar>(w, "progress")->value(), 3);
    QCOMPARE(child<QLabel>(w, "progress_text")->text(), QStringLiteral("Exporting Excel…"));
    QCOMPARE(child<QStatusBar>(w, "status_bar")->currentMessage(), QStringLiteral("Exporting Excel…"));
  }

  // A MOC run with a set number given too: busy state, the report, the
  // naming label read at report time, the open button, then an error run.
  void moc_run_report_then_error() {
    Fixture fx;
    MainWindow w;
    w.show();
    fx.fill(w, QStringLiteral(" 75344 "));
    QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
    QVERIFY(!child<QPushButton>(w, "run")->isEnabled() && !child<QPushButton>(w, "orca")->isEnabled() &&
            !child<QPushButton>(w, "bambu")->isEnabled());
    QVERIFY(child<QProgressBar>(w, "progress")->isVisible());
    QVERIFY(child<QLineEdit>(w, "library")->isEnabled() &&
            child<QRadioButton>(w, "naming_standard")->isEnabled());
    // Changed while the job runs: the copies keep their names, the report says "standard".
    child<QRadioButton>(w, "naming_standard")->click();
    wait_idle(w);

    QCOMPARE(child<QTextEdit>(w, "report")->toPlainText(), fx.report("moc_My_Castle", "standard names"));
    QCOMPARE(child<QStatusBar>(w, "status_bar")->currentMessage(), QStringLiteral("Done — 2/3 parts found"));
    QVERIFY(child<QPushButton>(w, "open_output")->isEnabled());
    QVERIFY(child<QProgressBar>(w, "progress")->isHidden());
    QVERIFY(child<QLabel>(w, "progress_text")->text().isEmpty());
    QVERIFY(fs::exists(fx.set_folder / "Red" / "3001_Brick_2.stl"));
    QVERIFY(fs::exists(fx.set_folder / "Blue" / "3023-plate_1.stl"));
    QCOMPARE(setting("set_num").toString(), QStringLiteral("75344"));
    QCOMPARE(child<QLineEdit>(w, "set_number")->text(),
             QStringLiteral(" 75344 "));  // a MOC run resolves no set number

    // An error run: the library folder is gone.
    fs::remove_all(fx.library);
    SeenBox seen;
    on_next_dialog([&](QWidget* d) { click_box_button(d, "OK", &seen); });
    QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
    QVERIFY(!child<QPushButton>(w, "open_output")->isEnabled());
    wait_idle(w);
    QTRY_COMPARE(seen.title, QStringLiteral("Error"));
    QVERIFY2(seen.text.startsWith("Directory not found: ") && seen.text.contains("library"),
             qPrintable(seen.text));
    QCOMPARE(child<QTextEdit>(w, "report")->toPlainText(), QStringLiteral("❌ Error:\n") + seen.text);
    QCOMPARE(child<QStatusBar>(w, "status_bar")->currentMessage(), QStringLiteral("Error"));
    QVERIFY(!child<QPushButton>(w, "open_output")->isEnabled());
    QVERIFY(!w.last_result().has_value());

    // The next attempt stops at a warning: the old error is no longer shown.
    child<QLineEdit>(w, "output")->clear();
    on_next_dialog([](QWidget* d) { click_box_button(d, "OK"); });
    QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
    QVERIFY(child<QTextEdit>(w, "report")->toPlainText().isEmpty());
    QCOMPARE(child<QStatusBar>(w, "status_bar")->currentMessage(), QStringLiteral("Ready"));
  }

  // A set number from Rebrickable, local library first, then the parts
  // server: the field shows the resolved number, the typed one is saved.
  void set_number_run_local_and_server() {
    using Json = nlohmann::ordered_json;
    tessaloom::test::FakeRebrickable api("good-key");
    auto line = [](const char* num, const char* name, int color_id, const char* color, int quantity) {
      return Json{{"part", {{"part_num", num}, {"name", name}}},
                  {"color", {{"id", color_id}, {"name", color}}},
                  {"quantity", quantity},
                  {"is_spare", false}};
    };
    api.add_set("75344-1", Json{{"set_num", "75344-1"}, {"name", "Boba Fett's Starship"}},
                Json::array({line("3001", "Brick 2 x 4", 4, "Red", 2),
                             line("4073", "Plate Round 1 x 1", 0, "Black", 1),
                             line("99999", "Nothing", 0, "Black", 1)}));
    api.set_colors(Json::array({Json{{"id", 0}, {"name", "Black"}, {"rgb", "05131D"}},
                                Json{{"id", 4}, {"name", "Red"}, {"rgb", "C91A09"}}}));
    api.start();
    tessaloom::test::HttpsServer parts_server;
    const std::string stl =
        tessaloom::test::binary_stl(std::vector<tessaloom::test::StlFacet>(12, {0, 0, 0, 1, 0, 0, 0, 1, 0}));
    parts_server.get("/api/parts/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
      if (req.matches[1] == "4073.stl") {
        res.set_content(stl, "model/stl");
      } else {
        res.status = 404;
        res.set_content(R"({"error": "not found"})", "application/json");
      }
    });
    parts_server.start();
    const QByteArray ca = QByteArray::fromStdString(tessaloom::core::path_to_utf8(api.ca_file()));
    qputenv("TESSALOOM_REBRICKABLE_API", QByteArray::fromStdString(api.base_url()));
    qputenv("TESSALOOM_PARTS_SERVER", QByteArray::fromStdString(parts_server.url()));
    qputenv("TESSALOOM_CA_BUNDLE", ca);

    Fixture fx;
    {
      MainWindow w;
      w.show();
      QCOMPARE(child<QRadioButton>(w, "source_server")->toolTip(),
               QStringLiteral("Download all STL files from 127.0.0.1.\n"
                              "No local library needed — great for new users."));
      child<QLineEdit>(w, "library")->setText(q(fx.library));
      child<QLineEdit>(w, "output")->setText(q(fx.out));
      child<QLineEdit>(w, "set_number")->setText(QStringLiteral("75344"));
      child<QLineEdit>(w, "api_key")->setText(QStringLiteral("good-key"));
      child<QRadioButton>(w, "source_local_server")->click();
      QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
      wait_idle(w);

      const QStringList lines = child<QTextEdit>(w, "report")->toPlainText().split('\n');
      QCOMPARE(lines.value(0), QStringLiteral("✅ Set 75344-1 — done!"));
      QCOMPARE(lines.value(1), "   Output: " + q(fx.out / "75344-1_Boba_Fetts_Starship"));
      QCOMPARE(lines.mid(3, 3), QStringList({"   Parts found: 2 / 3", "   Success rate: 67%",
                                             "   Source: 📁 Local: 1 · 🌐 Server: 1"}));
      QCOMPARE(child<QLineEdit>(w, "set_number")->text(), QStringLiteral("75344-1"));
      QCOMPARE(setting("set_num").toString(), QStringLiteral("75344"));
    }
    qunsetenv("TESSALOOM_REBRICKABLE_API");
    qunsetenv("TESSALOOM_PARTS_SERVER");
    qunsetenv("TESSALOOM_CA_BUNDLE");
  }

  // The whole way from the window: MOC file, local library, Orca 3MF.
  void orca_run_writes_workbook_and_3mf() {
    Fixture fx;
    MainWindow w;
    w.show();
    fx.fill(w);
    QTest::mouseClick(child<QPushButton>(w, "orca"), Qt::LeftButton);
    wait_idle(w);

    QStringList workbooks, projects;
    for (const auto& e : fs::directory_iterator(fx.set_folder)) {
      const QString name = q(e.path().filename());
      if (name.startsWith("parts_list_") && name.endsWith(".xlsx")) workbooks << name;
      if (name.startsWith("parts_colored_") && name.endsWith(".3mf")) projects << name;
    }
    QCOMPARE(workbooks.size(), 1);
    QCOMPARE(projects.size(), 1);
    const QStringList lines = child<QTextEdit>(w, "report")->toPlainText().split('\n');
    const int block = lines.indexOf("📦 3MF (Orca): 3 parts in 1 file(s)");
    QVERIFY2(block == 8, qPrintable(child<QTextEdit>(w, "report")->toPlainText()));
    QCOMPARE(lines[9], "   • " + projects[0]);
    QCOMPARE(lines[10], QString());
    QCOMPARE(child<QStatusBar>(w, "status_bar")->currentMessage(),
             QStringLiteral("Done — 2/3 parts found • 1 × orca 3MF"));

    // Under the report, the project's row of plate pictures: the colour
    // folders in name order, Blue on plate 1, Red on plate 2.
    QVERIFY(child<PlatePicturesView>(w, "plate_pictures")->isVisible());
    const auto rows = child<PlatePicturesView>(w, "plate_pictures")->picture_buttons();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(child<PlatePicturesView>(w, "plate_pictures")->project_labels()[0]->text(), projects[0]);
    QStringList tips, captions;
    for (QToolButton* b : rows[0]) {
      tips << b->toolTip();
      captions << b->text();
      QVERIFY(b->isVisible() && !b->icon().isNull());
    }
    QCOMPARE(tips, (QStringList{"Plate 1 — Blue — 1 part", "Plate 2 — Red — 2 parts"}));
    QCOMPARE(captions, (QStringList{"Plate 1 · Blue", "Plate 2 · Red"}));
    // The small pictures show the parts large: far more of each is part
    // than of the plate's own small picture.
    const auto written = tessaloom::core::read_plate_pictures(fx.set_folder / projects[0].toStdString());
    QCOMPARE(written.size(), std::size_t{2});
    for (int i = 0; i < 2; ++i) {
      QImage small;
      QVERIFY(small.loadFromData(QByteArray::fromStdString(written[i].small_png), "PNG"));
      const QImage shown = rows[0][i]->icon().pixmap(tessaloom::ui::PLATE_ROW_PICTURE_SIZE).toImage();
      const double before = coloured_share(small), after = coloured_share(shown);
      QVERIFY2(before > 0 && after > 10 * before,
               qPrintable(QStringLiteral("plate %1: %2 → %3").arg(i + 1).arg(before).arg(after)));
    }

    // A click shows the plate's large picture.
    QVERIFY(!child<PlatePicturesView>(w, "plate_pictures")->large_view());
    QTest::mouseClick(rows[0][1], Qt::LeftButton);
    QTRY_VERIFY(child<PlatePicturesView>(w, "plate_pictures")->large_view() &&
                child<PlatePicturesView>(w, "plate_pictures")->large_view()->isVisible());
    QDialog* large = child<PlatePicturesView>(w, "plate_pictures")->large_view();
    QCOMPARE(large->windowTitle(), projects[0] + " — plate 2");
    bool shown = false;
    for (QLabel* label : large->findChildren<QLabel*>())
      if (!label->pixmap().isNull()) shown = label->pixmap().size() == QSize(512, 512);
    QVERIFY(shown);
    QCOMPARE(large->findChildren<QLabel*>().last()->text(), QStringLiteral("Plate 2 — Red — 2 parts"));

    // A run without 3MF files shows no pictures, and the large view goes.
    on_next_dialog([](QWidget* d) { click_box_button(d, "Overwrite"); });
    QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
    wait_idle(w);
    QVERIFY(child<PlatePicturesView>(w, "plate_pictures")->isHidden());
    QVERIFY(child<PlatePicturesView>(w, "plate_pictures")->picture_buttons().isEmpty());
    QTRY_VERIFY(!child<PlatePicturesView>(w, "plate_pictures")->large_view());
  }

  // The frame of a small picture: around the parts wherever they stand,
  // clear of the plate and its excluded area, square, inside the picture.
  void plate_picture_frame_data() {
    QTest::addColumn<QRect>("part");
    QTest::newRow("in a corner") << QRect(12, 14, 10, 6);
    QTest::newRow("in the middle") << QRect(58, 60, 10, 6);
    QTest::newRow("at the far edge") << QRect(110, 100, 8, 10);
    QTest::newRow("a long part") << QRect(20, 60, 90, 8);
  }

  void plate_picture_frame() {
    QFETCH(QRect, part);
    // As the renderer draws a plate: transparent around it, the plate grey
    // (206, 210, 214) and an excluded area's grey (150, 154, 160), the
    // excluded area's edge blending into the plate.
    QImage picture(128, 128, QImage::Format_ARGB32);
    picture.fill(Qt::transparent);
    const QRect plate(8, 8, 112, 112), excluded(8, 96, 24, 24);
    for (int y = plate.top(); y <= plate.bottom(); ++y)
      for (int x = plate.left(); x <= plate.right(); ++x) picture.setPixelColor(x, y, QColor(206, 210, 214));
    for (int y = excluded.top(); y <= excluded.bottom(); ++y)
      for (int x = excluded.left(); x <= excluded.right(); ++x) {
        const bool edge = x == excluded.right() || y == excluded.top();
        picture.setPixelColor(x, y, edge ? QColor(178, 182, 187) : QColor(150, 154, 160));
      }
    QCOMPARE(PlatePicturesView::parts_frame(picture), picture.rect());  // no parts: the whole plate

    for (int y = part.top(); y <= part.bottom(); ++y)
      for (int x = part.left(); x <= part.right(); ++x)
        picture.setPixelColor(x, y, (x + y) % 2 ? QColor(201, 26, 9) : QColor(120, 16, 5));
    const QRect frame = PlatePicturesView::parts_frame(picture);
    QVERIFY2(frame.contains(part) && picture.rect().contains(frame), qPrintable(QDebug::toString(frame)));
    QCOMPARE(frame.width(), frame.height());
    const int longest = std::max(part.width(), part.height());
    QVERIFY2(frame.width() <= std::max(longest + longest / 4 + 4, 128 * 16 / 100 + 1),
             qPrintable(QDebug::toString(frame)));
    QVERIFY(!frame.contains(excluded));
    const QImage framed = PlatePicturesView::framed(picture, tessaloom::ui::PLATE_ROW_PICTURE_SIZE);
    QCOMPARE(framed.size(),
             QSize(tessaloom::ui::PLATE_ROW_PICTURE_SIZE, tessaloom::ui::PLATE_ROW_PICTURE_SIZE));
    // The part fills as much of the small picture as of its frame.
    const double expected = double(part.width() * part.height()) / (frame.width() * frame.height());
    QVERIFY2(std::abs(coloured_share(framed) - expected) < 0.35 * expected,
             qPrintable(QStringLiteral("%1, not %2").arg(coloured_share(framed)).arg(expected)));
  }

  void plate_picture_captions() {
    tessaloom::core::PlatePicture picture;
    picture.plate = 2;
    picture.color_name = "Red";
    picture.color_hex = "C91A09";
    QCOMPARE(PlatePicturesView::caption(picture), QStringLiteral("Plate 2 · Red"));
    picture.color_name.clear();
    QCOMPARE(PlatePicturesView::caption(picture), QStringLiteral("Plate 2 · #C91A09"));
    picture.color_hex.clear();
    QCOMPARE(PlatePicturesView::caption(picture), QStringLiteral("Plate 2"));
  }

  // The reply that each way of answering the question gives, as --on-conflict writes it.
  void conflict_reply_data() {
    QTest::addColumn<QString>("button");  // in the question box; "<Escape>", "<Enter>" press keys
    QTest::addColumn<int>("input");       // 0: no name dialog, 1: accept it, -1: reject it
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reply");
    QTest::newRow("overwrite") << "Overwrite" << 0 << ""
                               << "overwrite";
    QTest::newRow("new name, trimmed") << "New name" << 1 << "  My Copy \t"
                                       << "rename:My Copy";
    QTest::newRow("new name, blanks only") << "New name" << 1 << "   "
                                           << "cancel";
    QTest::newRow("new name, cancelled") << "New name" << -1 << "x"
                                         << "cancel";
    QTest::newRow("cancel") << "Cancel" << 0 << ""
                            << "cancel";
    QTest::newRow("escape") << "<Escape>" << 0 << ""
                            << "cancel";
    QTest::newRow("enter: the safe answer") << "<Enter>" << 0 << ""
                                            << "cancel";
  }

  void conflict_reply() {
    QFETCH(QString, button);
    QFETCH(int, input);
    QFETCH(QString, name);
    QFETCH(QString, reply);
    // The folder that the MOC file "A<B>.ldr" leads to, with two files of a
    // run and a note of the user's.
    TempDir dir;
    const fs::path folder = dir / "moc_A<B>";
    tessaloom::test::write_file(folder / "Red" / "3001_Brick_1.stl", "solid");
    tessaloom::test::write_file(folder / "parts_list_moc.xlsx", "xlsx");
    tessaloom::test::write_file(folder / "user_note.txt", "mine");
    MainWindow w;
    w.show();

    SeenBox seen;
    QString default_button, input_title, input_label, suggested;
    on_next_dialog([&](QWidget* d) {
      if (input != 0) {
        on_next_dialog([&](QWidget* d2) {
          auto* dlg = qobject_cast<QInputDialog*>(d2);
          QVERIFY(dlg);
          input_title = dlg->windowTitle();
          input_label = dlg->labelText();
          suggested = dlg->textValue();
          dlg->setTextValue(name);
          input > 0 ? dlg->accept() : dlg->reject();
        });
      }
      auto* box = qobject_cast<QMessageBox*>(d);
      default_button = box && box->defaultButton() ? box->defaultButton()->text() : QString();
      if (button.startsWith('<')) {
        tessaloom::test::record_box(d, seen);
        QTest::keyClick(d, button == "<Enter>" ? Qt::Key_Return : Qt::Key_Escape);
      } else {
        click_box_button(d, button, &seen);
      }
    });
    // The job's set number is "moc" for a MOC file.
    const ConflictReply got = ask_folder_conflict(&w, q(folder), QStringLiteral("moc"));

    QCOMPARE(seen.title, QStringLiteral("Folder already exists"));
    QCOMPARE(seen.text, QStringLiteral("Folder <b>moc_A&lt;B&gt;</b> already exists."));
    QCOMPARE(seen.informative, QStringLiteral("Overwrite deletes the folder and everything in it: 3 files, "
                                              "1 not made by Tessaloom.\nWhat would you like to do?"));
    QVERIFY(seen.buttons.contains(qMakePair(QStringLiteral("Overwrite"), QMessageBox::DestructiveRole)));
    QVERIFY(seen.buttons.contains(qMakePair(QStringLiteral("New name"), QMessageBox::ActionRole)));
    QVERIFY(seen.buttons.contains(qMakePair(QStringLiteral("Cancel"), QMessageBox::RejectRole)));
    QCOMPARE(default_button, QStringLiteral("Cancel"));
    if (input != 0) {
      QCOMPARE(input_title, QStringLiteral("New folder name"));
      // The folder the suggestion makes, under the folder rules.
      QCOMPARE(input_label, QStringLiteral("Enter the new folder's name:\nCreates: moc_AB_2"));
      QCOMPARE(suggested, QStringLiteral("moc_A<B>_2"));  // a name whose folder is free
    }
    QCOMPARE(QString::fromStdString(tessaloom::core::to_string(got)), reply);
  }

  // The box shows the folder that the name typed makes; a name whose folder
  // exists too is asked for again, with a free name suggested that, typed as
  // it is, makes that folder; the reply names a folder that does not exist.
  void new_name_onto_an_existing_folder_asks_again() {
    TempDir dir;
    for (const char* existing : {"moc_Castle", "moc_Castle_2", "moc_Tower"})
      tessaloom::test::write_file(dir / existing / "Red" / "3001_1.stl", "solid");
    MainWindow w;
    w.show();
    struct Asked {
      QString label, suggested, while_typing;
    };
    QList<Asked> asked;
    const QStringList typed{"moc_Castle_2", " Tower ", "moc_castle keep"};
    std::function<void(QWidget*)> answer_name = [&](QWidget* d) {
      auto* dlg = qobject_cast<QInputDialog*>(d);
      QVERIFY(dlg);
      asked.append({dlg->labelText(), dlg->textValue(), {}});
      if (asked.size() < typed.size()) on_next_dialog(answer_name);
      dlg->setTextValue(typed[asked.size() - 1]);
      asked.back().while_typing = dlg->labelText();
      dlg->accept();
    };
    on_next_dialog([&](QWidget* d) {
      on_next_dialog(answer_name);
      click_box_button(d, "New name");
    });
    const ConflictReply got = ask_folder_conflict(&w, q(dir / "moc_Castle"), QStringLiteral("moc"));

    QCOMPARE(asked.size(), 3);
    QCOMPARE(asked[0].label, QStringLiteral("Enter the new folder's name:\nCreates: moc_Castle_3"));
    QCOMPARE(asked[0].suggested, QStringLiteral("moc_Castle_3"));
    QCOMPARE(asked[0].while_typing, QStringLiteral("Enter the new folder's name:\nCreates: moc_Castle_2"));
    QCOMPARE(asked[1].label, QStringLiteral("Folder “moc_Castle_2” already exists too.\nEnter another name:\n"
                                            "Creates: moc_Castle_3"));
    QCOMPARE(asked[1].suggested, QStringLiteral("moc_Castle_3"));
    QCOMPARE(asked[1].while_typing, QStringLiteral("Folder “moc_Castle_2” already exists too.\nEnter another "
                                                   "name:\nCreates: moc_Tower"));
    QCOMPARE(asked[2].suggested, QStringLiteral("Tower_2"));
    QCOMPARE(asked[2].while_typing, QStringLiteral("Folder “moc_Tower” already exists too.\nEnter another "
                                                   "name:\nCreates: moc_castle_keep"));
    QCOMPARE(got, (ConflictReply{ConflictReply::Kind::RENAME, "moc_castle keep"}));
  }

  // What the job does with each reply, seen from the window.
  void folder_conflict_run_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("written");  // the set folder that gets the copies; empty: cancelled
    QTest::newRow("overwrite") << "Overwrite"
                               << "moc_My_Castle";
    QTest::newRow("new name") << "New name"
                              << "moc_My_Copy";
    QTest::newRow("cancel") << "Cancel"
                            << "";
  }

  // A stop while the job waits for the answer to a folder question ends it
  // with `stopped` alone; nothing is written.
  void worker_stop_while_a_folder_question_is_open() {
    Fixture fx;
    tessaloom::test::write_file(fx.set_folder / "old.txt", "old");
    AssemblyWorker worker(moc_run(fx.out, fx.moc, fx.library));
    QSignalSpy stopped(&worker, &AssemblyWorker::stopped);
    QSignalSpy succeeded(&worker, &AssemblyWorker::succeeded);
    QSignalSpy errors(&worker, &AssemblyWorker::error);
    connect(
        &worker, &AssemblyWorker::folder_conflict, &worker, [&worker] { worker.request_stop(); },
        Qt::DirectConnection);
    worker.start();
    QVERIFY(worker.wait(20000));
    QCOMPARE(stopped.size(), 1);
    QCOMPARE(stopped[0][0].toString(), QStringLiteral("Stopped before anything was written."));
    QCOMPARE(succeeded.size(), 0);
    QCOMPARE(errors.size(), 0);
    QCOMPARE(std::distance(fs::directory_iterator(fx.set_folder), fs::directory_iterator()), 1);
  }

  // The job waits at the folder question until it has its answer, whoever
  // gives it and however soon (here at once, from the job's own thread). A
  // declined question stays declined: a later answer changes nothing.
  void worker_waits_for_its_answer() {
    using Kind = ConflictReply::Kind;
    struct Case {
      const char* name;
      std::function<void(AssemblyWorker&)> answer;
      int succeeded;  // the job made the set
      bool old_kept;  // the folder's old content stands
    };
    const Case cases[] = {
        {"overwrite",
         [](AssemblyWorker& w) {
           w.answer_conflict({Kind::OVERWRITE, {}});
         },
         1, false},
        {"new name",
         [](AssemblyWorker& w) {
           w.answer_conflict({Kind::RENAME, "My Copy"});
         },
         1, true},
        {"declined, then overwrite",
         [](AssemblyWorker& w) {
           w.decline_questions();
           w.answer_conflict({Kind::OVERWRITE, {}});
         },
         0, true},
    };
    for (const Case& c : cases) {
      Fixture fx;
      tessaloom::test::write_file(fx.set_folder / "old.txt", "old");
      AssemblyWorker worker(moc_run(fx.out, fx.moc, fx.library));
      QSignalSpy succeeded(&worker, &AssemblyWorker::succeeded);
      QSignalSpy ended_otherwise(&worker, &AssemblyWorker::stopped);
      connect(
          &worker, &AssemblyWorker::folder_conflict, &worker, [&] { c.answer(worker); },
          Qt::DirectConnection);
      worker.start();
      QVERIFY2(worker.wait(20000), c.name);
      QVERIFY2(succeeded.size() == c.succeeded && ended_otherwise.isEmpty(), c.name);
      QVERIFY2(fs::exists(fx.set_folder / "old.txt") == c.old_kept, c.name);
    }
  }

  // A runner that goes (its window closing) while its job waits at the
  // folder question releases the job as a Cancel: the job ends and nothing
  // is written.
  void runner_going_away_releases_a_waiting_job() {
    Fixture fx;
    tessaloom::test::write_file(fx.set_folder / "old.txt", "old");
    QWidget window;
    auto* runner = new JobRunner(&window);
    runner->start(moc_run(fx.out, fx.moc, fx.library));
    auto* worker = runner->findChild<AssemblyWorker*>();
    QVERIFY(worker);
    std::atomic<bool> asked = false;
    connect(
        worker, &AssemblyWorker::folder_conflict, worker, [&] { asked = true; }, Qt::DirectConnection);
    // No event loop meanwhile: the question box would open.
    for (int i = 0; i < 2000 && !asked; ++i) QThread::msleep(10);
    QVERIFY(asked);
    QPointer<AssemblyWorker> gone(worker);
    delete runner;
    QVERIFY(gone.isNull());
    QCOMPARE(std::distance(fs::directory_iterator(fx.set_folder), fs::directory_iterator()), 1);
  }

  void folder_conflict_run() {
    QFETCH(QString, button);
    QFETCH(QString, written);
    Fixture fx;
    tessaloom::test::write_file(fx.set_folder / "old.txt", "old");
    MainWindow w;
    w.show();
    // A first run elsewhere leaves a report in the window.
    const fs::path other_out = fx.dir / "other";
    fx.fill(w);
    child<QLineEdit>(w, "output")->setText(q(other_out));
    QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
    wait_idle(w);
    const QString first_report = child<QTextEdit>(w, "report")->toPlainText();
    QVERIFY(first_report.startsWith("✅"));

    child<QLineEdit>(w, "output")->setText(q(fx.out));
    on_next_dialog([&](QWidget* d) {
      if (button == "New name")
        on_next_dialog([](QWidget* d2) {
          auto* dlg = qobject_cast<QInputDialog*>(d2);
          QVERIFY(dlg);
          dlg->setTextValue(QStringLiteral("My Copy"));
          dlg->accept();
        });
      click_box_button(d, button);
    });
    QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
    QVERIFY(!idle(w));  // busy until the question has been answered and the job has ended
    wait_idle(w);

    if (written.isEmpty()) {
      // Cancelled: nothing written; the window says so and still shows the
      // first run's report, whose folder can still be opened.
      QVERIFY(fs::exists(fx.set_folder / "old.txt"));
      QVERIFY(!fs::exists(fx.set_folder / "Red"));
      QCOMPARE(std::distance(fs::directory_iterator(fx.out), fs::directory_iterator()), 1);
      QCOMPARE(child<QTextEdit>(w, "report")->toPlainText(), first_report);
      QCOMPARE(child<QStatusBar>(w, "status_bar")->currentMessage(),
               QStringLiteral("Cancelled — nothing was changed"));
      QVERIFY(child<QPushButton>(w, "open_output")->isEnabled());
      QCOMPARE(w.last_result()->output_dir, other_out / "moc_My_Castle");
      QVERIFY(child<QProgressBar>(w, "progress")->isHidden());
      QVERIFY(child<QLabel>(w, "progress_text")->text().isEmpty());
      return;
    }
    QCOMPARE(child<QTextEdit>(w, "report")->toPlainText(), fx.report(written, "original names"));
    QVERIFY(fs::exists(fx.out / written.toStdString() / "Red" / "3001_Brick_1.stl"));
    // Overwrite removed the old folder's content; a new name left it alone.
    QCOMPARE(fs::exists(fx.set_folder / "old.txt"), written != "moc_My_Castle");
    QVERIFY(child<QPushButton>(w, "open_output")->isEnabled());
  }

  // A run of more than 100,000 pieces asks before it writes anything.
  // "Cancel" ends it like a cancelled folder question; "Make them" goes on,
  // here into the check of the room that 2 billion copies need.
  void large_run_asks_first() {
    for (const QString& button : {QStringLiteral("Cancel"), QStringLiteral("Make them")}) {
      Fixture fx;
      const fs::path csv = fx.dir / "Huge.csv";
      tessaloom::test::write_file(csv, "Part,Color,Quantity\n3001,4,2000000000\n");
      MainWindow w;
      w.show();
      fx.fill(w);
      child<QLineEdit>(w, "moc_file")->setText(q(csv));
      SeenBox question, error;
      on_next_dialog([&](QWidget* d) {
        if (button == "Make them") on_next_dialog([&](QWidget* e) { click_box_button(e, "OK", &error); });
        click_box_button(d, button, &question);
      });
      QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
      QVERIFY(!idle(w));
      wait_idle(w);
      QCOMPARE(question.title, QStringLiteral("Large run"));
      QCOMPARE(question.text, QStringLiteral("This run makes <b>2,000,000,000</b> copies of STL files."));
      QVERIFY2(question.informative.startsWith(QStringLiteral("That is more than 100,000 pieces, taking ")),
               qPrintable(question.informative));
      QCOMPARE(question.buttons.size(), 2);
      QVERIFY(!fs::exists(fx.out / "moc_Huge"));
      if (button == "Cancel") {
        QCOMPARE(child<QStatusBar>(w, "status_bar")->currentMessage(),
                 QStringLiteral("Cancelled — nothing was changed"));
        QVERIFY(child<QTextEdit>(w, "report")->toPlainText().isEmpty());
      } else {
        QTRY_COMPARE(error.title, QStringLiteral("Error"));
        QVERIFY2(error.text.startsWith(QStringLiteral("Not enough free space in ") + q(fx.out) +
                                       QStringLiteral(": the set needs ")),
                 qPrintable(error.text));
        QCOMPARE(child<QTextEdit>(w, "report")->toPlainText(), QStringLiteral("❌ Error:\n") + error.text);
      }
    }
  }

  // Closing during a job asks; the window stays until the job has ended.
  void close_while_running_waits_for_the_job() {
    Fixture fx;
    fs::create_directories(fx.set_folder);
    MainWindow w;
    w.show();
    fx.fill(w);
    bool still_open_after_close = false;
    SeenBox question;
    on_next_dialog([&](QWidget* conflict_box) {
      on_next_dialog([&](QWidget* d) { click_box_button(d, "Close when finished", &question); });
      w.close();  // the job is waiting for this box's answer
      still_open_after_close = w.isVisible() && w.job_running();
      click_box_button(conflict_box, "Overwrite");
    });
    QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 30000);
    QVERIFY(still_open_after_close);
    QCOMPARE(question.title, QStringLiteral("Job still running"));
    QVERIFY(!w.job_running());
    QCOMPARE(child<QTextEdit>(w, "report")->toPlainText(), fx.report("moc_My_Castle", "original names"));
  }

  // Stop while the job waits at the folder question: the job ends before it
  // writes anything, the result says it stopped, and the window is ready for
  // the next run. "Stop and close" in the close question does the same and
  // then closes the window.
  void stop_ends_the_job_before_anything_is_written() {
    for (const bool via_close : {false, true}) {
      Fixture fx;
      fs::create_directories(fx.set_folder);
      { std::ofstream(fx.set_folder / "old.txt") << "mine"; }
      MainWindow w;
      w.show();
      fx.fill(w);
      bool stop_shown = false;
      SeenBox question;
      on_next_dialog([&](QWidget* conflict_box) {
        stop_shown = child<QPushButton>(w, "stop")->isVisible() && child<QPushButton>(w, "stop")->isEnabled();
        if (via_close) {
          on_next_dialog([&](QWidget* d) { click_box_button(d, "Stop and close", &question); });
          w.close();
        } else {
          child<QPushButton>(w, "stop")->click();
        }
        click_box_button(conflict_box, "Overwrite");
      });
      QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(!w.job_running(), 30000);
      QVERIFY(stop_shown);
      QTRY_VERIFY_WITH_TIMEOUT(
          child<QStatusBar>(w, "status_bar")->currentMessage() == QStringLiteral("Stopped"), 5000);
      QVERIFY(child<QTextEdit>(w, "report")->toPlainText().startsWith(QStringLiteral("⏹ Stopped:\n")));
      // Overwrite was answered, but the stop came first: the old folder stands.
      QVERIFY(fs::exists(fx.set_folder / "old.txt"));
      QVERIFY(!fs::exists(fx.set_folder / "Red"));
      QVERIFY(child<QPushButton>(w, "stop")->isHidden());
      QVERIFY(child<QPushButton>(w, "run")->isEnabled());
      if (via_close) {
        QCOMPARE(question.title, QStringLiteral("Job still running"));
        QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 5000);
      } else {
        QVERIFY(w.isVisible());
      }
    }
  }

  // Folders and the MOC file typed by hand come back at the next start, as
  // do those chosen with Browse…; a leading "~" is the home folder; the
  // options start at their defaults; without a credential store the legacy
  // key is read, and nothing is written in the clear.
  void settings_restored_at_next_start() {
    Fixture fx;
    {
      QSettings s(QStringLiteral("Tessaloom"), QStringLiteral("Desktop"));
      s.setValue(QStringLiteral("api_key"), QStringLiteral("legacy-key"));
    }
    fs::remove_all(home / "typed-out");
    fs::create_directories(home / "browse-start");
    {
      MainWindow w;
      w.show();
      wait_api_key_loaded(w);
      QCOMPARE(child<QLineEdit>(w, "api_key")->text(), QStringLiteral("legacy-key"));

      // Browse… opens at the nearest folder of the typed path.
      QString dialog_title, opened_at;
      on_next_dialog([&](QWidget* d) {
        auto* dlg = qobject_cast<QFileDialog*>(d);
        QVERIFY(dlg);
        dialog_title = dlg->windowTitle();
        opened_at = dlg->directory().absolutePath();
        dlg->setDirectory(q(fx.library));
        QMetaObject::invokeMethod(dlg, "accept");
      });
      child<QLineEdit>(w, "library")->setText(QStringLiteral("~/browse-start/not-made-yet"));
      QTest::mouseClick(child<QPushButton>(w, "library_browse"), Qt::LeftButton);
      QCOMPARE(dialog_title, QStringLiteral("Select STL library folder"));
      QCOMPARE(opened_at, q(home / "browse-start"));
      QCOMPARE(child<QLineEdit>(w, "library")->text(), q(fx.library));
      QCOMPARE(setting("library_path").toString(), q(fx.library));

      fx.fill(w, QStringLiteral("75344"), QStringLiteral("typed-secret-key"));
      child<QLineEdit>(w, "output")->setText(QStringLiteral(" ~/typed-out "));
      const int asked = KeyStore::instance().requests();
      child<QRadioButton>(w, "naming_standard")->click();
      child<QRadioButton>(w, "with_supports")->click();
      QVERIFY(child<QLabel>(w, "key_note")->isHidden());
      QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
      wait_idle(w);
      QVERIFY(child<QPushButton>(w, "open_output")->isEnabled());
      QVERIFY(fs::exists(home / "typed-out" / "moc_My_Castle" / "Red"));
      QVERIFY(!fs::exists("~"));
      QVERIFY(child<QTextEdit>(w, "report")
                  ->toPlainText()
                  .contains("   Output: " + q(home / "typed-out" / "moc_My_Castle") + "\n"));
      QCOMPARE(setting("output_path").toString(), QStringLiteral("~/typed-out"));
      QCOMPARE(setting("moc_path").toString(), q(fx.moc));
      // A MOC run does not use the key: it is neither stored nor reported as unstorable.
      QCOMPARE(KeyStore::instance().requests(), asked);
      QVERIFY(child<QLabel>(w, "key_note")->isHidden());

      // Typed after the run: saved when the window closes.
      child<QLineEdit>(w, "library")->setText(QStringLiteral("/typed/after/the/run"));
      child<QLineEdit>(w, "moc_file")->setText(QStringLiteral("/typed/after/the/run.ldr"));
      QVERIFY(w.close());
    }
    MainWindow w2;
    wait_api_key_loaded(w2);
    QCOMPARE(child<QLineEdit>(w2, "library")->text(), QStringLiteral("/typed/after/the/run"));
    QCOMPARE(child<QLineEdit>(w2, "output")->text(), QStringLiteral("~/typed-out"));
    QCOMPARE(child<QLineEdit>(w2, "set_number")->text(), QStringLiteral("75344"));
    QCOMPARE(child<QLineEdit>(w2, "moc_file")->text(), QStringLiteral("/typed/after/the/run.ldr"));
    QVERIFY(child<QRadioButton>(w2, "naming_keep")->isChecked() &&
            child<QRadioButton>(w2, "without_supports")->isChecked() &&
            child<QRadioButton>(w2, "source_local")->isChecked());
    QCOMPARE(child<QLineEdit>(w2, "api_key")->text(), QStringLiteral("legacy-key"));
    QVERIFY(!settings_file_text().contains("typed-secret-key"));
    QVERIFY(!read_text(app_log(home)).contains("typed-secret-key"));
  }

  // The LDraw folder comes from its picker, is kept in the settings and
  // converts what the (empty) STL library lacks.
  void ldraw_library_picked_used_and_restored() {
    Fixture fx;
    const fs::path ldraw = tessaloom::test::data_dir() / "ldraw";
    fs::remove_all(fx.library);
    fs::create_directories(fx.library);
    {
      MainWindow w;
      w.show();
      QString dialog_title;
      on_next_dialog([&](QWidget* d) {
        auto* dlg = qobject_cast<QFileDialog*>(d);
        QVERIFY(dlg);
        dialog_title = dlg->windowTitle();
        dlg->setDirectory(q(ldraw));
        QMetaObject::invokeMethod(dlg, "accept");
      });
      QTest::mouseClick(child<QPushButton>(w, "ldraw_browse"), Qt::LeftButton);
      QCOMPARE(dialog_title, QStringLiteral("Select LDraw library folder"));
      QCOMPARE(child<QLineEdit>(w, "ldraw")->text(), q(ldraw));
      QCOMPARE(setting("ldraw_path").toString(), q(ldraw));

      fx.fill(w);
      QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
      wait_idle(w);
      const QString report = child<QTextEdit>(w, "report")->toPlainText();
      QVERIFY2(report.contains(QStringLiteral("\n   Source: 🧱 LDraw: 1\n")), qPrintable(report));
      QVERIFY2(report.contains(QStringLiteral("\n   ✓ 3001 x2 → Red/\n")), qPrintable(report));
      QVERIFY(fs::exists(fx.set_folder / "Red" / "3001_2.stl"));
    }
    MainWindow w2;
    QCOMPARE(child<QLineEdit>(w2, "ldraw")->text(), q(ldraw));
  }

  // No STL library needed: the window downloads the LDraw library (on a
  // thread of its own, the runs held meanwhile) from the button that a
  // window without one shows, and then runs without an STL library folder, in
  // "Local" as in "LDraw only".
  void ldraw_library_downloaded_and_stl_library_optional() {
    TempDir data;
    const std::string archive =
        tessaloom::test::zip_bytes(tessaloom::test::ldraw_entries(tessaloom::test::data_dir() / "ldraw"));
    tessaloom::test::HttpsServer server;
    server.get("/complete.zip", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("ETag", "\"w1\"");
      res.set_content(archive, "application/zip");
    });
    server.start();
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(data.path().string()));
    qputenv("TESSALOOM_LDRAW_URL", QByteArray::fromStdString(server.url("/complete.zip")));
    qputenv("TESSALOOM_CA_BUNDLE", QByteArray::fromStdString(server.pki().ca_file().string()));
    const auto restore = qScopeGuard([] {
      qunsetenv("XDG_DATA_HOME");
      qunsetenv("TESSALOOM_LDRAW_URL");
      qunsetenv("TESSALOOM_CA_BUNDLE");
    });
    Fixture fx;
    MainWindow w;
    w.show();
    QVERIFY(w.about_text().contains(QStringLiteral("CC BY 4.0")));
    QVERIFY(w.about_text().contains(QStringLiteral("library.ldraw.org")));

    // No LDraw library anywhere: the download is offered, and a run still
    // needs an STL library.
    QVERIFY(child<QPushButton>(w, "ldraw_fetch")->isVisible());
    QCOMPARE(child<QPushButton>(w, "ldraw_fetch")->text(),
             QStringLiteral("Download the LDraw parts library (about 90 MB)"));
    fx.fill(w);
    child<QLineEdit>(w, "library")->clear();
    QCOMPARE(child<QLineEdit>(w, "library")->placeholderText(),
             QStringLiteral("Folder containing your STL files…"));
    for (QRadioButton* source :
         {child<QRadioButton>(w, "source_local"), child<QRadioButton>(w, "source_ldraw")}) {
      source->click();
      SeenBox seen;
      on_next_dialog([&](QWidget* d) { click_box_button(d, "OK", &seen); });
      QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
      const bool local = source == child<QRadioButton>(w, "source_local");
      QVERIFY2(seen.text.startsWith(local ? QStringLiteral("Please select your STL library folder.")
                                          : QStringLiteral("No LDraw parts library found")),
               qPrintable(seen.text));
      QCOMPARE(w.focusWidget(), local ? static_cast<QWidget*>(child<QLineEdit>(w, "library"))
                                      : static_cast<QWidget*>(child<QLineEdit>(w, "ldraw")));
      QVERIFY(!w.findChild<AssemblyWorker*>());  // no job started
    }

    QTest::mouseClick(child<QPushButton>(w, "ldraw_fetch"), Qt::LeftButton);
    QVERIFY(!child<QPushButton>(w, "run")->isEnabled() &&
            !child<QPushButton>(w, "ldraw_fetch")->isVisible() &&
            child<QPushButton>(w, "ldraw_fetch_stop")->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!w.ldraw_fetch_running() && child<QPushButton>(w, "ldraw_fetch")->isVisible(),
                             30000);
    QVERIFY2(child<QLabel>(w, "ldraw_fetch_text")
                 ->text()
                 .startsWith(QStringLiteral("✅ The LDraw parts library is installed in ")),
             qPrintable(child<QLabel>(w, "ldraw_fetch_text")->text()));
    QVERIFY(tessaloom::core::ldraw_fetch::is_library(data / "tessaloom" / "ldraw"));
    QCOMPARE(child<QPushButton>(w, "ldraw_fetch")->text(), QStringLiteral("Update the LDraw parts library"));
    QVERIFY(child<QPushButton>(w, "run")->isEnabled() &&
            !child<QPushButton>(w, "ldraw_fetch_stop")->isVisible());
    QVERIFY(child<QLineEdit>(w, "library")->placeholderText().startsWith(QStringLiteral("Optional")));

    // Both runs start without an STL library and convert from LDraw.
    int n = 0;
    for (QRadioButton* source :
         {child<QRadioButton>(w, "source_local"), child<QRadioButton>(w, "source_ldraw")}) {
      source->click();
      child<QLineEdit>(w, "output")->setText(q(fx.dir / ("out" + std::to_string(++n))));
      SeenBox unexpected;
      on_next_dialog([&](QWidget* d) { click_box_button(d, "OK", &unexpected); });
      QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
      wait_idle(w);
      tessaloom::test::drop_dialog_answers();
      QVERIFY2(unexpected.title.isEmpty(), qPrintable(unexpected.text));
      const QString report = child<QTextEdit>(w, "report")->toPlainText();
      QVERIFY2(report.contains(QStringLiteral("\n   Source: 🧱 LDraw: 1\n")), qPrintable(report));
      QVERIFY2(report.contains(QStringLiteral("\n   ✓ 3001 x2 → Red/\n")), qPrintable(report));
    }
    QCOMPARE(child<QStackedWidget>(w, "library_slot")->currentIndex(), 2);  // the note of "LDraw only"
  }

  // The fit allowance of converted studs: none at first, ±0.20 mm in steps of
  // 0.01, into the job's inputs, and back at the next start.
  void fit_allowance_reaches_the_job_and_is_kept() {
    using tessaloom::core::OutputMode;
    {
      MainWindow w;
      w.show();
      QCOMPARE(child<QDoubleSpinBox>(w, "stud_allowance")->value(), 0.0);
      QCOMPARE(w.job_inputs(OutputMode::STL_ONLY).ldraw, tessaloom::core::LdrawOptions{});
      child<QDoubleSpinBox>(w, "stud_allowance")->setValue(0.5);
      QCOMPARE(w.job_inputs(OutputMode::STL_ONLY).ldraw.stud_allowance_mm, 0.2);
      child<QDoubleSpinBox>(w, "stud_allowance")->setValue(-0.5);
      QCOMPARE(w.job_inputs(OutputMode::STL_ONLY).ldraw.stud_allowance_mm, -0.2);
      child<QDoubleSpinBox>(w, "stud_allowance")->setValue(0.0);
      child<QDoubleSpinBox>(w, "stud_allowance")->setFocus();
      for (int i = 0; i < 7; ++i) QTest::keyClick(child<QDoubleSpinBox>(w, "stud_allowance"), Qt::Key_Down);
      QCOMPARE(w.job_inputs(OutputMode::ORCA_3MF).ldraw.stud_allowance_mm, -0.07);
      QVERIFY(w.job_inputs(OutputMode::ORCA_3MF).ldraw.high_res_primitives);
      w.close();  // saves the settings
    }
    MainWindow again;
    QCOMPARE(child<QDoubleSpinBox>(again, "stud_allowance")->value(), -0.07);
    QCOMPARE(again.job_inputs(OutputMode::STL_ONLY).ldraw.stud_allowance_mm, -0.07);
  }

  // The fit test is written on its own thread into the output folder, for
  // both slicers, and the report says where; without an output folder it asks
  // for one and writes nothing.
  void fit_test_writes_both_projects() {
    tessaloom::test::TempDir dir;
    MainWindow w;
    w.show();
    child<QLineEdit>(w, "ldraw")
        ->setText(QString::fromStdString((tessaloom::test::data_dir() / "ldraw").string()));
    child<QLineEdit>(w, "output")->clear();
    tessaloom::test::SeenBox seen;
    on_next_dialog([&](QWidget* d) { click_box_button(d, "OK", &seen); });
    QTest::mouseClick(child<QPushButton>(w, "fit_test"), Qt::LeftButton);
    QCOMPARE(seen.text, QStringLiteral("Please select an output folder."));
    QVERIFY(!fs::exists(dir / "fit_test_orca.3mf"));

    child<QLineEdit>(w, "output")->setText(QString::fromStdString(dir.path().string()));
    QSignalSpy done(&w, &MainWindow::fit_test_done);
    QTest::mouseClick(child<QPushButton>(w, "fit_test"), Qt::LeftButton);
    QVERIFY(!child<QPushButton>(w, "fit_test")->isEnabled());
    QVERIFY(done.wait(60000));
    QVERIFY(child<QPushButton>(w, "fit_test")->isEnabled());
    QVERIFY2(child<QTextEdit>(w, "report")->toPlainText().startsWith(QStringLiteral("✅ Fit test:")),
             qPrintable(child<QTextEdit>(w, "report")->toPlainText()));
    for (const char* name : {"fit_test_orca.3mf", "fit_test_bambu.3mf"}) {
      QVERIFY(fs::exists(dir / name));
      QVERIFY(child<QTextEdit>(w, "report")
                  ->toPlainText()
                  .contains(QString::fromStdString((dir / name).string())));
    }
    QCOMPARE(child<QStatusBar>(w, "status_bar")->currentMessage(), QStringLiteral("Fit test written"));
  }

  void open_output_folder_and_support_page() {
    Fixture fx;
    MainWindow w;
    w.open_result();  // nothing to open yet: nothing happens
    fx.fill(w);
    // The set folder's path has a blank and a ";".
    const fs::path odd_out = fx.dir / "a b; touch x";
    fs::create_directories(odd_out);
    child<QLineEdit>(w, "output")->setText(q(odd_out));
    QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
    wait_idle(w);

    // A stand-in opener records its arguments.
    TempDir bin;
    const fs::path record = bin / "args.txt";
    tessaloom::test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" +
                                                      tessaloom::core::path_to_utf8(record) + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const QByteArray old_path = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(tessaloom::core::path_to_utf8(bin.path())));
    QCOMPARE(w.last_result()->output_dir, odd_out / "moc_My_Castle");
    w.open_result();
    QTRY_VERIFY(fs::exists(record) && read_text(record).endsWith('\n'));
    QCOMPARE(read_text(record), QStringLiteral("1\n") + q(odd_out / "moc_My_Castle") + "\n");

    // The support page and the key page go through the same opener.
    const QString support = QString::fromUtf8(tessaloom::core::config::SUPPORT_URL);
    fs::remove(record);
    QTest::mouseClick(child<QPushButton>(w, "support"), Qt::LeftButton);
    QTRY_VERIFY(fs::exists(record) && read_text(record).endsWith('\n'));
    QCOMPARE(read_text(record), "1\n" + support + "\n");

    // An opener that finds no program (xdg-open's exit status 3), or no opener
    // at all: a box shows the folder or address, ready to copy.
    struct Case {
      const char* name;
      const char* opener;  // the stand-in's script; empty: none
      std::function<void()> press;
      QString target;
      QString title;
    };
    const QString folder = q(odd_out / "moc_My_Castle");
    const QString key_page = QString::fromUtf8(tessaloom::core::config::REBRICKABLE_API_KEY_URL);
    const Case cases[] = {
        {"no file browser", "#!/bin/sh\necho 'no method available' >&2\nexit 3\n", [&] { w.open_result(); },
         folder, "Open output folder"},
        {"no opener", "", [&] { w.open_result(); }, folder, "Open output folder"},
        {"no web browser", "#!/bin/sh\nexit 3\n",
         [&] { QTest::mouseClick(child<QPushButton>(w, "support"), Qt::LeftButton); }, support,
         "Open web page"},
        {"key page link", "#!/bin/sh\nexit 4\n",
         [&] {
           auto labels = w.findChildren<QLabel*>();
           auto it = std::find_if(labels.begin(), labels.end(),
                                  [](QLabel* l) { return l->text().startsWith(QStringLiteral("🔑")); });
           QVERIFY(it != labels.end());
           emit(*it)->linkActivated(key_page);
         },
         key_page, "Open web page"},
    };
    for (const auto& c : cases) {
      qInfo() << c.name;
      fs::remove(bin / "xdg-open");
      if (*c.opener) {
        tessaloom::test::write_file(bin / "xdg-open", c.opener);
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
      }
      QString title, shown, copied;
      on_next_dialog([&](QWidget* d) {
        title = d->windowTitle();
        auto* field = d->findChild<QLineEdit*>(QStringLiteral("unopened_target"));
        QVERIFY(field && field->isReadOnly());
        shown = field->text();
        QVERIFY(field->hasSelectedText());
        for (auto* b : d->findChildren<QPushButton*>())
          if (b->text() == QStringLiteral("Copy")) b->click();
        copied = QGuiApplication::clipboard()->text();
        d->close();
      });
      c.press();
      QTRY_VERIFY(!title.isEmpty());
      QCOMPARE(title, c.title);
      QCOMPARE(shown, c.target);
      QCOMPARE(copied, c.target);
    }
    qputenv("PATH", old_path);
  }

  void log_file_format() {
    // The XDG state folder: XDG_STATE_HOME when it is an absolute path.
    const QByteArray state_home = qgetenv("XDG_STATE_HOME");
    TempDir other_home;
    struct Case {
      const char* xdg_state_home;  // nullptr: unset
      fs::path log;
    };
    const Case cases[] = {
        {nullptr, other_home / ".local/state/tessaloom/app.log"},
        {"", other_home / ".local/state/tessaloom/app.log"},
        {"relative/state", other_home / ".local/state/tessaloom/app.log"},
        {"/var/tmp/elsewhere", "/var/tmp/elsewhere/tessaloom/app.log"},
    };
    for (const Case& c : cases) {
      c.xdg_state_home ? qputenv("XDG_STATE_HOME", c.xdg_state_home) : qunsetenv("XDG_STATE_HOME");
      QCOMPARE(tessaloom::ui::log_file_path(other_home.path()), c.log);
    }
    qunsetenv("XDG_STATE_HOME");

    // An older version's log moves beside the new one, once; the folders it
    // leaves empty go, a folder with something else in it stays.
    const fs::path log_dir = other_home / ".local/state/tessaloom";
    tessaloom::test::write_file(other_home / "Library/Logs/Tessaloom/app.log", "from an older version\n");
    tessaloom::test::write_file(other_home / "Library/Preferences/other.plist", "not ours");
    tessaloom::test::write_file(log_dir / "app.log", "from the last start\n");
    auto file = tessaloom::ui::setup_logging(other_home.path());
    qputenv("XDG_STATE_HOME", state_home);
    QVERIFY(file.has_value());
    QCOMPARE(*file, log_dir / "app.log");
    QCOMPARE(read_text(log_dir / "app.log.old"), QStringLiteral("from an older version\n"));
    QVERIFY(!fs::exists(other_home / "Library/Logs"));
    QVERIFY(fs::exists(other_home / "Library/Preferences/other.plist"));

    tessaloom::core::log::get("core.remote_library")->debug("Cache hit: {}", "3001");
    tessaloom::core::log::root()->warn("Zürich ✓");
    const QStringList lines = read_text(*file).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QRegularExpression stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
    for (const auto& line : lines) QVERIFY2(stamp.match(line).hasMatch(), qPrintable(line));
    QCOMPARE(lines[0].mid(24), QStringLiteral("DEBUG    core.remote_library: Cache hit: 3001"));
    QCOMPARE(lines[1].mid(24), QStringLiteral("WARNING  root: Zürich ✓"));

    // A log folder that cannot be made: no log file, no failure.
    tessaloom::test::write_file(other_home / "blocked", "a file, not a folder");
    qunsetenv("XDG_STATE_HOME");
    QVERIFY(!tessaloom::ui::setup_logging(other_home / "blocked").has_value());
    qputenv("XDG_STATE_HOME", state_home);
  }

  // Run under dbus-run-session with an unlocked gnome-keyring (see CMakeLists).
  void keychain_round_trip() {
    if (qEnvironmentVariableIsEmpty("TESSALOOM_KEYCHAIN_TEST")) QSKIP("needs a credential store session");
    // Whether the credential store's service has been started on the session bus.
    auto store_running = [] {
      QProcess ask;
      ask.start(QStringLiteral("dbus-send"),
                {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
      ask.waitForFinished(5000);
      const QString answer = QString::fromUtf8(ask.readAllStandardOutput());
      if (!answer.contains("boolean")) qWarning() << "dbus-send:" << answer << ask.readAllStandardError();
      return answer.contains("boolean true");
    };
    Fixture fx;
    RebrickableStandIn rebrickable("rb-secret-42", "10001-1");
    {
      MainWindow w;
      wait_api_key_loaded(w);
      // The first start leaves the store alone: asking it would start its
      // daemon, and on a desktop a "new keyring" prompt. So does a MOC run
      // with a key in the field.
      fx.fill(w, {}, QStringLiteral("key-of-a-moc-run"));
      QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
      wait_idle(w);
      QTest::qWait(500);
      QVERIFY(!store_running());
      QCOMPARE(KeyStore::instance().state(), KeyStore::State::Unknown);

      // The user's keyring, unlocked, as at a desktop log-in.
      QCOMPARE(QProcess::execute(
                   QStringLiteral("sh"),
                   {"-c", "echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null"}),
               0);
      QTRY_VERIFY_WITH_TIMEOUT(store_running(), 10000);
      QVERIFY(KeyStore::store_on_session_bus());
      // A set run that Rebrickable accepts: its key is stored.
      child<QLineEdit>(w, "moc_file")->clear();
      child<QLineEdit>(w, "set_number")->setText(QStringLiteral("10001-1"));
      child<QLineEdit>(w, "api_key")->setText(QStringLiteral(" rb-secret-42 "));
      QTest::mouseClick(child<QPushButton>(w, "run"), Qt::LeftButton);
      wait_idle(w);
      QVERIFY(child<QTextEdit>(w, "report")->toPlainText().startsWith(QStringLiteral("✅ Set 10001-1")));
      QTRY_COMPARE(KeyStore::instance().pending_writes(), 0);
      QVERIFY(child<QLabel>(w, "key_note")->isHidden());
    }
    {
      MainWindow w;
      wait_api_key_loaded(w);
      QCOMPARE(child<QLineEdit>(w, "api_key")->text(), QStringLiteral("rb-secret-42"));
      // The user empties the field: the stored key goes when the window closes.
      child<QLineEdit>(w, "api_key")->clear();
      QVERIFY(w.close());
      QTRY_COMPARE(KeyStore::instance().pending_writes(), 0);
    }
    MainWindow w;
    wait_api_key_loaded(w);
    QVERIFY(child<QLineEdit>(w, "api_key")->text().isEmpty());
    QCOMPARE(KeyStore::instance().state(), KeyStore::State::Available);
    QString left = QStringLiteral("not read");
    KeyStore::instance().read(QString::fromUtf8(tessaloom::ui::KEYCHAIN_USER),
                              [&](const QString& k) { left = k; });
    QTRY_VERIFY(left != QStringLiteral("not read"));
    QVERIFY(left.isEmpty());  // the entry is gone
    QVERIFY(!settings_file_text().contains("rb-secret-42"));
    QVERIFY(!read_text(app_log(home)).contains("rb-secret-42"));
  }

  // Run under Xvfb (see CMakeLists): a picture of the window after a run.
  void screenshot() {
    const QString target = qEnvironmentVariable("TESSALOOM_SCREENSHOT");
    if (target.isEmpty()) QSKIP("needs TESSALOOM_SCREENSHOT and a display");
    // The castle example as an Orca project: its plates show under the report.
    Fixture fx;
    MainWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const fs::path examples = fs::path(TESSALOOM_SOURCE_DIR) / "examples";
    child<QLineEdit>(w, "library")->setText(q(examples / "library"));
    child<QLineEdit>(w, "output")->setText(q(fx.out));
    child<QLineEdit>(w, "moc_file")->setText(q(examples / "castle.ldr"));
    SeenBox unexpected;
    on_next_dialog([&](QWidget* d) { click_box_button(d, "OK", &unexpected); });
    QTest::mouseClick(child<QPushButton>(w, "orca"), Qt::LeftButton);
    wait_idle(w);
    QVERIFY2(unexpected.title.isEmpty(), qPrintable(unexpected.text));
    QVERIFY(child<PlatePicturesView>(w, "plate_pictures")->isVisible() &&
            !child<PlatePicturesView>(w, "plate_pictures")->picture_buttons().isEmpty());
    // The project's plate pictures, kept beside the screenshot to be looked at.
    const fs::path pictures =
        fs::path(target.toStdString()).parent_path() / "plate-pictures" / "window-castle";
    fs::create_directories(pictures);
    for (const auto& e : fs::recursive_directory_iterator(fx.out)) {
      if (e.path().extension() != ".3mf") continue;
      for (const auto& p : tessaloom::core::read_plate_pictures(e.path()))
        tessaloom::test::write_file(
            pictures / (e.path().stem().string() + "_plate_" + std::to_string(p.plate) + ".png"), p.png);
    }
    child<QTextEdit>(w, "report")->moveCursor(QTextCursor::Start);
    QTest::qWait(200);

    // The whole window is on the screen, the status bar and the support
    // button with it, and the result box keeps a useful height.
    const QRect screen = w.screen()->availableGeometry();
    auto on_screen = [&](QWidget* widget) {
      return screen.contains(QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()));
    };
    QVERIFY2(screen.contains(w.frameGeometry()), qPrintable(QStringLiteral("window %1 × %2 on %3 × %4")
                                                                .arg(w.frameGeometry().width())
                                                                .arg(w.frameGeometry().height())
                                                                .arg(screen.width())
                                                                .arg(screen.height())));
    QVERIFY(child<QStatusBar>(w, "status_bar")->isVisible() &&
            on_screen(child<QStatusBar>(w, "status_bar")) && on_screen(child<QPushButton>(w, "support")));
    QVERIFY2(child<QTextEdit>(w, "report")->height() >= 160,
             qPrintable(QString::number(child<QTextEdit>(w, "report")->height())));
    // The picture first, so that a window that does not fit can be seen.
    QVERIFY(w.screen()->grabWindow(0).save(target));
    // The start buttons too, and the whole form with them: nothing to scroll.
    QVERIFY(on_screen(child<QPushButton>(w, "run")) && on_screen(child<QPushButton>(w, "orca")) &&
            on_screen(child<QPushButton>(w, "bambu")));
    QCOMPARE(child<QScrollArea>(w, "form_scroll")->verticalScrollBar()->maximum(), 0);
    // Digits in the report come from the text font, not from the emoji font.
    QTextLayout digits(QStringLiteral("   Files copied: 19 — 89% — 3MF"),
                       child<QTextEdit>(w, "report")->font());
    digits.beginLayout();
    digits.createLine();
    digits.endLayout();
    for (const auto& run : digits.glyphRuns())
      QVERIFY2(run.rawFont().familyName() != QStringLiteral("Noto Color Emoji"),
               qPrintable(run.rawFont().familyName()));

    // The same window made tall enough for the whole report.
    w.resize(860, 1150);
    QTest::qWait(200);
    QVERIFY(w.grab().save(QString(target).replace(".png", "-tall.png")));
  }
};

int main(int argc, char** argv) {
  // Everything the window keeps goes into a temporary home.
  TempDir home;
  qputenv("HOME", QByteArray::fromStdString(tessaloom::core::path_to_utf8(home.path())));
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(tessaloom::core::path_to_utf8(home / ".config")));
  qputenv("XDG_STATE_HOME", QByteArray::fromStdString(tessaloom::core::path_to_utf8(home / ".local/state")));
  QApplication app(argc, argv);
  tessaloom::ui::configure_application(app);
  QApplication::setQuitOnLastWindowClosed(false);
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, q(home / ".config"));
  if (!tessaloom::ui::setup_logging(home.path())) return 1;
  MainWindowTest test;
  test.home = home.path();
  return QTest::qExec(&test, argc, argv);
}

#include "test_main_window.moc"
