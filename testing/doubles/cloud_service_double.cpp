/*
 * Runs an HTTPS server on loopback whose handler strips the "/api/" prefix, records each request
 * and passes it to an optional hook, applies any scripted fault, then dispatches to an in-memory
 * model of the device service. Impl holds that model (configuration, devices with packages and
 * wrap revisions, items, open challenges and bearer tokens) under one mutex, which the public
 * setters and getters also take, so tests can change state while the server thread runs. Login
 * goes challenge then login: the challenge message binds origin, device, wrap revision and
 * challenge id, and login consumes it and issues a token tied to that revision. The constructor
 * binds, starts the listener thread and waits for it; the destructor releases held replies before
 * stopping and joining.
 */
#include "cloud_service_double.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "test_pki.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/labels.hpp"
#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"
#include "vault_core/signatures.hpp"
#include "vault_core/uuid.hpp"
#include "waiting.hpp"

namespace testing_doubles {

// ---------------------------------------------------------------- service

namespace {

using nlohmann::json;

// Reported as both the health and the config format after construction and reset; set_health and
// set_config_format change either one alone.
constexpr std::uint32_t service_format = 2;

// wrap_revision must equal a token's recorded revision for authorised() to accept the token.
// Entries from seed_listed have no package, and challenge refuses them, so they appear in lists
// but never log in.
struct Device {
  std::string id;
  std::string name;
  std::string public_key;
  std::uint32_t wrap_revision = 0;
  bool revoked = false;
  std::optional<core::DevicePackage> package;  // absent for seeded list entries
};

// Stored in challenges under its id; login checks the signature against message and requires the
// same device_id.
struct OpenChallenge {
  std::string device_id;
  std::string message;
};

// Records the device's wrap revision at login, so a later package replacement, which raises that
// revision, retires every older token.
struct Token {
  std::string device_id;
  std::uint32_t wrap_revision = 0;
};

Reply ok_reply(json body) {
  return {200, body.dump()};
}
// Error bodies are a JSON object with the reason under "error".
Reply error_reply(int status, std::string_view why) {
  return {status, json{{"error", why}}.dump()};
}

// sodium_bin2hex writes a terminating NUL, hence the extra byte that pop_back removes; 32 bytes
// give 64 hex digits, the token length.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();
  return hex;
}

// Key and signature are decoded and size-checked first, so malformed or wrong-length input returns
// false instead of reaching crypto_sign_verify_detached.
bool verify(std::string_view public_key, std::string_view signature, std::string_view message) {
  const auto key = core::base64url_decode(public_key);
  const auto sig = core::base64url_decode(signature);
  if (!key || !sig || key->size() != crypto_sign_PUBLICKEYBYTES ||
      sig->size() != crypto_sign_BYTES) {
    return false;
  }
  return crypto_sign_verify_detached(sig->data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key->data()) == 0;
}

// A body that failed to parse is a discarded value, not an object, so it yields nullopt here, as
// does a non-string member; callers turn that into 400.
std::optional<std::string> text_member(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

}  // namespace

struct CloudServiceDouble::Impl {
  TestPki pki;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  // Its port goes into the target URL of scripted redirects; redirect_hits() reports the
  // connections it counted.
  ConnectionCounter redirect_target;
  // Set after binding; it enters challenge messages and registration proofs, so signatures must be
  // made over this exact origin.
  std::string origin;
  // Released by reset(): replies still held back for an earlier test give up.
  HoldGate gate;

  // Guards the fields below; the recorder is used without it by script, clear_faults, log, count
  // and handle.
  mutable std::mutex mutex;
  std::string health_status = "ok";
  std::string health_version = "0.2.2";
  std::uint32_t health_format = service_format;
  std::uint32_t config_format = service_format;
  bool initialized = false;
  std::optional<std::string> vault_id;
  // While empty, every enrolment gets 403; reset() leaves it as it is.
  std::string bootstrap;
  std::vector<Device> devices;
  std::vector<core::Item> items;
  std::map<std::string, OpenChallenge> challenges;
  std::map<std::string, Token> tokens;
  RequestRecorder recorder;
  // handle copies it under the lock and calls it outside, so a hook can call the double's locked
  // methods without deadlocking on this non-recursive mutex.
  std::function<void(const LoggedRequest&)> hook;

  void handle(const httplib::Request& request, httplib::Response& response);
  Reply dispatch(const std::string& method, const std::string& path,
                 const httplib::Request& request);
  Device* find_device(const std::string& id);
  // The device whose bearer token this is, while its package is unchanged.
  Device* authorised(const httplib::Request& request);
  bool proof_valid(const core::DevicePackage& package, std::string_view proof) const;
  std::optional<core::DevicePackage> read_package(const json& body) const;
  json device_list() const;
  // Returns once the held answer is released (reset() or the double's end).
};

// The returned pointer is into devices and stays valid only until the vector next reallocates on a
// push_back.
Device* CloudServiceDouble::Impl::find_device(const std::string& id) {
  auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id == id; });
  return it == devices.end() ? nullptr : &*it;
}

Device* CloudServiceDouble::Impl::authorised(const httplib::Request& request) {
  const std::string header = request.get_header_value("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  if (!header.starts_with(scheme)) return nullptr;
  auto it = tokens.find(header.substr(scheme.size()));
  if (it == tokens.end()) return nullptr;
  Device* device = find_device(it->second.device_id);
  // Once PUT devices/<id>/package raises the device's revision, every token issued before it fails
  // here, including the one that made the change.
  if (device == nullptr || device->revoked || device->wrap_revision != it->second.wrap_revision) {
    return nullptr;
  }
  return device;
}

bool CloudServiceDouble::Impl::proof_valid(const core::DevicePackage& package,
                                           std::string_view proof) const {
  // The proof covers the package in its record form, whatever order the body had.
  auto message = core::registration_message(origin, package);
  // A package that registration_message cannot encode counts as an invalid proof.
  return message && verify(package.public_key, proof, *message);
}

// Any parse or validation failure collapses to nullopt, so each endpoint answers a bad package
// with 400.
std::optional<core::DevicePackage> CloudServiceDouble::Impl::read_package(const json& body) const {
  if (!body.is_object() || !body.contains("package")) return std::nullopt;
  auto package = record::read<core::DevicePackage>(body["package"]);
  if (!package || !core::validate_package(*package)) return std::nullopt;
  return std::move(*package);
}

// Packages are left out, so registered and seeded devices look alike in the list.
json CloudServiceDouble::Impl::device_list() const {
  json list = json::array();
  for (const auto& d : devices) {
    list.push_back({{"id", d.id},
                    {"name", d.name},
                    {"public_key", d.public_key},
                    {"wrap_revision", d.wrap_revision},
                    {"revoked", d.revoked}});
  }
  return list;
}

Reply CloudServiceDouble::Impl::dispatch(const std::string& method, const std::string& path,
                                         const httplib::Request& request) {
  // Parsing never throws: an empty or malformed body becomes a discarded value. The lock is then
  // held for the whole request, so each state change is atomic.
  const json body = json::parse(request.body, nullptr, false);
  std::lock_guard lock(mutex);

  if (method == "GET" && path == "health") {
    return ok_reply(
        {{"status", health_status}, {"version", health_version}, {"format", health_format}});
  }
  if (method == "GET" && path == "config") {
    return ok_reply({{"initialized", initialized},
                     {"vault_id", vault_id ? json(*vault_id) : json(nullptr)},
                     {"format", config_format}});
  }
  if (method == "POST" && path == "challenge") {
    const auto device_id = text_member(body, "device_id");
    if (!device_id) return error_reply(400, "device_id");
    const Device* device = find_device(*device_id);
    if (device == nullptr || device->revoked || !device->package) {
      return error_reply(403, "unknown device");
    }
    const std::string id = core::new_identifier();
    // Colon-joined origin, device id, wrap revision, challenge id and 32 random bytes in hex, so a
    // signature fits only this origin, revision and challenge.
    std::string message(core::labels::kDeviceAuth);
    message += origin + ":" + device->id + ":" + std::to_string(device->wrap_revision) + ":" + id +
               ":" + random_hex(32);
    challenges[id] = {device->id, message};
    return ok_reply({{"id", id}, {"message", message}});
  }
  if (method == "POST" && path == "login") {
    const auto device_id = text_member(body, "device_id");
    const auto id = text_member(body, "id");
    const auto signature = text_member(body, "signature");
    if (!device_id || !id || !signature) return error_reply(400, "login body");
    auto it = challenges.find(*id);
    if (it == challenges.end()) return error_reply(401, "unknown challenge");
    // Copied because erase destroys the stored value.
    const OpenChallenge challenge = it->second;
    challenges.erase(it);  // single use, whatever the outcome
    const Device* device = find_device(*device_id);
    // The challenge must have been issued to the same device; a valid signature from another
    // device over its message still gives 401.
    if (device == nullptr || device->revoked || challenge.device_id != *device_id ||
        !verify(device->public_key, *signature, challenge.message)) {
      return error_reply(401, "signature");
    }
    const std::string token = random_hex(32);
    tokens[token] = {device->id, device->wrap_revision};
    return ok_reply({{"token", token}});
  }
  if (method == "POST" && path == "enroll") {
    const auto code = text_member(body, "bootstrap");
    const auto name = text_member(body, "name");
    const auto proof = text_member(body, "proof");
    auto package = read_package(body);
    if (!code || !name || !proof || !package) return error_reply(400, "enrolment body");
    // Either flag already set gives 409, checked before the bootstrap code is compared.
    if (initialized || vault_id) return error_reply(409, "already initialised");
    // The length check comes first because sodium_memcmp compares a fixed number of bytes, in
    // constant time.
    if (bootstrap.empty() || code->size() != bootstrap.size() ||
        sodium_memcmp(code->data(), bootstrap.data(), bootstrap.size()) != 0) {
      return error_reply(403, "bootstrap");
    }
    // The first device's package must start at revision 1, and its proof must verify against this
    // origin.
    if (package->wrap_revision != 1 || !proof_valid(*package, *proof)) {
      return error_reply(403, "proof");
    }
    // Sets both config fields and stores the package, so the enrolled device can log in at once.
    initialized = true;
    vault_id = package->vault_id;
    devices.push_back(
        {package->device_id, *name, package->public_key, package->wrap_revision, false, *package});
    return ok_reply({{"ok", true}});
  }

  // Everything below needs a session.
  Device* caller = authorised(request);
  if (caller == nullptr) return error_reply(401, "token");

  if (method == "POST" && path == "logout") {
    // authorised() already proved the header starts with the 7-character "Bearer ", so this is the
    // token; the device's other tokens stay open.
    tokens.erase(request.get_header_value("Authorization").substr(7));
    return ok_reply({{"ok", true}});
  }
  if (method == "GET" && path == "items") {
    // Items are encoded with record::write rather than through nlohmann json.
    return {200, std::string(record::write(cloud::Items{items}).view())};
  }
  if (method == "GET" && path == "devices") {
    return ok_reply({{"devices", device_list()}});
  }
  if (method == "POST" && path == "devices") {
    const auto name = text_member(body, "name");
    const auto proof = text_member(body, "proof");
    auto package = read_package(body);
    if (!name || !proof || !package || name->empty()) return error_reply(400, "addition body");
    // An unset vault_id never equals the package's vault id, so additions before initialisation
    // get 403.
    if (package->vault_id != vault_id || package->wrap_revision != 1) {
      return error_reply(403, "package scope");
    }
    if (!proof_valid(*package, *proof)) return error_reply(403, "proof");
    // Revoked devices stay in the vector, so they count toward max_devices.
    if (devices.size() >= max_devices || find_device(package->device_id) != nullptr) {
      return error_reply(409, "device cap or id taken");
    }
    devices.push_back({package->device_id, *name, package->public_key, 1, false, *package});
    return ok_reply({{"ok", true}, {"device_id", package->device_id}});
  }
  constexpr std::string_view prefix = "devices/";
  constexpr std::string_view package_suffix = "/package";
  if (method == "PUT" && path.starts_with(prefix) && path.ends_with(package_suffix)) {
    // Takes the middle part: "devices/abc/package" gives "abc".
    const std::string id =
        path.substr(prefix.size(), path.size() - prefix.size() - package_suffix.size());
    const auto name = text_member(body, "name");
    const auto proof = text_member(body, "proof");
    auto package = read_package(body);
    if (!name || !proof || !package) return error_reply(400, "package body");
    // Only the caller may replace its own package, and only to the next revision: a caller at 3
    // must send 4, while 3 or 5 gives 403.
    if (id != caller->id || package->device_id != id || package->vault_id != vault_id ||
        package->wrap_revision != caller->wrap_revision + 1) {
      return error_reply(403, "package scope");
    }
    if (!proof_valid(*package, *proof)) return error_reply(403, "proof");
    // From here the caller's existing tokens fail authorised(), since their recorded revision is
    // one behind.
    caller->name = *name;
    caller->public_key = package->public_key;
    caller->wrap_revision = package->wrap_revision;
    caller->package = *package;
    return ok_reply({{"ok", true}});
  }
  if (method == "DELETE" && path.starts_with(prefix)) {
    const std::string id = path.substr(prefix.size());
    Device* target = find_device(id);
    // Counted before the change; the caller must also not be the target, and the target must not
    // be revoked already.
    const auto active =
        std::count_if(devices.begin(), devices.end(), [](const auto& d) { return !d.revoked; });
    if (target == nullptr) return error_reply(404, "no such device");
    if (target == caller || target->revoked || active < 2) {
      return error_reply(409, "not revocable");
    }
    // Revocation marks the entry rather than removing it, so it stays in lists and in the device
    // count.
    target->revoked = true;
    return ok_reply({{"ok", true}});
  }
  return error_reply(404, "no such endpoint");
}

// Requests outside "/api/" are still logged and can still be faulted before they get 404.
void CloudServiceDouble::Impl::handle(const httplib::Request& request,
                                      httplib::Response& response) {
  constexpr std::string_view api = "/api/";
  const std::string path =
      request.path.starts_with(api) ? request.path.substr(api.size()) : request.path;
  LoggedRequest logged = log_entry(request, path);
  std::function<void(const LoggedRequest&)> observer;
  {
    std::lock_guard lock(mutex);
    observer = hook;
  }
  const std::optional<Fault> fault = recorder.record(logged);
  if (observer) observer(logged);

  Reply reply;
  // A before_change fault answers 503 without dispatching, leaving state untouched; otherwise
  // dispatch runs and send_reply receives the fault along with the real reply.
  if (fault && fault->before_change) {
    reply = error_reply(503, "fault");
  } else {
    reply = request.path.starts_with(api) ? dispatch(request.method, path, request)
                                          : error_reply(404, "outside the API");
  }
  // The hold callback blocks on gate until reset() or the destructor releases it; the redirect URL
  // sends the same path to redirect_target's port.
  send_reply(
      response, std::move(reply), fault, [this] { gate.hold(); },
      "https://127.0.0.1:" + std::to_string(redirect_target.port()) + "/api/" + path);
}

CloudServiceDouble::CloudServiceDouble(ServerName name) : impl_(std::make_unique<Impl>()) {
  // libsodium must be initialised before random_hex or verify run on the server thread.
  if (sodium_init() < 0) throw std::runtime_error("sodium");
  impl_->pki = make_test_pki(name);
  impl_->server = std::make_unique<httplib::SSLServer>(impl_->pki.server_cert.get(),
                                                       impl_->pki.server_key.get());
  if (!impl_->server->is_valid()) throw std::runtime_error("double: TLS server");
  auto& server = *impl_->server;
  // Captures the raw Impl pointer; the destructor stops the server and joins its thread before
  // impl_ is destroyed.
  const auto handler = [impl = impl_.get()](const httplib::Request& request,
                                            httplib::Response& response) {
    impl->handle(request, response);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  // Each connection serves a single request, after which it is closed.
  server.set_keep_alive_max_count(1);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("double: bind");
  impl_->origin = "https://127.0.0.1:" + std::to_string(port);
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  // On timeout the server is stopped and the thread joined before throwing, because destroying a
  // joinable std::thread calls std::terminate.
  if (!testing_support::wait_until([&server] { return server.is_running(); })) {
    server.stop();
    impl_->thread.join();
    throw std::runtime_error("double: listen");
  }
}

CloudServiceDouble::~CloudServiceDouble() {
  // Releasing the gate first lets handlers blocked in hold() return before the server stops and
  // the thread is joined.
  impl_->gate.stop();
  impl_->server->stop();
  impl_->thread.join();
}

const std::string& CloudServiceDouble::origin() const noexcept {
  return impl_->origin;
}
const std::string& CloudServiceDouble::ca_pem() const noexcept {
  return impl_->pki.ca_pem;
}

cloud::Settings CloudServiceDouble::client_settings() const {
  cloud::Settings settings;
  settings.origin = impl_->origin;
  settings.extra_ca_pem = impl_->pki.ca_pem;
  // Each step's connect phase includes loading the roots and a handshake
  // under the sanitizers, which a loaded machine stretches past seconds.
  settings.connect_timeout = testing_support::generous_bound;
  settings.operation_time = testing_support::generous_bound;
  settings.closing_time = testing_support::generous_bound;
  return settings;
}

void CloudServiceDouble::reset() {
  // Released before taking the lock, so a handler held in send_reply can finish.
  impl_->gate.release();
  std::lock_guard lock(impl_->mutex);
  impl_->health_status = "ok";
  impl_->health_version = "0.2.2";
  impl_->health_format = service_format;
  impl_->config_format = service_format;
  impl_->initialized = false;
  impl_->vault_id.reset();
  impl_->devices.clear();
  impl_->items.clear();
  impl_->challenges.clear();
  impl_->tokens.clear();
  impl_->recorder.clear();
  impl_->hook = nullptr;
}

void CloudServiceDouble::set_health(std::string status, std::string version, std::uint32_t format) {
  std::lock_guard lock(impl_->mutex);
  impl_->health_status = std::move(status);
  impl_->health_version = std::move(version);
  impl_->health_format = format;
}

void CloudServiceDouble::set_config_format(std::uint32_t format) {
  std::lock_guard lock(impl_->mutex);
  impl_->config_format = format;
}

void CloudServiceDouble::set_vault(std::optional<std::string> vault_id, bool initialized) {
  std::lock_guard lock(impl_->mutex);
  impl_->vault_id = std::move(vault_id);
  impl_->initialized = initialized;
}

void CloudServiceDouble::set_bootstrap(std::string code) {
  std::lock_guard lock(impl_->mutex);
  impl_->bootstrap = std::move(code);
}

void CloudServiceDouble::register_device(const core::DevicePackage& package, std::string name) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->vault_id) {
    impl_->vault_id = package.vault_id;
    impl_->initialized = true;
  }
  // Does not check for a duplicate id or the max_devices cap.
  impl_->devices.push_back({package.device_id, std::move(name), package.public_key,
                            package.wrap_revision, false, package});
}

void CloudServiceDouble::seed_listed(cloud::RegisteredDevice entry) {
  std::lock_guard lock(impl_->mutex);
  // Keeps the entry's revoked flag; the missing package makes challenge refuse this device.
  impl_->devices.push_back({std::move(entry.id), std::move(entry.name), std::move(entry.public_key),
                            entry.wrap_revision, entry.revoked, std::nullopt});
}

void CloudServiceDouble::seed_items(std::vector<core::Item> items) {
  std::lock_guard lock(impl_->mutex);
  impl_->items = std::move(items);
}

void CloudServiceDouble::set_revoked(const std::string& device_id, bool revoked) {
  std::lock_guard lock(impl_->mutex);
  // An unknown id is ignored.
  if (Device* d = impl_->find_device(device_id)) d->revoked = revoked;
}

void CloudServiceDouble::rename(const std::string& device_id, std::string name) {
  std::lock_guard lock(impl_->mutex);
  if (Device* d = impl_->find_device(device_id)) d->name = std::move(name);
}

std::vector<cloud::RegisteredDevice> CloudServiceDouble::devices() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<cloud::RegisteredDevice> list;
  for (const auto& d : impl_->devices) {
    list.push_back({d.id, d.name, d.public_key, d.wrap_revision, d.revoked});
  }
  return list;
}

std::optional<core::DevicePackage> CloudServiceDouble::package_of(
    const std::string& device_id) const {
  std::lock_guard lock(impl_->mutex);
  const Device* d = impl_->find_device(device_id);
  // Also nullopt for a seeded device without a package.
  return d != nullptr ? d->package : std::nullopt;
}

std::optional<std::string> CloudServiceDouble::vault_id() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->vault_id;
}

std::size_t CloudServiceDouble::open_tokens() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tokens.size();
}

void CloudServiceDouble::script(const std::string& method, const std::string& path, Fault fault) {
  impl_->recorder.script(method, path, std::move(fault));
}

void CloudServiceDouble::clear_faults() {
  impl_->recorder.clear_faults();
}

void CloudServiceDouble::on_request(std::function<void(const LoggedRequest&)> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->hook = std::move(hook);
}

std::vector<LoggedRequest> CloudServiceDouble::log() const {
  return impl_->recorder.log();
}

std::size_t CloudServiceDouble::count(const std::string& method, const std::string& path) const {
  return impl_->recorder.count(method, path);
}

std::size_t CloudServiceDouble::redirect_hits() const {
  return impl_->redirect_target.hits();
}

}  // namespace testing_doubles
