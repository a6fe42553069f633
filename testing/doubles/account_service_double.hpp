// A double of the account service: plain HTTP on 127.0.0.1, real state and
// real checks, so every account test runs against something that refuses
// what the service would refuse.
//
// State: accounts (e-mail, SRP identity, salt, verifier, personal vault,
// devices from the init package, identity key, tokens), e-mailed codes and
// single-use tickets, vaults with owner, members and one wrap each, items
// with revisions and a numbered change log per vault (or across vaults),
// one pending password change per account, OAuth clients, grants and device
// requests.
//
// Checks: routing on the raw target with each path segment decoded alone; a
// body only where the endpoint has one, as JSON, its keys in ascending byte
// order with none unknown, missing or repeated; strict base64url and sizes;
// the registration proof; the bearer token; rights. Refusals are 4xx with
// an "error" code.
//
// For tests: codes, stored envelopes and accounts to read, a request log,
// faults per method and path, and the outside client's side of OAuth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service_double_support.hpp"
#include "vault_client/account_records.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/secret.hpp"

namespace testing_doubles {

class AccountServiceDouble {
 public:
  struct Options {
    // Served under this path ("" or e.g. "/base"): requests go to <base>/api/.
    std::string base_path;
    // Change numbers shared by every vault, so a vault's log has gaps.
    bool shared_sequence = false;
    // Changes per pull page.
    std::size_t page_size = 500;
  };

  // One stored item: the envelope, or none for a deletion (tombstone).
  struct StoredItem {
    std::string id;
    std::int32_t revision = 0;
    std::optional<core::Envelope> envelope;
  };

  // What the double keeps of an account.
  struct AccountView {
    std::string account_id;
    std::string email;     // as registered
    std::string identity;  // trimmed and lower-cased (the SRP identity)
    std::string salt;      // base64url
    std::string verifier;  // base64url
    std::string vault_id;  // the personal vault
    std::vector<account::AccountDevice> devices;
    std::optional<account::IdentityInfo> identity_key;
    std::size_t open_tokens = 0;
  };

  struct PendingPasswordChange {
    std::string srp_salt;
    std::string srp_verifier;
    std::optional<std::string> identity_wrapped;
  };

  // An OAuth client as registered.
  struct OAuthClient {
    std::string client_id;
    std::optional<std::string> client_secret;  // confidential clients only
  };

  AccountServiceDouble();
  explicit AccountServiceDouble(Options options);
  ~AccountServiceDouble();
  AccountServiceDouble(const AccountServiceDouble&) = delete;
  AccountServiceDouble& operator=(const AccountServiceDouble&) = delete;

  // "http://127.0.0.1:<port>" followed by the base path.
  const std::string& origin() const noexcept;

  // Back to no accounts, vaults, clients, faults or log entries.
  void reset();

  // ---- accounts, codes, tickets
  // An account made directly, without codes or a package: a random salt, a
  // verifier no password matches, an empty personal vault. For tests of
  // calls after the sign-in; the real sign-up goes through the client.
  AccountView create_account(std::string_view email);
  // A bearer token for the account, as a sign-in would give.
  std::string issue_token(std::string_view email);
  // The last registration or recovery code mailed to this address (by its
  // SRP identity).
  std::optional<std::string> code_for(std::string_view email) const;
  std::optional<std::string> recovery_code_for(std::string_view email) const;
  std::optional<AccountView> account(std::string_view email) const;
  std::optional<PendingPasswordChange> pending_password_change(std::string_view email) const;
  // Whether this bearer token is open.
  bool token_open(std::string_view token) const;

  // ---- vaults and items
  std::vector<StoredItem> items(std::string_view vault_id) const;
  std::int64_t head(std::string_view vault_id) const;
  // Stores items as if pushed (each a change in the log); ids must be new.
  void seed_items(std::string_view vault_id, std::vector<StoredItem> items);
  // Changes up to and including `seq` are compacted away: a pull from a
  // cursor below it gets a snapshot.
  void compact(std::string_view vault_id, std::int64_t seq);
  void set_page_size(std::size_t size);
  // Another device's push, stored when the `nth` request to this method and
  // path arrives (counted from now), just before the double serves that
  // request: a change that lands between two of the caller's requests.
  void seed_before(const std::string& method, const std::string& path, std::size_t nth,
                   std::string vault_id, StoredItem item);
  // The wrap stored for one member, as sent.
  std::optional<account::WrapInfo> wrap_of(std::string_view vault_id,
                                           std::string_view account_id) const;

  // ---- OAuth, the outside client's side
  // Registers a client for the account as POST oauth/clients would.
  OAuthClient add_oauth_client(std::string_view owner_email, std::string_view name,
                               bool confidential, std::vector<std::string> redirect_uris);
  // A device request stored exactly as given (a JSON object text that holds
  // at least "request_id" and "grant_id"); its "state" changes with the
  // decision and the result.
  void add_device_request(std::string_view request_json);
  // The request as the service now holds it (JSON text), and the decision
  // and result bodies it received (JSON texts).
  std::optional<std::string> device_request(std::string_view request_id) const;
  std::optional<std::string> decision_of(std::string_view request_id) const;
  std::optional<std::string> result_of(std::string_view request_id) const;
  // The grant ids made by consent.
  std::vector<std::string> grants() const;
  // A grant stored for the account as given, without consent: `vaults_json`
  // is its "vaults" array text, entries of any shape and mode; its client is
  // a new public one. The new grant's id.
  std::string add_grant(std::string_view owner_email, std::string_view vaults_json,
                        std::optional<std::string> seal_public_key);
  // A patch sealed to the account's identity key for one request.
  std::string seal_patch(std::string_view email, std::string_view grant_id,
                         std::string_view request_id, std::string_view plaintext) const;
  // The posted "result_enc" of a request opened with the client's private key.
  std::optional<core::SecretBytes> open_result(std::span<const unsigned char> client_private_key,
                                               std::string_view grant_id,
                                               std::string_view request_id) const;

  // ---- faults and observation
  // `path` below "/api/", raw and without the query ("sync/changes",
  // "vaults/a%2Fb").
  void script(const std::string& method, const std::string& path, Fault fault);
  void clear_faults();
  std::vector<LoggedRequest> log() const;
  std::size_t count(const std::string& method, const std::string& path) const;
  // Connections made to the target of scripted redirects.
  std::size_t redirect_hits() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_doubles
