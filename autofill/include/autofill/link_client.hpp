// The AutoFill extension's side of the AutoFill channel: one operation per
// kind of request, each one request frame and one reply frame over a
// connection of its own. Nothing is kept between operations and nothing is
// retried.
//
// Before anything leaves, the channel folder and its socket must be real,
// belong to the effective user and carry no group or other permission bit,
// and the peer must run as the effective user: the client sends passwords
// (save_login) and takes credentials from whoever answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "autofill/link_records.hpp"
#include "vault_client/clock.hpp"
#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

namespace autofill {

using Bytes = std::vector<unsigned char>;

// The application group's container, in the user's home.
inline constexpr std::string_view app_group = "K8WQ2ZV6RM.com.orvane.passwordmanager";

// Where and how long the client talks to the desktop program.
struct LinkSettings {
  // The channel's link.sock; none when the group has no container.
  std::optional<std::filesystem::path> socket_path;
  std::chrono::milliseconds status_limit{3000};
  std::chrono::milliseconds request_limit{65000};
  const platform::Clock* clock = &platform::system_clock();
};

// ~/.local/share/<app group>/autofill/link.sock from the password database's
// home; none without a home.
std::optional<std::filesystem::path> linkSocketPath();
std::filesystem::path linkSocketPath(const std::filesystem::path& home);

// The program's settings: the socket in the user's home, 3 s and 65 s.
LinkSettings default_link_settings();

// The credentials the system's request is completed with.
struct PasswordCredential {
  std::string user;
  core::SecretText password;
};

struct PasskeyAssertionCredential {
  Bytes userHandle;
  std::string relyingParty;
  Bytes signature;
  Bytes clientDataHash;
  Bytes authenticatorData;
  Bytes credentialID;
  bool operator==(const PasskeyAssertionCredential&) const = default;
};

struct PasskeyRegistrationCredential {
  std::string relyingParty;
  Bytes clientDataHash;
  Bytes credentialID;
  Bytes attestationObject;
  bool operator==(const PasskeyRegistrationCredential&) const = default;
};

struct ChannelStatus {
  bool unlocked = false;
  std::optional<std::string> policy;
};

// base64url without "=" (the core's encoder), and the link's lenient
// decoder: "-" and "_" mapped back, "=" added up to a multiple of four,
// then standard base64; empty text is empty bytes.
std::string base64url(std::span<const unsigned char> bytes);
std::optional<Bytes> decode_base64url(std::string_view text);

// One exchange: the reply object of the request body.
std::expected<record::Value, LinkError> linkRoundTrip(const LinkSettings& settings,
                                                      const core::SecretText& request,
                                                      std::chrono::milliseconds limit);

// The reply's request id, format and status; "denied" gives its reason.
std::expected<void, LinkError> checkLinkReply(const record::Value& reply,
                                              std::string_view request_id, std::uint64_t format,
                                              std::string_view status);

// Never fails: any failure reads as (locked, no policy).
ChannelStatus linkChannelStatus(const LinkSettings& settings);

// Login rows ("candidates") or one-time-code rows ("otp_candidates").
enum class CandidateList { passwords, codes };
std::expected<std::vector<Candidate>, LinkError> linkCandidates(const LinkSettings& settings,
                                                                std::string_view origin,
                                                                CandidateList list);

std::expected<PasswordCredential, LinkError> linkFill(const LinkSettings& settings,
                                                      std::string_view origin,
                                                      const Candidate& candidate);

std::expected<void, LinkError> linkSaveLogin(const LinkSettings& settings, std::string_view origin,
                                             std::string_view title, std::string_view user,
                                             const core::SecretText& password);

std::expected<std::vector<PasskeyCandidate>, LinkError> linkPasskeyCandidates(
    const LinkSettings& settings, std::string_view rp_id, const std::vector<Bytes>& allow);

std::expected<PasskeyAssertionCredential, LinkError> linkPasskeyAssert(
    const LinkSettings& settings, std::string_view rp_id, const PasskeyCandidate& candidate,
    std::span<const unsigned char> client_data_hash);

struct RegistrationRequest {
  std::string rpID;
  std::string rpName;
  std::string userName;
  Bytes userHandle;
  Bytes clientDataHash;
  std::vector<std::int64_t> algorithms;
  bool operator==(const RegistrationRequest&) const = default;
};

std::expected<PasskeyRegistrationCredential, LinkError> linkPasskeyRegister(
    const LinkSettings& settings, const RegistrationRequest& request);

std::expected<core::SecretText, LinkError> linkOtpCode(const LinkSettings& settings,
                                                       std::string_view origin,
                                                       const Candidate& candidate);

}  // namespace autofill
