// A link request as the link acts on it: parsed from one request frame's body
// and validated, together with the rules it is judged by (canonical ids,
// base64url values, origins, sites and relying parties). Every refusal of a
// query is the one format sentence, whatever rule was broken.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vault_client/link_query_records.hpp"
#include "vault_client/link_target_records.hpp"
#include "vault_core/secret.hpp"

namespace browser_fill {

// Refusal of a target or origin, passed on only by the plan builders.
inline constexpr std::string_view target_refusal =
    "填充目标无效；只支持本网站（含同站内嵌登录框）的 HTTPS 表单。";

// The ASCII serialisation of an https URL's origin ("https://host[:port]"),
// or the target refusal.
std::expected<std::string, std::string> parse_origin(std::string_view text);

// Whether two origins (or URLs) are of the same site: same IP address, or the
// same registrable domain, or equal hosts when either has none. Schemes and
// ports play no part.
bool same_site(std::string_view a, std::string_view b);

// A lower-case hyphenated UUID that is not nil.
bool is_canonical_uuid(std::string_view text);

}  // namespace browser_fill

namespace browser_account_fill {

// The login to save or check. Its texts wipe themselves when dropped.
struct SaveEntry {
  core::SecretText title;
  core::SecretText username;
  core::SecretText password;
  core::SecretText url;

  static SaveEntry from_wire(const native_transport::SaveEntryWire& wire);

  // Title 1..=200 characters (not blank), username at most 300, password
  // 1..=32000, url an https origin; each fault has its own sentence.
  std::expected<void, std::string> validate() const;
};

// The same rules on a query's entry, without copying it.
std::expected<void, std::string> validate_entry(const native_transport::SaveEntryWire& entry);

}  // namespace browser_account_fill

namespace native_transport {

// One function under both names.
using browser_fill::is_canonical_uuid;

// 1..=16384 characters of the base64url alphabet (no padding) that decode to
// at most `bound` bytes.
bool is_base64url_within(std::string_view text, std::size_t bound);
// Decodes to exactly 32 bytes.
bool is_base64url_32(std::string_view text);

// Whether a relying-party id may serve the page: a valid id equal to the top
// origin's host, or a registrable domain (never a bare public suffix) that
// the host ends in after a ".".
bool rp_id_matches_target(std::string_view top_origin, std::string_view rp_id);

struct Query {
  struct PasskeyCandidates {
    std::string rp_id;
    std::vector<std::string> allow_credential_ids;
  };
  struct PasskeyAssert {
    std::string id;
    std::string client_data_hash;
    std::uint64_t revision = 0;
  };
  using PasskeyPart =
      std::variant<std::monostate, PasskeyCandidates, PasskeyAssert, PasskeyRegistration>;

  Operation operation = Operation::candidates;
  std::uint32_t format = 0;
  // For channel_status a made-up target: format 7, ids 0, document_id and
  // request_id both the received request_id, empty origins.
  browser_fill::BrowserTarget target;
  std::optional<std::string> id;  // fill, otp_code
  std::uint64_t revision = 0;     // fill, otp_code
  std::optional<SaveEntryWire> entry;
  std::optional<std::string> vault_id;
  std::optional<OnExisting> on_existing;
  PasskeyPart passkey;

  std::string_view operation_name() const noexcept {
    return native_transport::operation_name(operation);
  }

  // Reads and validates one request body (1..=16384 bytes).
  static std::expected<Query, std::string> parse(std::span<const unsigned char> body);
  // Builds the query from a read wire query without validating it.
  static Query from_wire(WireQuery wire);

  // Every rule of the operation, the target included; the format sentence on
  // any failure.
  std::expected<void, std::string> validate() const;
};

}  // namespace native_transport
