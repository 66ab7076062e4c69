// The operating system's credential store, reached through qtkeychain.
//
// The store is touched only when there is a reason: a read when a key was
// saved there before, a write once Rebrickable has accepted a key in a set
// run, a deletion when the user has emptied the key field. Merely
// asking a desktop's store whether it is there can start its daemon and pop up
// "Choose password for new keyring" before the user has done anything. So the
// state is Unknown until the first operation answers; an operation that fails
// for want of a store makes it Unavailable. Nothing here blocks the event loop.
//
// A store that is there but says no (the user cancelled its password prompt,
// a locked keyring stayed locked) is told apart from no store at all, so the
// window can say which.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace tessaloom::ui {

class KeyStore : public QObject {
  Q_OBJECT

 public:
  enum class State { Unknown, Available, Unavailable };
  // How an operation ended.
  enum class Outcome {
    Done,
    Refused,  // a store is there but did not do it (a cancelled prompt, a locked keyring)
    NoStore,  // no credential store on this system
  };

  // The process-wide store for service "Tessaloom". Needs a running
  // QCoreApplication; creating it touches nothing.
  static KeyStore& instance();

  State state() const { return state_; }
  const QString& service() const { return service_; }

  // Reads the secret of `user`; `done` gets it, or the empty text when nothing
  // is stored or the read fails.
  void read(const QString& user, std::function<void(const QString&)> done);
  // Stores `secret` for `user`; `done` (if given) gets the outcome and, when
  // it failed, the store's reason. Failures are logged (never the secret).
  void write(const QString& user, const QString& secret,
             std::function<void(Outcome outcome, const QString& why)> done = {});
  // Deletes the entry of `user`; a missing entry is fine.
  void remove(const QString& user);
  // Writes and deletions still on their way to the store.
  int pending_writes() const { return pending_writes_; }
  // Reads, writes and deletions started since the program began: a request
  // can start the store's daemon and its prompts, so the tests count them.
  int requests() const { return requests_; }

  // What a failed operation's qtkeychain error code means. qtkeychain's
  // libsecret backend gives OtherError both for a cancelled prompt and for a
  // session without a bus, so that one counts as no store only when
  // `store_on_bus` is false.
  static Outcome outcome_of(int keychain_error, bool store_on_bus);
  // Whether the session bus has a credential store, running or ready to be
  // started (asking does not start it).
  static bool store_on_session_bus();

 signals:
  // The last pending write or deletion has ended.
  void writes_done();

 private:
  explicit KeyStore(QString service);
  void _finish_write();
  // The outcome of a finished job, and the state it leaves.
  Outcome _note_outcome(int keychain_error);

  QString service_;
  State state_ = State::Unknown;
  int pending_writes_ = 0;
  int requests_ = 0;
};

}  // namespace tessaloom::ui
