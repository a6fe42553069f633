// A double of the cloud device service on 127.0.0.1 over HTTPS, with a CA
// made at test time. It keeps real state (the vault, registered devices with
// their packages and revisions, items seeded by the test), issues single-use
// challenges, checks signatures and registration proofs with the core's
// functions, issues 64-hex-digit tokens, and refuses what the service would
// refuse. Tests script faults per endpoint and read a log of every request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vault_client/cloud_client.hpp"
#include "vault_client/cloud_records.hpp"
#include "vault_client/local_vault_records.hpp"
#include "vault_core/device_package.hpp"

namespace testing_doubles {

// One request as the double received it.
struct LoggedRequest {
  std::string method;  // "GET", "POST", "PUT", "DELETE"
  std::string path;    // below "/api/", e.g. "devices/<id>/package"
  bool authorization = false;
  std::string body;
};

// A fault scripted for one endpoint. The double first does what the service
// would do (state changes included), then answers as the fault says.
struct Fault {
  std::optional<int> status;        // reply status in place of the real one
  bool redirect = false;            // add a Location to the redirect target's same path
  std::optional<std::string> body;  // raw body in place of the real reply
  std::optional<std::size_t> size;  // the reply padded with spaces to exactly this many bytes
  bool content_length = true;       // false: sent chunked, without a length
  // Announce a body of this length, then send none of it (until released).
  std::optional<std::size_t> announce;
  // Hold the answer back until released: whatever the machine's speed, the
  // client's deadline comes first. reset() and the double's end release it.
  bool stall = false;
  bool drop = false;  // status and headers, then the connection closes
};

// A loopback TCP listener that accepts and closes connections and counts
// them: a redirect target, a proxy or a plain-HTTP origin that must never be
// reached.
class ConnectionCounter {
 public:
  ConnectionCounter();
  ~ConnectionCounter();
  ConnectionCounter(const ConnectionCounter&) = delete;
  ConnectionCounter& operator=(const ConnectionCounter&) = delete;

  int port() const noexcept;
  std::size_t hits() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class CloudServiceDouble {
 public:
  static constexpr std::size_t max_devices = 256;

  CloudServiceDouble();
  ~CloudServiceDouble();
  CloudServiceDouble(const CloudServiceDouble&) = delete;
  CloudServiceDouble& operator=(const CloudServiceDouble&) = delete;

  // "https://127.0.0.1:<port>".
  const std::string& origin() const noexcept;
  // The CA that signed the double's certificate (PEM).
  const std::string& ca_pem() const noexcept;
  // A client's settings for this double: its origin, its CA and generous
  // timings, so that no exchange fails for the machine's load. A test whose
  // subject is a deadline shortens it and stalls the double.
  cloud::Settings client_settings() const;

  // ---- state
  // Back to an empty, uninitialised service with the normal health reply and
  // no faults, log, challenges or tokens. The bootstrap code stays.
  void reset();
  void set_health(std::string status, std::string version, std::uint32_t format);
  void set_config_format(std::uint32_t format);
  // The configuration as reported; initialising by enrolment sets both.
  void set_vault(std::optional<std::string> vault_id, bool initialized);
  void set_bootstrap(std::string code);
  // Registers a device with its package as an addition would (no checks);
  // the vault is initialised with the package's vault id when it was not.
  void register_device(const core::DevicePackage& package, std::string name);
  // A listed device without a package: it can never log in. Fills lists.
  void seed_listed(cloud::RegisteredDevice entry);
  void seed_items(std::vector<core::Item> items);
  void set_revoked(const std::string& device_id, bool revoked);
  void rename(const std::string& device_id, std::string name);
  // The list as GET devices gives it.
  std::vector<cloud::RegisteredDevice> devices() const;
  std::optional<core::DevicePackage> package_of(const std::string& device_id) const;
  std::optional<std::string> vault_id() const;
  std::size_t open_tokens() const;

  // ---- faults and observation
  // `path` below "/api/"; for a device path give it in full.
  void script(const std::string& method, const std::string& path, Fault fault);
  void clear_faults();
  // Called on the server's thread for every request before it is handled.
  void on_request(std::function<void(const LoggedRequest&)> hook);
  std::vector<LoggedRequest> log() const;
  std::size_t count(const std::string& method, const std::string& path) const;
  // Connections made to the target of scripted redirects.
  std::size_t redirect_hits() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_doubles
