// The operating system's credential store, reached through qtkeychain.
//
// qtkeychain offers no "is a store there?" call, and on some desktops a job
// never finishes (a locked keyring waiting for a password prompt). So the
// store is tried once per process: a test entry is written, read back and
// deleted under a short watchdog. Until that probe has an answer the state is
// Probing; a time-out, an error or a mismatch means Unavailable. Nothing here
// ever blocks the event loop.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace tessaloom::ui {

class KeyStore : public QObject {
  Q_OBJECT

 public:
  enum class State { Probing, Available, Unavailable };

  // How long the probe may take before the store counts as unavailable.
  static constexpr int PROBE_TIMEOUT_MS = 1500;

  // The process-wide store for `service`; the probe starts on the first call.
  // Needs a running QCoreApplication.
  static KeyStore& instance();

  State state() const { return state_; }
  const QString& service() const { return service_; }

  // Reads the secret of `user`; `done` gets it, or the empty text when nothing
  // is stored or the read fails. Call only when Available.
  void read(const QString& user, std::function<void(const QString&)> done);
  // Stores `secret` (also the empty text) for `user`. Call only when Available.
  // Failures are logged (never the secret).
  void write(const QString& user, const QString& secret);
  // Writes still on their way to the store.
  int pending_writes() const { return pending_writes_; }

 signals:
  // The probe has decided (emitted once).
  void probed(bool available);
  // The last pending write has ended.
  void writes_done();

 private:
  explicit KeyStore(QString service);
  void start_probe();
  void decide(bool available, const QString& why);

  QString service_;
  State state_ = State::Probing;
  int pending_writes_ = 0;
};

}  // namespace tessaloom::ui
