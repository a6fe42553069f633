// The request step of the cloud client on the shared exchange: https only,
// the caller's deadline as the request's whole timeout, and only a 200
// reply's body read.
#include <algorithm>
#include <string>

#include "vault_client/cloud_client.hpp"
#include "vault_core/device_package.hpp"

#ifndef QUILLET_SERVICE_ORIGIN
#error "QUILLET_SERVICE_ORIGIN (the cloud service origin) is a setting of the build"
#endif

namespace cloud {

// Returns the cloud origin compiled into the program; the build stops with an error when
// QUILLET_SERVICE_ORIGIN is not set.
std::string built_in_origin() {
  return QUILLET_SERVICE_ORIGIN;
}

namespace {

// Walks the value depth first: it sorts nested arrays' elements and objects' members before
// sorting this object's members by key. std::stable_sort keeps members with equal keys in their
// existing order. The string_view comparison is bytewise, so keys "b", "a", "A" end up as "A",
// "a", "b".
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

// Wraps the members in an object and orders keys at every depth, so the order the caller lists
// members in does not change the result.
record::Value sorted_object(std::vector<record::Value::Member> members) {
  auto value = record::Value::object(std::move(members));
  sort_members(value);
  return value;
}

// Turns a device package into a generic value by writing it with the record writer and parsing
// that text back. If the parse fails, an empty object is returned instead of an error.
record::Value package_value(const core::DevicePackage& package) {
  const auto text = record::write(package);
  auto value = record::parse(text.view());
  // The writer's own output always parses.
  return value ? std::move(*value) : record::Value::object();
}

// Uses the built-in origin, with every other setting at its default.
Result<CloudClient> CloudClient::create(const platform::Clock& clock) {
  Settings settings;
  settings.origin = built_in_origin();
  return create(std::move(settings), clock);
}

// The transport is built to refuse non-https URLs and uses the settings' connect timeout and extra
// CA certificates. If it cannot be created, the result is the generic failure message.
Result<CloudClient> CloudClient::create(Settings settings, const platform::Clock& clock) {
  auto transport = http::Transport::create({.https_only = true,
                                            .connect_timeout = settings.connect_timeout,
                                            .extra_ca_pem = settings.extra_ca_pem});
  if (!transport) return fail(messages::failure);
  return CloudClient(std::move(settings), clock, std::move(*transport));
}

CloudClient::CloudClient(Settings settings, const platform::Clock& clock, http::Transport transport)
    : settings_(std::move(settings)), clock_(&clock), transport_(std::move(transport)) {}

CloudClient::CloudClient(CloudClient&&) noexcept = default;
CloudClient& CloudClient::operator=(CloudClient&&) noexcept = default;
CloudClient::~CloudClient() = default;

namespace {

// One exchange with a full URL and a plain timeout: only a 200 reply's body
// is read.
http::Reply exchange(const http::Transport& transport, Method method, const std::string& url,
                     std::chrono::milliseconds timeout, const core::SecretText* token,
                     const record::Value* body, std::size_t limit) {
  // The serialised body must outlive the exchange call, because json_body only points at it. With
  // no body, no JSON is sent.
  core::SecretText body_text;
  if (body != nullptr) body_text = record::write(*body);
  return transport.exchange({.method = method,
                             .url = url,
                             .timeout = timeout,
                             .token = token,
                             .json_body = body != nullptr ? &body_text : nullptr,
                             .limit = limit});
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
  // The time left is measured on the monotonic uptime clock, not on wall time. For example, a
  // deadline at 10.0003 s with now at 10.0000 s leaves 0.3 ms, which the ceil below turns into 1
  // ms.
  const Deadline left = deadline - clock_->uptime_now();
  // A deadline already reached, or exactly now, fails before any network traffic.
  if (left <= Deadline::zero()) return fail(messages::failure);
  // Rounded up, so a deadline a fraction of a millisecond away still limits.
  const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(left);
  auto reply =
      exchange(transport_, method, api_url(settings_.origin, path), timeout, token, body, limit);
  // 401 and 403 are checked before the completed flag, so a refusal is reported as a device
  // refusal even when the reply was not read in full.
  if (reply.status == 401 || reply.status == 403) return fail(messages::device_refused);
  if (!reply.completed || reply.status != 200) return fail(messages::failure);
  // Only a completed 200 reply gets here, and its body is moved out to the caller.
  return std::move(reply.body);
}

// Logs out a session token using the fixed closing_time timeout instead of a caller deadline. A
// 401 counts as closed, the same as an acknowledged logout; 403 gets no special handling here,
// unlike in request_bytes.
bool CloudClient::close_rotated_session(const core::SecretText& token) const {
  const auto body = record::Value::object();
  auto reply = exchange(transport_, Method::post, api_url(settings_.origin, "logout"),
                        settings_.closing_time, &token, &body, small_reply_limit);
  if (reply.status == 401) return true;
  if (!reply.completed || reply.status != 200) return false;
  // The reply body must parse as an EnrollmentAck with ok set; a body that does not parse counts
  // as not closed.
  auto ack = record::read<EnrollmentAck>(reply.body.span());
  return ack && ack->ok;
}

}  // namespace cloud
