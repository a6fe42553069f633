// The device list of the open vault and the revocation of another device of
// a cloud vault: a plan checked against a fresh list, confirmed within 60 s
// of the same unlock, after which the vault is locked.
#include <algorithm>
#include <chrono>

#include "cloud_common.hpp"
#include "session.hpp"
#include "vault_client/cloud_client.hpp"
#include "vault_core/uuid.hpp"

namespace client {

using namespace cloud_steps;

namespace {
constexpr const char* no_list = "本机库没有云端登记列表。";
constexpr const char* local_device_name = "当前本机设备";
constexpr const char* own_or_invalid = "不能撤销当前设备或无效编号，未提交任何请求。";
constexpr const char* local_vault = "本机库没有可撤销的云端设备。";
constexpr const char* not_revocable = "设备不存在、已撤销或不能撤销，未提交撤销。";
constexpr const char* expired = "撤销确认已过期或保险库已重新解锁，未提交撤销。";
constexpr const char* cloud_closed = "云端设备已关闭，未提交撤销。";
constexpr std::chrono::seconds plan_life{60};

// Counts entries whose revoked flag is false, the current device included.
std::size_t active_count(const std::vector<cloud::RegisteredDevice>& list) {
  return static_cast<std::size_t>(
      std::ranges::count(list, false, &cloud::RegisteredDevice::revoked));
}
}  // namespace

// Every failure after the session check locks the vault, a local vault included. devices and
// prepare_revocation inherit this through their calls.
Result<std::vector<cloud::RegisteredDevice>> Engine::registered_devices() {
  auto session = unlocked();
  if (!session) return std::unexpected(session.error());
  if (!cloud_) {
    drop_session();
    return std::unexpected(no_list);
  }
  auto list = cloud_->client.list_devices((*session)->vault);
  if (!list) {
    drop_session();
    return std::unexpected(list.error());
  }
  return list;
}

// The DeviceRow flags are, in order: current, revoked, revocable. A local vault gets one row for
// its own device: current, not revoked, not revocable.
Result<DeviceList> Engine::devices() {
  auto session = unlocked();
  if (!session) return std::unexpected(session.error());
  const core::UnlockedVault& vault = (*session)->vault;
  DeviceList out;
  out.vault_id = vault.vault_id();
  if (!cloud_) {
    out.local_only = true;
    out.devices.push_back(
        DeviceRow{vault.device_id(), local_device_name, vault.wrap_revision(), true, false, false});
    return out;
  }
  const std::string current = vault.device_id();
  auto list = registered_devices();
  if (!list) return std::unexpected(list.error());
  // The current device counts as active. With it and one other active device the count is 2, so
  // the other is revocable; with only the current device active, no row is.
  const bool others_revocable = active_count(*list) >= 2;
  out.local_only = false;
  for (const auto& entry : *list) {
    const bool is_current = entry.id == current;
    out.devices.push_back(DeviceRow{entry.id, entry.name, entry.wrap_revision, is_current,
                                    entry.revoked,
                                    !is_current && !entry.revoked && others_revocable});
  }
  return out;
}

Result<RevocationPlan> Engine::prepare_revocation(std::string_view device_id) {
  auto session = unlocked();
  if (!session) return std::unexpected(session.error());
  // These refusals leave the vault open; only a failed list locks it.
  if (device_id == (*session)->vault.device_id() || !core::is_uuid_text(device_id))
    return std::unexpected(own_or_invalid);
  if (!cloud_) return std::unexpected(local_vault);

  auto list = registered_devices();
  if (!list) return std::unexpected(list.error());
  const auto target = std::ranges::find_if(*list, [&](const cloud::RegisteredDevice& entry) {
    return entry.id == device_id && !entry.revoked;
  });
  // The target must be present, unrevoked, and leave at least one active device after revocation.
  // Two active devices is the minimum.
  if (target == list->end() || active_count(*list) < 2) return std::unexpected(not_revocable);

  // The session is looked up again after the network call, and the plan records the unlock_id
  // current at that point.
  session = unlocked();
  if (!session) return std::unexpected(session.error());
  return RevocationPlan{*target, clock_->uptime_now(), (*session)->unlock_id};
}

// A plan from another unlock, or one 60 s or older, is refused with the vault left open. Otherwise
// the request is attempted and the vault is locked whatever its result.
Result<void> Engine::revoke_device(RevocationPlan plan) {
  auto session = unlocked();
  if (!session) return std::unexpected(session.error());
  if ((*session)->unlock_id != plan.unlock_id ||
      plan_expired(plan.created, clock_->uptime_now(), plan_life)) {
    return std::unexpected(expired);  // the vault stays open
  }
  Result<void> result = cloud_ ? cloud_->client.revoke_device((*session)->vault, plan.device)
                               : std::unexpected(Message(cloud_closed));
  drop_session();
  return result;
}

}  // namespace client
