// The credentials reply of a fill, and the rule every credentials reply must
// keep before it is written.
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>

#include "vault_client/link_frames.hpp"
#include "vault_client/link_reply.hpp"

namespace native_transport::fill {

namespace {

constexpr std::size_t max_username_chars = 300;
constexpr std::size_t max_password_chars = 32000;

std::unexpected<std::string> refused() {
  return std::unexpected(std::string(format_text));
}

// Unicode scalar values; an ill-formed sequence counts as one.
std::size_t characters(std::string_view utf8) {
  std::size_t count = 0;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(utf8.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(utf8.data(), i, length, c);
    ++count;
  }
  return count;
}

}  // namespace

std::expected<void, std::string> check_credentials(const Credentials& credentials,
                                                   const Query& query) {
  if (query.format != 2 || query.operation != Operation::fill || !query.id) return refused();
  if (credentials.id != *query.id || credentials.revision != query.revision ||
      credentials.document_id != query.target.document_id ||
      credentials.origin != query.target.top_origin)
    return refused();
  if (characters(credentials.username.view()) > max_username_chars) return refused();
  const std::size_t password = characters(credentials.password.view());
  if (password < 1 || password > max_password_chars) return refused();
  return {};
}

std::expected<Reply, std::string> credentials_reply(const Query& query, core::SecretText username,
                                                    core::SecretText password) {
  // The two texts are owned here: they wipe themselves on every return.
  if (!query.id) return refused();
  Credentials credentials{*query.id,           query.revision,      query.target.top_origin,
                          std::move(username), std::move(password), query.target.document_id};
  if (auto ok = check_credentials(credentials, query); !ok) return std::unexpected(ok.error());
  return Reply{query.format, query.target.request_id,
               Reply::CredentialsReply{std::move(credentials)}};
}

}  // namespace native_transport::fill
