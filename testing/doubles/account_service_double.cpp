#include "account_service_double.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <ranges>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "srp_server.hpp"
#include "vault_core/account.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/device_package.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/record.hpp"
#include "vault_core/sealed_box.hpp"
#include "vault_core/sharing.hpp"
#include "vault_core/signatures.hpp"
#include "vault_core/uuid.hpp"
#include "waiting.hpp"

namespace testing_doubles {

namespace {

using nlohmann::json;
using record::Value;

// ---------------------------------------------------------------- replies

Reply ok_json(json body) {
  // Every success reply is status 200 with the compact dump of the body.
  return {200, body.dump()};
}
// Answers {"ok":true}, or {"ok":false} where a request is accepted but changes nothing, as a
// second identity post does.
Reply acknowledged(bool ok = true) {
  return ok_json({{"ok", ok}});
}
// The error code travels in the body, e.g. refuse(404, "not_found") answers 404 with
// {"error":"not_found"}.
Reply refuse(int status, std::string_view code) {
  return {status, json{{"error", code}}.dump()};
}

// Two hex characters per random byte, so random_hex(32) gives the 64-character tokens and secrets
// and random_hex(24) the 48-character tickets.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  // sodium_bin2hex writes a terminating NUL, so the buffer is one longer than the text and that
  // NUL is popped afterwards.
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();
  return hex;
}

std::string six_digits() {
  // randombytes_uniform(900000) is 0 to 899999, so the code runs from 100000 to 999999: always six
  // digits, never a leading zero.
  return std::to_string(100000 + randombytes_uniform(900000));
}

std::string now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char out[32];
  // A UTC timestamp of 20 characters with seconds and a trailing Z, well inside the 32-byte
  // buffer.
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return out;
}

// ---------------------------------------------------------------- reading requests

int hex_digit(char c) {
  // Both letter cases are accepted; -1 tells the caller the character is not a hex digit.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One percent-encoded piece; `plus_is_space` for form values. Nothing for a
// broken escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // An escape needs two characters after the '%': for "%4" (size 2) at i = 0, i + 2 is 2, not
      // below 2, so it is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // The two digits form one byte, e.g. "%2F" gives 2 * 16 + 15 = 47, a '/'.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string_view key_of(const Value::Member& m) {
  // Views the member's key bytes so keys compare as plain byte strings.
  return {m.key.data(), m.key.size()};
}

// Every object at every level has its keys in strictly ascending byte order
// (so none repeats).
bool sorted_everywhere(const Value& v) {
  if (v.is_array()) {
    // Arrays pass when every element passes; scalars have no keys and always pass.
    return std::all_of(v.elements().begin(), v.elements().end(), sorted_everywhere);
  }
  if (!v.is_object()) return true;
  const auto& members = v.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Strict less-than means equal neighbours fail too, so {"a":1,"a":2} and {"b":1,"a":2} are
    // both refused.
    if (i > 0 && !(key_of(members[i - 1]) < key_of(members[i]))) return false;
    if (!sorted_everywhere(members[i].value)) return false;
  }
  return true;
}

// The object holds every required key, nothing beyond required and optional.
bool keys_are(const Value& body, std::initializer_list<std::string_view> required,
              std::initializer_list<std::string_view> optional = {}) {
  // Anything but an object fails, whatever the key lists.
  if (!body.is_object()) return false;
  for (const auto& m : body.members()) {
    const auto key = key_of(m);
    // First pass: a key in neither list refuses the body; with both lists empty only {} passes, as
    // commit, abort and leave require.
    if (std::find(required.begin(), required.end(), key) == required.end() &&
        std::find(optional.begin(), optional.end(), key) == optional.end()) {
      return false;
    }
  }
  // Second pass: every required key must be present; optional keys may be absent.
  return std::all_of(required.begin(), required.end(),
                     [&](std::string_view key) { return body.find(key) != nullptr; });
}

// A missing key and a key holding a non-text value both give nothing, so callers that must tell
// them apart also test find.
std::optional<std::string> text_at(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  if (v == nullptr || !v->is_text()) return std::nullopt;
  return std::string(v->text_view());
}

std::optional<std::int64_t> integer_at(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  if (v == nullptr) return std::nullopt;
  // Unsigned values above INT64_MAX would not fit the result and give nothing, as do booleans,
  // text and other types.
  if (v->type() == Value::Type::unsigned_integer &&
      v->as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->as_unsigned());
  }
  if (v->type() == Value::Type::negative_integer) return v->as_negative();
  return std::nullopt;
}

// Strict base64url of exactly `size` bytes (or, with `max`, 1 to max bytes).
std::optional<std::vector<unsigned char>> decoded(std::string_view text, std::size_t size,
                                                  std::size_t max = 0) {
  // Decoding failure and a wrong length both give nothing.
  auto bytes = core::base64url_decode(text);
  if (!bytes) return std::nullopt;
  const std::size_t n = bytes->size();
  // With max 0 the length must equal size; otherwise it must be 1 to max, e.g. decoded(v, 0, 256)
  // takes 1 to 256 bytes and refuses an empty value.
  if (max == 0 ? n != size : (n == 0 || n > max)) return std::nullopt;
  return std::vector<unsigned char>(bytes->data(), bytes->data() + n);
}

bool public_key_ok(std::string_view text) {
  // Public keys here are exactly 32 bytes of base64url.
  return decoded(text, 32).has_value();
}

std::optional<core::Envelope> envelope_of(const Value& v) {
  auto envelope = record::read<core::Envelope>(v);
  // The record must read as an Envelope and carry exactly kEnvelopeFormat.
  if (!envelope || envelope->format != core::kEnvelopeFormat) return std::nullopt;
  auto ciphertext = core::base64url_decode(envelope->ciphertext);
  // The nonce must be kNonceBytes long and the ciphertext must decode to at least 16 bytes; the
  // envelope is never opened.
  if (!decoded(envelope->nonce, core::kNonceBytes) || !ciphertext || ciphertext->size() < 16) {
    return std::nullopt;
  }
  return std::move(*envelope);
}

std::optional<core::Envelope> envelope_text(std::string_view text) {
  // Text that does not parse as a record gives nothing before the envelope checks run.
  auto parsed = record::parse(text);
  if (!parsed) return std::nullopt;
  return envelope_of(*parsed);
}

bool wrapped_key_ok(std::string_view text) {
  auto parsed = record::parse(text);
  if (!parsed) return false;
  auto wrap = record::read<account::sharing::WrappedVaultKey>(*parsed);
  // The wrap's envelope is written back to record text and parsed again so the same envelope_of
  // checks apply to it; the epk must also be a 32-byte key.
  return wrap && public_key_ok(wrap->epk) &&
         envelope_of(record::parse(record::write(wrap->envelope).view()).value_or(Value()))
             .has_value();
}

bool sealed_box_ok(std::string_view text) {
  auto parsed = record::parse(text);
  if (!parsed) return false;
  auto box = record::read<account::oauth::SealedBox>(*parsed);
  // Only the shape is checked: format 1 and a 32-byte epk; the box is never opened.
  return box && box->format == 1 && public_key_ok(box->epk);
}

bool key_fp_ok(std::string_view text) {
  // Exactly 64 lowercase hex characters; uppercase digits are refused.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

json envelope_json(const core::Envelope& e) {
  // The same three fields in the same key order as pull's hand-built snapshot.
  return {{"ciphertext", e.ciphertext}, {"format", e.format}, {"nonce", e.nonce}};
}

json value_json(const Value& v) {
  // Bridges a record Value to nlohmann json by writing it as text and parsing that text.
  return json::parse(std::string(record::write(v).view()));
}

// ---------------------------------------------------------------- state

struct Account {
  std::string id;
  std::string email;
  // The srp_identity of the email; every lookup by address goes through this field, not email.
  std::string identity;
  std::string salt;
  std::string verifier;
  std::string vault_id;
  std::vector<account::AccountDevice> devices;
  // Set by identity_post or by a recovery rotate that carries both identity fields; without it the
  // account cannot be invited.
  std::optional<account::IdentityInfo> identity_key;
  // Set by password prepare, applied by commit, cleared by abort or commit.
  std::optional<AccountServiceDouble::PendingPasswordChange> pending;
};

// verify issues a ticket of the kind its route asked for; init_account takes only registration
// tickets, recover_rotate only recovery ones.
enum class TicketKind { registration, recovery };
struct Ticket {
  std::string identity;
  TicketKind kind;
  // Set only after every check of the consuming call has passed, so a refused request leaves the
  // ticket usable.
  bool used = false;
};

// The SRP server state of one sign-in, kept between login_start and login_finish under the attempt
// id.
struct Attempt {
  std::string account_id;
  std::vector<unsigned char> a_pub;
  testing_srp::SrpServer server;
};

struct Member {
  std::string account_id;
  std::string access;  // "read" or "write"
  // Empty until the owner puts a wrap for this member.
  std::optional<account::WrapInfo> wrap;
};

struct Change {
  std::int64_t seq = 0;
  std::string id;
  std::int32_t revision = 0;
  // A change without an envelope is a deletion.
  std::optional<core::Envelope> envelope;  // none: deleted
};

struct Vault {
  std::string id;
  std::string kind;  // "personal" or "shared"
  std::optional<std::string> name;
  std::string owner;
  std::vector<Member> members;
  std::map<std::string, AccountServiceDouble::StoredItem> items;
  std::vector<Change> changes;
  // The seq of the last change recorded in this vault, 0 when none.
  std::int64_t head = 0;
  std::int64_t compacted = 0;  // changes up to this seq are gone
  // The last snapshot body and the head it was written at: every change
  // moves the head, so an equal head means the same items.
  std::string snapshot;
  // -1 can never equal a head, which starts at 0, so the first snapshot pull always builds the
  // body.
  std::int64_t snapshot_head = -1;

  Member* member(const std::string& account_id) {
    // A linear search; member ids are unique because invite refuses existing members.
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const Member& m) { return m.account_id == account_id; });
    return it == members.end() ? nullptr : &*it;
  }
  const Member* member(const std::string& account_id) const {
    // The non-const lookup only reads, so the const overload reuses it.
    return const_cast<Vault*>(this)->member(account_id);
  }
};

struct Client {
  std::string id;
  std::string owner;
  json registration;  // the body as registered
  // Only confidential clients get a secret.
  std::optional<std::string> secret;
  // Set when the owner deletes the client; the client stays in the map and all later calls to it
  // are refused with 403 client_disabled.
  bool disabled = false;
};

struct Grant {
  std::string id;
  std::string client_id;
  std::string account_id;
  json vaults;  // [{vault_id, mode}]
  std::string policy;
  std::optional<std::string> seal_public_key;
  std::string approval_key;
  // The now_text time of the first revocation; later revocations keep it.
  std::optional<std::string> revoked_at;
};

struct DeviceRequest {
  // The JSON a test added; its "state" moves from "pending" to "approved", "denied" or
  // "completed".
  json request;
  // The decision body as record text, kept for decision_of.
  std::optional<std::string> decision;
  std::optional<std::string> result;
};

// What an endpoint takes: a JSON object body, or no body at all.
enum class Body { none, json };

// One routed call.
struct Call {
  std::string method;
  std::vector<std::string> segments;
  std::optional<std::string> query;
  const httplib::Request* request = nullptr;
  // Filled by admit only for endpoints that take a JSON body.
  Value body;
  // Filled by admit only for endpoints that need a token; null otherwise.
  Account* caller = nullptr;
  // Kept so logout can erase exactly the token it came with.
  std::string token;
};

}  // namespace

struct AccountServiceDouble::Impl {
  // base_path, page_size and shared_sequence are read from here; set_page_size changes page_size
  // under the mutex.
  Options options;
  httplib::Server server;
  std::thread thread;
  // Its port forms the redirect address handed to send_reply, and its hits back redirect_hits.
  ConnectionCounter redirect_target;
  std::string origin;
  // Released by reset(): replies still held back for an earlier test give up.
  HoldGate gate;

  // Mutable so the const accessors can lock it too.
  mutable std::mutex mutex;
  std::map<std::string, Account> accounts;    // by account id
  std::map<std::string, std::string> tokens;  // token -> account id
  std::map<std::string, std::string> codes;   // identity -> registration code
  std::map<std::string, std::string> recovery_codes;
  std::map<std::string, Ticket> tickets;
  std::map<std::string, Attempt> attempts;
  std::map<std::string, Vault> vaults;
  // Used by next_seq only when options.shared_sequence is set, so seqs are then unique across all
  // vaults.
  std::int64_t shared_seq = 0;
  std::map<std::string, Client> clients;
  std::map<std::string, Grant> grants;
  std::map<std::string, DeviceRequest> requests;
  // Called by handle before the mutex is taken, and by script, clear_faults, log and count without
  // it.
  RequestRecorder recorder;
  // Pushes of another device waiting for their request (seed_before).
  struct Interleaved {
    std::string method;
    std::string path;
    // A 1-based count of matching requests: the item is recorded when seen reaches nth.
    std::size_t nth = 0;
    std::size_t seen = 0;
    std::string vault_id;
    StoredItem item;
  };
  std::vector<Interleaved> interleaved;

  void handle(const httplib::Request& request, httplib::Response& response);
  // Checks what the endpoint carries (a JSON body or none, a token or not);
  // the refusal, or nothing when the request may go on.
  std::optional<Reply> admit(Call& c, Body body, bool token);
  Reply route(Call& c);
  Reply route_account(Call& c);
  Reply route_vaults(Call& c);
  Reply route_oauth(Call& c);

  // A linear scan; identities are unique because init_account and create_account refuse an
  // existing one.
  Account* by_identity(const std::string& identity) {
    for (auto& [id, a] : accounts) {
      if (a.identity == identity) return &a;
    }
    return nullptr;
  }
  Account* by_id(const std::string& id) {
    auto it = accounts.find(id);
    return it == accounts.end() ? nullptr : &it->second;
  }
  // The vault when the caller is a member.
  Vault* member_vault(const std::string& vault_id, const Account& caller) {
    auto it = vaults.find(vault_id);
    // A missing vault and a vault the caller is not in both give null, so callers answer 404 for
    // either.
    if (it == vaults.end() || it->second.member(caller.id) == nullptr) return nullptr;
    return &it->second;
  }
  std::int64_t next_seq(Vault& vault) {
    // Without the shared sequence head 4 gives seq 5; with it, shared_seq 9 gives 10 even when
    // this vault's head was 2. Either way the head becomes the new seq.
    const std::int64_t seq = options.shared_sequence ? ++shared_seq : vault.head + 1;
    vault.head = seq;
    return seq;
  }
  void record_change(Vault& vault, const std::string& id, std::int32_t revision,
                     std::optional<core::Envelope> envelope) {
    const std::int64_t seq = next_seq(vault);
    // A deletion stays in items without an envelope, so later pushes see its revision while
    // snapshots skip it.
    vault.items[id] = StoredItem{id, revision, envelope};
    vault.changes.push_back({seq, id, revision, std::move(envelope)});
  }

  // ---- endpoints
  Reply register_code(Call& c, bool recovery);
  Reply verify(Call& c, bool recovery);
  Reply init_account(Call& c);
  Reply recover_rotate(Call& c);
  Reply login_start(Call& c);
  Reply login_finish(Call& c);
  Reply identity_post(Call& c);
  Reply password_prepare(Call& c);
  Reply vault_list(Call& c);
  Reply vault_detail(Call& c, Vault& v);
  Reply vault_create(Call& c);
  Reply invite(Call& c, Vault& v);
  Reply put_wrap(Call& c, Vault& v, const std::string& account_id);
  Reply reset(Call& c);
  Reply pull(Call& c);
  Reply push(Call& c);
  Reply client_register(Call& c);
  Reply authorize_info(Call& c);
  Reply authorize(Call& c);
  json grant_json(const Grant& g) const;
  Reply device_result(Call& c, DeviceRequest& r);
};

// ---------------------------------------------------------------- sign-up and recovery

Reply AccountServiceDouble::Impl::register_code(Call& c, bool recovery) {
  // Only an email is accepted; any other key refuses the body.
  if (!keys_are(c.body, {"email"})) return refuse(400, "invalid_body");
  const auto email = text_at(c.body, "email");
  if (!email) return refuse(400, "invalid_body");
  const std::string identity = account::srp_identity(*email);
  // An identity without '@' is refused before any code is made.
  if (identity.find('@') == std::string::npos) return refuse(400, "invalid_email");
  if (recovery) {
    // Unknown addresses get the same answer, so it tells nothing.
    if (by_identity(identity) != nullptr) recovery_codes[identity] = six_digits();
  } else {
    if (by_identity(identity) != nullptr) return refuse(409, "email_taken");
    // A new request replaces any earlier code for the same identity.
    codes[identity] = six_digits();
  }
  return acknowledged();
}

Reply AccountServiceDouble::Impl::verify(Call& c, bool recovery) {
  if (!keys_are(c.body, {"code", "email"})) return refuse(400, "invalid_body");
  const auto email = text_at(c.body, "email");
  const auto code = text_at(c.body, "code");
  if (!email || !code) return refuse(400, "invalid_body");
  const std::string identity = account::srp_identity(*email);
  auto& book = recovery ? recovery_codes : codes;
  auto it = book.find(identity);
  // A wrong or unknown code answers 200 with ok false and an empty ticket, and the stored code
  // stays, so a later correct try still works.
  if (it == book.end() || it->second != *code) return ok_json({{"ok", false}, {"ticket", ""}});
  // A matching code is used once.
  book.erase(it);
  const std::string ticket = random_hex(24);
  tickets[ticket] = {identity, recovery ? TicketKind::recovery : TicketKind::registration};
  return ok_json({{"ok", true}, {"ticket", ticket}});
}

Reply AccountServiceDouble::Impl::init_account(Call& c) {
  if (!keys_are(c.body,
                {"email", "name", "package", "proof", "srp_salt", "srp_verifier", "ticket"})) {
    return refuse(400, "invalid_body");
  }
  const auto email = text_at(c.body, "email");
  const auto name = text_at(c.body, "name");
  const auto proof = text_at(c.body, "proof");
  const auto salt = text_at(c.body, "srp_salt");
  const auto verifier = text_at(c.body, "srp_verifier");
  const auto ticket_text = text_at(c.body, "ticket");
  if (!email || !name || !proof || !salt || !verifier || !ticket_text) {
    return refuse(400, "invalid_body");
  }
  auto ticket = tickets.find(*ticket_text);
  if (ticket == tickets.end() || ticket->second.kind != TicketKind::registration) {
    return refuse(400, "register_ticket_expired");
  }
  if (ticket->second.used) return refuse(409, "register_ticket_used");
  const std::string identity = account::srp_identity(*email);
  if (ticket->second.identity != identity) return refuse(400, "email_mismatch");
  if (by_identity(identity) != nullptr) return refuse(409, "account_exists");
  // The salt must decode to exactly 16 bytes, the verifier to 1 to 256 bytes.
  if (!decoded(*salt, 16)) return refuse(400, "invalid_salt");
  if (!decoded(*verifier, 0, 256)) return refuse(400, "invalid_verifier");
  // The device name is 1 to 100 bytes of UTF-8, counted by std::string size, not by characters.
  if (name->empty() || name->size() > 100) return refuse(400, "invalid_input");
  auto package = record::read<core::DevicePackage>(*c.body.find("package"));
  // A new account's package must be valid and carry wrap revision 1.
  if (!package || !core::validate_package(*package) || package->wrap_revision != 1) {
    return refuse(400, "invalid_package");
  }
  // The proof covers the package in its record form, whatever order the body had.
  const auto message = core::registration_message(origin, *package);
  const auto key = decoded(package->public_key, 32);
  const auto signature = decoded(*proof, 64);
  // The proof is an Ed25519 signature by the package's own public key over the registration
  // message built from origin, so a proof made for another origin fails.
  if (!message || !key || !signature ||
      !core::ed25519_verify(*key, core::as_bytes(*message), *signature)) {
    return refuse(400, "invalid_proof");
  }
  if (vaults.contains(package->vault_id)) return refuse(409, "vault_exists");

  // Every check has passed: only now is the ticket used up and the account and its personal vault
  // made.
  ticket->second.used = true;
  Account a;
  a.id = core::new_identifier();
  a.email = *email;
  a.identity = identity;
  a.salt = *salt;
  a.verifier = *verifier;
  a.vault_id = package->vault_id;
  a.devices.push_back({package->device_id, *name, package->public_key,
                       static_cast<std::int32_t>(package->wrap_revision), false, now_text(),
                       std::nullopt});
  Vault v;
  v.id = a.vault_id;
  v.kind = "personal";
  v.owner = a.id;
  // The new account is the personal vault's owner and only member, with write access and no wrap.
  v.members.push_back({a.id, "write", std::nullopt});
  vaults[v.id] = std::move(v);
  const std::string account_id = a.id;
  accounts[account_id] = std::move(a);
  return ok_json({{"account_id", account_id}, {"ok", true}, {"vault_id", package->vault_id}});
}

Reply AccountServiceDouble::Impl::recover_rotate(Call& c) {
  if (!keys_are(c.body, {"email", "srp_salt", "srp_verifier", "ticket"},
                {"identity_public", "identity_wrapped"})) {
    return refuse(400, "invalid_body");
  }
  const auto email = text_at(c.body, "email");
  const auto salt = text_at(c.body, "srp_salt");
  const auto verifier = text_at(c.body, "srp_verifier");
  const auto ticket_text = text_at(c.body, "ticket");
  const auto identity_public = text_at(c.body, "identity_public");
  const auto identity_wrapped = text_at(c.body, "identity_wrapped");
  if (!email || !salt || !verifier || !ticket_text ||
      (c.body.find("identity_public") != nullptr) != (c.body.find("identity_wrapped") != nullptr)) {
    return refuse(400, "invalid_body");
  }
  auto ticket = tickets.find(*ticket_text);
  if (ticket == tickets.end() || ticket->second.kind != TicketKind::recovery ||
      ticket->second.used) {
    return refuse(400, "recovery_ticket_expired");
  }
  Account* a = by_identity(account::srp_identity(*email));
  // The email must name an existing account, and the one the recovery ticket was issued for.
  if (a == nullptr || ticket->second.identity != a->identity) return refuse(400, "email_mismatch");
  if (!decoded(*salt, 16)) return refuse(400, "invalid_salt");
  if (!decoded(*verifier, 0, 256)) return refuse(400, "invalid_verifier");
  // A new identity needs a 32-byte public key and a wrapped private key that reads as an envelope.
  if (identity_public && (!public_key_ok(*identity_public) || !identity_wrapped ||
                          !envelope_text(*identity_wrapped))) {
    return refuse(400, "invalid_identity");
  }
  // Salt and verifier are replaced; the tokens map is not touched, so open sessions of the account
  // stay open.
  ticket->second.used = true;
  a->salt = *salt;
  a->verifier = *verifier;
  if (identity_public) a->identity_key = account::IdentityInfo{*identity_public, *identity_wrapped};
  return acknowledged();
}

// ---------------------------------------------------------------- sign-in and identity

Reply AccountServiceDouble::Impl::login_start(Call& c) {
  if (!keys_are(c.body, {"a_pub", "email"})) return refuse(400, "invalid_body");
  const auto email = text_at(c.body, "email");
  const auto a_text = text_at(c.body, "a_pub");
  if (!email || !a_text) return refuse(400, "invalid_body");
  const auto a_pub = decoded(*a_text, 0, 256);
  // A is checked for encoding and length before the email, so a malformed A gets 400 even for an
  // unknown address.
  if (!a_pub) return refuse(400, "invalid_encoding");
  Account* a = by_identity(account::srp_identity(*email));
  // An unknown address is refused like a failed proof.
  if (a == nullptr) return refuse(401, "invalid_credentials");
  const auto verifier = core::base64url_decode(a->verifier);
  // A stored verifier that is not base64url is the double's own error, answered 500.
  if (!verifier) return refuse(500, "invalid_verifier");
  testing_srp::SrpServer server(verifier->span());
  // An A that is 0 mod N would fix the session key whatever the password.
  if (!server.proofs(*a_pub)) return refuse(400, "invalid_a");
  const std::string id = core::new_identifier();
  const std::string b_pub = core::base64url_encode(server.b_pub());
  // The attempt keeps the client's A and the server state for login_finish under a fresh
  // identifier.
  attempts.emplace(id, Attempt{a->id, *a_pub, std::move(server)});
  // The salt goes back as the stored base64url text.
  return ok_json({{"b_pub", b_pub}, {"id", id}, {"salt", a->salt}});
}

Reply AccountServiceDouble::Impl::login_finish(Call& c) {
  if (!keys_are(c.body, {"id", "proof"})) return refuse(400, "invalid_body");
  const auto id = text_at(c.body, "id");
  const auto proof_text = text_at(c.body, "proof");
  if (!id || !proof_text) return refuse(400, "invalid_body");
  auto it = attempts.find(*id);
  if (it == attempts.end()) return refuse(401, "invalid_attempt");
  // An attempt is used once, whatever the outcome.
  Attempt attempt = std::move(it->second);
  attempts.erase(it);
  const auto proof = decoded(*proof_text, 32);
  // The attempt was erased above, so a malformed proof also uses it up.
  if (!proof) return refuse(400, "invalid_encoding");
  const auto m2 = attempt.server.verify(attempt.a_pub, *proof);
  Account* a = by_id(attempt.account_id);
  // A failed proof, or an account gone since the start, gives 401.
  if (!m2 || a == nullptr) return refuse(401, "invalid_credentials");
  // A fresh 64-character token is added each time; earlier tokens of the account stay valid.
  const std::string token = random_hex(32);
  tokens[token] = a->id;
  // The server's own proof M2 goes back so the client can check the server in turn.
  return ok_json({{"account_id", a->id},
                  {"proof", core::base64url_encode(*m2)},
                  {"token", token},
                  {"vault_id", a->vault_id}});
}

Reply AccountServiceDouble::Impl::identity_post(Call& c) {
  if (!keys_are(c.body, {"public_key", "wrapped_private"})) return refuse(400, "invalid_body");
  const auto public_key = text_at(c.body, "public_key");
  const auto wrapped = text_at(c.body, "wrapped_private");
  if (!public_key || !wrapped) return refuse(400, "invalid_body");
  // Both values are validated before the existing identity is consulted, so a malformed second
  // post gets 400, a well-formed one ok false.
  if (!public_key_ok(*public_key)) return refuse(400, "invalid_public_key");
  if (!envelope_text(*wrapped)) return refuse(400, "invalid_wrapped_private");
  // The first identity stays; a second post is answered ok false.
  if (c.caller->identity_key) return acknowledged(false);
  c.caller->identity_key = account::IdentityInfo{*public_key, *wrapped};
  return acknowledged();
}

Reply AccountServiceDouble::Impl::password_prepare(Call& c) {
  if (!keys_are(c.body, {"srp_salt", "srp_verifier"}, {"identity_wrapped"})) {
    return refuse(400, "invalid_body");
  }
  const auto salt = text_at(c.body, "srp_salt");
  const auto verifier = text_at(c.body, "srp_verifier");
  const auto wrapped = text_at(c.body, "identity_wrapped");
  // A present identity_wrapped that is not text is refused; an absent one leaves the wrapped key
  // unchanged at commit.
  if (!salt || !verifier || (c.body.find("identity_wrapped") != nullptr && !wrapped)) {
    return refuse(400, "invalid_body");
  }
  if (!decoded(*salt, 16)) return refuse(400, "invalid_salt");
  if (!decoded(*verifier, 0, 256)) return refuse(400, "invalid_verifier");
  if (wrapped && !envelope_text(*wrapped)) return refuse(400, "invalid_identity");
  // Replaces any earlier pending change; nothing takes effect until commit.
  c.caller->pending = PendingPasswordChange{*salt, *verifier, wrapped};
  return acknowledged();
}

// ---------------------------------------------------------------- vaults

Reply AccountServiceDouble::Impl::vault_list(Call& c) {
  json list = json::array();
  for (auto& [id, v] : vaults) {
    // Only vaults the caller is a member of are listed.
    const Member* m = v.member(c.caller->id);
    if (m == nullptr) continue;
    json entry = {{"access", m->access},
                  {"kind", v.kind},
                  {"member_count", v.members.size()},
                  {"role", v.owner == c.caller->id ? "owner" : "member"},
                  {"vault_id", v.id}};
    if (v.name) entry["name"] = *v.name;
    // The owner's email is listed for shared vaults only.
    if (const Account* owner = by_id(v.owner); owner != nullptr && v.kind == "shared") {
      entry["owner_email"] = owner->email;
    }
    // my_wrap appears only once the owner has put a wrap for this caller; key_fp only when the
    // wrap has one.
    if (m->wrap) {
      entry["my_wrap"] = {{"wrapped_key", m->wrap->wrapped_key}};
      if (m->wrap->key_fp) entry["my_wrap"]["key_fp"] = *m->wrap->key_fp;
    }
    list.push_back(std::move(entry));
  }
  return ok_json({{"vaults", list}});
}

Reply AccountServiceDouble::Impl::vault_detail(Call& c, Vault& v) {
  // route_vaults got v through member_vault for this caller, so me is never null here.
  const Member* me = v.member(c.caller->id);
  json members = json::array();
  for (const auto& m : v.members) {
    const Account* a = by_id(m.account_id);
    // Members whose account is missing are left out of the list.
    if (a == nullptr) continue;
    json entry = {{"access", m.access},
                  {"account_id", a->id},
                  {"email", a->email},
                  {"has_wrap", m.wrap.has_value()},
                  {"role", v.owner == a->id ? "owner" : "member"}};
    if (a->identity_key) entry["public_key"] = a->identity_key->public_key;
    if (m.wrap && m.wrap->key_fp) entry["key_fp"] = *m.wrap->key_fp;
    members.push_back(std::move(entry));
  }
  // role compares the vault owner with the caller, while each member entry compares it with that
  // member.
  json detail = {{"access", me->access},
                 {"kind", v.kind},
                 {"members", members},
                 {"role", v.owner == c.caller->id ? "owner" : "member"},
                 {"vault_id", v.id}};
  if (v.name) detail["name"] = *v.name;
  return ok_json(detail);
}

Reply AccountServiceDouble::Impl::vault_create(Call& c) {
  if (!keys_are(c.body, {"name"})) return refuse(400, "invalid_body");
  const auto name = text_at(c.body, "name");
  // The vault name must be non-empty text; unlike a device name it has no upper bound.
  if (!name || name->empty()) return refuse(400, "invalid_input");
  Vault v;
  v.id = core::new_identifier();
  v.kind = "shared";
  v.name = *name;
  v.owner = c.caller->id;
  // The creator becomes owner and sole member with write access and no wrap.
  v.members.push_back({c.caller->id, "write", std::nullopt});
  const std::string id = v.id;
  vaults[id] = std::move(v);
  return ok_json({{"vault_id", id}});
}

Reply AccountServiceDouble::Impl::invite(Call& c, Vault& v) {
  if (!keys_are(c.body, {"access", "email"})) return refuse(400, "invalid_body");
  const auto access = text_at(c.body, "access");
  const auto email = text_at(c.body, "email");
  if (!access || !email) return refuse(400, "invalid_body");
  // Access is exactly "read" or "write".
  if (*access != "read" && *access != "write") return refuse(400, "invalid_access");
  Account* invitee = by_identity(account::srp_identity(*email));
  if (invitee == nullptr) return refuse(404, "account_not_found");
  // The invitee needs an identity key; the reply hands back its public key.
  if (!invitee->identity_key) return refuse(409, "identity_missing");
  if (v.member(invitee->id) != nullptr) return refuse(409, "already_member");
  // The new member starts with no wrap until put_wrap stores one.
  v.members.push_back({invitee->id, *access, std::nullopt});
  return ok_json({{"access", *access},
                  {"account_id", invitee->id},
                  {"email", invitee->email},
                  {"public_key", invitee->identity_key->public_key}});
}

Reply AccountServiceDouble::Impl::put_wrap(Call& c, Vault& v, const std::string& account_id) {
  if (!keys_are(c.body, {"key_fp", "wrapped_key"})) return refuse(400, "invalid_body");
  const auto key_fp = text_at(c.body, "key_fp");
  const auto wrapped = text_at(c.body, "wrapped_key");
  if (!key_fp || !wrapped) return refuse(400, "invalid_body");
  // Both values are checked before the member lookup, so a malformed wrap for an unknown member
  // gets 400, not 404.
  if (!key_fp_ok(*key_fp)) return refuse(400, "invalid_key_fp");
  if (!wrapped_key_ok(*wrapped)) return refuse(400, "invalid_wrap");
  Member* m = v.member(account_id);
  if (m == nullptr) return refuse(404, "member_not_found");
  // Replaces any earlier wrap of this member.
  m->wrap = account::WrapInfo{*wrapped, *key_fp};
  return acknowledged();
}

Reply AccountServiceDouble::Impl::reset(Call& c) {
  if (!keys_are(c.body, {"confirm_email"})) return refuse(400, "invalid_body");
  const auto email = text_at(c.body, "confirm_email");
  if (!email) return refuse(400, "invalid_body");
  // The confirmation email must map to the caller's own identity.
  if (account::srp_identity(*email) != c.caller->identity) return refuse(400, "email_mismatch");
  // Only the caller's personal vault is cleared.
  Vault& v = vaults.at(c.caller->vault_id);
  std::uint64_t deleted = 0;
  std::vector<std::pair<std::string, std::int32_t>> live;
  for (const auto& [id, item] : v.items) {
    // Items already deleted are skipped, so they are not counted again.
    if (item.envelope) live.emplace_back(id, item.revision);
  }
  // Each item becomes a deletion in the log, so every device pulls it.
  for (const auto& [id, revision] : live) {
    record_change(v, id, revision + 1, std::nullopt);
    ++deleted;
  }
  return ok_json({{"items_deleted", deleted}, {"ok", true}});
}

// ---------------------------------------------------------------- sync

namespace {

// A decimal signed 64-bit integer: an optional '-', no leading zeros.
std::optional<std::int64_t> cursor_of(std::string_view text) {
  // "-0" passes as 0; "-" alone leaves no digits and is refused.
  const bool negative = text.starts_with('-');
  const std::string_view digits = negative ? text.substr(1) : text;
  // Examples: "0" and "42" pass, "007" and "4a" are refused; at most 19 digits.
  if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0') ||
      !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::nullopt;
  }
  try {
    // Nineteen-digit values above INT64_MAX, such as "9999999999999999999", make stoll throw and
    // give nothing.
    return std::stoll(std::string(text));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

Reply AccountServiceDouble::Impl::pull(Call& c) {
  if (!c.query) return refuse(400, "invalid_query");
  std::string_view query = *c.query;
  constexpr std::string_view since_key = "since=";
  // The query must start with since=; the only other piece allowed is one vault= after an '&'.
  if (!query.starts_with(since_key)) return refuse(400, "invalid_query");
  query.remove_prefix(since_key.size());
  const std::size_t amp = query.find('&');
  const auto since = cursor_of(query.substr(0, amp));
  if (!since) return refuse(400, "invalid_cursor");
  std::string vault_id = c.caller->vault_id;
  if (amp != std::string_view::npos) {
    constexpr std::string_view vault_key = "vault=";
    const std::string_view rest = query.substr(amp + 1);
    if (!rest.starts_with(vault_key)) return refuse(400, "invalid_query");
    const auto id = percent_decode(rest.substr(vault_key.size()), false);
    // An empty vault id or a third piece after another '&' is refused.
    if (!id || id->empty() || rest.find('&') != std::string_view::npos) {
      return refuse(400, "invalid_query");
    }
    vault_id = *id;
  }
  Vault* v = member_vault(vault_id, *c.caller);
  if (v == nullptr) return refuse(404, "vault_not_found");
  // A snapshot is sent for since 0, for a since ahead of the head, and for one below compacted:
  // with compacted 4, since 3 gets a snapshot and since 4 gets the changes from seq 5 on.
  if (*since == 0 || *since > v->head || *since < v->compacted) {
    // Written by hand and kept until the next change: snapshots of many
    // thousand items are the benchmarks' load.
    if (v->snapshot_head == v->head) return {200, v->snapshot};
    // Keys are written in ascending order (envelope, id, revision; head, items, mode), as
    // ok_json's dump would order them.
    std::string body = R"({"head":)" + std::to_string(v->head) + R"(,"items":[)";
    bool first = true;
    for (const auto& [id, item] : v->items) {
      // Deleted items are not part of a snapshot.
      if (!item.envelope) continue;
      if (!first) body += ',';
      first = false;
      body += R"({"envelope":)";
      body += envelope_json(*item.envelope).dump();
      body += R"(,"id":)";
      body += json(id).dump();
      body += R"(,"revision":)";
      body += std::to_string(item.revision);
      body += '}';
    }
    body += R"(],"mode":"snapshot"})";
    // Cached with its head; the next change moves the head and so invalidates it.
    v->snapshot = body;
    v->snapshot_head = v->head;
    return {200, std::move(body)};
  }
  json changes = json::array();
  // The log is in change-number order: start past `since` without walking
  // the whole history on every pull.
  const auto first =
      std::upper_bound(v->changes.begin(), v->changes.end(), *since,
                       [](std::int64_t seq, const Change& change) { return seq < change.seq; });
  for (const auto& change : std::ranges::subrange(first, v->changes.end())) {
    // At most page_size changes per pull; head is still the vault's full head, so it can be past
    // the last seq returned.
    if (changes.size() >= options.page_size) break;
    json entry = {{"deleted", !change.envelope.has_value()},
                  {"id", change.id},
                  {"revision", change.revision},
                  {"seq", change.seq}};
    if (change.envelope) entry["envelope"] = envelope_json(*change.envelope);
    changes.push_back(std::move(entry));
  }
  return ok_json({{"changes", changes}, {"head", v->head}, {"mode", "changes"}});
}

Reply AccountServiceDouble::Impl::push(Call& c) {
  // Without vault_id the push goes to the caller's personal vault.
  if (!keys_are(c.body, {"changes"}, {"vault_id"})) return refuse(400, "invalid_body");
  std::string vault_id = c.caller->vault_id;
  if (c.body.find("vault_id") != nullptr) {
    const auto id = text_at(c.body, "vault_id");
    if (!id) return refuse(400, "invalid_body");
    vault_id = *id;
  }
  Vault* v = member_vault(vault_id, *c.caller);
  if (v == nullptr) return refuse(404, "vault_not_found");
  // Members with read access cannot push.
  if (v->member(c.caller->id)->access != "write") return refuse(403, "read_only");
  const Value* list = c.body.find("changes");
  // changes is present by keys_are above, but must also be an array.
  if (!list->is_array()) return refuse(400, "invalid_body");

  struct Incoming {
    std::string id;
    std::int32_t base = 0;
    std::optional<core::Envelope> envelope;
  };
  std::vector<Incoming> incoming;
  for (const Value& change : list->elements()) {
    // A change counts as a deletion when it has a deleted key, and then must have exactly
    // base_revision, deleted and id.
    const bool deletion = change.is_object() && change.find("deleted") != nullptr;
    if (deletion ? !keys_are(change, {"base_revision", "deleted", "id"})
                 : !keys_are(change, {"base_revision", "envelope", "id", "revision"})) {
      return refuse(400, "invalid_change");
    }
    const auto id = text_at(change, "id");
    const auto base = integer_at(change, "base_revision");
    // base_revision runs from 0 to INT32_MAX - 1, so base + 1 still fits the 32-bit revision.
    if (!id || id->empty() || !base || *base < 0 || *base >= INT32_MAX) {
      return refuse(400, "invalid_change");
    }
    Incoming in{*id, static_cast<std::int32_t>(*base), std::nullopt};
    if (deletion) {
      const Value* flag = change.find("deleted");
      // deleted must be true; false is refused rather than read as an update.
      if (!flag->is_boolean() || !flag->as_boolean()) return refuse(400, "invalid_change");
    } else {
      const auto revision = integer_at(change, "revision");
      in.envelope = envelope_of(*change.find("envelope"));
      // An update must name revision base + 1 and carry a well-formed envelope.
      if (!revision || *revision != *base + 1 || !in.envelope) {
        return refuse(400, "invalid_change");
      }
    }
    incoming.push_back(std::move(in));
  }

  // Every change was validated above before any is applied, so one bad change refuses the whole
  // push and nothing is stored.
  json results = json::array();
  for (auto& in : incoming) {
    auto it = v->items.find(in.id);
    // An item never seen has revision 0, so new items are pushed with base 0.
    const std::int32_t current = it == v->items.end() ? 0 : it->second.revision;
    // E.g. server at revision 3, push with base 2: a conflict reporting revision 3 and the
    // server's envelope, or deleted true and no envelope for a deleted item.
    if (in.base != current) {
      json server = {{"deleted", it == v->items.end() || !it->second.envelope},
                     {"revision", current}};
      if (it != v->items.end() && it->second.envelope) {
        server["envelope"] = envelope_json(*it->second.envelope);
      }
      results.push_back({{"id", in.id}, {"server", server}, {"status", "conflict"}});
      continue;
    }
    // Applied in list order, so a second change to the same id in one push is checked against the
    // first's new revision.
    record_change(*v, in.id, in.base + 1, std::move(in.envelope));
    results.push_back(
        {{"id", in.id}, {"revision", in.base + 1}, {"seq", v->head}, {"status", "applied"}});
  }
  return ok_json({{"results", results}});
}

// ---------------------------------------------------------------- OAuth

Reply AccountServiceDouble::Impl::client_register(Call& c) {
  if (!keys_are(c.body, {"client_type", "name", "redirect_uris"},
                {"brand", "description", "platforms", "seal_public_key"})) {
    return refuse(400, "invalid_body");
  }
  // The body is kept as json; this form is what gets stored as the registration.
  const json body = value_json(c.body);
  if (!body["name"].is_string() || body["name"].get<std::string>().empty()) {
    return refuse(400, "invalid_input");
  }
  const json type = body["client_type"];
  // A client_type that is not text equals neither value and is refused.
  if (type != "public" && type != "confidential") return refuse(400, "invalid_client_type");
  const json uris = body["redirect_uris"];
  if (!uris.is_array() || uris.empty() ||
      !std::all_of(uris.begin(), uris.end(), [](const json& u) { return u.is_string(); })) {
    return refuse(400, "invalid_redirect_uris");
  }
  if (body.contains("platforms")) {
    const json& p = body["platforms"];
    const auto known = [](const json& x) {
      // Only ios, macos, web and server are known platforms.
      return x == "ios" || x == "macos" || x == "web" || x == "server";
    };
    if (!p.is_array() || !std::all_of(p.begin(), p.end(), known)) {
      return refuse(400, "invalid_platforms");
    }
  }
  if (body.contains("brand") && !body["brand"].is_object()) return refuse(400, "invalid_brand");
  // A seal key given at registration must be a 32-byte public key; authorize falls back to it when
  // the request carries none.
  if (body.contains("seal_public_key") &&
      (!body["seal_public_key"].is_string() ||
       !public_key_ok(body["seal_public_key"].get<std::string>()))) {
    return refuse(400, "invalid_public_key");
  }
  Client client{core::new_identifier(), c.caller->id, body, std::nullopt, false};
  // Only confidential clients get a 64-character secret, shown once in the reply.
  if (type == "confidential") client.secret = random_hex(32);
  json reply = {{"client_id", client.id}};
  if (client.secret) reply["client_secret"] = *client.secret;
  clients[client.id] = std::move(client);
  return ok_json(reply);
}

Reply AccountServiceDouble::Impl::authorize_info(Call& c) {
  constexpr std::string_view key = "client_id=";
  if (!c.query || !c.query->starts_with(key)) return refuse(400, "invalid_query");
  // The rest of the query is decoded as a form value, so '+' becomes a space.
  const auto client_id = percent_decode(std::string_view(*c.query).substr(key.size()), true);
  if (!client_id) return refuse(400, "invalid_query");
  auto it = clients.find(*client_id);
  if (it == clients.end()) return refuse(404, "client_not_found");
  // A disabled client is refused with 403 before any details are sent.
  if (it->second.disabled) return refuse(403, "client_disabled");
  const json& reg = it->second.registration;
  json client = {{"client_type", reg["client_type"]}, {"name", reg["name"]}};
  // description defaults to "" and brand to {} when the registration has none.
  client["description"] = reg.value("description", json(""));
  client["brand"] = reg.value("brand", json::object());
  json list = json::array();
  for (const auto& [id, v] : vaults) {
    if (v.member(c.caller->id) == nullptr) continue;
    // The personal vault is marked default; each vault the caller belongs to is listed.
    list.push_back({{"default", v.kind == "personal"},
                    {"kind", v.kind},
                    {"name", v.name ? json(*v.name) : json(nullptr)},
                    {"vault_id", v.id}});
  }
  return ok_json({{"client", client}, {"vaults", list}});
}

Reply AccountServiceDouble::Impl::authorize(Call& c) {
  if (!keys_are(
          c.body,
          {"approval_key_public", "client_id", "policy", "redirect_uri", "selections", "state"},
          {"code_challenge", "code_challenge_method", "seal_public_key"})) {
    // This endpoint answers invalid_input, not invalid_body, for a wrong set of keys.
    return refuse(400, "invalid_input");
  }
  const json body = value_json(c.body);
  const auto text = [&](const char* k) {
    // A missing or non-text field reads as "", so each check below refuses it like an empty value.
    return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : std::string();
  };
  auto it = clients.find(text("client_id"));
  if (it == clients.end()) return refuse(404, "client_not_found");
  const Client& client = it->second;
  if (client.disabled) return refuse(403, "client_disabled");
  const json& uris = client.registration["redirect_uris"];
  // redirect_uri must equal one of the registered URIs exactly.
  if (std::find(uris.begin(), uris.end(), json(text("redirect_uri"))) == uris.end()) {
    return refuse(400, "redirect_uri_mismatch");
  }
  if (!public_key_ok(text("approval_key_public"))) return refuse(400, "invalid_approval_key");
  const std::string policy = text("policy");
  if (policy != "ask" && policy != "trust") return refuse(400, "invalid_policy");
  const bool is_public = client.registration["client_type"] == "public";
  std::optional<std::string> seal_key;
  // A seal key in the request takes the place of the registered one.
  if (body.contains("seal_public_key")) {
    if (!public_key_ok(text("seal_public_key"))) return refuse(400, "invalid_public_key");
    seal_key = text("seal_public_key");
  } else if (client.registration.contains("seal_public_key")) {
    seal_key = client.registration["seal_public_key"].get<std::string>();
  }
  // Public clients need a seal key, from the request or the registration, and a code challenge.
  if (is_public && !seal_key) return refuse(400, "seal_key_required");
  if (is_public && !body.contains("code_challenge")) return refuse(400, "code_challenge_required");
  if (body.contains("code_challenge") && text("code_challenge").empty()) {
    return refuse(400, "invalid_code_challenge");
  }
  const json& selections = body["selections"];
  if (!selections.is_array() || selections.empty()) return refuse(400, "invalid_input");
  json granted = json::array();
  for (const json& s : selections) {
    // Each selection holds exactly vault_id (text) and mode.
    if (!s.is_object() || s.size() != 2 || !s.contains("vault_id") || !s.contains("mode") ||
        !s["vault_id"].is_string()) {
      return refuse(400, "invalid_input");
    }
    // Only mode 1 is granted; any other mode is refused as mode_retired.
    if (s["mode"] != 1) return refuse(400, "mode_retired");
    const Vault* v = member_vault(s["vault_id"].get<std::string>(), *c.caller);
    if (v == nullptr) return refuse(404, "vault_not_found");
    granted.push_back({{"kind", v->kind},
                       {"mode", 1},
                       {"name", v->name ? json(*v->name) : json(nullptr)},
                       {"vault_id", v->id}});
  }
  // The grant records the vaults as named above, with policy and approval key from the request.
  Grant g{core::new_identifier(),      client.id,   c.caller->id, granted, policy, seal_key,
          text("approval_key_public"), std::nullopt};
  grants[g.id] = std::move(g);
  return ok_json({{"code", random_hex(16)}, {"state", text("state")}});
}

json AccountServiceDouble::Impl::grant_json(const Grant& g) const {
  // Clients are disabled, never erased, outside reset, so at() finds the grant's client.
  const Client& client = clients.at(g.client_id);
  const json& reg = client.registration;
  json out = {{"client",
               {{"brand", reg.value("brand", json::object())},
                {"client_type", reg["client_type"]},
                {"name", reg["name"]}}},
              {"grant_id", g.id},
              {"has_seal_key", g.seal_public_key.has_value()},
              {"policy", g.policy},
              {"revoked_at", g.revoked_at ? json(*g.revoked_at) : json(nullptr)},
              {"vaults", g.vaults}};
  if (g.seal_public_key) out["seal_public_key"] = *g.seal_public_key;
  // The fingerprint appears only when one can be derived from the stored approval key.
  if (auto fp = account::oauth::approval_key_fingerprint(g.approval_key)) {
    out["approval_key_fingerprint"] = *fp;
  }
  return out;
}

Reply AccountServiceDouble::Impl::device_result(Call& c, DeviceRequest& r) {
  const Value& b = c.body;
  // Five shapes are accepted: result_enc alone, with picked_item, with created_item, updated_item
  // alone, or saved_out_of_scope with vault_id.
  const bool shape_ok = keys_are(b, {"result_enc"}) || keys_are(b, {"picked_item", "result_enc"}) ||
                        keys_are(b, {"created_item", "result_enc"}) ||
                        keys_are(b, {"updated_item"}) ||
                        keys_are(b, {"saved_out_of_scope", "vault_id"});
  if (!shape_ok) return refuse(400, "invalid_body");
  if (b.find("result_enc") != nullptr) {
    const auto sealed = text_at(b, "result_enc");
    // A result_enc must be text of sealed-box shape; it is not opened.
    if (!sealed || !sealed_box_ok(*sealed)) return refuse(400, "invalid_result");
  }
  // A second result is refused with 409; this runs after the shape checks, so a malformed repeat
  // gets 400.
  if (r.result) return refuse(409, "request_not_pending");
  r.result = std::string(record::write(b).view());
  // A result completes the request whatever its state was.
  r.request["state"] = "completed";
  return acknowledged();
}

// ---------------------------------------------------------------- routing

namespace {

// The segments match the pattern ("*" takes any one segment); the taken
// segments are returned in order.
std::optional<std::vector<std::string>> match(const std::vector<std::string>& segments,
                                              std::initializer_list<std::string_view> pattern) {
  // The counts must match, so a pattern never matches a longer or shorter path.
  if (segments.size() != pattern.size()) return std::nullopt;
  std::vector<std::string> taken;
  std::size_t i = 0;
  for (std::string_view p : pattern) {
    if (p == "*") {
      // A wildcard takes any non-empty segment: {"devices","d1"} against {"devices","*"} gives
      // {"d1"}, while "vaults//leave" matches nothing.
      if (segments[i].empty()) return std::nullopt;
      taken.push_back(segments[i]);
    } else if (segments[i] != p) {
      return std::nullopt;
    }
    ++i;
  }
  return taken;
}

}  // namespace

std::optional<Reply> AccountServiceDouble::Impl::admit(Call& c, Body body, bool token) {
  // A request counts as carrying a body when it has bytes or merely a Content-Type header.
  const bool has_body = !c.request->body.empty() || c.request->has_header("Content-Type");
  if (body == Body::none && has_body) return refuse(400, "unexpected_body");
  if (body == Body::json) {
    // The header must be exactly application/json; with a charset parameter it is refused with
    // 415.
    if (c.request->get_header_value("Content-Type") != "application/json") {
      return refuse(415, "content_type");
    }
    auto parsed = record::parse(c.request->body);
    if (!parsed || !parsed->is_object()) return refuse(400, "invalid_json");
    // Keys must be sorted at every level, so duplicate keys cannot reach an endpoint.
    if (!sorted_everywhere(*parsed)) return refuse(400, "unsorted_keys");
    c.body = std::move(*parsed);
  }
  // The body is checked before the token, so an unauthenticated malformed request gets 400 or 415
  // rather than 401.
  if (token) {
    constexpr std::string_view scheme = "Bearer ";
    const std::string header = c.request->get_header_value("Authorization");
    // The token is the text after "Bearer "; any other scheme finds no token.
    auto it = header.starts_with(scheme) ? tokens.find(header.substr(scheme.size())) : tokens.end();
    if (it == tokens.end()) return refuse(401, "unauthorized");
    c.caller = by_id(it->second);
    c.token = it->first;
    // A token whose account no longer exists is refused the same way.
    if (c.caller == nullptr) return refuse(401, "unauthorized");
  }
  return std::nullopt;
}

Reply AccountServiceDouble::Impl::route(Call& c) {
  const auto& s = c.segments;
  const std::string& m = c.method;
  // Only these two GET endpoints take a query; anything else with a '?', even an empty query, is
  // refused before routing.
  const bool query_allowed = (m == "GET" && match(s, {"sync", "changes"})) ||
                             (m == "GET" && match(s, {"oauth", "authorize", "info"}));
  if (c.query && !query_allowed) return refuse(400, "unexpected_query");
  // handle always gives at least one segment, so s[0] exists.
  if (s[0] == "vaults") return route_vaults(c);
  if (s[0] == "oauth") return route_oauth(c);
  return route_account(c);
}

// Sign-up, sign-in, identity, password change, reset, devices and sync.
Reply AccountServiceDouble::Impl::route_account(Call& c) {
  const auto& s = c.segments;
  const std::string& m = c.method;
  // ---- no token
  if (m == "POST" && match(s, {"register"})) {
    if (auto refused = admit(c, Body::json, false)) return *refused;
    return register_code(c, false);
  }
  if (m == "POST" && match(s, {"verify"})) {
    if (auto refused = admit(c, Body::json, false)) return *refused;
    return verify(c, false);
  }
  if (m == "POST" && match(s, {"recover"})) {
    if (auto refused = admit(c, Body::json, false)) return *refused;
    return register_code(c, true);
  }
  if (m == "POST" && match(s, {"recover", "verify"})) {
    if (auto refused = admit(c, Body::json, false)) return *refused;
    return verify(c, true);
  }
  if (m == "POST" && match(s, {"recover", "rotate"})) {
    if (auto refused = admit(c, Body::json, false)) return *refused;
    return recover_rotate(c);
  }
  if (m == "POST" && match(s, {"account", "init"})) {
    if (auto refused = admit(c, Body::json, false)) return *refused;
    return init_account(c);
  }
  if (m == "POST" && match(s, {"login", "srp", "start"})) {
    if (auto refused = admit(c, Body::json, false)) return *refused;
    return login_start(c);
  }
  if (m == "POST" && match(s, {"login", "srp", "finish"})) {
    if (auto refused = admit(c, Body::json, false)) return *refused;
    return login_finish(c);
  }

  // ---- signed in
  if (m == "POST" && match(s, {"logout"})) {
    if (auto refused = admit(c, Body::none, true)) return *refused;
    // Only the presented token is closed; other sessions of the account stay open.
    tokens.erase(c.token);
    return acknowledged();
  }
  // Other methods on this path fall through to 404.
  if (match(s, {"account", "identity"})) {
    if (m == "GET") {
      if (auto refused = admit(c, Body::none, true)) return *refused;
      if (!c.caller->identity_key) return ok_json({{"identity", nullptr}});
      return ok_json({{"identity",
                       {{"public_key", c.caller->identity_key->public_key},
                        {"wrapped_private", c.caller->identity_key->wrapped_private}}}});
    }
    if (m == "POST") {
      if (auto refused = admit(c, Body::json, true)) return *refused;
      return identity_post(c);
    }
  }
  if (m == "POST" && match(s, {"account", "password", "prepare"})) {
    if (auto refused = admit(c, Body::json, true)) return *refused;
    return password_prepare(c);
  }
  if (m == "POST" &&
      (match(s, {"account", "password", "commit"}) || match(s, {"account", "password", "abort"}))) {
    if (auto refused = admit(c, Body::json, true)) return *refused;
    // Commit and abort take exactly {}.
    if (!keys_are(c.body, {})) return refuse(400, "invalid_body");
    // Abort clears any pending change and answers ok even when there was none.
    if (s[2] == "abort") {
      c.caller->pending.reset();
      return acknowledged();
    }
    if (!c.caller->pending) return refuse(409, "no_pending_change");
    c.caller->salt = c.caller->pending->srp_salt;
    c.caller->verifier = c.caller->pending->srp_verifier;
    // The wrapped private key changes only if the prepare carried one and the account has an
    // identity.
    if (c.caller->pending->identity_wrapped && c.caller->identity_key) {
      c.caller->identity_key->wrapped_private = *c.caller->pending->identity_wrapped;
    }
    c.caller->pending.reset();
    return acknowledged();
  }
  if (m == "POST" && match(s, {"vault", "reset"})) {
    if (auto refused = admit(c, Body::json, true)) return *refused;
    return reset(c);
  }
  if (m == "GET" && match(s, {"devices"})) {
    if (auto refused = admit(c, Body::none, true)) return *refused;
    json list = json::array();
    for (const auto& d : c.caller->devices) {
      list.push_back(json::parse(std::string(record::write(d).view())));
    }
    return ok_json({{"devices", list}});
  }
  if (auto taken = match(s, {"devices", "*"}); taken && m == "DELETE") {
    if (auto refused = admit(c, Body::none, true)) return *refused;
    auto& list = c.caller->devices;
    auto it =
        std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.id == (*taken)[0]; });
    if (it == list.end()) return refuse(404, "device_not_found");
    // Revoking twice gives 409; the device stays listed with its revoked mark.
    if (it->revoked) return refuse(409, "device_revoked");
    it->revoked = true;
    return acknowledged();
  }
  if (m == "GET" && match(s, {"sync", "changes"})) {
    if (auto refused = admit(c, Body::none, true)) return *refused;
    return pull(c);
  }
  if (m == "POST" && match(s, {"sync", "push"})) {
    if (auto refused = admit(c, Body::json, true)) return *refused;
    return push(c);
  }

  return refuse(404, "not_found");
}

Reply AccountServiceDouble::Impl::route_vaults(Call& c) {
  const auto& s = c.segments;
  const std::string& m = c.method;
  if (match(s, {"vaults"})) {
    if (m == "GET") {
      if (auto refused = admit(c, Body::none, true)) return *refused;
      return vault_list(c);
    }
    if (m == "POST") {
      if (auto refused = admit(c, Body::json, true)) return *refused;
      return vault_create(c);
    }
  }
  // POST to /vaults/<id> without a further segment is excluded and ends in 404.
  if (s.size() >= 2 && s[0] == "vaults" && (m != "POST" || s.size() > 2)) {
    // POST, PUT and PATCH take a JSON body; GET and DELETE take none.
    const bool json_body = m == "POST" || m == "PUT" || m == "PATCH";
    if (auto refused = admit(c, json_body ? Body::json : Body::none, true)) return *refused;
    Vault* v = member_vault(s[1], *c.caller);
    if (v == nullptr) return refuse(404, "vault_not_found");
    const bool owner = v->owner == c.caller->id;
    if (m == "GET" && s.size() == 2) return vault_detail(c, *v);
    if (m == "DELETE" && s.size() == 2) {
      // Only the owner may delete, and only a shared vault; a personal vault is never deleted
      // here.
      if (!owner || v->kind != "shared") return refuse(403, "not_owner");
      vaults.erase(s[1]);
      return acknowledged();
    }
    if (m == "POST" && match(s, {"vaults", "*", "leave"})) {
      if (!keys_are(c.body, {})) return refuse(400, "invalid_body");
      // The owner cannot leave; other members remove only themselves.
      if (owner) return refuse(409, "owner_cannot_leave");
      std::erase_if(v->members, [&](const Member& x) { return x.account_id == c.caller->id; });
      return acknowledged();
    }
    // Every endpoint below is for the owner of a shared vault only.
    if (!owner || v->kind != "shared") return refuse(403, "not_owner");
    if (m == "POST" && match(s, {"vaults", "*", "invite"})) return invite(c, *v);
    if (auto taken = match(s, {"vaults", "*", "members", "*"})) {
      Member* target = v->member((*taken)[1]);
      if (target == nullptr) return refuse(404, "member_not_found");
      // The owner's own membership cannot be changed or removed.
      if (target->account_id == v->owner) return refuse(409, "owner_cannot_change");
      if (m == "PATCH") {
        if (!keys_are(c.body, {"access"})) return refuse(400, "invalid_body");
        const auto access = text_at(c.body, "access");
        // A missing access compares unequal to both values and is refused as invalid_access.
        if (access != "read" && access != "write") return refuse(400, "invalid_access");
        target->access = *access;
        return acknowledged();
      }
      if (m == "DELETE") {
        std::erase_if(v->members, [&](const Member& x) { return x.account_id == (*taken)[1]; });
        return acknowledged();
      }
    }
    if (auto taken = match(s, {"vaults", "*", "wraps", "*"}); taken && m == "PUT") {
      return put_wrap(c, *v, (*taken)[1]);
    }
    return refuse(404, "not_found");
  }
  return refuse(404, "not_found");
}

Reply AccountServiceDouble::Impl::route_oauth(Call& c) {
  const auto& s = c.segments;
  const std::string& m = c.method;
  if (match(s, {"oauth", "clients"})) {
    if (m == "GET") {
      if (auto refused = admit(c, Body::none, true)) return *refused;
      json list = json::array();
      for (const auto& [id, cl] : clients) {
        if (cl.owner != c.caller->id) continue;
        // Counts the client's grants that are not revoked.
        const auto active = std::count_if(grants.begin(), grants.end(), [&](const auto& g) {
          return g.second.client_id == id && !g.second.revoked_at;
        });
        const json& reg = cl.registration;
        list.push_back({{"active_grants", active},
                        {"brand", reg.value("brand", json::object())},
                        {"client_id", id},
                        {"client_type", reg["client_type"]},
                        {"disabled", cl.disabled},
                        {"has_seal_key", reg.contains("seal_public_key")},
                        {"name", reg["name"]},
                        {"platform_disabled", false},
                        {"platforms", reg.value("platforms", json::array())},
                        {"redirect_uris", reg["redirect_uris"]}});
      }
      return ok_json({{"clients", list}});
    }
    if (m == "POST") {
      if (auto refused = admit(c, Body::json, true)) return *refused;
      return client_register(c);
    }
  }
  if (auto taken = match(s, {"oauth", "clients", "*"}); taken && m == "DELETE") {
    if (auto refused = admit(c, Body::none, true)) return *refused;
    auto it = clients.find((*taken)[0]);
    // Another owner's client answers 404 as if it did not exist.
    if (it == clients.end() || it->second.owner != c.caller->id) {
      return refuse(404, "client_not_found");
    }
    it->second.disabled = true;
    // Disabling a client also revokes each of its open grants; grants already revoked keep their
    // time.
    for (auto& [id, g] : grants) {
      if (g.client_id == it->first && !g.revoked_at) g.revoked_at = now_text();
    }
    return acknowledged();
  }
  if (m == "GET" && match(s, {"oauth", "authorize", "info"})) {
    if (auto refused = admit(c, Body::none, true)) return *refused;
    return authorize_info(c);
  }
  if (m == "POST" && match(s, {"oauth", "authorize"})) {
    if (auto refused = admit(c, Body::json, true)) return *refused;
    return authorize(c);
  }
  if (m == "GET" && match(s, {"oauth", "grants"})) {
    if (auto refused = admit(c, Body::none, true)) return *refused;
    json list = json::array();
    for (const auto& [id, g] : grants) {
      if (g.account_id == c.caller->id) list.push_back(grant_json(g));
    }
    return ok_json({{"grants", list}});
  }
  if (s.size() >= 3 && s[0] == "oauth" && s[1] == "grants") {
    // Only POST .../policy and DELETE on a grant reach the shared lookup below; other calls end in
    // 404.
    const bool policy = m == "POST" && match(s, {"oauth", "grants", "*", "policy"});
    const bool revoke = m == "DELETE" && match(s, {"oauth", "grants", "*"});
    if (policy || revoke) {
      if (auto refused = admit(c, policy ? Body::json : Body::none, true)) return *refused;
      auto it = grants.find(s[2]);
      if (it == grants.end() || it->second.account_id != c.caller->id) {
        return refuse(404, "grant_not_found");
      }
      if (revoke) {
        // Revoking twice succeeds and keeps the first time.
        if (!it->second.revoked_at) it->second.revoked_at = now_text();
        return acknowledged();
      }
      if (!keys_are(c.body, {"policy"})) return refuse(400, "invalid_body");
      const auto value = text_at(c.body, "policy");
      if (value != "ask" && value != "trust") return refuse(400, "invalid_policy");
      it->second.policy = *value;
      return acknowledged();
    }
  }
  if (s.size() >= 3 && s[0] == "oauth" && s[1] == "device" && s[2] == "requests") {
    const bool list = m == "GET" && s.size() == 3;
    const bool one = m == "GET" && s.size() == 4;
    const bool decide = m == "POST" && match(s, {"oauth", "device", "requests", "*", "decision"});
    const bool result = m == "POST" && match(s, {"oauth", "device", "requests", "*", "result"});
    if (list || one || decide || result) {
      if (auto refused = admit(c, decide || result ? Body::json : Body::none, true))
        return *refused;
      // The caller's requests: those of its own grants.
      const auto mine = [&](const DeviceRequest& r) {
        // A request without grant_id, or with an unknown one, belongs to no caller and reads as
        // not found.
        auto g = grants.find(r.request.value("grant_id", std::string()));
        return g != grants.end() && g->second.account_id == c.caller->id;
      };
      if (list) {
        json out = json::array();
        for (const auto& [id, r] : requests) {
          if (mine(r)) out.push_back(r.request);
        }
        return ok_json({{"requests", out}});
      }
      auto it = requests.find(s[3]);
      if (it == requests.end() || !mine(it->second)) return refuse(404, "request_not_found");
      DeviceRequest& r = it->second;
      if (one) return ok_json({{"request", r.request}});
      if (result) return device_result(c, r);
      if (!keys_are(c.body, {"decision"}, {"reason"})) return refuse(400, "invalid_body");
      const auto decision = text_at(c.body, "decision");
      if (decision != "approve" && decision != "deny") return refuse(400, "invalid_decision");
      if (c.body.find("reason") != nullptr && !text_at(c.body, "reason")) {
        return refuse(400, "invalid_body");
      }
      // A decision is taken only while the request is pending.
      if (r.request.value("state", std::string()) != "pending") {
        return refuse(409, "request_not_pending");
      }
      r.decision = std::string(record::write(c.body).view());
      // approve gives "approved", deny "denied".
      r.request["state"] = *decision == "approve" ? "approved" : "denied";
      return ok_json({{"ok", true}, {"state", r.request["state"]}});
    }
  }
  return refuse(404, "not_found");
}

void AccountServiceDouble::Impl::handle(const httplib::Request& request,
                                        httplib::Response& response) {
  const std::string prefix = options.base_path + "/api/";
  const std::string& target = request.target;
  std::string raw_path;
  std::optional<std::string> query;
  // A target outside the prefix leaves raw_path empty and is answered 404 below, but is still
  // recorded.
  if (target.starts_with(prefix)) {
    const std::string rest = target.substr(prefix.size());
    const std::size_t mark = rest.find('?');
    raw_path = rest.substr(0, mark);
    if (mark != std::string::npos) query = rest.substr(mark + 1);
  }
  // Recorded before the lock; a fault marked before_change answers 503 without touching state.
  const std::optional<Fault> fault = recorder.record(log_entry(request, raw_path));

  Reply reply;
  if (fault && fault->before_change) {
    reply = refuse(503, "unavailable");
  } else if (!target.starts_with(prefix)) {
    reply = refuse(404, "not_found");
  } else {
    Call call;
    call.method = request.method;
    call.query = std::move(query);
    call.request = &request;
    bool decoded_ok = true;
    std::size_t start = 0;
    // Each segment is decoded alone: an escaped "/" stays inside its segment.
    while (true) {
      const std::size_t slash = raw_path.find('/', start);
      auto segment =
          percent_decode(std::string_view(raw_path).substr(
                             start, slash == std::string::npos ? std::string::npos : slash - start),
                         false);
      // A broken escape still leaves a placeholder segment, and the whole request is answered 400
      // invalid_path.
      if (!segment) decoded_ok = false;
      call.segments.push_back(segment.value_or(""));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // The lock lasts to the end of this block, so send_reply runs without it and a held reply does
    // not block other requests.
    std::lock_guard lock(mutex);
    // Seeded changes land before this request is routed: with nth 2, the second matching request
    // already sees the item. Entries stay in the list, and once seen passes nth they never fire
    // again.
    for (auto& pending : interleaved) {
      if (pending.method != request.method || pending.path != raw_path) continue;
      if (++pending.seen != pending.nth) continue;
      if (auto v = vaults.find(pending.vault_id); v != vaults.end()) {
        record_change(v->second, pending.item.id, pending.item.revision, pending.item.envelope);
      }
    }
    reply = decoded_ok ? route(call) : refuse(400, "invalid_path");
  }
  // send_reply gets the reply, any fault, a callback that waits on gate, and the same path on
  // redirect_target's port.
  send_reply(
      response, std::move(reply), fault, [this] { gate.hold(); },
      "http://127.0.0.1:" + std::to_string(redirect_target.port()) + prefix + raw_path);
}

// ---------------------------------------------------------------- the double

AccountServiceDouble::AccountServiceDouble() : AccountServiceDouble(Options{}) {}

AccountServiceDouble::AccountServiceDouble(Options options) : impl_(std::make_unique<Impl>()) {
  // libsodium must be ready before any random bytes or keys are made.
  if (sodium_init() < 0) throw std::runtime_error("sodium");
  impl_->options = std::move(options);
  auto& server = impl_->server;
  // The handler holds the raw Impl pointer; the destructor stops the server and joins its thread
  // before impl_ goes away.
  const auto handler = [impl = impl_.get()](const httplib::Request& request,
                                            httplib::Response& response) {
    impl->handle(request, response);
  };
  // Every path and each of these methods goes to handle, which does its own routing.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.Patch(".*", handler);
  // At most one request per connection.
  server.set_keep_alive_max_count(1);
  server.set_payload_max_length(64 * 1024 * 1024);
  // Binds an ephemeral port on the loopback address; origin is built from it.
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("double: bind");
  impl_->origin = "http://127.0.0.1:" + std::to_string(port) + impl_->options.base_path;
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  // The constructor returns only once the server runs; otherwise the thread is stopped and joined
  // before throwing.
  if (!testing_support::wait_until([&server] { return server.is_running(); })) {
    server.stop();
    impl_->thread.join();
    throw std::runtime_error("double: listen");
  }
}

AccountServiceDouble::~AccountServiceDouble() {
  // The gate is stopped before the server, so held replies give up; then the listener thread is
  // joined.
  impl_->gate.stop();
  impl_->server.stop();
  impl_->thread.join();
}

const std::string& AccountServiceDouble::origin() const noexcept {
  return impl_->origin;
}

void AccountServiceDouble::reset() {
  // Released before the mutex is taken; held replies run without the mutex.
  impl_->gate.release();
  std::lock_guard lock(impl_->mutex);
  impl_->accounts.clear();
  impl_->tokens.clear();
  impl_->codes.clear();
  impl_->recovery_codes.clear();
  impl_->tickets.clear();
  impl_->attempts.clear();
  impl_->vaults.clear();
  // Options such as page_size are kept across a reset.
  impl_->shared_seq = 0;
  impl_->clients.clear();
  impl_->grants.clear();
  impl_->requests.clear();
  impl_->recorder.clear();
  impl_->interleaved.clear();
}

AccountServiceDouble::AccountView AccountServiceDouble::create_account(std::string_view email) {
  {
    // The lock ends with this block because account() below takes the same mutex again.
    std::lock_guard lock(impl_->mutex);
    Account a;
    a.id = core::new_identifier();
    a.email = std::string(email);
    a.identity = account::srp_identity(email);
    // A second account for the same identity throws.
    if (impl_->by_identity(a.identity) != nullptr) throw std::invalid_argument("account exists");
    std::vector<unsigned char> salt(16);
    randombytes_buf(salt.data(), salt.size());
    a.salt = core::base64url_encode(salt);
    // The verifier is a single byte, not derived from any password.
    a.verifier = core::base64url_encode(std::vector<unsigned char>{1});
    a.vault_id = core::new_identifier();
    Vault v;
    v.id = a.vault_id;
    v.kind = "personal";
    v.owner = a.id;
    v.members.push_back({a.id, "write", std::nullopt});
    impl_->vaults[v.id] = std::move(v);
    impl_->accounts[a.id] = std::move(a);
  }
  return *account(email);
}

std::string AccountServiceDouble::issue_token(std::string_view email) {
  std::lock_guard lock(impl_->mutex);
  const Account* a = impl_->by_identity(account::srp_identity(email));
  if (a == nullptr) throw std::invalid_argument("no such account");
  const std::string token = random_hex(32);
  impl_->tokens[token] = a->id;
  return token;
}

std::optional<std::string> AccountServiceDouble::code_for(std::string_view email) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->codes.find(account::srp_identity(email));
  return it == impl_->codes.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> AccountServiceDouble::recovery_code_for(std::string_view email) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->recovery_codes.find(account::srp_identity(email));
  return it == impl_->recovery_codes.end() ? std::nullopt : std::optional(it->second);
}

std::optional<AccountServiceDouble::AccountView> AccountServiceDouble::account(
    std::string_view email) const {
  std::lock_guard lock(impl_->mutex);
  const Account* a = impl_->by_identity(account::srp_identity(email));
  if (a == nullptr) return std::nullopt;
  // open counts the tokens that map to this account.
  const auto open = std::count_if(impl_->tokens.begin(), impl_->tokens.end(),
                                  [&](const auto& t) { return t.second == a->id; });
  return AccountView{a->id,      a->email,        a->identity,
                     a->salt,    a->verifier,     a->vault_id,
                     a->devices, a->identity_key, static_cast<std::size_t>(open)};
}

std::optional<AccountServiceDouble::PendingPasswordChange>
AccountServiceDouble::pending_password_change(std::string_view email) const {
  std::lock_guard lock(impl_->mutex);
  const Account* a = impl_->by_identity(account::srp_identity(email));
  return a == nullptr ? std::nullopt : a->pending;
}

bool AccountServiceDouble::token_open(std::string_view token) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tokens.contains(std::string(token));
}

std::vector<AccountServiceDouble::StoredItem> AccountServiceDouble::items(
    std::string_view vault_id) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<StoredItem> out;
  auto it = impl_->vaults.find(std::string(vault_id));
  if (it == impl_->vaults.end()) return out;
  for (const auto& [id, item] : it->second.items) out.push_back(item);
  return out;
}

std::int64_t AccountServiceDouble::head(std::string_view vault_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->vaults.find(std::string(vault_id));
  return it == impl_->vaults.end() ? 0 : it->second.head;
}

// Each item passes through record_change, so it moves the head and appears in the log; the given
// revision is stored as is.
void AccountServiceDouble::seed_items(std::string_view vault_id, std::vector<StoredItem> items) {
  std::lock_guard lock(impl_->mutex);
  Vault& v = impl_->vaults.at(std::string(vault_id));
  for (auto& item : items)
    impl_->record_change(v, item.id, item.revision, std::move(item.envelope));
}

// compact(v, 5) drops changes 1 to 5: since 4 then gets a snapshot, since 5 the changes from 6 on.
void AccountServiceDouble::compact(std::string_view vault_id, std::int64_t seq) {
  std::lock_guard lock(impl_->mutex);
  Vault& v = impl_->vaults.at(std::string(vault_id));
  v.compacted = seq;
  std::erase_if(v.changes, [&](const Change& c) { return c.seq <= seq; });
}

void AccountServiceDouble::set_page_size(std::size_t size) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.page_size = size;
}

// path is the raw path under the api prefix, such as "sync/push"; nth is 1-based.
void AccountServiceDouble::seed_before(const std::string& method, const std::string& path,
                                       std::size_t nth, std::string vault_id, StoredItem item) {
  std::lock_guard lock(impl_->mutex);
  impl_->interleaved.push_back({method, path, nth, 0, std::move(vault_id), std::move(item)});
}

std::optional<account::WrapInfo> AccountServiceDouble::wrap_of(std::string_view vault_id,
                                                               std::string_view account_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->vaults.find(std::string(vault_id));
  if (it == impl_->vaults.end()) return std::nullopt;
  const Member* m = it->second.member(std::string(account_id));
  return m == nullptr ? std::nullopt : m->wrap;
}

AccountServiceDouble::OAuthClient AccountServiceDouble::add_oauth_client(
    std::string_view owner_email, std::string_view name, bool confidential,
    std::vector<std::string> redirect_uris) {
  std::lock_guard lock(impl_->mutex);
  const Account* owner = impl_->by_identity(account::srp_identity(owner_email));
  if (owner == nullptr) throw std::invalid_argument("no such account");
  json registration = {{"client_type", confidential ? "confidential" : "public"},
                       {"name", name},
                       {"redirect_uris", redirect_uris}};
  Client client{core::new_identifier(), owner->id, registration, std::nullopt, false};
  if (confidential) client.secret = random_hex(32);
  OAuthClient out{client.id, client.secret};
  impl_->clients[client.id] = std::move(client);
  return out;
}

void AccountServiceDouble::add_device_request(std::string_view request_json) {
  // Parsed before the lock; request_id must be present, and a request with the same id replaces
  // the earlier one.
  json request = json::parse(request_json);
  std::lock_guard lock(impl_->mutex);
  const std::string id = request.at("request_id").get<std::string>();
  impl_->requests[id] = DeviceRequest{std::move(request), std::nullopt, std::nullopt};
}

std::optional<std::string> AccountServiceDouble::device_request(std::string_view request_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->requests.find(std::string(request_id));
  return it == impl_->requests.end() ? std::nullopt : std::optional(it->second.request.dump());
}

std::optional<std::string> AccountServiceDouble::decision_of(std::string_view request_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->requests.find(std::string(request_id));
  return it == impl_->requests.end() ? std::nullopt : it->second.decision;
}

std::optional<std::string> AccountServiceDouble::result_of(std::string_view request_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->requests.find(std::string(request_id));
  return it == impl_->requests.end() ? std::nullopt : it->second.result;
}

std::vector<std::string> AccountServiceDouble::grants() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& [id, g] : impl_->grants) out.push_back(id);
  return out;
}

std::string AccountServiceDouble::add_grant(std::string_view owner_email,
                                            std::string_view vaults_json,
                                            std::optional<std::string> seal_public_key) {
  json vaults = json::parse(vaults_json);
  std::lock_guard lock(impl_->mutex);
  const Account* owner = impl_->by_identity(account::srp_identity(owner_email));
  if (owner == nullptr) throw std::invalid_argument("no such account");
  // Each call makes its own public client with no redirect URIs; the grant starts with policy ask
  // and a freshly generated approval key.
  Client client{core::new_identifier(), owner->id,
                json{{"client_type", "public"}, {"name", "Test client"}, {"redirect_uris", {}}},
                std::nullopt, false};
  Grant g{core::new_identifier(),
          client.id,
          owner->id,
          std::move(vaults),
          "ask",
          std::move(seal_public_key),
          account::sharing::IdentityKeypair::generate().public_key_text(),
          std::nullopt};
  impl_->clients[client.id] = std::move(client);
  const std::string id = g.id;
  impl_->grants[id] = std::move(g);
  return id;
}

std::string AccountServiceDouble::seal_patch(std::string_view email, std::string_view grant_id,
                                             std::string_view request_id,
                                             std::string_view plaintext) const {
  std::string public_key;
  {
    // The lock covers only the key lookup; sealing runs without it.
    std::lock_guard lock(impl_->mutex);
    const Account* a = impl_->by_identity(account::srp_identity(email));
    if (a == nullptr || !a->identity_key) throw std::invalid_argument("no identity key");
    public_key = a->identity_key->public_key;
  }
  // The context is kOauthPatch, the grant id, '/' and the request id.
  std::string context(core::labels::kOauthPatch);
  context.append(grant_id);
  context.push_back('/');
  context.append(request_id);
  auto sealed = account::oauth::seal_to_public(public_key, context, core::as_bytes(plaintext));
  if (!sealed) throw std::runtime_error("seal_patch: " + sealed.error().code);
  return *sealed;
}

std::optional<core::SecretBytes> AccountServiceDouble::open_result(
    std::span<const unsigned char> client_private_key, std::string_view grant_id,
    std::string_view request_id) const {
  // result_of takes the lock itself, so none is held here.
  const auto result = result_of(request_id);
  if (!result) return std::nullopt;
  const json body = json::parse(*result);
  if (!body.contains("result_enc")) return std::nullopt;
  // The context is kOauthResult, the grant id, '/' and the request id; no result, no result_enc,
  // or a failed open all give nothing.
  std::string context(core::labels::kOauthResult);
  context.append(grant_id);
  context.push_back('/');
  context.append(request_id);
  auto opened = account::oauth::open_sealed(client_private_key, context,
                                            body["result_enc"].get<std::string>());
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

void AccountServiceDouble::script(const std::string& method, const std::string& path, Fault fault) {
  // The recorder is used here without the double's mutex.
  impl_->recorder.script(method, path, std::move(fault));
}

void AccountServiceDouble::clear_faults() {
  impl_->recorder.clear_faults();
}

std::vector<LoggedRequest> AccountServiceDouble::log() const {
  return impl_->recorder.log();
}

std::size_t AccountServiceDouble::count(const std::string& method, const std::string& path) const {
  return impl_->recorder.count(method, path);
}

std::size_t AccountServiceDouble::redirect_hits() const {
  // Counts requests that reached the redirect target.
  return impl_->redirect_target.hits();
}

}  // namespace testing_doubles
