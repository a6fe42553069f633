// Link queries: the wire query turned into the query the link acts on, and
// the one validation every reader applies before acting. Every refusal is the
// format sentence; the reader's message, the entry's sentence and the target
// refusal are dropped so that a client learns nothing of the rule it broke.
#include <climits>
#include <type_traits>

#include "text.hpp"
#include "vault_client/link_frames.hpp"
#include "vault_client/link_query.hpp"
#include "vault_core/passkey.hpp"

namespace native_transport {
namespace {

using Refusal = std::unexpected<std::string>;
// Every refusal in this file comes from here, so each failed check yields the same format sentence
// whatever rule was broken.
Refusal refuse() {
  return Refusal(std::string(format_text));
}

// Revisions are unsigned on the query but may not go past the largest signed 32-bit value; with
// revision_ok below, 0 and 2147483648 both fail while 1 and 2147483647 pass.
constexpr std::uint64_t max_revision = INT32_MAX;
// Caps the encoded text before any decoding is tried, so an oversized string is rejected by its
// length alone.
constexpr std::size_t max_base64url_chars = 16384;

bool revision_ok(std::uint64_t revision) {
  return revision >= 1 && revision <= max_revision;
}

// The format number of each operation, in the order of Operation.
constexpr std::uint32_t operation_format(Operation op) {
  // Indexed by the enumerator's position, so the array needs one entry per Operation in
  // declaration order. The reply builders pass the same numbers, because Reply::check refuses a
  // reply whose format differs from the query's; a fill query, for example, must carry 2, which
  // fill::check_credentials also tests.
  constexpr std::uint32_t formats[] = {1, 2, 3, 9, 8, 5, 7, 10, 11, 12, 13, 14};
  return formats[static_cast<std::size_t>(op)];
}

// Only the URL-safe alphabet with no padding is accepted: any '=', '+' or '/' makes the text fail.
bool base64url_alphabet(std::string_view text) {
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The rules of one operation after the common ones (step 4's table).
bool operation_rules(const Query& q) {
  // Each operation admits only its own optional fields; a field present where the operation has no
  // use for it is a refusal, not something quietly ignored.
  const bool no_id = !q.id.has_value();
  const bool no_entry = !q.entry.has_value();
  const bool no_vault = !q.vault_id.has_value();
  switch (q.operation) {
    case Operation::candidates:
      return no_id && no_vault;
    case Operation::fill:
    case Operation::otp_code:
      // Fill and one-time-code requests must name one canonical entry id and a revision in
      // 1..INT32_MAX, and carry no entry or vault.
      return q.id && no_entry && no_vault && is_canonical_uuid(*q.id) && revision_ok(q.revision);
    case Operation::save_login:
      // A save may omit the entry or the vault, but any that is present must be valid;
      // validate_entry's own sentence is dropped here and only its success counts.
      return no_id && (no_entry || browser_account_fill::validate_entry(*q.entry)) &&
             (no_vault || is_canonical_uuid(*q.vault_id));
    case Operation::mode1_pending:
    case Operation::save_targets:
    case Operation::otp_candidates:
      return no_id && no_entry && no_vault;
    case Operation::save_check:
      return q.entry && no_id && no_vault && browser_account_fill::validate_entry(*q.entry);
    case Operation::passkey_candidates: {
      const auto* part = std::get_if<Query::PasskeyCandidates>(&q.passkey);
      // The variant must hold the candidates part; another operation's part, or none, fails here.
      if (part == nullptr || !no_id) return false;
      if (!rp_id_matches_target(q.target.top_origin, part->rp_id)) return false;
      // At most 100 allowed ids, each a non-empty base64url value that decodes within the
      // credential-id bound.
      if (part->allow_credential_ids.size() > 100) return false;
      for (const auto& id : part->allow_credential_ids)
        if (!is_base64url_within(id, passkey::kMaxCredentialIdBytes)) return false;
      return true;
    }
    case Operation::passkey_assert: {
      const auto* part = std::get_if<Query::PasskeyAssert>(&q.passkey);
      return part != nullptr && no_id && is_canonical_uuid(part->id) &&
             revision_ok(part->revision) && is_base64url_32(part->client_data_hash);
    }
    case Operation::passkey_register: {
      const auto* part = std::get_if<PasskeyRegistration>(&q.passkey);
      // Text limits are counted with text::char_count. The user handle must decode to at most 64
      // bytes, and at most 32 algorithms are accepted.
      return part != nullptr && no_id && rp_id_matches_target(q.target.top_origin, part->rp_id) &&
             text::char_count(part->rp_name) <= 200 && text::char_count(part->user_name) <= 300 &&
             text::char_count(part->user_display_name) <= 300 &&
             is_base64url_within(part->user_handle, 64) &&
             is_base64url_32(part->client_data_hash) && part->algorithms.size() <= 32;
    }
    case Operation::channel_status:
      return false;  // decided before the table
  }
  // Reached only when the operation holds a value outside the enumerators listed above.
  return false;
}

bool channel_status_rules(const Query& q) {
  const auto& t = q.target;
  // A channel status carries only a request id: format 7, no optional fields, zero tab and frame,
  // empty origins, and a document id equal to the request id, which from_wire supplies by copying
  // it.
  return q.format == 7 && !q.id && !q.entry && !q.vault_id && !q.on_existing &&
         is_canonical_uuid(t.request_id) && t.document_id == t.request_id && t.tab_id == 0 &&
         t.frame_id == 0 && t.top_origin.empty() && t.frame_origin.empty() &&
         t.action_origin.empty();
}

}  // namespace

bool is_base64url_within(std::string_view text, std::size_t bound) {
  // Empty text fails, so callers that accept an absent value must test for empty first, as
  // optional_base64url does for replies.
  if (text.empty() || text.size() > max_base64url_chars || !base64url_alphabet(text)) return false;
  const auto decoded = passkey::b64_decode(text);
  return decoded && decoded->size() <= bound;
}

bool is_base64url_32(std::string_view text) {
  // Passes only when the decoded value is exactly kClientDataHashBytes long; the decoder alone
  // decides which text is readable.
  const auto decoded = passkey::b64_decode(text);
  return decoded && decoded->size() == passkey::kClientDataHashBytes;
}

Query Query::from_wire(WireQuery wire) {
  Query q;
  // The operation is taken from the wire query before its body is visited; each body kind fills
  // only the fields it carries and leaves the others empty.
  q.operation = wire.operation();
  std::visit(
      [&](auto& body) {
        using T = std::remove_cvref_t<decltype(body)>;
        q.format = body.format;
        if constexpr (std::is_same_v<T, WireQuery::ChannelStatus>) {
          q.target.format = body.format;
          // Copied before request_id is moved on the next line. Reversing the two would copy a
          // moved-from string, and channel_status_rules could then refuse the query.
          q.target.document_id = body.request_id;
          q.target.request_id = std::move(body.request_id);
        } else {
          q.target = std::move(body.target);
        }
        if constexpr (std::is_same_v<T, WireQuery::Fill> || std::is_same_v<T, WireQuery::OtpCode>) {
          q.id = std::move(body.id);
          q.revision = body.revision;
        } else if constexpr (std::is_same_v<T, WireQuery::SaveLogin>) {
          q.entry = std::move(body.entry);
          q.vault_id = std::move(body.vault_id);
          q.on_existing = body.on_existing;
        } else if constexpr (std::is_same_v<T, WireQuery::SaveCheck>) {
          q.entry = std::move(body.entry);
        } else if constexpr (std::is_same_v<T, WireQuery::PasskeyCandidates>) {
          q.passkey =
              PasskeyCandidates{std::move(body.rp_id), std::move(body.allow_credential_ids)};
        } else if constexpr (std::is_same_v<T, WireQuery::PasskeyAssert>) {
          q.passkey =
              PasskeyAssert{std::move(body.id), std::move(body.client_data_hash), body.revision};
        } else if constexpr (std::is_same_v<T, WireQuery::PasskeyRegister>) {
          q.passkey = std::move(body.registration);
        }
      },
      wire.body);
  return q;
}

std::expected<Query, std::string> Query::parse(std::span<const unsigned char> body) {
  // Size is checked before reading, so an empty or over-limit body never reaches the reader.
  if (body.empty() || body.size() > request_limit) return refuse();
  auto wire = WireQuery::read(body);
  if (!wire) return refuse();
  Query q = from_wire(std::move(*wire));
  // A query that reads but breaks a rule is refused in the same words as one that cannot be read.
  if (auto ok = q.validate(); !ok) return std::unexpected(std::move(ok.error()));
  return q;
}

std::expected<void, std::string> Query::validate() const {
  // Channel status returns before the general checks, so the format table, the passkey test and
  // target.validate never apply to it.
  if (operation == Operation::channel_status) {
    if (!channel_status_rules(*this)) return refuse();
    return {};
  }
  if (on_existing && operation != Operation::save_login) return refuse();
  const bool passkey_operation = operation_name().starts_with("passkey_");
  // A passkey operation must carry a passkey part, and every other operation must leave the
  // variant empty; a mismatch either way is refused.
  if (passkey_operation != !std::holds_alternative<std::monostate>(passkey)) return refuse();
  if (format != operation_format(operation)) return refuse();
  if (!operation_rules(*this)) return refuse();
  if (!target.validate()) return refuse();
  return {};
}

}  // namespace native_transport
