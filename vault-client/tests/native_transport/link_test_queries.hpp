// A valid query of every operation, for tests to break one rule at a time.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vault_client/link_query.hpp"
#include "vault_core/base64url.hpp"

namespace link_test {

// Canonical lower-case ids, kept distinct so tests can tell document, request and item ids apart.
inline const std::string kDocument = "11111111-1111-4111-8111-111111111111";
inline const std::string kRequest = "22222222-2222-4222-8222-222222222222";
inline const std::string kItem = "33333333-3333-4333-8333-333333333333";
inline const std::string kTop = "https://example.com";

// Base64url text of `bytes` bytes, each of value 7, for fields whose decoded length is checked.
inline std::string b64_of_size(std::size_t bytes) {
  return core::base64url_encode(std::vector<unsigned char>(bytes, 7));
}

// Target format 1 with frame_id 0 and one origin for top, frame and action, the shape accepted for
// a top frame.
inline nlohmann::json target_json() {
  return {{"format", 1},
          {"tab_id", 7},
          {"frame_id", 0},
          {"document_id", kDocument},
          {"request_id", kRequest},
          {"top_origin", kTop},
          {"frame_origin", kTop},
          {"action_origin", kTop}};
}

// The body of a valid query of the operation.
inline nlohmann::json query_json(std::string_view operation) {
  using nlohmann::json;
  const json entry = {{"title", "Mail"},
                      {"username", "ann"},
                      {"password", "secret"},
                      {"url", "https://example.com/login"}};
  // Every operation except channel_status shares this core: its name, its own format number and
  // the target.
  const auto base = [&](int format) {
    return json{{"operation", operation}, {"format", format}, {"target", target_json()}};
  };
  if (operation == "candidates") return base(1);
  if (operation == "fill" || operation == "otp_code") {
    // fill and otp_code carry the same item reference and differ only in format, 2 or 14.
    json q = base(operation == "fill" ? 2 : 14);
    q["id"] = kItem;
    q["revision"] = 5;
    return q;
  }
  if (operation == "save_login") {
    json q = base(3);
    q["entry"] = entry;
    return q;
  }
  if (operation == "save_check") {
    json q = base(9);
    q["entry"] = entry;
    return q;
  }
  if (operation == "mode1_pending") return base(5);
  if (operation == "save_targets") return base(8);
  if (operation == "otp_candidates") return base(13);
  // channel_status carries no target, only a request_id.
  if (operation == "channel_status")
    return {{"operation", "channel_status"}, {"format", 7}, {"request_id", kRequest}};
  if (operation == "passkey_candidates") {
    json q = base(10);
    q["rp_id"] = "example.com";
    q["allow_credential_ids"] = json::array({b64_of_size(32)});
    return q;
  }
  if (operation == "passkey_assert") {
    json q = base(11);
    q["id"] = kItem;
    q["revision"] = 5;
    q["client_data_hash"] = b64_of_size(32);
    return q;
  }
  // Any name not matched above falls through to a passkey_register query.
  json q = base(12);  // passkey_register
  q["rp_id"] = "example.com";
  q["rp_name"] = "Example";
  q["user_name"] = "ann";
  q["user_display_name"] = "Ann";
  q["user_handle"] = b64_of_size(16);
  q["client_data_hash"] = b64_of_size(32);
  // Two algorithm numbers, well inside the 32 the parser allows.
  q["algorithms"] = json::array({-7, -257});
  return q;
}

// Views the text's bytes as the unsigned span that Query::parse takes.
inline std::expected<native_transport::Query, std::string> parse_json(std::string_view body) {
  return native_transport::Query::parse(
      {reinterpret_cast<const unsigned char*>(body.data()), body.size()});
}

// A parsed valid query of the operation.
inline native_transport::Query query_of(std::string_view operation) {
  auto q = parse_json(query_json(operation).dump());
  // A helper meant to yield a valid query has no test to fail, so an invalid one ends the program.
  if (!q) std::abort();
  return std::move(*q);
}

}  // namespace link_test
