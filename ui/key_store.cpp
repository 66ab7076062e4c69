#include "key_store.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QTimer>
#include <QUuid>
#include <memory>

#include "log.h"

namespace tessaloom::ui {

namespace {

constexpr const char* SERVICE = "Tessaloom";
// The test entry of the probe; it is deleted again at once.
constexpr const char* PROBE_USER = "tessaloom_store_probe";

std::shared_ptr<spdlog::logger> logger() {
  return core::log::get("ui.key_store");
}

}  // namespace

KeyStore& KeyStore::instance() {
  // Owned by the application object, so it goes away with it.
  static KeyStore* store = [] {
    auto* s = new KeyStore(QString::fromUtf8(SERVICE));
    s->setParent(QCoreApplication::instance());
    s->start_probe();
    return s;
  }();
  return *store;
}

KeyStore::KeyStore(QString service) : service_(std::move(service)) {}

void KeyStore::decide(bool available, const QString& why) {
  if (state_ != State::Probing) return;  // a late answer after the watchdog
  state_ = available ? State::Available : State::Unavailable;
  if (available)
    logger()->info("Credential store available");
  else
    logger()->info("Credential store not available ({}); the API key is kept only for this session",
                   why.toStdString());
  emit probed(available);
}

void KeyStore::start_probe() {
  QTimer::singleShot(PROBE_TIMEOUT_MS, this, [this] { decide(false, QStringLiteral("no answer in time")); });

  const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
  auto* write_job = new QKeychain::WritePasswordJob(service_);
  write_job->setAutoDelete(true);
  write_job->setInsecureFallback(false);
  write_job->setKey(QString::fromUtf8(PROBE_USER));
  write_job->setTextData(token);
  connect(write_job, &QKeychain::Job::finished, this, [this, token](QKeychain::Job* job) {
    if (state_ != State::Probing) return;
    if (job->error() != QKeychain::NoError) {
      decide(false, job->errorString());
      return;
    }
    auto* read_job = new QKeychain::ReadPasswordJob(service_);
    read_job->setAutoDelete(true);
    read_job->setInsecureFallback(false);
    read_job->setKey(QString::fromUtf8(PROBE_USER));
    connect(read_job, &QKeychain::Job::finished, this, [this, token](QKeychain::Job* job) {
      auto* read = static_cast<QKeychain::ReadPasswordJob*>(job);
      bool same = read->error() == QKeychain::NoError && read->textData() == token;
      auto* delete_job = new QKeychain::DeletePasswordJob(service_);
      delete_job->setAutoDelete(true);
      delete_job->setInsecureFallback(false);
      delete_job->setKey(QString::fromUtf8(PROBE_USER));
      connect(delete_job, &QKeychain::Job::finished, this, [this, same](QKeychain::Job* job) {
        if (!same)
          decide(false, QStringLiteral("the test entry did not read back"));
        else if (job->error() != QKeychain::NoError)
          decide(false, job->errorString());
        else
          decide(true, {});
      });
      delete_job->start();
    });
    read_job->start();
  });
  write_job->start();
}

void KeyStore::read(const QString& user, std::function<void(const QString&)> done) {
  auto* job = new QKeychain::ReadPasswordJob(service_);
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(user);
  connect(job, &QKeychain::Job::finished, this, [done = std::move(done)](QKeychain::Job* job) {
    auto* read = static_cast<QKeychain::ReadPasswordJob*>(job);
    if (read->error() == QKeychain::NoError) {
      done(read->textData());
      return;
    }
    if (read->error() != QKeychain::EntryNotFound)
      logger()->warn("Could not read from the credential store: {}", read->errorString().toStdString());
    done(QString());
  });
  job->start();
}

void KeyStore::write(const QString& user, const QString& secret) {
  auto* job = new QKeychain::WritePasswordJob(service_);
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(user);
  job->setTextData(secret);
  ++pending_writes_;
  connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job* job) {
    if (job->error() != QKeychain::NoError)
      logger()->warn("Could not save to the credential store: {}", job->errorString().toStdString());
    else
      logger()->debug("Saved an entry in the credential store");
    if (--pending_writes_ == 0) emit writes_done();
  });
  job->start();
}

}  // namespace tessaloom::ui
