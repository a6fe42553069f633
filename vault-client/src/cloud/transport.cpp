// The request step of the cloud client on libcurl: https only, no proxy from
// any source, no redirects, the caller's deadline as the request's whole
// timeout, and a reply read only while status and size allow it.
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "vault_client/cloud_client.hpp"
#include "vault_core/device_package.hpp"

#ifndef QUILLET_SERVICE_ORIGIN
#error "QUILLET_SERVICE_ORIGIN (the cloud service origin) is a setting of the build"
#endif

namespace cloud {

std::string built_in_origin() {
  return QUILLET_SERVICE_ORIGIN;
}

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// Adds the one extra root of the settings to the TLS context's trust store,
// beside the system's roots.
CURLcode add_extra_root(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio == nullptr) return CURLE_SSL_CERTPROBLEM;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return CURLE_SSL_CERTPROBLEM;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  const bool added = X509_STORE_add_cert(store, cert) == 1;
  X509_free(cert);
  return added ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// What one transfer saw.
struct Transfer {
  CURL* handle = nullptr;
  std::size_t limit = 0;
  long status = 0;
  bool over_limit = false;
  core::SecretBytes body;
};

// Called per header line; at the end of the final header block the status
// and the announced length decide whether the body is read at all.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line != "\r\n" && line != "\n") return length;
  long code = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return length;  // an interim reply; the real one follows
  t.status = code;
  if (code != 200) return 0;  // stop here: the body is never read
  curl_off_t announced = -1;
  curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced >= 0 && static_cast<std::uint64_t>(announced) > t.limit) {
    t.over_limit = true;
    return 0;
  }
  return length;
}

// Keeps at most limit + 1 bytes; one byte over the limit ends the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t.status != 200) return 0;
  const std::size_t room = t.limit + 1 - t.body.size();
  t.body.append(std::string_view(data, std::min(length, room)));
  if (t.body.size() > t.limit) {
    t.over_limit = true;
    return 0;
  }
  return length;
}

const char* method_name(Method method) {
  switch (method) {
    case Method::get:
      return "GET";
    case Method::post:
      return "POST";
    case Method::put:
      return "PUT";
    case Method::del:
      return "DELETE";
  }
  return "GET";
}

void sort_members(record::Value& value) {
  if (value.is_array()) {
    for (auto& element : value.elements()) sort_members(element);
  } else if (value.is_object()) {
    auto& members = value.members();
    for (auto& member : members) sort_members(member.value);
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
      return std::string_view(a.key.data(), a.key.size()) <
             std::string_view(b.key.data(), b.key.size());
    });
  }
}

}  // namespace

// The client's one transfer handle. It is reset before every request, so no
// option carries over; what it keeps (open connections, TLS sessions, the
// loaded root certificates) only saves work.
struct CloudClient::Handle {
  Easy easy;
  std::mutex mutex;  // the engine calls one request at a time; this keeps it so
};

namespace {

// The fixed settings of every request.
bool apply_settings(CURL* h, const Settings& settings) {
  bool ok = true;
  const auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  // An empty proxy turns off every proxy, also those named by environment
  // variables.
  set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(settings.connect_timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20'000L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  // The roots come from the CA bundle file alone (not also a directory), so
  // the handle can keep them loaded between requests. TLS back ends without
  // a directory option refuse it, which changes nothing.
  (void)curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_USERAGENT, "quillet"));
  if (!settings.extra_ca_pem.empty()) {
    set(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_root));
    set(curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &settings.extra_ca_pem));
  }
  return ok;
}

}  // namespace

record::Value sorted_object(std::vector<record::Value::Member> members) {
  auto value = record::Value::object(std::move(members));
  sort_members(value);
  return value;
}

record::Value package_value(const core::DevicePackage& package) {
  const auto text = record::write(package);
  auto value = record::parse(text.view());
  // The writer's own output always parses.
  return value ? std::move(*value) : record::Value::object();
}

Result<CloudClient> CloudClient::create(const platform::Clock& clock) {
  Settings settings;
  settings.origin = built_in_origin();
  return create(std::move(settings), clock);
}

Result<CloudClient> CloudClient::create(Settings settings, const platform::Clock& clock) {
  if (!global_init()) return fail(messages::failure);
  Easy easy(curl_easy_init());
  if (!easy || !apply_settings(easy.get(), settings)) return fail(messages::failure);
  // Applied again before every request, where the settings live in the client.
  curl_easy_reset(easy.get());
  auto handle = std::make_unique<Handle>();
  handle->easy = std::move(easy);
  return CloudClient(std::move(settings), clock, std::move(handle));
}

CloudClient::CloudClient(Settings settings, const platform::Clock& clock,
                         std::unique_ptr<Handle> handle)
    : settings_(std::move(settings)), clock_(&clock), handle_(std::move(handle)) {}

CloudClient::CloudClient(CloudClient&&) noexcept = default;
CloudClient& CloudClient::operator=(CloudClient&&) noexcept = default;
CloudClient::~CloudClient() = default;

namespace {

// One exchange with a full URL and a plain timeout: the status, and the bytes
// as far as the rules let them be read.
struct Exchange {
  bool completed = false;  // a 200 reply came and was read within its limit
  long status = 0;
  core::SecretBytes body;
};

// The caller holds the handle's lock.
Exchange exchange(CURL* h, const Settings& settings, Method method, const std::string& url,
                  std::chrono::milliseconds timeout, const core::SecretText* token,
                  const record::Value* body, std::size_t limit) {
  Exchange out;
  curl_easy_reset(h);
  if (!apply_settings(h, settings)) return out;
  Transfer transfer;
  transfer.handle = h;
  transfer.limit = limit;
  bool ok = true;
  const auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<std::int64_t>(1, timeout.count()))));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));

  HeaderList headers;
  const auto add_header = [&](const char* line) {
    // Appending returns the head of the list, or null (the list unchanged).
    curl_slist* head = curl_slist_append(headers.get(), line);
    if (head == nullptr) {
      ok = false;
    } else if (!headers) {
      headers.reset(head);
    }
  };
  core::WipedString authorization;
  if (token != nullptr) {
    authorization = "Authorization: Bearer ";
    authorization.append(token->view());
    add_header(authorization.c_str());
  }
  core::SecretText body_text;
  if (body != nullptr) {
    body_text = record::write(*body);
    add_header("Content-Type: application/json");
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body_text.size())));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_text.data()));
  }
  // No "Expect: 100-continue" wait for larger bodies.
  add_header("Expect:");
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  switch (method) {
    case Method::get:
      set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
      break;
    case Method::post:
      if (body == nullptr) set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}));
      if (body == nullptr) set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, ""));
      break;
    case Method::put:
    case Method::del:
      set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(method)));
      break;
  }
  if (!ok) return out;

  const CURLcode result = curl_easy_perform(h);
  out.status = transfer.status;
  if (result == CURLE_OK && transfer.status == 200 && !transfer.over_limit) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    out.completed = code == 200;
  }
  if (out.completed) out.body = std::move(transfer.body);
  // Drop the options that point into this call's buffers.
  curl_easy_reset(h);
  return out;
}

std::string api_url(const std::string& origin, std::string_view path) {
  std::string url = origin;
  url += "/api/";
  url += path;
  return url;
}

}  // namespace

Result<core::SecretBytes> CloudClient::request_bytes(Method method, std::string_view path,
                                                     Deadline deadline,
                                                     const core::SecretText* token,
                                                     const record::Value* body,
                                                     std::size_t limit) const {
  const Deadline left = deadline - clock_->uptime_now();
  if (left <= Deadline::zero()) return fail(messages::failure);
  // Rounded up, so a deadline a fraction of a millisecond away still limits.
  const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(left);
  std::lock_guard lock(handle_->mutex);
  auto reply = exchange(handle_->easy.get(), settings_, method, api_url(settings_.origin, path),
                        timeout, token, body, limit);
  if (reply.status == 401 || reply.status == 403) return fail(messages::device_refused);
  if (!reply.completed) return fail(messages::failure);
  return std::move(reply.body);
}

bool CloudClient::close_rotated_session(const core::SecretText& token) const {
  const auto body = record::Value::object();
  std::lock_guard lock(handle_->mutex);
  auto reply =
      exchange(handle_->easy.get(), settings_, Method::post, settings_.origin + "/api/logout",
               settings_.closing_time, &token, &body, small_reply_limit);
  if (reply.status == 401) return true;
  if (!reply.completed) return false;
  auto ack = record::read<EnrollmentAck>(reply.body.span());
  return ack && ack->ok;
}

}  // namespace cloud
