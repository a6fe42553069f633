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

#include "service_double_support.hpp"
#include "test_pki.hpp"
#include "vault_client/cloud_client.hpp"
#include "vault_client/cloud_records.hpp"
#include "vault_client/local_vault_records.hpp"
#include "vault_core/device_package.hpp"

namespace testing_doubles {

class CloudServiceDouble {
 public:
  static constexpr std::size_t max_devices = 256;

  // other_host: the double shows a certificate of the trusted authority for
  // another host name, which a client must refuse.
  explicit CloudServiceDouble(ServerName name = ServerName::loopback);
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
