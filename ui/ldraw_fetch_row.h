// The line under the LDraw field: the button that fetches the LDraw parts
// library in one step ("Download …" when none is found, "Update …" for the
// one fetched before), and while it runs its progress and a stop; the
// outcome stays beside it. The fetch runs on a LdrawFetchWorker.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include "ui/ldraw_fetch_worker.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace tessaloom::ui {

class LdrawFetchRow : public QObject {
  Q_OBJECT

 public:
  // `ldraw_edit`: the LDraw field, which the row follows and which a fetch
  // may set. `job_running`: while it says yes no fetch starts. The row's
  // widgets get their object names here.
  LdrawFetchRow(QLineEdit* ldraw_edit, std::function<bool()> job_running, QObject* parent);
  // Stops a running fetch and waits for it.
  ~LdrawFetchRow() override;

  // The row, made once, for the form's layout.
  QHBoxLayout* layout() const { return _row; }
  QPushButton* fetch_button() const { return _fetch_btn; }

  // True while the library is being fetched.
  bool running() const;
  // Stops a running fetch (what has arrived is kept for the next one) and
  // waits the moment it takes.
  void stop_and_wait();
  // The button's text and the outcome's line follow the LDraw library found.
  void refresh();

 signals:
  // A fetch started (true) or ended (false): the runs wait meanwhile, as they
  // read the library that the fetch may be replacing.
  void fetching_changed(bool fetching);
  // Whether an LDraw library is found, after each refresh.
  void library_found(bool found);
  // A line for the window's status bar.
  void status_message(const QString& message);
  // The fetch cannot start: why.
  void warning(const QString& message);

 private:
  void _build();
  void _fetch();
  void _stop();
  void _connect_fetcher();
  void _set_fetching(bool fetching);

  QLineEdit* _ldraw_edit;
  std::function<bool()> _job_running;
  QHBoxLayout* _row = nullptr;
  QPushButton* _fetch_btn = nullptr;
  QProgressBar* _bar = nullptr;
  QPushButton* _stop_btn = nullptr;
  QLabel* _label = nullptr;
  QPointer<LdrawFetchWorker> _fetcher;
};

}  // namespace tessaloom::ui
