// The records that travel inside local link queries: the page a query speaks
// for, the login a save offers, and a relying party's request to create a
// passkey (whose keys stand in the query object itself). Only read here; the
// link's clients write them. The values are judged after reading by the link.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

namespace browser_fill {

// The page, frame and request a query speaks for.
struct BrowserTarget {
  std::uint32_t format = 0;
  std::uint32_t tab_id = 0;
  std::uint32_t frame_id = 0;  // 0 is the top-level frame
  std::string document_id;
  std::string request_id;
  std::string top_origin;
  std::string frame_origin;
  std::string action_origin;

  // The link's checks of the target (defined with the link, native_transport):
  // format 1, ids not negative, canonical ids, origins in their serialised
  // https form, the action in the frame's origin, a frame of the top page's
  // site. Failure: the target refusal.
  std::expected<void, std::string> validate() const;

  bool operator==(const BrowserTarget&) const = default;
};

// A login item of the open local vault chosen for a fill. Its texts wipe
// their whole allocation when released, on every path.
struct FillCandidate {
  core::SecretText id;
  core::SecretText title;
  core::SecretText username;
  core::SecretText origin;
  std::uint64_t revision = 0;
};

}  // namespace browser_fill

namespace native_transport {

// The login a save_login or save_check query offers; kept as it came, empty
// texts included. Every text wipes itself when dropped.
struct SaveEntryWire {
  core::SecretText title;
  core::SecretText username;
  core::SecretText password;
  core::SecretText url;

  bool operator==(const SaveEntryWire&) const = default;
};

// A relying party's request to create a passkey.
struct PasskeyRegistration {
  std::string rp_id;
  std::string rp_name;
  std::string user_name;
  std::string user_display_name;
  std::string user_handle;               // base64url
  std::string client_data_hash;          // base64url of 32 bytes
  std::vector<std::int64_t> algorithms;  // COSE identifiers, in the order given

  bool operator==(const PasskeyRegistration&) const = default;
};

// Reads the registration from the key and value pairs that the passkey_register
// reader held back, taking its seven keys out of `pairs` (in any order; a
// repeated or missing one fails). Keys that are not its own stay in `pairs`.
bool take_passkey_registration(std::vector<const record::Value::Member*>& pairs,
                               PasskeyRegistration& out);

}  // namespace native_transport

template <>
struct record::Schema<browser_fill::BrowserTarget> {
  using R = browser_fill::BrowserTarget;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&R::format>("format"),
      field<&R::tab_id>("tab_id"),
      field<&R::frame_id>("frame_id"),
      field<&R::document_id>("document_id"),
      field<&R::request_id>("request_id"),
      field<&R::top_origin>("top_origin"),
      field<&R::frame_origin>("frame_origin"),
      field<&R::action_origin>("action_origin"),
  };
};

template <>
struct record::Schema<native_transport::SaveEntryWire> {
  using R = native_transport::SaveEntryWire;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<&R::title>("title"),
      field<&R::username>("username"),
      field<&R::password>("password"),
      field<&R::url>("url"),
  };
};

// Object form only, and only inside a passkey_register query.
template <>
struct record::Schema<native_transport::PasskeyRegistration> {
  using R = native_transport::PasskeyRegistration;
  static constexpr auto unknown_keys = UnknownKeys::refused;
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field<&R::rp_id>("rp_id"),
      field<&R::rp_name>("rp_name"),
      field<&R::user_name>("user_name"),
      field<&R::user_display_name>("user_display_name"),
      field<&R::user_handle>("user_handle"),
      field<&R::client_data_hash>("client_data_hash"),
      field<&R::algorithms>("algorithms"),
  };
};
