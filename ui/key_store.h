// The operating system's credential store, reached through qtkeychain.
//
// The store is touched only when there is a reason: a read when a key was
// saved there before, a write when the user starts a run with a key. Merely
// asking a desktop's store whether it is there can start its daemon and pop up
// "Choose password for new keyring" before the user has done anything. So the
// state is Unknown until the first operation answers; an operation that fails
// for want of a store makes it Unavailable. Nothing here blocks the event loop.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace tessaloom::ui {

class KeyStore : public QObject {
  Q_OBJECT

 public:
  enum class State { Unknown, Available, Unavailable };

  // The process-wide store for service "Tessaloom". Needs a running
  // QCoreApplication; creating it touches nothing.
  static KeyStore& instance();

  State state() const { return state_; }
  const QString& service() const { return service_; }

  // Reads the secret of `user`; `done` gets it, or the empty text when nothing
  // is stored or the read fails.
  void read(const QString& user, std::function<void(const QString&)> done);
  // Stores `secret` for `user`; `done` (if given) gets true when it was stored,
  // else false and the store's reason. Failures are logged (never the secret).
  void write(const QString& user, const QString& secret,
             std::function<void(bool stored, const QString& why)> done = {});
  // Deletes the entry of `user`; a missing entry is fine.
  void remove(const QString& user);
  // Writes and deletions still on their way to the store.
  int pending_writes() const { return pending_writes_; }

 signals:
  // The last pending write or deletion has ended.
  void writes_done();

 private:
  explicit KeyStore(QString service);
  void _finish_write();

  QString service_;
  State state_ = State::Unknown;
  int pending_writes_ = 0;
};

}  // namespace tessaloom::ui
