// Link requests for tests of what answers them: a page's target, the fill and
// candidates queries, and a request as the endpoint hands it out, made over a
// socket pair whose client end the test keeps. Header-only; tests that use it
// link the link's component (native_transport).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "link_client.hpp"
#include "vault_client/link_endpoint.hpp"

namespace testing_support {

// A top-level https page with valid ids.
inline browser_fill::BrowserTarget page_target(std::string origin = "https://example.com") {
  browser_fill::BrowserTarget t;
  t.format = 1;
  t.tab_id = 4;
  t.frame_id = 0;
  t.document_id = "6f1c1a9e-2f3b-4d5c-8e7f-0a1b2c3d4e5f";
  t.request_id = "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";
  t.top_origin = t.frame_origin = t.action_origin = std::move(origin);
  return t;
}

inline native_transport::Query fill_query(const browser_fill::BrowserTarget& target, std::string id,
                                          std::uint64_t revision) {
  native_transport::Query q;
  q.operation = native_transport::Operation::fill;
  q.format = 2;
  q.target = target;
  q.id = std::move(id);
  q.revision = revision;
  return q;
}

inline native_transport::Query candidates_query(const browser_fill::BrowserTarget& target) {
  native_transport::Query q;
  q.operation = native_transport::Operation::candidates;
  q.format = 1;
  q.target = target;
  return q;
}

// One accepted request (deadline 65 s from now on `clock`) and the client's
// end of its connection.
struct PairedRequest {
  platform::Fd client;
  std::optional<native_transport::unix_transport::LocalRequest> request;

  // Hands the request over (to the code under test).
  native_transport::unix_transport::LocalRequest take() {
    auto r = std::move(*request);
    request.reset();
    return r;
  }
  // The reply the client received, parsed, or the read's error when none came.
  std::expected<nlohmann::json, std::string> reply() {
    auto body = read_reply(client.get());
    if (!body) return std::unexpected(body.error());
    return nlohmann::json::parse(*body);
  }
  // The server's end was closed and nothing was written.
  bool closed_without_reply() {
    unsigned char byte = 0;
    return ::recv(client.get(), &byte, 1, MSG_DONTWAIT) == 0;
  }
};

inline PairedRequest paired_request(const platform::Clock& clock, native_transport::Query query) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
  PairedRequest p{platform::Fd(fds[1]), std::nullopt};
  p.request.emplace(std::move(query),
                    native_transport::unix_transport::Deadline(
                        clock, clock.uptime_now() + std::chrono::seconds(65)),
                    platform::Fd(fds[0]));
  return p;
}

}  // namespace testing_support
