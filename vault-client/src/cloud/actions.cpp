// What the engine asks of the cloud service: items, the device list, adding,
// rotating and revoking devices, and the first enrolment. Every changing
// action fetches the list again and stops before sending anything when it no
// longer matches what the engine prepared.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "request_body.hpp"
#include "vault_client/cloud_client.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/device_package.hpp"
#include "vault_core/unlocked_vault.hpp"
#include "vault_core/uuid.hpp"

namespace cloud {
namespace {

// `rotate_device` refuses a current revision equal to this limit, so current + 1 cannot wrap to
// zero.
constexpr std::uint32_t max_wrap_revision = 4'294'967'295U;

// These are the C0 controls, DEL and the C1 controls, so tab and newline also make a name invalid.
bool is_control(UChar32 c) {
  return (c >= 0x00 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

// Not blank after trimming white space, at most 50 characters as written,
// no control characters.
bool valid_name(std::string_view name) {
  // ICU's `U8_NEXT` works on bytes with a 32-bit signed length, hence these casts.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::size_t characters = 0;
  bool blank = true;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // `U8_NEXT` advances `i` past one code point and yields a negative value for ill-formed UTF-8,
    // which refuses the name.
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || is_control(c)) return false;
    // This counts code points, not bytes, so a two-byte character counts once toward
    // `max_device_name_chars`.
    if (++characters > max_device_name_chars) return false;
    if (!u_isUWhiteSpace(c)) blank = false;
  }
  // An empty name or one made only of white space stays blank and fails.
  return !blank;
}

// Only text equal to `uuid_text`'s own rendering of the parsed value passes. Any other spelling
// the parser accepts is refused.
bool canonical_uuid(std::string_view text) {
  const auto parsed = core::parse_uuid(text);
  return parsed && core::uuid_text(*parsed) == text;
}

// The text must decode as base64url to exactly 32 bytes.
bool valid_public_key(std::string_view text) {
  const auto key = core::base64url_decode(text);
  return key && key->size() == 32;
}

// The revoked flag is left out, so each caller checks it on its own terms.
bool same_registration(const RegisteredDevice& a, const RegisteredDevice& b) {
  return a.id == b.id && a.name == b.name && a.public_key == b.public_key &&
         a.wrap_revision == b.wrap_revision;
}

// The body of a registration: the name, the package and its proof.
Result<std::vector<record::Value::Member>> registration_body(const core::UnlockedVault& device,
                                                             std::string_view name) {
  // A missing proof becomes a general failure. `sorted_object` later puts these members in key
  // order.
  auto proof = device.registration_proof();
  if (!proof) return fail(messages::failure);
  std::vector<record::Value::Member> body;
  body.push_back(member("name", record::Value::text(name)));
  body.push_back(member("package", package_value(device.package())));
  body.push_back(member("proof", record::Value::text(*proof)));
  return body;
}

}  // namespace

Result<void> check_device_list(const core::DevicePackage& current,
                               std::span<const RegisteredDevice> list) {
  // An empty list can never pass, because the current device must appear in it. A list longer than
  // `max_listed_devices` is also refused.
  if (list.empty() || list.size() > max_listed_devices) return fail(messages::device_list_invalid);
  // The views point into `list`'s own strings, which outlive this loop.
  std::unordered_set<std::string_view> seen;
  seen.reserve(list.size());
  bool current_listed = false;
  for (const auto& device : list) {
    // One bad entry rejects the whole list, and a repeated id counts as bad.
    if (!canonical_uuid(device.id) || !seen.insert(device.id).second || !valid_name(device.name) ||
        device.wrap_revision < 1 || !valid_public_key(device.public_key)) {
      return fail(messages::device_list_invalid);
    }
    // The current device must appear unrevoked with its package's revision and key. A revoked or
    // stale entry makes every action built on `get_devices` stop.
    if (device.id == current.device_id && !device.revoked &&
        device.wrap_revision == current.wrap_revision && device.public_key == current.public_key) {
      current_listed = true;
    }
  }
  if (!current_listed) return fail(messages::device_list_invalid);
  return {};
}

Result<bool> CloudClient::send_for_ack(Method method, std::string_view path, Deadline deadline,
                                       const core::SecretText* token,
                                       const record::Value* body) const {
  // A transport or decode error is passed up. A false `ok` is returned as a value, so each caller
  // chooses its own message.
  auto ack = request<EnrollmentAck>(method, path, deadline, token, body, small_reply_limit);
  if (!ack) return std::unexpected(std::move(ack.error()));
  return ack->ok;
}

// ---------------------------------------------------------------- actions

Result<std::vector<core::Item>> CloudClient::get_items(const Session& session) const {
  // Items are fetched without checking the device list.
  auto items = request<Items>(Method::get, "items", session.deadline, &session.token, nullptr,
                              items_reply_limit);
  if (!items) return std::unexpected(std::move(items.error()));
  return std::move(items->items);
}

Result<std::vector<RegisteredDevice>> CloudClient::get_devices(const core::UnlockedVault& current,
                                                               const Session& session) const {
  auto devices = request<Devices>(Method::get, "devices", session.deadline, &session.token, nullptr,
                                  devices_reply_limit);
  if (!devices) return std::unexpected(std::move(devices.error()));
  // Every list returned here has passed `check_device_list`, so `post_device`, `put_package` and
  // `delete_device` all work on checked lists.
  if (auto checked = check_device_list(current.package(), devices->devices); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(devices->devices);
}

Result<void> CloudClient::post_device(const core::UnlockedVault& current,
                                      const core::UnlockedVault& added, std::string_view name,
                                      const Session& session) const {
  auto list = get_devices(current, session);
  if (!list) return std::unexpected(std::move(list.error()));
  // A device id already listed, even as revoked, is refused with the same message as a full list.
  const bool listed = std::any_of(list->begin(), list->end(),
                                  [&](const auto& d) { return d.id == added.device_id(); });
  if (list->size() >= max_listed_devices || listed) return fail(messages::addition_full);

  auto members = registration_body(added, name);
  if (!members) return std::unexpected(std::move(members.error()));
  const auto body = sorted_object(std::move(*members));
  auto ack = request<DeviceAdditionAck>(Method::post, "devices", session.deadline, &session.token,
                                        &body, small_reply_limit);
  if (!ack) return std::unexpected(std::move(ack.error()));
  // The service must confirm and also echo the id that was sent.
  if (!ack->ok || ack->device_id != added.device_id()) return fail(messages::addition_unconfirmed);
  return {};
}

Result<void> CloudClient::put_package(const core::UnlockedVault& current,
                                      const core::UnlockedVault& rotated,
                                      const RegisteredDevice& registered,
                                      const Session& session) const {
  auto list = get_devices(current, session);
  if (!list) return std::unexpected(std::move(list.error()));
  // The registration the engine prepared from must still be listed exactly, revoked flag included.
  // Any change on the service refuses the rotation before anything is sent.
  const bool unchanged = std::any_of(list->begin(), list->end(), [&](const auto& d) {
    return same_registration(d, registered) && d.revoked == registered.revoked;
  });
  if (!unchanged) return fail(messages::rotation_changed);

  auto members = registration_body(rotated, registered.name);
  if (!members) return std::unexpected(std::move(members.error()));
  const auto body = sorted_object(std::move(*members));
  // `rotate_device` already required the rotated and registered ids to equal the current id, so
  // this path names all three.
  auto ok = send_for_ack(Method::put, "devices/" + current.device_id() + "/package",
                         session.deadline, &session.token, &body);
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (!*ok) return fail(messages::rotation_unconfirmed);
  return {};
}

Result<void> CloudClient::delete_device(const core::UnlockedVault& current,
                                        const RegisteredDevice& target,
                                        const Session& session) const {
  auto list = get_devices(current, session);
  if (!list) return std::unexpected(std::move(list.error()));
  // Revocation is refused if it targets this device or an already revoked entry, if the target is
  // not listed unrevoked and unchanged, or if fewer than two devices are active.
  const auto active =
      std::count_if(list->begin(), list->end(), [](const auto& d) { return !d.revoked; });
  const bool listed = std::any_of(list->begin(), list->end(), [&](const auto& d) {
    return !d.revoked && same_registration(d, target);
  });
  if (target.id == current.device_id() || target.revoked || active < 2 || !listed) {
    return fail(messages::revocation_refused);
  }
  // From here on the service may have acted, whatever went wrong.
  auto ok =
      send_for_ack(Method::del, "devices/" + target.id, session.deadline, &session.token, nullptr);
  // Both a transport error and a false acknowledgement become `revocation_unconfirmed`, and the
  // original error is dropped.
  if (!ok || !*ok) return fail(messages::revocation_unconfirmed);
  return {};
}

// ---------------------------------------------------------------- operations

Result<std::vector<core::Item>> CloudClient::pull_items(const core::UnlockedVault& current) const {
  return with_session<std::vector<core::Item>>(
      current, Closing::logout, [&](const Session& session) { return get_items(session); });
}

Result<std::vector<RegisteredDevice>> CloudClient::list_devices(
    const core::UnlockedVault& current) const {
  return with_session<std::vector<RegisteredDevice>>(
      current, Closing::logout,
      [&](const Session& session) { return get_devices(current, session); });
}

Result<void> CloudClient::add_device(const core::UnlockedVault& current,
                                     const core::UnlockedVault& added,
                                     std::string_view name) const {
  // Checked before any network request: same origin and vault, a different device, and a fresh
  // package at revision 1.
  if (added.origin() != settings_.origin || added.vault_id() != current.vault_id() ||
      added.device_id() == current.device_id() || added.wrap_revision() != 1) {
    return fail(messages::addition_scope);
  }
  return with_session<void>(current, Closing::logout, [&](const Session& session) {
    return post_device(current, added, name, session);
  });
}

Result<void> CloudClient::rotate_device(const core::UnlockedVault& current,
                                        const core::UnlockedVault& rotated,
                                        const RegisteredDevice& registered) const {
  // Example: with current revision 7 the rotated package must be revision 8. It must also be for
  // the same device, and the registered entry must be this device, unrevoked.
  if (rotated.origin() != settings_.origin || rotated.vault_id() != current.vault_id() ||
      rotated.device_id() != current.device_id() || current.wrap_revision() >= max_wrap_revision ||
      rotated.wrap_revision() != current.wrap_revision() + 1 ||
      registered.id != current.device_id() || registered.revoked) {
    return fail(messages::rotation_scope);
  }
  // This session closes as rotated rather than with a plain logout, through
  // `close_rotated_session`.
  return with_session<void>(current, Closing::rotated, [&](const Session& session) {
    return put_package(current, rotated, registered, session);
  });
}

Result<void> CloudClient::revoke_device(const core::UnlockedVault& current,
                                        const RegisteredDevice& target) const {
  return with_session<void>(current, Closing::logout, [&](const Session& session) {
    return delete_device(current, target, session);
  });
}

Result<void> CloudClient::ensure_uninitialized() const {
  auto config = check_service(operation_deadline());
  if (!config) return std::unexpected(std::move(config.error()));
  // Either a known vault id or the initialized flag counts as already set up.
  if (config->vault_id || config->initialized) return fail(messages::already_initialized);
  return {};
}

Result<void> CloudClient::enroll(const core::UnlockedVault& added,
                                 const core::SecretText& bootstrap, std::string_view name) const {
  // Enrolment opens no session. It sends no token and only checks origin and revision 1.
  if (added.origin() != settings_.origin || added.wrap_revision() != 1) {
    return fail(messages::enrollment_scope);
  }
  // One deadline covers building the body and the single request.
  const Deadline deadline = operation_deadline();
  auto members = registration_body(added, name);
  if (!members) return std::unexpected(std::move(members.error()));
  // The bootstrap secret joins the registration members; `sorted_object` then orders all four
  // keys.
  members->push_back(member("bootstrap", record::Value::text(bootstrap.view())));
  const auto body = sorted_object(std::move(*members));
  auto ok = send_for_ack(Method::post, "enroll", deadline, nullptr, &body);
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (!*ok) return fail(messages::failure);
  return {};
}

}  // namespace cloud
