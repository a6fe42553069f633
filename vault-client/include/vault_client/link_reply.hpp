// The link's side of replies: the reply records with their builders, check
// and encoding (declared on Reply), and the credentials rule that both the
// reply check and the fill path apply.
#pragma once

#include <expected>
#include <string>

#include "vault_client/link_query.hpp"
#include "vault_client/link_reply_records.hpp"

namespace native_transport::fill {

// A credentials reply fits its query exactly when the query is a fill
// (format 2) with an id equal to the reply's, the revision and document_id
// echo it, the origin is the page's top origin, the username has at most 300
// characters and the password 1..=32000. Else the format sentence.
std::expected<void, std::string> check_credentials(const Credentials& credentials,
                                                   const Query& query);

// The credentials reply of a fill request: the query's id and revision, the
// page's top origin and document_id, and the login as read at confirmation.
// It must pass check_credentials; the username and password handed in are
// wiped in every case.
std::expected<Reply, std::string> credentials_reply(const Query& query, core::SecretText username,
                                                    core::SecretText password);

}  // namespace native_transport::fill
