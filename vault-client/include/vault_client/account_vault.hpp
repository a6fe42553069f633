// The account vault as the browser link and the account transfer see it:
// items and save targets without sessions, engines or keys. The session's
// implementation forwards each operation to AccountSession.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault_client/account_session.hpp"

namespace browser_account_fill {

using account::Result;
using account_session::AccountItem;
using account_session::AccountRecord;

// A vault the link may save a new login into.
struct SaveDestination {
  std::string vault_id;
  std::string name;
  bool personal = false;
};

inline constexpr std::string_view personal_vault_name = "个人库";
inline constexpr std::string_view shared_vault_name = "共享库";
inline constexpr std::size_t max_destination_name = 100;  // characters

class AccountVault {
 public:
  virtual ~AccountVault() = default;
  // e-mail|account id|personal vault id|origin
  virtual std::string vault_identity() const = 0;
  virtual bool signed_in() const = 0;
  virtual bool unlocked() const = 0;
  virtual std::vector<AccountItem> list_items() = 0;
  virtual std::optional<AccountItem> get_item(std::string_view id) = 0;
  virtual Result<std::string> create_record(const AccountRecord& record) = 0;
  virtual Result<void> update_record(const std::string& id, const AccountRecord& record) = 0;
  virtual Result<std::vector<SaveDestination>> save_destinations() = 0;
  virtual Result<std::string> create_record_in(std::string_view vault_id,
                                               const AccountRecord& record) = 0;
};

// The session's view; it must outlive the view.
class SessionAccountVault final : public AccountVault {
 public:
  explicit SessionAccountVault(account_session::AccountSession& session) : session_(session) {}
  std::string vault_identity() const override;
  bool signed_in() const override { return session_.is_unlocked(); }
  bool unlocked() const override { return session_.is_unlocked(); }
  std::vector<AccountItem> list_items() override { return session_.items(); }
  std::optional<AccountItem> get_item(std::string_view id) override { return session_.item(id); }
  Result<std::string> create_record(const AccountRecord& record) override {
    return session_.create_item(record);
  }
  Result<void> update_record(const std::string& id, const AccountRecord& record) override;
  Result<std::vector<SaveDestination>> save_destinations() override;
  Result<std::string> create_record_in(std::string_view vault_id,
                                       const AccountRecord& record) override;

 private:
  account_session::AccountSession& session_;
};

}  // namespace browser_account_fill
