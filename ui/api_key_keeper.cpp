#include "ui/api_key_keeper.h"

#include <QPointer>
#include <QTimer>
#include <utility>

namespace tessaloom::ui {

ApiKeyKeeper::ApiKeyKeeper(QSettings& settings, QObject* parent) : QObject(parent), _settings(settings) {}

void ApiKeyKeeper::load(std::function<void(const QString&)> done) {
  // The store is asked only when a key was saved there: asking an empty
  // desktop store can start its daemon and a "new keyring" prompt.
  if (_settings.value(QString::fromUtf8(API_KEY_IN_STORE), false).toBool()) {
    KeyStore::instance().read(QString::fromUtf8(KEYCHAIN_USER),
                              [self = QPointer<ApiKeyKeeper>(this), done](const QString& key) {
                                if (self) self->_stored_key = key;
                                done(key);
                              });
    return;
  }
  // A key that an older version kept in the settings; it is never written there.
  const QString legacy = _settings.value(QStringLiteral("api_key"), QString()).toString();
  QTimer::singleShot(0, this, [done, legacy] { done(legacy); });
}

void ApiKeyKeeper::save(const QString& key) {
  // Only a key that Rebrickable has taken: writing can start the store's
  // daemon and its "new keyring" prompt, which a refused key is not worth.
  if (key.isEmpty() || key == _refused_key) return;
  const bool in_store = _settings.value(QString::fromUtf8(API_KEY_IN_STORE), false).toBool();
  if (in_store && key == _stored_key) return;  // saved already
  auto& store = KeyStore::instance();
  if (store.state() == KeyStore::State::Unavailable) {
    emit not_saved(KeyStore::Outcome::NoStore);
    return;
  }
  store.write(QString::fromUtf8(KEYCHAIN_USER), key,
              [self = QPointer<ApiKeyKeeper>(this), key](KeyStore::Outcome outcome, const QString&) {
                if (outcome == KeyStore::Outcome::Done) {
                  // Also when the window has gone meanwhile: the next start must read it.
                  QSettings(QStringLiteral("Tessaloom"), QStringLiteral("Desktop"))
                      .setValue(QString::fromUtf8(API_KEY_IN_STORE), true);
                  if (!self) return;
                  self->_stored_key = key;
                  emit self->saved();
                  return;
                }
                if (!self) return;
                // Cancelled prompts are not brought back at every run.
                self->_refused_key = key;
                emit self->not_saved(outcome);
              });
}

void ApiKeyKeeper::forget_if_emptied(const QString& typed) {
  // Only a key that was read from the store and then cleared by the user; a
  // key that could not be read (a keyring left locked) stays where it is.
  if (_stored_key.isEmpty() || !typed.trimmed().isEmpty()) return;
  if (!_settings.value(QString::fromUtf8(API_KEY_IN_STORE), false).toBool()) return;
  KeyStore::instance().remove(QString::fromUtf8(KEYCHAIN_USER));
  _settings.setValue(QString::fromUtf8(API_KEY_IN_STORE), false);
  _stored_key.clear();
}

}  // namespace tessaloom::ui
