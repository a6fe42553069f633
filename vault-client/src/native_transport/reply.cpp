// Link replies: the builders the request handlers use, the reply-against-
// query check that every reply passes before it may be sent, and the encoding
// into one reply body.
#include <climits>
#include <type_traits>
#include <unordered_set>

#include "text.hpp"
#include "vault_client/link_frames.hpp"
#include "vault_client/link_reply.hpp"
#include "vault_core/passkey.hpp"

namespace native_transport {
namespace {

using Refusal = std::unexpected<std::string>;
// As in the query code, every failed reply check collapses into the one format sentence.
Refusal refuse() {
  return Refusal(std::string(format_text));
}

bool revision_ok(std::uint64_t revision) {
  return revision >= 1 && revision <= INT32_MAX;
}

// Lengths here are counted with text::char_count, not by byte size.
bool within_chars(std::string_view s, std::size_t most) {
  return text::char_count(s) <= most;
}

// Not blank and at most `most` characters.
bool named(std::string_view s, std::size_t most) {
  // Blank text fails even when it is short; text::blank decides what counts as blank.
  return !text::blank(s) && within_chars(s, most);
}

// An empty string stands for an absent value and passes; any other string must be base64url that
// decodes within the bound.
bool optional_base64url(std::string_view s, std::size_t bound) {
  return s.empty() || is_base64url_within(s, bound);
}

// Canonical ids, none repeated.
class IdSet {
 public:
  // Fails on a non-canonical id and on any id already added. The set holds views, so each added
  // string must outlive it; here the strings live in the reply being checked.
  bool add(std::string_view id) { return is_canonical_uuid(id) && seen_.insert(id).second; }

 private:
  std::unordered_set<std::string_view> seen_;
};

bool candidate_rows(const std::vector<Candidate>& rows, const Query& q) {
  // Besides the per-row limits, every row must name the query's top origin, so one candidate for
  // another site fails the whole reply.
  if (rows.size() > 1000) return false;
  IdSet ids;
  for (const auto& row : rows) {
    if (!ids.add(row.id) || !revision_ok(row.revision) || !named(row.title.view(), 200) ||
        !within_chars(row.username.view(), 300) || row.origin != q.target.top_origin)
      return false;
  }
  return true;
}

// Each kind_rules overload ties one reply kind to the operation that may receive it; a Saved reply
// to a fill query, for example, fails.
bool kind_rules(const Reply::Candidates& r, const Query& q) {
  return q.operation == Operation::candidates && candidate_rows(r.candidates, q);
}
bool kind_rules(const Reply::OtpCandidates& r, const Query& q) {
  return q.operation == Operation::otp_candidates && candidate_rows(r.candidates, q);
}
bool kind_rules(const Reply::CredentialsReply& r, const Query& q) {
  // The operation test is inside fill::check_credentials, which requires a fill query carrying
  // format 2.
  return fill::check_credentials(r.credentials, q).has_value();
}
bool kind_rules(const Reply::Denied&, const Query&) {
  // A denial fits any query; Reply::check still compares its format and request id with the
  // query's.
  return true;
}
bool kind_rules(const Reply::Saved& r, const Query& q) {
  return q.operation == Operation::save_login && is_canonical_uuid(r.id) && revision_ok(r.revision);
}
bool kind_rules(const Reply::Mode1Pending& r, const Query& q) {
  if (q.operation != Operation::mode1_pending || r.pending.size() > 100) return false;
  for (const auto& row : r.pending)
    if (!row.validate()) return false;
  return true;
}
bool kind_rules(const Reply::SaveCheck& r, const Query& q) {
  if (q.operation != Operation::save_check) return false;
  // With no existing entry, same_password must be false; with one, its title may be at most 200
  // characters.
  if (!r.existing) return !r.same_password;
  return within_chars(r.existing->view(), 200);
}
bool kind_rules(const Reply::SaveTargets& r, const Query& q) {
  // Requires 1 to 100 vaults, each with a distinct canonical id and a non-blank name of at most
  // 100 characters.
  if (q.operation != Operation::save_targets || r.vaults.empty() || r.vaults.size() > 100)
    return false;
  IdSet ids;
  std::size_t personal = 0;
  for (const auto& row : r.vaults) {
    if (!ids.add(row.id) || !named(row.name, 100)) return false;
    personal += row.personal ? 1 : 0;
  }
  // Exactly one vault must be personal, so zero or two personal rows both fail.
  return personal == 1;
}
bool kind_rules(const Reply::OtpCode& r, const Query& q) {
  const std::string_view code = r.code.view();
  // The length is tested in bytes and every byte must be an ASCII digit: "123456" passes, while
  // "12345" and "12345a" fail.
  if (q.operation != Operation::otp_code || code.size() < 6 || code.size() > 8) return false;
  for (const char c : code)
    if (c < '0' || c > '9') return false;
  // remaining lies within the period: with period 30, remaining 1..30 passes, while 0 or 31 fails.
  return r.period >= 15 && r.period <= 300 && r.remaining >= 1 && r.remaining <= r.period;
}
bool kind_rules(const Reply::PasskeyCandidates& r, const Query& q) {
  const auto* part = std::get_if<Query::PasskeyCandidates>(&q.passkey);
  // Checked only against a query that holds its candidates part, because each row's rp_id must
  // equal the one the query asked for.
  if (part == nullptr || q.operation != Operation::passkey_candidates || r.candidates.size() > 1000)
    return false;
  IdSet ids;
  for (const auto& row : r.candidates) {
    if (!ids.add(row.id) || !revision_ok(row.revision) || !within_chars(row.title.view(), 200) ||
        !within_chars(row.user_name.view(), 300) || !optional_base64url(row.user_handle, 64) ||
        !is_base64url_within(row.credential_id, passkey::kMaxCredentialIdBytes) ||
        row.rp_id != part->rp_id)
      return false;
  }
  return true;
}
bool kind_rules(const Reply::PasskeyAssertion& r, const Query& q) {
  return q.operation == Operation::passkey_assert &&
         is_base64url_within(r.credential_id, passkey::kMaxCredentialIdBytes) &&
         optional_base64url(r.user_handle, 64) && is_base64url_within(r.authenticator_data, 4096) &&
         is_base64url_within(r.signature, 256);
}
bool kind_rules(const Reply::PasskeyRegistered& r, const Query& q) {
  return q.operation == Operation::passkey_register && is_canonical_uuid(r.id) &&
         revision_ok(r.revision) &&
         is_base64url_within(r.credential_id, passkey::kMaxCredentialIdBytes) &&
         is_base64url_within(r.attestation_object, 8192);
}
bool kind_rules(const Reply::ChannelStatus& r, const Query& q) {
  // A policy comes with the unlocked state and only with it: locked with std::nullopt passes, and
  // unlocked without a policy fails.
  return q.operation == Operation::channel_status &&
         (r.state == ChannelState::unlocked) == r.policy.has_value();
}

// A new reply for the query, checked.
Reply::Built checked(const Query& query, std::uint32_t format, Reply::Body body) {
  // The request id always comes from the query and the reply is checked at once, so a builder
  // never hands out a reply that check would refuse.
  Reply reply{format, query.target.request_id, std::move(body)};
  if (auto ok = reply.check(query); !ok) return std::unexpected(std::move(ok.error()));
  return reply;
}

// Signed revisions keep their sign: a negative one fails the check.
std::uint64_t widened(std::int32_t revision) {
  // Sign-extends first: revision -1 becomes 18446744073709551615, far above INT32_MAX, so
  // revision_ok refuses it. A revision of 0 stays 0 and fails as well.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(revision));
}

}  // namespace

namespace fill {

std::expected<void, std::string> check_credentials(const Credentials& c, const Query& q) {
  const std::size_t password_chars = text::char_count(c.password.view());
  // The credentials must match the query on entry id, revision, document id and top origin. The
  // username may be at most 300 characters and the password 1..32000 characters.
  const bool ok = q.format == 2 && q.operation == Operation::fill && q.id && c.id == *q.id &&
                  c.revision == q.revision && c.document_id == q.target.document_id &&
                  c.origin == q.target.top_origin && within_chars(c.username.view(), 300) &&
                  password_chars >= 1 && password_chars <= 32000;
  if (!ok) return refuse();
  return {};
}

}  // namespace fill

Reply::Built Reply::candidates(const Query& query, std::vector<Candidate> rows) {
  return checked(query, 1, Candidates{std::move(rows)});
}

Reply::Built Reply::candidates(const Query& query,
                               std::span<const browser_fill::FillCandidate> rows) {
  std::vector<Candidate> copies;
  // Each row is copied: text fields through clone, ids and origins into new strings.
  copies.reserve(rows.size());
  for (const auto& row : rows)
    copies.push_back({std::string(row.id.view()), row.revision, row.title.clone(),
                      row.username.clone(), std::string(row.origin.view())});
  return candidates(query, std::move(copies));
}

Reply::Built Reply::save_check(const Query& query, std::optional<std::string_view> existing_title,
                               bool same_password) {
  std::optional<core::SecretText> existing;
  // The title is cut to its first 200 characters, so a long title still meets the 200-character
  // rule and does not fail the reply.
  if (existing_title) existing.emplace(text::first_chars(*existing_title, 200));
  return checked(query, 9, SaveCheck{std::move(existing), same_password});
}

Reply::Built Reply::save_targets(const Query& query, std::span<const SaveTarget> targets) {
  // Targets past the first 100 are dropped rather than failing the reply; an empty span still
  // fails, because kind_rules needs at least one vault.
  const auto kept = targets.first(std::min<std::size_t>(targets.size(), 100));
  return checked(query, 8, SaveTargets{{kept.begin(), kept.end()}});
}

Reply::Built Reply::mode1_pending(const Query& query,
                                  std::span<const browser_mode1::Mode1PendingMeta> pending) {
  // Nothing is trimmed here: more than 100 pending rows, or any row that fails its own validate,
  // makes the builder fail.
  return checked(query, 5, Mode1Pending{{pending.begin(), pending.end()}});
}

Reply::Built Reply::channel_status(const Query& query, ChannelState state,
                                   std::optional<browser_settings::FillLevel> policy) {
  return checked(query, 7, ChannelStatus{state, policy});
}

Reply::Built Reply::otp_candidates(const Query& query, std::span<const OtpRow> rows) {
  std::vector<Candidate> copies;
  copies.reserve(rows.size());
  for (const auto& row : rows)
    copies.push_back({std::string(row.id), widened(row.revision), core::SecretText(row.title),
                      core::SecretText(row.username), std::string(row.origin)});
  return checked(query, 13, OtpCandidates{std::move(copies)});
}

Reply::Built Reply::otp_code(const Query& query, core::SecretText code, std::uint64_t period,
                             std::uint64_t remaining) {
  return checked(query, 14, OtpCode{std::move(code), period, remaining});
}

Reply::Built Reply::passkey_candidates(const Query& query, std::span<const PasskeyRowInput> rows) {
  std::vector<PasskeyRow> copies;
  copies.reserve(rows.size());
  for (const auto& row : rows)
    copies.push_back({std::string(row.id), widened(row.revision), core::SecretText(row.title),
                      core::SecretText(row.user_name), std::string(row.user_handle),
                      std::string(row.credential_id), std::string(row.rp_id)});
  return checked(query, 10, PasskeyCandidates{std::move(copies)});
}

Reply::Built Reply::passkey_assertion(const Query& query, std::string credential_id,
                                      std::string user_handle, std::string authenticator_data,
                                      std::string signature) {
  return checked(query, 11,
                 PasskeyAssertion{std::move(credential_id), std::move(user_handle),
                                  std::move(authenticator_data), std::move(signature)});
}

Reply::Built Reply::passkey_registered(const Query& query, std::string id,
                                       std::string credential_id, std::string attestation_object,
                                       std::int32_t revision) {
  return checked(query, 12,
                 PasskeyRegistered{std::move(id), widened(revision), std::move(credential_id),
                                   std::move(attestation_object)});
}

Reply Reply::denied(const Query& query, DenyReason reason) {
  // The only builder that skips the check and returns a Reply directly. Its format is the query's
  // own, and encode still runs check before anything is sent.
  return Reply{query.format, query.target.request_id, Denied{reason}};
}

std::expected<void, std::string> Reply::check(const Query& query) const {
  // A reply to a query that itself breaks the rules is refused, passing on the query's own
  // refusal.
  if (auto ok = query.validate(); !ok) return ok;
  const bool kind_ok = std::visit([&](const auto& kind) { return kind_rules(kind, query); }, body);
  // Besides the kind's rules, the reply's format and request id must equal the query's.
  if (!kind_ok || format != query.format || request_id != query.target.request_id) return refuse();
  return {};
}

std::expected<core::SecretBytes, std::string> Reply::encode(const Query& query) const {
  if (auto ok = check(query); !ok) return std::unexpected(std::move(ok.error()));
  // The reply is written out only after it passes check, and the size limit applies to the written
  // text.
  core::SecretText json = write_reply(*this);
  // The zeroing buffer wipes an oversized text when it goes.
  if (json.size() > reply_limit) return std::unexpected(std::string(reply_too_large_text));
  return json.to_bytes();
}

}  // namespace native_transport

namespace browser_mode1 {

std::expected<void, std::string> Mode1PendingMeta::validate() const {
  const bool ok =
      native_transport::is_canonical_uuid(request_id) && native_transport::named(app_name, 200) &&
      native_transport::named(vault_name, 200) && !created_at.empty() && created_at.size() <= 64;
  // Every failure gives the one pending sentence, so the caller cannot tell which field failed.
  if (!ok) return std::unexpected(std::string(pending_refusal));
  return {};
}

}  // namespace browser_mode1
