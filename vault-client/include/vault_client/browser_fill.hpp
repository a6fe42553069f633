// Browser fills from the open local vault: the two plans the engine makes
// (a candidates query and the release of one login), and the rules that the
// engine applies when it makes and confirms them. A plan holds no secret: the
// password is read again when the fill is confirmed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault_client/clock.hpp"
#include "vault_client/link_target_records.hpp"
#include "vault_client/platform_file.hpp"
#include "vault_client/vault_files.hpp"

namespace client {

struct UnlockedSession;
using DeviceDigest = std::array<unsigned char, 32>;

// A read-only view of the open local vault for one browser step. Its shared
// lock on write.lock keeps writers out until it is dropped.
struct BrowserSnapshot {
  UnlockedSession* session = nullptr;
  std::filesystem::path path;  // the selected vault folder
  platform::Fd lock;
  DeviceDigest device_digest{};  // of the folder's device.json
};

// The approval of one candidates query.
struct BrowserQueryPlan {
  std::filesystem::path path;
  std::string unlock_id;  // the session it was made in: another unlock voids it
  ItemsDigest items_digest{};
  DeviceDigest device_digest{};
  browser_fill::BrowserTarget target;
  platform::Uptime created{};   // when planning began
  platform::Uptime deadline{};  // when the session reaches its idle limit
};

// The approval of one fill: the query's fields and the chosen login.
struct BrowserFillPlan {
  std::filesystem::path path;
  std::string unlock_id;
  ItemsDigest items_digest{};
  DeviceDigest device_digest{};
  browser_fill::BrowserTarget target;
  browser_fill::FillCandidate candidate;
  platform::Uptime created{};
  platform::Uptime deadline{};
};

}  // namespace client

namespace browser_fill {

namespace texts {
inline constexpr const char* fill_plan_void =
    "填充计划已失效或页面、条目、设备已改变；请重新选择，未释放凭据。";
inline constexpr const char* query_plan_void =
    "账号查询已失效或页面、保险库、设备已改变；未提供账号信息。";
inline constexpr const char* unlock_expired = "保险库解锁已过期，请重新解锁。";
inline constexpr const char* wrong_site = "此条目不能填入当前站点；未释放凭据。";
inline constexpr const char* cloud_selected = "云端快照暂不支持浏览器填充；未释放凭据。";
inline constexpr const char* no_local_folder = "请先选择本机保险库。";
inline constexpr const char* writer_busy = "另一个进程正在写入保险库；未释放凭据，没有等待或重试。";
}  // namespace texts

// How long a plan may wait for the user.
inline constexpr std::chrono::seconds plan_life{60};
// The local vault's idle limit, which browser steps never push back.
inline constexpr std::chrono::seconds idle_limit{300};

// The time a session last used at `last_use` has before its idle limit, read
// on the wall clock; nothing when none is left or the clock went back.
std::optional<platform::Uptime> idle_time_left(platform::WallTime last_use, platform::WallTime now);

// Under 300 s since the session's last use, and not before it.
client::Result<void> check_unlock_age(platform::WallTime last_use, platform::WallTime now);

// The instant a plan expires: min(created + 60 s, deadline).
platform::Uptime plan_expiry(platform::Uptime created, platform::Uptime deadline);
inline platform::Uptime fill_plan_expiry(const client::BrowserFillPlan& plan) {
  return plan_expiry(plan.created, plan.deadline);
}
// Valid while `now` is strictly before the plan's expiry.
client::Result<void> check_fill_expiry(const client::BrowserFillPlan& plan, platform::Uptime now);
client::Result<void> check_query_expiry(const client::BrowserQueryPlan& plan, platform::Uptime now);

// The login offered for the page: kind exactly "login", a secret, and a URL
// whose origin is the page's top origin byte for byte; else nothing.
std::optional<FillCandidate> login_matches_site(std::string_view id, std::uint64_t revision,
                                                const core::Record& record,
                                                const BrowserTarget& target);

// By title in lower case (Unicode's full mapping), then username, then id;
// all compared as bytes.
bool candidate_order(const FillCandidate& a, const FillCandidate& b);
// A stable sort by candidate_order that lower-cases each title once.
void sort_candidates(std::vector<FillCandidate>& candidates);

}  // namespace browser_fill
