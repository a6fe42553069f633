// A double of the link's view of the account vault, with real state: items
// with revisions that rise on every update, conflicts that hide an item and
// refuse its update, save destinations with shared vaults of their own, and
// sync rounds that fail on demand after the change was staged, as the
// session's do. Header only: only the tests that link the link's account
// requests include it.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault_client/account_fill.hpp"

namespace testing_doubles {

class AccountVaultDouble final : public browser_account_fill::AccountVault {
 public:
  using AccountItem = account_session::AccountItem;
  using AccountRecord = account_session::AccountRecord;

  // ---- state for tests
  bool is_signed_in = true;
  bool is_unlocked = true;
  std::string identity =
      "user@example.com|acct-1|11111111-1111-4111-8111-111111111111|https://accounts.example";
  std::string personal_vault_id = "11111111-1111-4111-8111-111111111111";
  // Shared vaults offered after the personal one, as the service lists them.
  std::vector<browser_account_fill::SaveDestination> shared_destinations;
  // When set, the destination list fails with this text.
  std::optional<std::string> destinations_error;
  // When set, every sync round fails with this text after staging.
  std::optional<std::string> sync_error;
  // Ids with an unresolved conflict.
  std::set<std::string> conflicts;
  // Items of the shared vaults, by vault id.
  std::map<std::string, std::vector<AccountItem>> shared_items;
  // Records handed to create and update, in call order.
  std::vector<std::string> writes;
  // Runs after every write, before its sync round.
  std::function<void()> after_write;

  // Adds a personal item at the given revision; gives its id.
  std::string add(AccountRecord record, std::int32_t revision = 1) {
    std::string id = next_id();
    AccountItem item;
    item.id = id;
    item.revision = revision;
    item.record = std::move(record);
    items_.emplace(id, std::move(item));
    order_.push_back(id);
    return id;
  }
  // A personal item whose envelope did not open.
  std::string add_sealed(std::int32_t revision = 1) {
    std::string id = next_id();
    AccountItem item;
    item.id = id;
    item.revision = revision;
    item.sealed = true;
    items_.emplace(id, std::move(item));
    order_.push_back(id);
    return id;
  }
  // Changes an item as another device would: new record, next revision.
  void change(const std::string& id, AccountRecord record) {
    AccountItem& item = items_.at(id);
    item.record = std::move(record);
    ++item.revision;
  }
  void remove(const std::string& id) {
    items_.erase(id);
    std::erase(order_, id);
  }
  const AccountItem* find(std::string_view id) const {
    auto it = items_.find(std::string(id));
    return it == items_.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return items_.size(); }

  // ---- AccountVault
  std::string vault_identity() const override { return identity; }
  bool signed_in() const override { return is_signed_in; }
  bool unlocked() const override { return is_unlocked; }

  std::vector<AccountItem> list_items() override {
    std::vector<AccountItem> out;
    for (const std::string& id : order_)
      if (!conflicts.contains(id)) out.push_back(copy(items_.at(id)));
    return out;
  }
  std::optional<AccountItem> get_item(std::string_view id) override {
    const AccountItem* item = find(id);
    if (item == nullptr || conflicts.contains(item->id)) return std::nullopt;
    return copy(*item);
  }
  account::Result<std::string> create_record(const AccountRecord& record) override {
    std::string id = add(copy(record));
    items_.at(id).pending = true;
    writes.push_back("create " + id);
    if (after_write) after_write();
    if (auto round = sync(); !round) return std::unexpected(round.error());
    return id;
  }
  account::Result<void> update_record(const std::string& id, const AccountRecord& record) override {
    if (conflicts.contains(id)) return std::unexpected(std::string("sync_conflict_unresolved"));
    auto it = items_.find(id);
    if (it == items_.end()) return std::unexpected(std::string("item_not_found"));
    it->second.record = copy(record);
    ++it->second.revision;
    it->second.pending = true;
    writes.push_back("update " + id);
    if (after_write) after_write();
    return sync();
  }
  account::Result<std::vector<browser_account_fill::SaveDestination>> save_destinations() override {
    if (!is_signed_in) return std::unexpected(std::string("session_closed"));
    if (destinations_error) return std::unexpected(*destinations_error);
    std::vector<browser_account_fill::SaveDestination> out;
    out.push_back(
        {personal_vault_id, std::string(browser_account_fill::personal_vault_name), true});
    out.insert(out.end(), shared_destinations.begin(), shared_destinations.end());
    return out;
  }
  account::Result<std::string> create_record_in(std::string_view vault_id,
                                                const AccountRecord& record) override {
    if (vault_id == personal_vault_id) return create_record(record);
    bool known = false;
    for (const auto& destination : shared_destinations) known |= destination.vault_id == vault_id;
    if (!known) return std::unexpected(std::string("vault_not_found"));
    std::string id = next_id();
    AccountItem item;
    item.id = id;
    item.revision = 1;
    item.pending = true;
    item.record = copy(record);
    shared_items[std::string(vault_id)].push_back(std::move(item));
    writes.push_back("create " + id + " in " + std::string(vault_id));
    if (after_write) after_write();
    if (sync_error) return std::unexpected(*sync_error);
    return id;
  }

  static AccountRecord copy(const AccountRecord& record) {
    return browser_account_fill::copy_record(record);
  }
  static AccountItem copy(const AccountItem& item) {
    AccountItem out;
    out.id = item.id;
    out.revision = item.revision;
    out.pending = item.pending;
    out.sealed = item.sealed;
    if (item.record) out.record = copy(*item.record);
    return out;
  }

 private:
  account::Result<void> sync() {
    if (sync_error) return std::unexpected(*sync_error);
    for (auto& [id, item] : items_) item.pending = false;
    return {};
  }
  // Lower-case UUID-shaped ids in creation order.
  std::string next_id() {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012u", ++counter_);
    return text;
  }

  std::map<std::string, AccountItem> items_;
  std::vector<std::string> order_;
  unsigned counter_ = 0;
};

// Another's account vault, lent for a while (as the state lends the session
// to the link for one locked section).
class BorrowedAccountVault final : public browser_account_fill::AccountVault {
 public:
  using AccountItem = account_session::AccountItem;
  using AccountRecord = account_session::AccountRecord;
  explicit BorrowedAccountVault(AccountVault& vault) : vault_(vault) {}
  std::string vault_identity() const override { return vault_.vault_identity(); }
  bool signed_in() const override { return vault_.signed_in(); }
  bool unlocked() const override { return vault_.unlocked(); }
  std::vector<AccountItem> list_items() override { return vault_.list_items(); }
  std::optional<AccountItem> get_item(std::string_view id) override { return vault_.get_item(id); }
  account::Result<std::string> create_record(const AccountRecord& record) override {
    return vault_.create_record(record);
  }
  account::Result<void> update_record(const std::string& id, const AccountRecord& record) override {
    return vault_.update_record(id, record);
  }
  account::Result<std::vector<browser_account_fill::SaveDestination>> save_destinations() override {
    return vault_.save_destinations();
  }
  account::Result<std::string> create_record_in(std::string_view vault_id,
                                                const AccountRecord& record) override {
    return vault_.create_record_in(vault_id, record);
  }

 private:
  AccountVault& vault_;
};

}  // namespace testing_doubles
