#include "autofill/credential_provider.hpp"

#include <curl/curl.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace autofill {
namespace {

constexpr std::string_view no_site_message =
    "这个 App 没有告诉系统它登录的是哪个网站，Quillet 无法匹配条目。";
constexpr std::string_view no_code_site_message = "这个 App 没有告诉系统验证码属于哪个网站。";
constexpr std::string_view no_relying_party_message = "这个 App 没有说明通行密钥属于哪个网站。";

// White space and line breaks off both ends (Unicode's White_Space).
std::string_view trimmed(std::string_view text) {
  const auto space_at = [&](std::int32_t at, std::int32_t& next) {
    UChar32 c = 0;
    next = at;
    U8_NEXT(text.data(), next, static_cast<std::int32_t>(text.size()), c);
    // Malformed UTF-8 gives a negative code point, which stops the trim at that point instead of
    // skipping it. For example, "  a.com\n" becomes "a.com".
    return c >= 0 && u_isUWhiteSpace(c);
  };
  std::int32_t start = 0;
  std::int32_t next = 0;
  while (start < static_cast<std::int32_t>(text.size()) && space_at(start, next)) start = next;
  std::int32_t end = static_cast<std::int32_t>(text.size());
  while (end > start) {
    std::int32_t before = end;
    UChar32 c = 0;
    // Steps back one code point without going below start, so the two scans never cross.
    U8_PREV(text.data(), start, before, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = before;
  }
  // The result is a view into text, so it lives only as long as the caller's string.
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string lower(std::string_view text) {
  std::string out;
  // Full Unicode lower-casing through ICU, not byte-wise ASCII.
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

// One part of a parsed URL, or none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  // A part the URL does not have, such as a port never given, reads as none.
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::optional<std::string> origin_of(const ServiceID& id) {
  std::string text(trimmed(id.raw));
  if (text.empty()) return std::nullopt;
  if (!id.isURL && text.find("://") == std::string::npos) text = "https://" + text;

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  const auto host = url_part(url.get(), CURLUPART_HOST);
  if (!host || lower(*host).empty()) return std::nullopt;
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (!scheme || lower(*scheme) != "https") return std::nullopt;
  // Any user name or password in the URL rules it out.
  if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD))
    return std::nullopt;
  std::string origin = "https://" + lower(*host);
  if (const auto port = url_part(url.get(), CURLUPART_PORT); port && *port != "443")
    origin += ":" + *port;
  return origin;
}

// Keeps the raw identifier text and reduces the type to a URL flag.
std::vector<ServiceID> service_ids(const std::vector<ServiceIdentifier>& ids) {
  std::vector<ServiceID> out;
  for (const ServiceIdentifier& id : ids)
    out.push_back({id.identifier, id.type == ServiceIdentifier::Type::URL});
  return out;
}

}  // namespace

// The first identifier that gives an origin wins and later ones are not looked at; an empty or
// wholly unusable list gives none.
std::optional<std::string> serviceOrigin(const std::vector<ServiceID>& ids) {
  for (const ServiceID& id : ids) {
    if (auto origin = origin_of(id)) return origin;
  }
  return std::nullopt;
}

CredentialProviderViewController::CredentialProviderViewController(
    SystemContext& context, GMainContext* main_context, std::shared_ptr<AutoFillLink> link,
    std::shared_ptr<Sleeper> sleeper, Host host)
    : context_(context),
      main_context_(main_context),
      model_(main_context, std::move(link), std::move(sleeper)),
      host_(std::move(host)),
      anchor_(std::make_shared<CredentialProviderViewController*>(this)) {}

// Dropping the anchor turns a queued load and every finish callback into a no-op once the
// controller is gone.
CredentialProviderViewController::~CredentialProviderViewController() {
  anchor_.reset();
}

// Guards viewDidLoad so it runs once, however many requests arrive.
void CredentialProviderViewController::loadViewIfNeeded() {
  if (view_loaded_) return;
  view_loaded_ = true;
  viewDidLoad();
}

void CredentialProviderViewController::viewDidLoad() {
  // The host hook, if any, sees the model before the callbacks below are set.
  if (host_) host_(model_);
  // Each callback holds the controller weakly: once it is gone, nothing.
  const std::weak_ptr<CredentialProviderViewController*> anchor = anchor_;
  model_.finish = [anchor](const std::string& user, const core::SecretText& password) {
    if (auto self = anchor.lock()) (*self)->context_.completeRequest(user, password);
  };
  model_.cancelContext = [anchor] {
    if (auto self = anchor.lock()) (*self)->context_.cancelRequest(ExtensionError::userCanceled);
  };
  model_.openDesktop = [anchor] {
    if (auto self = anchor.lock()) (*self)->context_.openURL("quillet://unlock");
  };
}

void CredentialProviderViewController::viewDidDisappear() {
  model_.reset();
}

// Queues one model_.load on main_context_ rather than calling it now, so it runs after the current
// request handler has returned and the state it set is in place. The source removes itself after
// one run, and the destroy notify frees Start. After the unref, the context's own reference keeps
// the source alive.
void CredentialProviderViewController::start_load() {
  struct Start {
    std::weak_ptr<CredentialProviderViewController*> anchor;
  };
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        if (auto self = static_cast<Start*>(data)->anchor.lock()) (*self)->model_.load();
        return G_SOURCE_REMOVE;
      },
      new Start{anchor_}, +[](gpointer data) { delete static_cast<Start*>(data); });
  g_source_attach(source, main_context_);
  g_source_unref(source);
}

void CredentialProviderViewController::password_flow(const std::vector<ServiceIdentifier>& ids) {
  // The identifiers are converted before the reset. With no usable origin, only the message is set
  // and no load is queued.
  const auto ids_read = service_ids(ids);
  model_.reset();
  if (auto origin = serviceOrigin(ids_read)) {
    model_.origin = std::move(origin);
    model_.changed();
    start_load();
  } else {
    model_.message = std::string(no_site_message);
    model_.changed();
  }
}

void CredentialProviderViewController::prepareCredentialList(
    const std::vector<ServiceIdentifier>& ids) {
  loadViewIfNeeded();
  password_flow(ids);
}

void CredentialProviderViewController::assertion(const std::string& rp_id, Bytes client_data_hash,
                                                 std::vector<Bytes> allow,
                                                 std::optional<std::string> origin) {
  model_.reset();
  // An empty relying party leaves no job, only the message, and queues no load.
  if (rp_id.empty()) {
    model_.message = std::string(no_relying_party_message);
    model_.changed();
    return;
  }
  model_.passkeyJob =
      AutoFillModel::Assertion{rp_id, std::move(client_data_hash), std::move(allow)};
  model_.origin = origin ? std::move(*origin) : "https://" + rp_id;
  model_.changed();
  start_load();
}

void CredentialProviderViewController::prepareCredentialList(
    const std::vector<ServiceIdentifier>& ids, const PasskeyRequestParameters& parameters) {
  loadViewIfNeeded();
  const std::weak_ptr<CredentialProviderViewController*> anchor = anchor_;
  model_.finishPasskey = [anchor](const PasskeyAssertionCredential& credential) {
    if (auto self = anchor.lock()) (*self)->context_.completeAssertionRequest(credential);
  };
  const auto ids_read = service_ids(ids);
  // The origin is worked out after the reset, as the flow reads it.
  const auto origin =
      parameters.relyingPartyIdentifier.empty() ? std::nullopt : serviceOrigin(ids_read);
  // For an empty relying party the service origin is never computed, since assertion then shows
  // only the message.
  assertion(parameters.relyingPartyIdentifier, parameters.clientDataHash,
            parameters.allowedCredentials, origin);
}

void CredentialProviderViewController::code_flow(const std::vector<ServiceIdentifier>& ids) {
  const std::weak_ptr<CredentialProviderViewController*> anchor = anchor_;
  model_.finishCode = [anchor](const core::SecretText& code) {
    if (auto self = anchor.lock()) (*self)->context_.completeOneTimeCodeRequest(code);
  };
  const auto ids_read = service_ids(ids);
  model_.reset();
  if (auto origin = serviceOrigin(ids_read)) {
    model_.origin = std::move(origin);
    // codeJob marks the model as serving a code request; the view reads it to pick code rows, the
    // code tag and the code notice.
    model_.codeJob = true;
    model_.changed();
    start_load();
  } else {
    model_.message = std::string(no_code_site_message);
    model_.changed();
  }
}

void CredentialProviderViewController::prepareOneTimeCodeCredentialList(
    const std::vector<ServiceIdentifier>& ids) {
  loadViewIfNeeded();
  code_flow(ids);
}

void CredentialProviderViewController::prepareInterfaceToProvideCredential(
    const CredentialRequest& request) {
  loadViewIfNeeded();
  // A one-time-code request is served as one only when the context supports codes. Otherwise it
  // falls through to the password flow for its site below.
  if (const auto* code = std::get_if<OneTimeCodeCredentialRequest>(&request);
      code != nullptr && context_.supportsOneTimeCodes()) {
    code_flow({code->credentialIdentity.serviceIdentifier});
    return;
  }
  if (const auto* passkey = std::get_if<PasskeyCredentialRequest>(&request)) {
    if (const auto* identity =
            std::get_if<PasskeyCredentialIdentity>(&passkey->credentialIdentity)) {
      const std::weak_ptr<CredentialProviderViewController*> anchor = anchor_;
      model_.finishPasskey = [anchor](const PasskeyAssertionCredential& credential) {
        if (auto self = anchor.lock()) (*self)->context_.completeAssertionRequest(credential);
      };
      // The identity's own credential id becomes the single allowed credential.
      assertion(identity->relyingPartyIdentifier, passkey->clientDataHash, {identity->credentialID},
                std::nullopt);
      return;
    }
  }
  // Anything else is served as a password request for its identity's site.
  const auto service = [&]() -> std::vector<ServiceIdentifier> {
    if (const auto* password = std::get_if<PasswordCredentialRequest>(&request))
      return {password->credentialIdentity.serviceIdentifier};
    if (const auto* code = std::get_if<OneTimeCodeCredentialRequest>(&request))
      return {code->credentialIdentity.serviceIdentifier};
    const auto& identity = std::get<PasskeyCredentialRequest>(request).credentialIdentity;
    if (const auto* password = std::get_if<PasswordCredentialIdentity>(&identity))
      return {password->serviceIdentifier};
    if (const auto* code = std::get_if<OneTimeCodeCredentialIdentity>(&identity))
      return {code->serviceIdentifier};
    // A passkey request whose identity has no service identifier gives an empty list, which
    // password_flow answers with the no-site message.
    return {};
  }();
  password_flow(service);
}

void CredentialProviderViewController::prepareInterfaceForPasskeyRegistration(
    const CredentialRequest& request) {
  loadViewIfNeeded();
  const auto* passkey = std::get_if<PasskeyCredentialRequest>(&request);
  const auto* identity = passkey != nullptr
                             ? std::get_if<PasskeyCredentialIdentity>(&passkey->credentialIdentity)
                             : nullptr;
  // Anything but a passkey request with a passkey identity is refused with failed, before the
  // model is touched.
  if (identity == nullptr) {
    context_.cancelRequest(ExtensionError::failed);
    return;
  }
  const std::weak_ptr<CredentialProviderViewController*> anchor = anchor_;
  model_.finishRegistration = [anchor](const PasskeyRegistrationCredential& credential) {
    if (auto self = anchor.lock()) (*self)->context_.completeRegistrationRequest(credential);
  };
  model_.reset();
  if (identity->relyingPartyIdentifier.empty()) {
    model_.message = std::string(no_relying_party_message);
    model_.changed();
    return;
  }
  // The relying party id fills the first two fields.
  model_.passkeyJob = AutoFillModel::Registration{identity->relyingPartyIdentifier,
                                                  identity->relyingPartyIdentifier,
                                                  identity->userName,
                                                  identity->userHandle,
                                                  passkey->clientDataHash,
                                                  passkey->supportedAlgorithms};
  model_.origin = "https://" + identity->relyingPartyIdentifier;
  model_.changed();
  start_load();
}

void CredentialProviderViewController::provideCredentialWithoutUserInteraction(
    const CredentialRequest&) {
  // Every such request is turned down as needing user interaction; the request itself is never
  // read.
  context_.cancelRequest(ExtensionError::userInteractionRequired);
}

}  // namespace autofill
