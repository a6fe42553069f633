// The credentials reply of a fill, built from the login as read at
// confirmation and held to the credentials rule before it may be written.
#include "vault_client/link_frames.hpp"
#include "vault_client/link_reply.hpp"

namespace native_transport::fill {

std::expected<Reply, std::string> credentials_reply(const Query& query, core::SecretText username,
                                                    core::SecretText password) {
  // The two texts are owned here: they wipe themselves on every return.
  if (!query.id) return std::unexpected(std::string(format_text));
  Credentials credentials{*query.id,           query.revision,      query.target.top_origin,
                          std::move(username), std::move(password), query.target.document_id};
  if (auto ok = check_credentials(credentials, query); !ok) return std::unexpected(ok.error());
  return Reply{query.format, query.target.request_id,
               Reply::CredentialsReply{std::move(credentials)}};
}

}  // namespace native_transport::fill
