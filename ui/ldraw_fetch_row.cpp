/*
 * Builds and drives the row beneath the LDraw field: a fetch button, a progress bar, a stop button
 * and a gray status label in one horizontal layout. refresh checks the library found at the
 * field's path against the default download folder, then sets the button's text and visibility. It
 * runs on every edit of the field and after each fetch. _fetch creates a LdrawFetchWorker thread
 * whose queued signals update the bar and the label, and whose success may point the field at the
 * new library. The row owns the worker as a child and waits for it before replacing it or being
 * destroyed.
 */
#include "ui/ldraw_fetch_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/log.h"
#include "core/sources/ldraw_fetch.h"
#include "ui/form_widgets.h"
#include "ui/paths.h"

namespace tessaloom::ui {

namespace {

const QString DOWNLOAD_TEXT = QStringLiteral("Download the LDraw parts library (about 90 MB)");
const QString UPDATE_TEXT = QStringLiteral("Update the LDraw parts library");

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

LdrawFetchRow::LdrawFetchRow(QLineEdit* ldraw_edit, std::function<bool()> job_running, QObject* parent)
    : QObject(parent), _ldraw_edit(ldraw_edit), _job_running(std::move(job_running)) {
  _build();
}

LdrawFetchRow::~LdrawFetchRow() {
  stop_and_wait();
}

void LdrawFetchRow::_build() {
  _row = new QHBoxLayout;
  _row->addWidget(fixed_spacer(HINT_INDENT));
  _fetch_btn = new QPushButton(DOWNLOAD_TEXT);
  _fetch_btn->setObjectName(QStringLiteral("ldraw_fetch"));
  _fetch_btn->setToolTip(
      QStringLiteral("The official LDraw parts library (library.ldraw.org, CC BY 4.0): every part it has is\n"
                     "converted to STL when needed, so no STL library is needed."));
  // Hidden where the user's own library is used; the row keeps its height.
  QSizePolicy keep = _fetch_btn->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  _fetch_btn->setSizePolicy(keep);
  connect(_fetch_btn, &QPushButton::clicked, this, &LdrawFetchRow::_fetch);
  _row->addWidget(_fetch_btn);
  _bar = new QProgressBar;
  _bar->setObjectName(QStringLiteral("ldraw_fetch_progress"));
  _bar->setFixedHeight(14);
  _bar->setVisible(false);
  _row->addWidget(_bar, 1);
  _stop_btn = new QPushButton(QStringLiteral("⏹ Stop download"));
  _stop_btn->setObjectName(QStringLiteral("ldraw_fetch_stop"));
  _stop_btn->setToolTip(QStringLiteral("Stop; what has arrived is kept for the next download"));
  _stop_btn->setVisible(false);
  connect(_stop_btn, &QPushButton::clicked, this, &LdrawFetchRow::_stop);
  _row->addWidget(_stop_btn);
  // Small buttons, in the hints' type: the row is a line of the LDraw field's.
  for (auto* b : {_fetch_btn, _stop_btn})
    b->setStyleSheet(QStringLiteral("QPushButton { font-size: 11px; padding: 1px 10px; }"));
  _label = new QLabel;
  _label->setObjectName(QStringLiteral("ldraw_fetch_text"));
  _label->setStyleSheet(QStringLiteral("color: gray; font-size: 11px;"));
  // The Ignored horizontal policy keeps a long path or message from widening the window; the label
  // takes only the room the layout gives it.
  _label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  _row->addWidget(_label, 1);
  // The button and the label follow each keystroke in the field.
  connect(_ldraw_edit, &QLineEdit::textChanged, this, &LdrawFetchRow::refresh);
}

bool LdrawFetchRow::running() const {
  return _fetcher && _fetcher->isRunning();
}

void LdrawFetchRow::stop_and_wait() {
  if (!_fetcher) return;
  _fetcher->request_stop();
  _fetcher->wait();
}

void LdrawFetchRow::refresh() {
  // Skipped during a fetch, while the default folder may be half written; the fetcher's finished
  // handler calls refresh again.
  if (running()) return;
  std::optional<std::filesystem::path> found;
  std::filesystem::path fetched;
  // If either call throws, for example with no home folder, found stays empty and the row offers a
  // download.
  try {
    fetched = core::ldraw_fetch::default_dir();
    found = core::ldraw_fetch::library_found(expand_home(_ldraw_edit->text().trimmed()).toStdString());
  } catch (const std::exception&) {
    // No home folder: nothing is found, and a download will say why.
  }
  std::error_code ec;
  // ours means the library found is the fetched folder itself. The error_code form of equivalent
  // does not throw; on an error it gives false. A library of the user's own hides the button and
  // names its path, a fetched one shows "Update", and none shows "Download".
  const bool ours = found && !fetched.empty() && std::filesystem::equivalent(*found, fetched, ec);
  _fetch_btn->setText(found ? UPDATE_TEXT : DOWNLOAD_TEXT);
  _fetch_btn->setVisible(!found || ours);
  if (found && !ours)
    _label->setText(QStringLiteral("Using the LDraw library in ") + qs(core::path_to_utf8(*found)));
  else if (_label->text().startsWith(QStringLiteral("Using ")))
    _label->clear();
  emit library_found(found.has_value());
}

void LdrawFetchRow::_set_fetching(bool fetching) {
  _fetch_btn->setVisible(!fetching);
  _bar->setVisible(fetching);
  _stop_btn->setVisible(fetching);
  // Re-enabled each time, since _stop disables it.
  _stop_btn->setEnabled(fetching);
  emit fetching_changed(fetching);
}

void LdrawFetchRow::_fetch() {
  // No fetch starts while a job runs, because the job reads the library that the fetch may
  // replace.
  if (running() || _job_running()) return;
  std::filesystem::path dir;
  try {
    dir = core::ldraw_fetch::default_dir();
  } catch (const std::exception& e) {
    emit warning(qs(core::user_message(e)));
    return;
  }
  if (_fetcher) {
    // The previous fetcher's thread may still be returning after its finished signal was handled,
    // so it is waited for before being deleted.
    _fetcher->wait();
    _fetcher->deleteLater();
  }
  // A child of the row: a fetcher still here goes with it, after the wait.
  _fetcher = new LdrawFetchWorker(dir);
  _fetcher->setParent(this);
  _connect_fetcher();
  _label->clear();
  _label->setToolTip({});
  // A range of 0 to 0 shows a busy bar until the first progress report gives a percentage.
  _bar->setRange(0, 0);
  _set_fetching(true);
  core::log::get("ui")->info("Fetching the LDraw parts library into {}", core::path_to_utf8(dir));
  _fetcher->start();
}

void LdrawFetchRow::_connect_fetcher() {
  const auto queued = Qt::QueuedConnection;
  // Copied so the success handler needs no pointer back to the fetcher.
  const std::filesystem::path dir = _fetcher->dir;
  connect(
      _fetcher, &LdrawFetchWorker::progress, this,
      [this](int percent, const QString& message) {
        // A percentage of -1 keeps the busy range; otherwise the range is 0 to 100, so 45 fills
        // the bar to 45%.
        _bar->setRange(0, percent < 0 ? 0 : 100);
        if (percent >= 0) _bar->setValue(percent);
        _label->setText(message);
      },
      queued);
  connect(
      _fetcher, &LdrawFetchWorker::succeeded, this,
      [this, dir](const QString& message) {
        _label->setText(QStringLiteral("✅ ") + message);
        emit status_message(message);
        // A typed folder that is no library would hide the new one.
        const QString typed = expand_home(_ldraw_edit->text().trimmed());
        // Only a non-empty typed folder that is no library is replaced by the download folder; an
        // empty field or a real library is left as it is.
        if (!typed.isEmpty() && !core::ldraw_fetch::is_library(core::path_from_utf8(typed.toStdString())))
          _ldraw_edit->setText(qs(core::path_to_utf8(dir)));
      },
      queued);
  connect(
      _fetcher, &LdrawFetchWorker::failed, this,
      [this](const QString& message) {
        _label->setText(QStringLiteral("⚠️ ") + message);
        _label->setToolTip(message);
        emit status_message(QStringLiteral("The LDraw parts library was not changed"));
      },
      queued);
  connect(
      _fetcher, &QThread::finished, this,
      [this] {
        // Queued after succeeded or failed from the same thread, so this runs last: it restores
        // the buttons, and refresh then sees the new library.
        _set_fetching(false);
        refresh();
      },
      queued);
}

void LdrawFetchRow::_stop() {
  if (!running()) return;
  _fetcher->request_stop();
  // Disabled so the request is not repeated; the fetch then ends through failed and finished,
  // which restore the row.
  _stop_btn->setEnabled(false);
}

}  // namespace tessaloom::ui
