// What comes back over the AutoFill link: the rows of a password or
// one-time-code list (Candidate), the rows of a passkey list
// (PasskeyCandidate), and the error of every link operation (LinkError) with
// the sentence the window shows for it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault_core/record.hpp"

namespace autofill {

// One entry offered for a password fill or a one-time code.
struct Candidate {
  std::string id;
  std::uint64_t revision = 0;
  std::string title;
  std::string username;
  std::string origin;
  bool operator==(const Candidate&) const = default;
};

// One passkey offered for an assertion. The user handle and credential id
// stay base64url text until an assertion comes back.
struct PasskeyCandidate {
  std::string id;
  std::uint64_t revision = 0;
  std::string title;
  std::string user_name;
  std::string user_handle;
  std::string credential_id;
  std::string rp_id;
  bool operator==(const PasskeyCandidate&) const = default;
};

class LinkError {
 public:
  enum class Case : std::uint8_t { io, denied, noDesktop, bad };

  static LinkError io(std::string_view detail) { return {Case::io, std::string(detail)}; }
  static LinkError denied(std::string_view reason) { return {Case::denied, std::string(reason)}; }
  static LinkError noDesktop() { return {Case::noDesktop, {}}; }
  static LinkError bad() { return {Case::bad, {}}; }

  Case kind() const noexcept { return kind_; }
  // The io detail or the denied reason; empty for the other cases.
  const std::string& detail() const noexcept { return detail_; }
  // The sentence the window shows.
  std::string description() const;

  bool operator==(const LinkError&) const = default;

 private:
  LinkError(Case kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Case kind_;
  std::string detail_;
};

// A JSON array of rows (unknown keys ignored, every named key required with
// its type, "revision" an integer of 0..2^64-1); one bad row fails the list
// with `bad`.
std::expected<std::vector<Candidate>, LinkError> decode_candidates(const record::Value& rows);
std::expected<std::vector<PasskeyCandidate>, LinkError> decode_passkey_candidates(
    const record::Value& rows);

}  // namespace autofill
