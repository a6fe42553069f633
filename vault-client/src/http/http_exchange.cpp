#include "vault_client/http_exchange.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace http {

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

// Idle handles kept for reuse; more are made while several requests run.
constexpr std::size_t max_idle_handles = 4;

// Adds the one extra root of the options to the TLS context's trust store,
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
  BodiesRead bodies = BodiesRead::status_200_only;
  long status = 0;
  bool over_limit = false;
  core::SecretBytes body;

  bool body_wanted() const { return status == 200 || bodies == BodiesRead::every_status; }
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
  if (!t.body_wanted()) return 0;  // stop here: the body is never read
  curl_off_t announced = -1;
  curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced >= 0 && static_cast<std::uint64_t>(announced) > t.limit) {
    t.over_limit = true;
    return 0;
  }
  // A body of announced length is read into one buffer, never regrown.
  if (announced > 0) t.body.reserve(static_cast<std::size_t>(announced) + 1);
  return length;
}

// Keeps at most limit + 1 bytes; one byte over the limit ends the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!t.body_wanted()) return 0;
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
    case Method::patch:
      return "PATCH";
  }
  return "GET";
}

}  // namespace

struct Transport::Pool {
  TransportOptions options;
  std::mutex mutex;
  std::vector<Easy> idle;

  Easy take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Easy easy = std::move(idle.back());
        idle.pop_back();
        return easy;
      }
    }
    return Easy(curl_easy_init());
  }
  void give_back(Easy easy) {
    std::lock_guard lock(mutex);
    if (idle.size() < max_idle_handles) idle.push_back(std::move(easy));
  }

  // The fixed settings of every request.
  bool apply_settings(CURL* h) const {
    bool ok = true;
    const auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
    const char* protocols = options.https_only ? "https" : "http,https";
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols));
    set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    // An empty proxy turns off every proxy, also those named by environment
    // variables.
    set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.connect_timeout.count())));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    // The roots come from the CA bundle file alone (not also a directory), so
    // the handle can keep them loaded between requests. TLS back ends without
    // a directory option refuse it, which changes nothing.
    (void)curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(h, CURLOPT_USERAGENT, "quillet"));
    if (!options.extra_ca_pem.empty()) {
      set(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_root));
      set(curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &options.extra_ca_pem));
    }
    return ok;
  }
};

std::optional<Transport> Transport::create(TransportOptions options) {
  if (!global_init()) return std::nullopt;
  auto pool = std::make_shared<Pool>();
  pool->options = std::move(options);
  Easy easy(curl_easy_init());
  if (!easy || !pool->apply_settings(easy.get())) return std::nullopt;
  // Applied again before every request.
  curl_easy_reset(easy.get());
  pool->idle.push_back(std::move(easy));
  return Transport(std::move(pool));
}

const TransportOptions& Transport::options() const noexcept {
  return pool_->options;
}

Reply Transport::exchange(const Request& request) const {
  Reply out;
  Easy easy = pool_->take();
  if (!easy) return out;
  CURL* h = easy.get();
  curl_easy_reset(h);
  if (!pool_->apply_settings(h)) return out;

  Transfer transfer;
  transfer.handle = h;
  transfer.limit = request.limit;
  transfer.bodies = request.bodies;
  bool ok = true;
  const auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<std::int64_t>(1, request.timeout.count()))));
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
  if (request.token != nullptr) {
    authorization = "Authorization: Bearer ";
    authorization.append(request.token->view());
    add_header(authorization.c_str());
  }
  if (request.json_body != nullptr) {
    add_header("Content-Type: application/json");
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.json_body->size())));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.json_body->data()));
  } else if (request.method == Method::post) {
    // A POST without a body: no content and no content type at all.
    add_header("Content-Type:");
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, ""));
  }
  // No "Expect: 100-continue" wait for larger bodies.
  add_header("Expect:");
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  if (request.method == Method::get) {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else if (request.method != Method::post) {
    set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(request.method)));
  }

  if (ok) {
    const CURLcode result = curl_easy_perform(h);
    out.status = transfer.status;
    out.over_limit = transfer.over_limit;
    out.completed = result == CURLE_OK && transfer.status != 0 && !transfer.over_limit &&
                    transfer.body_wanted();
    if (out.completed) out.body = std::move(transfer.body);
  }
  // Drop the options that point into this call's buffers.
  curl_easy_reset(h);
  pool_->give_back(std::move(easy));
  return out;
}

}  // namespace http
