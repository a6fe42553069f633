// Another device of an account, in the test process: signed in to the
// account double with the master password and Secret Key, as a second
// program would be, so that a test can change an item behind the window and
// read what the service holds after the window acted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vault_client/account_session.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/secret_key.hpp"

namespace e2e {

class OtherDevice {
 public:
  // Signs in with the Secret Key as the user types it; `error()` names the failure when it did not.
  OtherDevice(std::string_view origin, std::string_view email, std::string_view master,
              std::string_view secret_key) {
    auto client = account::AccountClient::with_origin(origin);
    if (!client) {
      error_ = "client: " + client.error();
      return;
    }
    auto key = account::SecretKey::parse(secret_key);
    if (!key) {
      error_ = "the Secret Key does not read";
      return;
    }
    auto session = account_session::AccountSession::login(std::move(*client), email,
                                                          core::as_bytes(master), key->bytes());
    if (!session) {
      error_ = "sign-in: " + session.error();
      return;
    }
    session_.emplace(std::move(*session));
  }

  bool ok() const { return session_.has_value(); }
  const std::string& error() const { return error_; }

  // The title of a personal item after a pull, or empty when it is not
  // there (or conflicted, or sealed).
  std::string title_after_sync(std::string_view id) {
    if (!session_ || !session_->sync()) return {};
    auto item = session_->item(id);
    if (!item || !item->record) return {};
    return std::string(item->record->title.view());
  }
  // Gives a personal item a new title and pushes it: true when the service
  // took the change.
  bool retitle(std::string_view id, std::string_view title) {
    if (!session_ || !session_->sync()) return false;
    auto item = session_->item(id);
    if (!item || !item->record) return false;
    auto record = std::move(*item->record);
    record.title = core::SecretText(title);
    if (!session_->update_item_pending(std::string(id), record)) return false;
    auto round = session_->sync();
    return round && round->conflicts.empty();
  }

 private:
  std::optional<account_session::AccountSession> session_;
  std::string error_;
};

}  // namespace e2e
