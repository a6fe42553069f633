/*
 * Client half of the AutoFill link. Each public operation builds one JSON request with
 * record::Writer and hands it to linkRoundTrip, which checks the channel, connects, checks the
 * peer's user id, sends a four-byte little-endian length and the body, and reads one framed reply
 * under a single deadline. exchange then has checkLinkReply confirm the echoed request id, format
 * and status. Each operation checks its own reply fields against what it asked for (origin, entry
 * id, relying party, credential id) and reports any mismatch as LinkError::bad. linkChannelStatus
 * is the only operation that turns every failure into a default value instead of an error.
 */
#include "autofill/link_client.hpp"

#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "vault_client/link_endpoint.hpp"
#include "vault_client/link_frames.hpp"
#include "vault_client/link_stdio.hpp"
#include "vault_client/platform_file.hpp"
#include "vault_client/platform_socket.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/uuid.hpp"

namespace autofill {
namespace {

namespace fs = std::filesystem;
using native_transport::unix_transport::Deadline;
using native_transport::unix_transport::IoError;
using native_transport::unix_transport::IoKind;

// Replies longer than this (256 KiB) are rejected before a buffer is allocated for them.
constexpr std::uint64_t reply_limit = 262144;

// The detail of a failed write or read: a deadline that passed, or the
// operation itself.
LinkError io_failure(const IoError& error, std::string_view operation) {
  // Time-outs from writing or reading get the same detail text as a connect that runs out of time,
  // so the window shows one sentence for every expired deadline.
  if (error.kind == IoKind::TimedOut) return LinkError::io("超时");
  return LinkError::io(operation);
}

// The folder and the socket, checked before anything is sent. A missing
// folder is a missing socket: the desktop program is not serving.
std::expected<void, LinkError> check_channel(const fs::path& socket_path) {
  // lstat does not follow a symlink, so a link planted in place of the folder or the socket is
  // judged as a link and not as its target.
  struct stat st {};
  for (const fs::path& path : {socket_path.parent_path(), socket_path}) {
    if (::lstat(path.c_str(), &st) != 0) {
      // ENOTDIR is treated like ENOENT: a path whose folder is missing or is not a folder means
      // nobody is listening. Any other lstat failure gets the same detail as a failed ownership or
      // permission check.
      if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(LinkError::noDesktop());
      return std::unexpected(LinkError::io("权限"));
    }
  }
  namespace ut = native_transport::unix_transport;
  // The folder is checked before the socket. Both checks must pass; there is no partial
  // acceptance.
  if (!ut::check_link_directory(socket_path.parent_path()) || !ut::check_socket_file(socket_path))
    return std::unexpected(LinkError::io("权限"));
  return {};
}

// Connects within the deadline. Linux makes a connect to a full backlog wait
// (where macOS refuses) for as long as the socket's send time-out allows.
std::expected<platform::Fd, LinkError> connect_before(const fs::path& socket_path,
                                                      const Deadline& deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = socket_path.native();
  // sun_path also needs room for the terminating zero that the zero-initialised address supplies,
  // so a path exactly as long as the array is rejected.
  if (path.size() >= sizeof address.sun_path) return std::unexpected(LinkError::io("路径过长"));
  platform::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::unexpected(LinkError::io("socket"));
  platform::suppress_sigpipe(socket.get());
  std::memcpy(address.sun_path, path.data(), path.size());

  // The loop runs again only on EINTR. Each pass reloads the send time-out from what is left of
  // the shared deadline, so a retried connect waits no longer than the original limit.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline.remaining());
    if (left <= std::chrono::microseconds::zero()) return std::unexpected(LinkError::io("超时"));
    timeval wait{};
    // Example: 2 500 000 µs left gives tv_sec 2 and tv_usec 500000.
    wait.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
    wait.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0)
      return std::unexpected(LinkError::io("socket"));
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      return socket;
    if (errno == EINTR) continue;
    // With SO_SNDTIMEO set, a blocking connect that runs out of time fails with one of these
    // codes, so they mean the deadline passed. Every other error, such as a refused connection, is
    // read as no desktop program.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS)
      return std::unexpected(LinkError::io("超时"));
    return std::unexpected(LinkError::noDesktop());
  }
}

std::string new_request_id() {
  return core::new_identifier();
}

// The target object of one request; its request id is the exchange's.
std::string write_target(record::Writer& w, std::string_view origin) {
  // The request id is generated first and returned, because the reply must echo it. document_id is
  // a second, independent identifier that is never checked.
  const std::string request_id = new_request_id();
  w.key("target");
  w.begin_object();
  w.key("action_origin");
  w.text(origin);
  w.key("document_id");
  w.text(new_request_id());
  w.key("format");
  // The target's own format is always 1, whatever format the enclosing request uses. The three
  // origin keys all carry the one origin passed in.
  w.unsigned_integer(1);
  w.key("frame_id");
  w.unsigned_integer(0);
  w.key("frame_origin");
  w.text(origin);
  w.key("request_id");
  w.text(request_id);
  w.key("tab_id");
  w.unsigned_integer(0);
  w.key("top_origin");
  w.text(origin);
  w.end_object();
  return request_id;
}

// The start of every request but the channel status: format, operation and
// a fresh target. The caller adds its keys and ends the object.
std::string begin_request(record::Writer& w, std::uint64_t format, std::string_view operation,
                          std::string_view origin) {
  // The object is left open. exchange closes it once the caller has added its keys, so a caller
  // that skips exchange must end the object itself.
  w.begin_object();
  w.key("format");
  w.unsigned_integer(format);
  w.key("operation");
  w.text(operation);
  return write_target(w, origin);
}

// A member as text; a missing member or one of another type is empty text.
std::string_view text_or_empty(const record::Value& object, std::string_view key) {
  // Unlike text_member, this cannot tell a missing key from an empty text, which is why it is used
  // only where empty text is an acceptable answer.
  const record::Value* value = object.find(key);
  return value != nullptr && value->is_text() ? value->text_view() : std::string_view();
}

const record::Value* text_member(const record::Value& object, std::string_view key) {
  const record::Value* value = object.find(key);
  return value != nullptr && value->is_text() ? value : nullptr;
}

// One exchange, then the reply's echo and status.
std::expected<record::Value, LinkError> exchange(const LinkSettings& settings,
                                                 record::Writer& request,
                                                 std::string_view request_id, std::uint64_t format,
                                                 std::string_view status) {
  // Closing the object here is what completes the request body. take() moves the text into a
  // SecretText, so password fields written by the caller stay in zeroing memory.
  request.end_object();
  const core::SecretText body = request.take();
  // Every operation except the channel status uses the longer request limit, since the desktop
  // program may wait on the user before replying.
  auto reply = linkRoundTrip(settings, body, settings.request_limit);
  if (!reply) return std::unexpected(reply.error());
  if (auto checked = checkLinkReply(*reply, request_id, format, status); !checked)
    return std::unexpected(checked.error());
  return reply;
}

// A byte string that must be present: non-empty base64url.
std::expected<Bytes, LinkError> required_bytes(const record::Value& reply, std::string_view key) {
  // An absent key reads as empty text, which decodes to empty bytes and is rejected below.
  // Missing, empty and undecodable values therefore all fail as bad.
  auto bytes = decode_base64url(text_or_empty(reply, key));
  if (!bytes || bytes->empty()) return std::unexpected(LinkError::bad());
  return std::move(*bytes);
}

// A one-time code passes only if every character is a Unicode number (decimal digit, letter number
// or other number) and there are 6 to 8 of them. Examples: "123456" passes, "12345" is too short,
// and "12a456" fails on the letter.
bool numeric_code(std::string_view code) {
  std::size_t count = 0;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(code.size());) {
    UChar32 c = 0;
    U8_NEXT(code.data(), i, static_cast<std::int32_t>(code.size()), c);
    // U8_NEXT yields a negative code point for ill-formed UTF-8, so malformed bytes reject the
    // code rather than being skipped.
    if (c < 0) return false;
    const auto type = u_charType(c);
    if (type != U_DECIMAL_DIGIT_NUMBER && type != U_LETTER_NUMBER && type != U_OTHER_NUMBER)
      return false;
    ++count;
  }
  return count >= 6 && count <= 8;
}

}  // namespace

std::filesystem::path linkSocketPath(const std::filesystem::path& home) {
  // Example: home /home/u gives /home/u/.local/share/<app group>/autofill/link.sock.
  return home / ".local/share" / app_group / "autofill/link.sock";
}

std::optional<std::filesystem::path> linkSocketPath() {
  auto home = native_transport::unix_transport::home_directory();
  if (!home) return std::nullopt;
  return linkSocketPath(*home);
}

LinkSettings default_link_settings() {
  // Only the socket path is filled in. The limits and clock keep the struct's defaults of 3000 ms,
  // 65000 ms and the system clock.
  LinkSettings settings;
  settings.socket_path = linkSocketPath();
  return settings;
}

std::string base64url(std::span<const unsigned char> bytes) {
  return core::base64url_encode(bytes);
}

std::optional<Bytes> decode_base64url(std::string_view text) {
  if (text.empty()) return Bytes{};
  // One leftover character holds just 6 bits and cannot finish a byte, so no padding can make such
  // text valid.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard(text);
  std::ranges::replace(standard, '-', '+');
  std::ranges::replace(standard, '_', '/');
  while (standard.size() % 4 != 0) standard.push_back('=');
  // Example: "QQ" is padded to "QQ==", the buffer gets 3 bytes, and the decoder reports length 1,
  // to which the buffer is then trimmed.
  Bytes out(standard.size() / 4 * 3);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), standard.data(), standard.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

std::expected<record::Value, LinkError> linkRoundTrip(const LinkSettings& settings,
                                                      const core::SecretText& request,
                                                      std::chrono::milliseconds limit) {
  // These checks run before the deadline starts, so neither the filesystem checks nor a rejected
  // path count against the time limit.
  if (!settings.socket_path) return std::unexpected(LinkError::io("找不到共享容器"));
  const fs::path& socket_path = *settings.socket_path;
  if (socket_path.native().size() >= sizeof(sockaddr_un::sun_path))
    return std::unexpected(LinkError::io("路径过长"));
  if (auto checked = check_channel(socket_path); !checked) return std::unexpected(checked.error());

  // A single deadline covers connect, write and read together. A slow connect therefore leaves
  // less time for the reply.
  const Deadline deadline = Deadline::after(*settings.clock, limit);
  auto socket = connect_before(socket_path, deadline);
  if (!socket) return std::unexpected(socket.error());
  // The peer's user id is checked before any byte is written, so a request such as save_login
  // never reaches a process run by another user.
  if (!native_transport::stdio::check_peer_uid(socket->get()))
    return std::unexpected(LinkError::io("权限"));

  namespace ut = native_transport::unix_transport;
  const ut::Connection connection{socket->get(), deadline};
  // Frame header: the body length as four little-endian bytes. Example: 300 is sent as 0x2C 0x01
  // 0x00 0x00.
  const auto length = static_cast<std::uint32_t>(request.size());
  std::array<unsigned char, 4> header{
      static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
      static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  if (auto sent = ut::write_all_until(connection, header); !sent)
    return std::unexpected(io_failure(sent.error(), "写入"));
  if (auto sent = ut::write_all_until(connection, request.bytes()); !sent)
    return std::unexpected(io_failure(sent.error(), "写入"));

  ut::Timed reader(connection);
  // The reply reuses the header array for its own four-byte length, which is decoded the same
  // little-endian way just below.
  if (auto got = reader.read_exact(header); !got)
    return std::unexpected(io_failure(got.error(), "读取"));
  const std::uint32_t reply_length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                                     std::uint32_t{header[2]} << 16 |
                                     std::uint32_t{header[3]} << 24;
  // A zero length is rejected as well as an oversized one, because an empty reply cannot hold the
  // object every operation expects.
  if (reply_length == 0 || reply_length > reply_limit) return std::unexpected(LinkError::bad());
  core::SecretBytes body(reply_length);
  if (auto got = reader.read_exact(body.span()); !got)
    return std::unexpected(io_failure(got.error(), "读取"));

  auto reply = record::parse(body.span());
  // Anything other than a JSON object, including a valid array or scalar, counts as a bad reply.
  if (!reply || !reply->is_object()) return std::unexpected(LinkError::bad());
  return std::move(*reply);
}

std::expected<void, LinkError> checkLinkReply(const record::Value& reply,
                                              std::string_view request_id, std::uint64_t format,
                                              std::string_view status) {
  const record::Value* id = text_member(reply, "request_id");
  // The id is compared first. A reply to some other request is rejected as bad before its status
  // is read, even if it says denied.
  if (id == nullptr || id->text_view() != request_id) return std::unexpected(LinkError::bad());
  const record::Value* number = reply.find("format");
  // The format may arrive as an unsigned integer or as a floating number of equal value. Either
  // form is accepted, so 2 and 2.0 both match format 2.
  const bool format_ok =
      number != nullptr && ((number->type() == record::Value::Type::unsigned_integer &&
                             number->as_unsigned() == format) ||
                            (number->type() == record::Value::Type::number &&
                             number->as_number() == static_cast<double>(format)));
  if (!format_ok) return std::unexpected(LinkError::bad());
  const record::Value* said = text_member(reply, "status");
  // A denial is recognised whatever status the caller expected. A missing or non-text reason
  // becomes "unknown".
  if (said != nullptr && said->text_view() == "denied") {
    const record::Value* reason = text_member(reply, "reason");
    return std::unexpected(LinkError::denied(reason != nullptr ? reason->text_view() : "unknown"));
  }
  if (said == nullptr || said->text_view() != status) return std::unexpected(LinkError::bad());
  return {};
}

ChannelStatus linkChannelStatus(const LinkSettings& settings) {
  // The channel status has no target object and is not passed through checkLinkReply, so the
  // format of its reply is never checked.
  const std::string request_id = new_request_id();
  record::Writer w;
  w.begin_object();
  w.key("format");
  w.unsigned_integer(7);
  w.key("operation");
  w.text("channel_status");
  w.key("request_id");
  w.text(request_id);
  w.end_object();
  // The status limit is used here, so a program that does not answer turns into "locked" after a
  // short wait.
  const auto reply = linkRoundTrip(settings, w.take(), settings.status_limit);
  // Any failure, including a wrong echo or status, returns the default ChannelStatus: locked, with
  // no policy.
  if (!reply || text_or_empty(*reply, "request_id") != request_id ||
      text_or_empty(*reply, "status") != "channel_status")
    return {};
  ChannelStatus status;
  // Only the exact text "unlocked" unlocks. A missing or differing state reads as locked.
  status.unlocked = text_or_empty(*reply, "state") == "unlocked";
  if (const record::Value* policy = text_member(*reply, "policy"))
    status.policy = std::string(policy->text_view());
  return status;
}

std::expected<std::vector<Candidate>, LinkError> linkCandidates(const LinkSettings& settings,
                                                                std::string_view origin,
                                                                CandidateList list) {
  // Example: codes sends format 13 and "otp_candidates", passwords send format 1 and "candidates".
  // The reply's status must equal the operation name, and both lists come back under the
  // "candidates" key.
  const bool codes = list == CandidateList::codes;
  const std::uint64_t format = codes ? 13 : 1;
  const std::string_view operation = codes ? "otp_candidates" : "candidates";
  record::Writer w;
  const std::string request_id = begin_request(w, format, operation, origin);
  auto reply = exchange(settings, w, request_id, format, operation);
  if (!reply) return std::unexpected(reply.error());

  const record::Value* rows_value = reply->find("candidates");
  // A reply without the key is an empty list rather than an error.
  if (rows_value == nullptr) return std::vector<Candidate>{};
  auto rows = decode_candidates(*rows_value);
  if (!rows) return std::unexpected(rows.error());
  for (const Candidate& row : *rows) {
    // Every row must belong to the requested origin. Password rows must also have a title, while
    // code rows may have an empty one.
    if (row.origin != origin || (!codes && row.title.empty()))
      return std::unexpected(LinkError::bad());
  }
  return rows;
}

std::expected<PasswordCredential, LinkError> linkFill(const LinkSettings& settings,
                                                      std::string_view origin,
                                                      const Candidate& candidate) {
  record::Writer w;
  const std::string request_id = begin_request(w, 2, "fill", origin);
  w.key("id");
  w.text(candidate.id);
  w.key("revision");
  w.unsigned_integer(candidate.revision);
  auto reply = exchange(settings, w, request_id, 2, "credentials");
  if (!reply) return std::unexpected(reply.error());

  const record::Value* credentials = reply->find("credentials");
  if (credentials == nullptr || !credentials->is_object()) return std::unexpected(LinkError::bad());
  const record::Value* id = text_member(*credentials, "id");
  const record::Value* from = text_member(*credentials, "origin");
  const record::Value* user = text_member(*credentials, "username");
  const record::Value* password = text_member(*credentials, "password");
  // The entry id and origin must echo the request, and the password must be non-empty. The
  // username may be empty.
  if (id == nullptr || id->text_view() != candidate.id || from == nullptr ||
      from->text_view() != origin || user == nullptr || password == nullptr ||
      password->text_view().empty())
    return std::unexpected(LinkError::bad());
  return PasswordCredential{std::string(user->text_view()),
                            core::SecretText(password->text_view())};
}

std::expected<void, LinkError> linkSaveLogin(const LinkSettings& settings, std::string_view origin,
                                             std::string_view title, std::string_view user,
                                             const core::SecretText& password) {
  record::Writer w;
  const std::string request_id = begin_request(w, 3, "save_login", origin);
  w.key("entry");
  w.begin_object();
  w.key("password");
  w.text(password.view());
  w.key("title");
  w.text(title);
  w.key("url");
  w.text(std::string(origin) + "/");
  w.key("username");
  w.text(user);
  w.end_object();
  // Only the status "saved" is checked. No other field of the reply is read.
  auto reply = exchange(settings, w, request_id, 3, "saved");
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<std::vector<PasskeyCandidate>, LinkError> linkPasskeyCandidates(
    const LinkSettings& settings, std::string_view rp_id, const std::vector<Bytes>& allow) {
  record::Writer w;
  const std::string request_id =
      begin_request(w, 10, "passkey_candidates", "https://" + std::string(rp_id));
  w.key("allow_credential_ids");
  w.begin_array();
  // The allowed credential ids travel as base64url text. An empty list is sent as an empty array.
  for (const Bytes& id : allow) w.text(base64url(id));
  w.end_array();
  w.key("rp_id");
  w.text(rp_id);
  auto reply = exchange(settings, w, request_id, 10, "passkey_candidates");
  if (!reply) return std::unexpected(reply.error());

  const record::Value* rows_value = reply->find("candidates");
  if (rows_value == nullptr) return std::vector<PasskeyCandidate>{};
  auto rows = decode_passkey_candidates(*rows_value);
  if (!rows) return std::unexpected(rows.error());
  for (const PasskeyCandidate& row : *rows) {
    // A row for any other relying party fails the whole list.
    if (row.rp_id != rp_id) return std::unexpected(LinkError::bad());
  }
  return rows;
}

std::expected<PasskeyAssertionCredential, LinkError> linkPasskeyAssert(
    const LinkSettings& settings, std::string_view rp_id, const PasskeyCandidate& candidate,
    std::span<const unsigned char> client_data_hash) {
  record::Writer w;
  const std::string request_id =
      begin_request(w, 11, "passkey_assert", "https://" + std::string(rp_id));
  w.key("client_data_hash");
  w.text(base64url(client_data_hash));
  w.key("id");
  w.text(candidate.id);
  w.key("revision");
  w.unsigned_integer(candidate.revision);
  auto reply = exchange(settings, w, request_id, 11, "passkey_assertion");
  if (!reply) return std::unexpected(reply.error());

  auto credential_id = required_bytes(*reply, "credential_id");
  if (!credential_id) return std::unexpected(credential_id.error());
  // The returned credential id must equal the candidate's own id once both are decoded, so an
  // assertion made with a different passkey is refused.
  const auto chosen = decode_base64url(candidate.credential_id);
  if (!chosen || *chosen != *credential_id) return std::unexpected(LinkError::bad());
  auto signature = required_bytes(*reply, "signature");
  if (!signature) return std::unexpected(signature.error());
  auto authenticator_data = required_bytes(*reply, "authenticator_data");
  if (!authenticator_data) return std::unexpected(authenticator_data.error());
  // The user handle is optional. A missing or undecodable handle becomes empty bytes rather than a
  // failure.
  auto user_handle = decode_base64url(text_or_empty(*reply, "user_handle"));

  return PasskeyAssertionCredential{
      .userHandle = user_handle ? std::move(*user_handle) : Bytes{},
      .relyingParty = std::string(rp_id),
      .signature = std::move(*signature),
      .clientDataHash = Bytes(client_data_hash.begin(), client_data_hash.end()),
      .authenticatorData = std::move(*authenticator_data),
      .credentialID = std::move(*credential_id),
  };
}

std::expected<PasskeyRegistrationCredential, LinkError> linkPasskeyRegister(
    const LinkSettings& settings, const RegistrationRequest& request) {
  record::Writer w;
  const std::string request_id =
      begin_request(w, 12, "passkey_register", "https://" + request.rpID);
  w.key("algorithms");
  w.begin_array();
  for (const std::int64_t algorithm : request.algorithms) w.signed_integer(algorithm);
  w.end_array();
  w.key("client_data_hash");
  w.text(base64url(request.clientDataHash));
  w.key("rp_id");
  w.text(request.rpID);
  w.key("rp_name");
  w.text(request.rpName);
  // The one userName fills both the user name and the display name.
  w.key("user_display_name");
  w.text(request.userName);
  w.key("user_handle");
  w.text(base64url(request.userHandle));
  w.key("user_name");
  w.text(request.userName);
  auto reply = exchange(settings, w, request_id, 12, "passkey_registered");
  if (!reply) return std::unexpected(reply.error());

  // The credential id and attestation object must both be present and non-empty. The relying party
  // and client data hash are taken from the request.
  auto credential_id = required_bytes(*reply, "credential_id");
  if (!credential_id) return std::unexpected(credential_id.error());
  auto attestation = required_bytes(*reply, "attestation_object");
  if (!attestation) return std::unexpected(attestation.error());
  return PasskeyRegistrationCredential{
      .relyingParty = request.rpID,
      .clientDataHash = request.clientDataHash,
      .credentialID = std::move(*credential_id),
      .attestationObject = std::move(*attestation),
  };
}

std::expected<core::SecretText, LinkError> linkOtpCode(const LinkSettings& settings,
                                                       std::string_view origin,
                                                       const Candidate& candidate) {
  record::Writer w;
  const std::string request_id = begin_request(w, 14, "otp_code", origin);
  w.key("id");
  w.text(candidate.id);
  w.key("revision");
  w.unsigned_integer(candidate.revision);
  auto reply = exchange(settings, w, request_id, 14, "otp_code");
  if (!reply) return std::unexpected(reply.error());
  const record::Value* code = text_member(*reply, "code");
  // Only a code of 6 to 8 numeric characters is accepted. Anything else, including a missing code,
  // is a bad reply.
  if (code == nullptr || !numeric_code(code->text_view())) return std::unexpected(LinkError::bad());
  return core::SecretText(code->text_view());
}

}  // namespace autofill
