/*
 * Wraps qtkeychain's asynchronous read, write and delete jobs for one service name. Each operation
 * builds a self-deleting job keyed by the user name, counts the request and starts the job. When
 * the job finishes, its handler turns the error code into an Outcome through _note_outcome, which
 * also sets state_. Writes and deletions share the pending_writes_ count, and writes_done is
 * emitted when that count returns to zero. The session bus is asked about a store only when a read
 * or write fails with OtherError, which is the one error that alone does not show whether a store
 * exists.
 */
#include "ui/key_store.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <memory>

#include "core/base/log.h"

namespace tessaloom::ui {

namespace {

constexpr const char* SERVICE = "Tessaloom";

std::shared_ptr<spdlog::logger> logger() {
  return core::log::get("ui.key_store");
}

// The bus names of the stores that qtkeychain talks to on Linux.
constexpr const char* STORE_BUS_NAMES[] = {"org.freedesktop.secrets", "org.kde.kwalletd6",
                                           "org.kde.kwalletd5", "org.kde.kwalletd"};

// With auto-delete set, qtkeychain frees the job after it emits finished, so a handler may use the
// job pointer only while it runs.
template <class Job>
Job* make_job(const QString& service, const QString& user) {
  auto* job = new Job(service);
  job->setAutoDelete(true);
  // Never the plain-text settings file.
  job->setInsecureFallback(false);
  job->setKey(user);
  return job;
}

}  // namespace

// The lambda runs once, on the first call. Parenting the store to the application object gives Qt
// its ownership, which is why a raw pointer is kept; there must already be an application object
// to parent it to.
KeyStore& KeyStore::instance() {
  // Owned by the application object, so it goes away with it.
  static KeyStore* store = [] {
    auto* s = new KeyStore(QString::fromUtf8(SERVICE));
    s->setParent(QCoreApplication::instance());
    return s;
  }();
  return *store;
}

KeyStore::KeyStore(QString service) : service_(std::move(service)) {}

// EntryNotFound counts as Done because a missing entry is no failure: a read gives empty text and
// a delete has nothing to remove. For OtherError, store_on_bus true gives Refused and false gives
// NoStore.
KeyStore::Outcome KeyStore::outcome_of(int keychain_error, bool store_on_bus) {
  switch (keychain_error) {
    case QKeychain::NoError:
    case QKeychain::EntryNotFound:
      return Outcome::Done;
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied:
    case QKeychain::CouldNotDeleteEntry:
      return Outcome::Refused;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
      return Outcome::NoStore;
    default:
      // libsecret's answer to a dismissed "new keyring" prompt and to a
      // missing bus alike.
      return store_on_bus ? Outcome::Refused : Outcome::NoStore;
  }
}

// activatableServiceNames lists the names the bus can start on demand, and isServiceRegistered
// covers a store that is already running; neither call starts a service. Without a bus connection
// the answer is false, so an OtherError maps to NoStore.
bool KeyStore::store_on_session_bus() {
  const QDBusConnection bus = QDBusConnection::sessionBus();
  const QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
  if (!names) return false;
  const QStringList startable = names->activatableServiceNames().value();
  for (const char* name : STORE_BUS_NAMES) {
    const QString bus_name = QString::fromUtf8(name);
    if (startable.contains(bus_name) || names->isServiceRegistered(bus_name).value()) return true;
  }
  return false;
}

KeyStore::Outcome KeyStore::_note_outcome(int keychain_error) {
  // The bus is asked only about a failure that needs it.
  const bool on_bus = keychain_error == QKeychain::OtherError && store_on_session_bus();
  const Outcome outcome = outcome_of(keychain_error, on_bus);
  // Any outcome other than NoStore shows that a store is there, even a refusal, so it leaves the
  // state Available.
  state_ = outcome == Outcome::NoStore ? State::Unavailable : State::Available;
  return outcome;
}

void KeyStore::read(const QString& user, std::function<void(const QString&)> done) {
  auto* job = make_job<QKeychain::ReadPasswordJob>(service_, user);
  ++requests_;
  connect(job, &QKeychain::Job::finished, this, [this, done = std::move(done)](QKeychain::Job* job) {
    auto* read = static_cast<QKeychain::ReadPasswordJob*>(job);
    // EntryNotFound also gives Done, so it yields empty text with no warning; textData is read
    // only on NoError.
    if (_note_outcome(read->error()) == Outcome::Done) {
      done(read->error() == QKeychain::NoError ? read->textData() : QString());
      return;
    }
    logger()->warn("Could not read from the credential store: {}", read->errorString().toStdString());
    done(QString());
  });
  job->start();
}

void KeyStore::write(const QString& user, const QString& secret,
                     std::function<void(Outcome outcome, const QString& why)> done) {
  auto* job = make_job<QKeychain::WritePasswordJob>(service_, user);
  job->setTextData(secret);
  // The count goes up before the job starts, and the handler lowers it through _finish_write on
  // every path.
  ++pending_writes_;
  ++requests_;
  connect(job, &QKeychain::Job::finished, this, [this, done = std::move(done)](QKeychain::Job* job) {
    const Outcome outcome = _note_outcome(job->error());
    if (outcome == Outcome::Done)
      logger()->debug("Saved an entry in the credential store");
    else
      logger()->warn("Could not save to the credential store: {}", job->errorString().toStdString());
    // done is optional, and why is empty on success.
    if (done) done(outcome, outcome == Outcome::Done ? QString() : job->errorString());
    _finish_write();
  });
  job->start();
}

void KeyStore::remove(const QString& user) {
  auto* job = make_job<QKeychain::DeletePasswordJob>(service_, user);
  ++pending_writes_;
  ++requests_;
  connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job* job) {
    // A deletion does not go through _note_outcome, so it never changes state_.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
      logger()->warn("Could not delete from the credential store: {}", job->errorString().toStdString());
    _finish_write();
  });
  job->start();
}

// With overlapping requests, writes_done is emitted only when the last one ends. For example,
// after two writes have started, it is emitted when the second one finishes.
void KeyStore::_finish_write() {
  if (--pending_writes_ == 0) emit writes_done();
}

}  // namespace tessaloom::ui
