// Master-password change: a second sign-in, prepare, the personal vault's
// items moved one by one to the new vault key, a check that nothing else
// changed, and commit; any failure after the first move brings the moved
// items back under the old key and aborts. Also the recovery rotation.
#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "vault_client/account_client.hpp"
#include "vault_client/generic_json.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/srp.hpp"

namespace account {

namespace {

using client::member;

std::unexpected<Code> fail(std::string_view code) {
  return std::unexpected(Code(code));
}

// One personal item as the change holds it: its plaintext under the old key.
struct WorkItem {
  std::string id;
  std::int32_t revision = 0;
  core::SecretBytes plaintext;
};

// One item pushed under the new key.
struct Moved {
  std::string id;
  std::int32_t revision = 0;
};

Result<DerivedVaultKey> vault_key(std::span<const unsigned char> password,
                                  std::span<const unsigned char> secret_key,
                                  std::span<const unsigned char> salt) {
  auto key = derive_account_key(core::labels::kAccountVault, password, secret_key, salt);
  if (!key) return std::unexpected(std::move(key.error().code));
  auto made = DerivedVaultKey::from_bytes(key->span());
  if (!made) return std::unexpected(std::move(made.error().code));
  return std::move(*made);
}

// The envelope of `plaintext` for revision + 1; none past the 32-bit range.
std::optional<core::Envelope> sealed_after(const DerivedVaultKey& key, std::string_view vault_id,
                                           std::string_view id, std::int32_t revision,
                                           std::span<const unsigned char> plaintext) {
  if (revision < 0 || revision == std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  auto envelope =
      key.encrypt_item(vault_id, id, static_cast<std::uint64_t>(revision) + 1, plaintext);
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

// The identity private key wrapped under the new password and salt, as the
// JSON text the service stores.
Result<core::SecretText> wrapped_identity(std::span<const unsigned char> new_password,
                                          std::span<const unsigned char> secret_key,
                                          std::string_view new_salt,
                                          const sharing::IdentityKeypair& identity) {
  auto salt = core::base64url_decode(new_salt);
  if (!salt) return fail("invalid_salt");
  auto wrapped = sharing::wrap_identity_private(new_password, secret_key, salt->span(),
                                                identity.private_key());
  if (!wrapped) return std::unexpected(std::move(wrapped.error().code));
  auto text = record::write(*wrapped);
  if (text.empty()) return fail("wrap_encode_failed");
  return text;
}

// The change's steps, with the temporary sign-in's token.
class PasswordChange {
 public:
  PasswordChange(const AccountClient& client, const LoginResult& login, std::string_view email)
      : client_(client), login_(login), email_(email) {}

  Result<void> run(std::span<const unsigned char> old_password,
                   std::span<const unsigned char> new_password,
                   std::span<const unsigned char> secret_key,
                   const sharing::IdentityKeypair* identity);

 private:
  // The account's salt as text, read from a sign-in start that is never finished.
  Result<std::string> current_salt() const;
  Result<std::string> prepare(std::span<const unsigned char> new_password,
                              std::span<const unsigned char> secret_key,
                              const sharing::IdentityKeypair* identity) const;
  Result<std::vector<vault_sync::SnapshotWire>> snapshot(std::int64_t& head) const;
  Result<vault_sync::PushWire> push_one(std::string id, std::int32_t base,
                                        core::Envelope envelope) const;
  Result<void> reencrypt(const DerivedVaultKey& old_key, const DerivedVaultKey& new_key);
  // Whether the log since the snapshot holds exactly the change's own pushes.
  Result<bool> untouched_since_snapshot() const;
  // Every item that opens with the new key goes back under the old one.
  void roll_back(const DerivedVaultKey& old_key, const DerivedVaultKey& new_key) const;
  // Roll back (once anything was pushed) and abort, then give `code`.
  std::unexpected<Code> undo(const DerivedVaultKey& old_key, const DerivedVaultKey& new_key,
                             Code code) const;

  const AccountClient& client_;
  const LoginResult& login_;
  std::string_view email_;
  std::vector<WorkItem> work_;
  std::vector<Moved> moved_;
  std::int64_t snapshot_head_ = 0;
  bool pushed_ = false;  // a push went out: items may be under the new key
};

Result<std::string> PasswordChange::current_salt() const {
  auto attempt = SrpClientAttempt::start();
  const auto body = record::Value::object(
      {member("a_pub", record::Value::text(core::base64url_encode(attempt.public_value()))),
       member("email", record::Value::text(email_))});
  auto start = client_.post_json<SrpStartBody>("login/srp/start", body);
  if (!start) return std::unexpected(std::move(start.error()));
  return std::move(start->salt);
}

Result<std::string> PasswordChange::prepare(std::span<const unsigned char> new_password,
                                            std::span<const unsigned char> secret_key,
                                            const sharing::IdentityKeypair* identity) const {
  auto values = rotation_values(email_, new_password, secret_key);
  if (!values) return std::unexpected(std::move(values.error().code));
  std::vector<record::Value::Member> members;
  if (identity != nullptr) {
    auto wrapped = wrapped_identity(new_password, secret_key, values->srp_salt, *identity);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    members.push_back(member("identity_wrapped", record::Value::text(wrapped->view())));
  }
  members.push_back(member("srp_salt", record::Value::text(values->srp_salt)));
  members.push_back(member("srp_verifier", record::Value::text(values->srp_verifier)));
  const auto body = record::Value::object(std::move(members));
  auto ok =
      client_.request_ok(http::Method::post, "account/password/prepare", &login_.token, &body);
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (!*ok) return fail(AccountClient::request_failed);
  return std::move(values->srp_salt);
}

Result<std::vector<vault_sync::SnapshotWire>> PasswordChange::snapshot(std::int64_t& head) const {
  auto pulled = client_.sync_pull_vault(login_.token, 0, std::nullopt);
  if (!pulled) return std::unexpected(std::move(pulled.error()));
  auto* snapshot = std::get_if<vault_sync::PullWire::Snapshot>(&pulled->value);
  if (snapshot == nullptr) return fail("unexpected_pull_mode");
  head = snapshot->head;
  return std::move(snapshot->items);
}

Result<vault_sync::PushWire> PasswordChange::push_one(std::string id, std::int32_t base,
                                                      core::Envelope envelope) const {
  const PushChange change{std::move(id), base, std::move(envelope)};
  return client_.sync_push_vault(login_.token, std::span(&change, 1), std::nullopt);
}

Result<void> PasswordChange::reencrypt(const DerivedVaultKey& old_key,
                                       const DerivedVaultKey& new_key) {
  auto items = snapshot(snapshot_head_);
  if (!items) return undo(old_key, new_key, std::move(items.error()));
  work_.reserve(items->size());
  for (const auto& item : *items) {
    auto plaintext =
        old_key.decrypt_item(login_.vault_id, item.id,
                             static_cast<std::uint64_t>(std::max(item.revision, 0)), item.envelope);
    if (!plaintext || item.revision < 1) return undo(old_key, new_key, "item_decrypt_failed");
    work_.push_back({item.id, item.revision, std::move(*plaintext)});
  }
  for (const auto& item : work_) {
    auto envelope =
        sealed_after(new_key, login_.vault_id, item.id, item.revision, item.plaintext.span());
    if (!envelope) return undo(old_key, new_key, "item_encrypt_failed");
    pushed_ = true;
    auto reply = push_one(item.id, item.revision, std::move(*envelope));
    if (!reply) return undo(old_key, new_key, std::move(reply.error()));
    const auto& results = reply->results;
    if (results.empty() || results.front().status != "applied" || !results.front().revision) {
      return undo(old_key, new_key, "change_password_conflict");
    }
    moved_.push_back({item.id, *results.front().revision});
  }
  // An item made or changed elsewhere meanwhile would stay under the old key.
  auto untouched = untouched_since_snapshot();
  if (!untouched) return undo(old_key, new_key, std::move(untouched.error()));
  if (!*untouched) return undo(old_key, new_key, "change_password_conflict");
  return {};
}

Result<bool> PasswordChange::untouched_since_snapshot() const {
  std::int64_t cursor = snapshot_head_;
  std::size_t seen = 0;
  for (std::size_t page = 0; page < vault_sync::max_pull_pages; ++page) {
    auto pulled = client_.sync_pull_vault(login_.token, cursor, std::nullopt);
    if (!pulled) return std::unexpected(std::move(pulled.error()));
    // From cursor 0 (an empty vault) or past a compaction the answer is a
    // snapshot: it must hold exactly the moved items at their new revisions.
    if (const auto* snapshot = std::get_if<vault_sync::PullWire::Snapshot>(&pulled->value)) {
      std::map<std::string_view, std::int32_t> expected;
      for (const auto& m : moved_) expected.emplace(m.id, m.revision);
      if (snapshot->items.size() != expected.size()) return false;
      return std::ranges::all_of(snapshot->items, [&](const vault_sync::SnapshotWire& item) {
        const auto found = expected.find(item.id);
        return found != expected.end() && found->second == item.revision;
      });
    }
    const auto& changes = std::get<vault_sync::PullWire::Changes>(pulled->value);
    for (const auto& change : changes.changes) {
      if (change.seq <= cursor) continue;
      const bool own = seen < moved_.size() && change.id == moved_[seen].id &&
                       change.revision == moved_[seen].revision && !change.deleted;
      if (!own) return false;
      ++seen;
      cursor = change.seq;
    }
    if (changes.changes.empty() || changes.changes.back().seq >= changes.head) break;
  }
  return seen == moved_.size();
}

void PasswordChange::roll_back(const DerivedVaultKey& old_key,
                               const DerivedVaultKey& new_key) const {
  std::int64_t head = 0;
  auto items = snapshot(head);
  if (!items) return;
  // Sealed for the old key at revision + 1 and pushed on `revision`; a
  // conflict whose server side still opens with the new key is tried once
  // more on the server's revision.
  const auto move_back = [&](const std::string& id, std::int32_t revision,
                             const core::Envelope& envelope, int tries, auto&& again) -> void {
    auto plaintext = new_key.decrypt_item(
        login_.vault_id, id, static_cast<std::uint64_t>(std::max(revision, 0)), envelope);
    if (!plaintext || revision < 1) return;  // not moved: already under the old key
    auto sealed = sealed_after(old_key, login_.vault_id, id, revision, plaintext->span());
    if (!sealed) return;
    auto reply = push_one(id, revision, std::move(*sealed));
    if (!reply || reply->results.empty() || tries == 0) return;
    const auto& result = reply->results.front();
    if (result.status == "conflict" && result.server && !result.server->deleted &&
        result.server->envelope) {
      again(id, result.server->revision, *result.server->envelope, tries - 1, again);
    }
  };
  for (const auto& item : *items) move_back(item.id, item.revision, item.envelope, 1, move_back);
}

std::unexpected<Code> PasswordChange::undo(const DerivedVaultKey& old_key,
                                           const DerivedVaultKey& new_key, Code code) const {
  if (pushed_) roll_back(old_key, new_key);
  (void)client_.password_abort(login_.token);
  return std::unexpected(std::move(code));
}

Result<void> PasswordChange::run(std::span<const unsigned char> old_password,
                                 std::span<const unsigned char> new_password,
                                 std::span<const unsigned char> secret_key,
                                 const sharing::IdentityKeypair* identity) {
  auto salt_text = current_salt();
  if (!salt_text) return std::unexpected(std::move(salt_text.error()));
  auto salt = core::base64url_decode(*salt_text);
  if (!salt) return fail("invalid_salt");
  auto old_key = vault_key(old_password, secret_key, salt->span());
  if (!old_key) return std::unexpected(std::move(old_key.error()));

  auto new_salt_text = prepare(new_password, secret_key, identity);
  if (!new_salt_text) return std::unexpected(std::move(new_salt_text.error()));
  auto new_salt = core::base64url_decode(*new_salt_text);
  if (!new_salt) return fail("invalid_salt");
  auto new_key = vault_key(new_password, secret_key, new_salt->span());
  if (!new_key) return std::unexpected(std::move(new_key.error()));

  if (auto moved = reencrypt(*old_key, *new_key); !moved) return moved;

  auto committed = client_.password_commit(login_.token);
  if (committed) return {};
  // Refused or unanswered: the salt the service now gives tells which
  // password signs in.
  auto now = current_salt();
  if (now && *now == *new_salt_text) return {};
  if (now && *now == *salt_text) return undo(*old_key, *new_key, std::move(committed.error()));
  return committed;
}

}  // namespace

Result<void> AccountClient::recover_rotate(std::string_view email, std::string_view ticket,
                                           std::span<const unsigned char> new_password,
                                           std::span<const unsigned char> secret_key,
                                           const sharing::IdentityKeypair* identity) const {
  auto values = rotation_values(email, new_password, secret_key);
  if (!values) return std::unexpected(std::move(values.error().code));
  std::vector<record::Value::Member> members;
  members.push_back(member("email", record::Value::text(email)));
  if (identity != nullptr) {
    auto wrapped = wrapped_identity(new_password, secret_key, values->srp_salt, *identity);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    members.push_back(member("identity_public", record::Value::text(identity->public_key_text())));
    members.push_back(member("identity_wrapped", record::Value::text(wrapped->view())));
  }
  members.push_back(member("srp_salt", record::Value::text(values->srp_salt)));
  members.push_back(member("srp_verifier", record::Value::text(values->srp_verifier)));
  members.push_back(member("ticket", record::Value::text(ticket)));
  const auto body = record::Value::object(std::move(members));
  return acknowledged(Method::post, "recover/rotate", nullptr, &body);
}

Result<void> AccountClient::password_commit(const core::SecretText& token) const {
  const auto body = record::Value::object({});
  return acknowledged(Method::post, "account/password/commit", &token, &body);
}

Result<void> AccountClient::password_abort(const core::SecretText& token) const {
  const auto body = record::Value::object({});
  return acknowledged(Method::post, "account/password/abort", &token, &body);
}

namespace {

Result<void> change_flow(const AccountClient& client, const AccountIds& signed_in,
                         std::string_view email, std::span<const unsigned char> old_password,
                         std::span<const unsigned char> new_password,
                         std::span<const unsigned char> secret_key,
                         const sharing::IdentityKeypair* identity) {
  if (new_password.size() < min_password_bytes || new_password.size() > max_password_bytes ||
      std::ranges::equal(new_password, old_password)) {
    return fail("invalid_input");
  }
  auto login = client.srp_login(email, old_password, secret_key);
  if (!login) return std::unexpected(std::move(login.error()));
  if (login->account_id != signed_in.account_id || login->vault_id != signed_in.vault_id) {
    (void)client.logout(login->token);
    return fail("account_mismatch");
  }
  PasswordChange change(client, *login, email);
  auto changed = change.run(old_password, new_password, secret_key, identity);
  if (!changed) (void)client.logout(login->token);
  return changed;
}

}  // namespace

Result<void> AccountClient::change_password(const AccountIds& signed_in, std::string_view email,
                                            std::span<const unsigned char> old_password,
                                            std::span<const unsigned char> new_password,
                                            std::span<const unsigned char> secret_key) const {
  return change_flow(*this, signed_in, email, old_password, new_password, secret_key, nullptr);
}

Result<void> AccountClient::change_password_with_identity(
    const AccountIds& signed_in, std::string_view email,
    std::span<const unsigned char> old_password, std::span<const unsigned char> new_password,
    std::span<const unsigned char> secret_key, const sharing::IdentityKeypair& identity) const {
  return change_flow(*this, signed_in, email, old_password, new_password, secret_key, &identity);
}

}  // namespace account
