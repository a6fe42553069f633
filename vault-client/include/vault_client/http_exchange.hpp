// The one HTTP exchange that both service clients use, on libcurl: no proxy
// from any source, no redirects followed, the allowed schemes fixed per
// client, and a reply read into a zeroing buffer only while its status and
// its size allow it. A reply whose announced length is over the limit is
// refused unread.
//
// A Transport keeps idle transfer handles for reuse (open connections, TLS
// sessions). Copies share them; any number of threads may exchange at once,
// each on a handle of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "vault_core/secret.hpp"

namespace http {

enum class Method { get, post, put, del, patch };

// What a client fixes for every request it sends.
struct TransportOptions {
  bool https_only = true;  // false: plain http is allowed as well
  std::chrono::milliseconds connect_timeout{3000};
  // One more trusted root certificate (PEM) beside the system's set.
  std::string extra_ca_pem;
};

// Which replies have their body read.
enum class BodiesRead { status_200_only, every_status };

struct Request {
  Method method = Method::get;
  std::string url;
  std::chrono::milliseconds timeout{1};         // the whole exchange
  const core::SecretText* token = nullptr;      // sent as "Authorization: Bearer ..."
  const core::SecretText* json_body = nullptr;  // sent with the JSON content type
  std::size_t limit = 0;                        // the largest body kept
  BodiesRead bodies = BodiesRead::status_200_only;
};

struct Reply {
  long status = 0;          // 0 when no reply head came
  bool completed = false;   // the transfer ended normally and the body was read whole
  bool over_limit = false;  // the body (announced or received) was longer than the limit
  core::SecretBytes body;   // only when completed
};

class Transport {
 public:
  // Nothing when libcurl cannot be set up.
  static std::optional<Transport> create(TransportOptions options);

  Reply exchange(const Request& request) const;

  const TransportOptions& options() const noexcept;

 private:
  struct Pool;
  explicit Transport(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

}  // namespace http
