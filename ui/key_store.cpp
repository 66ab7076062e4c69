#include "ui/key_store.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <memory>

#include "core/log.h"

namespace tessaloom::ui {

namespace {

constexpr const char* SERVICE = "Tessaloom";

std::shared_ptr<spdlog::logger> logger() {
  return core::log::get("ui.key_store");
}

// Errors that say there is no usable store at all, as opposed to a store
// that refused this one request.
bool no_store(QKeychain::Error e) {
  return e == QKeychain::NoBackendAvailable || e == QKeychain::NotImplemented || e == QKeychain::OtherError;
}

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

void KeyStore::read(const QString& user, std::function<void(const QString&)> done) {
  auto* job = make_job<QKeychain::ReadPasswordJob>(service_, user);
  connect(job, &QKeychain::Job::finished, this, [this, done = std::move(done)](QKeychain::Job* job) {
    auto* read = static_cast<QKeychain::ReadPasswordJob*>(job);
    if (read->error() == QKeychain::NoError || read->error() == QKeychain::EntryNotFound) {
      state_ = State::Available;
      done(read->error() == QKeychain::NoError ? read->textData() : QString());
      return;
    }
    if (no_store(read->error())) state_ = State::Unavailable;
    logger()->warn("Could not read from the credential store: {}", read->errorString().toStdString());
    done(QString());
  });
  job->start();
}

void KeyStore::write(const QString& user, const QString& secret,
                     std::function<void(bool stored, const QString& why)> done) {
  auto* job = make_job<QKeychain::WritePasswordJob>(service_, user);
  job->setTextData(secret);
  ++pending_writes_;
  connect(job, &QKeychain::Job::finished, this, [this, done = std::move(done)](QKeychain::Job* job) {
    const bool stored = job->error() == QKeychain::NoError;
    if (stored) {
      state_ = State::Available;
      logger()->debug("Saved an entry in the credential store");
    } else {
      if (no_store(job->error())) state_ = State::Unavailable;
      logger()->warn("Could not save to the credential store: {}", job->errorString().toStdString());
    }
    if (done) done(stored, stored ? QString() : job->errorString());
    _finish_write();
  });
  job->start();
}

void KeyStore::remove(const QString& user) {
  auto* job = make_job<QKeychain::DeletePasswordJob>(service_, user);
  ++pending_writes_;
  connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job* job) {
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
      logger()->warn("Could not delete from the credential store: {}", job->errorString().toStdString());
    _finish_write();
  });
  job->start();
}

void KeyStore::_finish_write() {
  if (--pending_writes_ == 0) emit writes_done();
}

}  // namespace tessaloom::ui
