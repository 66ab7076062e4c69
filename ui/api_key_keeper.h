// Where the Rebrickable API key lives between starts: in the desktop's
// credential store, and only once Rebrickable has taken it. A start reads the
// store only when a key was saved there, so a first start never wakes it.
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <functional>

#include "ui/key_store.h"

namespace tessaloom::ui {

// Service and user name of the API key in the credential store.
inline constexpr const char* KEYCHAIN_SERVICE = "Tessaloom";
inline constexpr const char* KEYCHAIN_USER = "rebrickable_api_key";
// Settings key: true once a key has been saved in the credential store, so a
// start without it never touches the store.
inline constexpr const char* API_KEY_IN_STORE = "api_key_in_store";

class ApiKeyKeeper : public QObject {
  Q_OBJECT

 public:
  // `settings`: the window's, which outlive the keeper.
  ApiKeyKeeper(QSettings& settings, QObject* parent);

  // Gives the key to `done`: at once without a credential store, after the
  // store's answer with one.
  void load(std::function<void(const QString&)> done);
  // Keeps a key that Rebrickable accepted in the credential store.
  void save(const QString& key);
  // Deletes the stored key when the user has emptied its field (`typed`).
  void forget_if_emptied(const QString& typed);

 signals:
  // The key lives only in the field: no store on this system, or a store
  // that did not take it (its prompt was cancelled).
  void not_saved(tessaloom::ui::KeyStore::Outcome outcome);
  // The store holds the key.
  void saved();

 private:
  QSettings& _settings;
  QString _stored_key;   // the key as the credential store holds it
  QString _refused_key;  // a key the store did not take: not offered again in this session
};

}  // namespace tessaloom::ui
