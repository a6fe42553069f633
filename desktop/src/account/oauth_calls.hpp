// What the outside-client commands share: a GET whose JSON reply goes to the
// page as the service sent it, and the last activity moved only by a call
// that succeeded.
#pragma once

#include <string_view>
#include <utility>

#include "desktop/account_road.hpp"
#include "vault_core/record.hpp"

namespace desktop {

// GET `path` with the session's client and token; the reply unchanged.
inline Outcome<record::Value> service_value(AccountJob& job, std::string_view path,
                                            std::size_t limit) {
  auto grant = job.session->auth_grant();
  if (!grant) return std::unexpected(std::move(grant.error()));
  return job.session->client().request_value(http::Method::get, path, &(*grant)->token, nullptr,
                                             limit);
}

// The call's outcome, with the last activity set to now when it succeeded.
template <class T>
Outcome<T> with_activity(AccountJob& job, account::Result<T> outcome) {
  if (outcome) job.state.record_activity(job.clock());
  return outcome;
}

}  // namespace desktop
