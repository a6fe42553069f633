// The client of the cloud device service: one fixed https origin (a setting
// of the build), a blocking HTTPS transport with bounded reply reads, the
// device session (challenge, signature, token, confirmed logout) and the
// actions the vault engine asks of the service.
//
// Every failure is a complete sentence for the user, passed on unchanged by
// the engine. Nothing is retried and nothing survives from one request to the
// next: no cookies, no cached replies, no stored token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault_client/clock.hpp"
#include "vault_client/cloud_records.hpp"
#include "vault_client/http_exchange.hpp"
#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

namespace core {
class UnlockedVault;
struct DevicePackage;
}  // namespace core

namespace cloud {

using Message = std::string;
template <class T>
using Result = std::expected<T, Message>;

namespace messages {
// Client not built, no time left, transport error or timeout, a status other
// than 200/401/403, a body over its limit, an unreadable reply.
inline constexpr std::string_view failure = "云端连接失败或响应无效；操作未确认，没有自动重试。";
inline constexpr std::string_view device_refused =
    "云端拒绝此设备，可能尚未登记、已撤销或已轮换；本次未解锁。";

inline constexpr std::string_view incompatible_service =
    "服务版本或密文格式与此客户端不兼容，请更新客户端后再连接。";
inline constexpr std::string_view incompatible_format = "服务密文格式与此客户端不兼容。";
inline constexpr std::string_view origin_mismatch = "设备包的服务地址不匹配。";
inline constexpr std::string_view not_initialized =
    "云端保险库尚未初始化。可以继续使用本机库；初始化仍由本人在可信本机客户端完成。";
inline constexpr std::string_view vault_mismatch = "设备包与云端保险库不匹配。";
inline constexpr std::string_view challenge_scope = "云端挑战范围不匹配，未签名或登录。";
inline constexpr std::string_view challenge_format = "云端挑战格式无效，未签名或登录。";
inline constexpr std::string_view logout_unconfirmed =
    "云端会话注销未确认，操作结果未确认且保险库保持锁定；请人工核对，没有自动重试。";
inline constexpr std::string_view rotated_close_unconfirmed =
    "旧会话关闭未确认，轮换结果未确认；保留新文件并人工核对，没有自动重试。";

inline constexpr std::string_view device_list_invalid =
    "云端设备列表无效或当前身份不匹配，保险库已锁定。";
inline constexpr std::string_view addition_scope = "新设备范围不匹配，未提交登记。";
inline constexpr std::string_view addition_full = "设备数量已达上限或新编号已登记，未提交登记。";
inline constexpr std::string_view addition_unconfirmed =
    "添加设备结果未确认；请打开同一保存文件核对，不要重新创建。";
inline constexpr std::string_view rotation_scope = "轮换身份或版本范围无效，未提交轮换。";
inline constexpr std::string_view rotation_changed = "当前设备登记已改变，未提交轮换。";
inline constexpr std::string_view rotation_unconfirmed =
    "轮换响应未确认；请保留同一新设备文件，不要重新轮换。";
inline constexpr std::string_view revocation_refused =
    "设备状态已改变或不能撤销，未提交撤销；请重新解锁后核对。";
inline constexpr std::string_view revocation_unconfirmed =
    "撤销结果未确认，可能已经成功；请重新解锁查看设备状态，不要重复提交。";
inline constexpr std::string_view already_initialized =
    "云端保险库已经初始化，未生成新设备或提交登记。请打开已登记的云端设备。";
inline constexpr std::string_view enrollment_scope = "设备包的服务地址或初始版本不匹配。";
}  // namespace messages

inline std::unexpected<Message> fail(std::string_view message) {
  return std::unexpected(Message(message));
}

using Method = http::Method;

// A monotonic instant on the injected clock's uptime.
using Deadline = platform::Uptime;

// Reply limits in bytes.
inline constexpr std::size_t small_reply_limit = 4096;
inline constexpr std::size_t items_reply_limit = 8'388'608;
inline constexpr std::size_t devices_reply_limit = 262'144;
inline constexpr std::size_t max_listed_devices = 256;
inline constexpr std::size_t max_device_name_chars = 50;

// How the client is wired. Production builds it from the build's origin and
// the fixed timings; tests hand in the double's origin, its CA and short
// timings.
struct Settings {
  std::string origin;  // "https://host[:port]", no path, no trailing "/"
  // One more trusted root certificate (PEM) beside the system's set.
  std::string extra_ca_pem;
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds operation_time{17000};  // one session or set-up step
  std::chrono::milliseconds closing_time{3000};     // each closing logout
};

// The origin of the cloud device service, fixed when the program is built.
std::string built_in_origin();

// An open session: the token (64 hexadecimal digits) and the deadline that
// every request of the session runs against.
struct Session {
  core::SecretText token;
  Deadline deadline{};
};

// How a session is closed: a plain logout whose reply object must say
// "ok": true, or the logout after a package update, where 401 also counts.
enum class Closing { logout, rotated };

class CloudClient {
 public:
  // The client of the built-in origin.
  static Result<CloudClient> create(const platform::Clock& clock = platform::system_clock());
  // The client of another origin, with an extra trusted root: tests only.
  static Result<CloudClient> create(Settings settings,
                                    const platform::Clock& clock = platform::system_clock());

  CloudClient(CloudClient&&) noexcept;
  CloudClient& operator=(CloudClient&&) noexcept;
  ~CloudClient();

  const std::string& origin() const noexcept { return settings_.origin; }
  const Settings& settings() const noexcept { return settings_; }
  Deadline now() const { return clock_->uptime_now(); }
  Deadline operation_deadline() const { return now() + settings_.operation_time; }

  // ---- the request step
  // Sends one request and returns the reply's bytes once status and size
  // passed: 200 only; 401/403 give the device-refused sentence.
  Result<core::SecretBytes> request_bytes(Method method, std::string_view path, Deadline deadline,
                                          const core::SecretText* token, const record::Value* body,
                                          std::size_t limit) const;
  // The same, decoded as one record (trailing white space allowed).
  template <class R>
  Result<R> request(Method method, std::string_view path, Deadline deadline,
                    const core::SecretText* token, const record::Value* body,
                    std::size_t limit) const {
    auto bytes = request_bytes(method, path, deadline, token, body, limit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto reply = record::read<R>(bytes->span());
    if (!reply) return fail(messages::failure);
    return std::move(*reply);
  }

  // ---- the session
  // GET health and config; the service must be "ok", "0.2.2", format 2.
  Result<Config> check_service(Deadline deadline) const;
  Result<Challenge> challenge(Deadline deadline, const record::Value& body) const;
  Result<Login> login(Deadline deadline, const record::Value& body) const;
  // POST logout with {}; the reply may be any JSON value.
  Result<record::Value> logout(Deadline deadline, const core::SecretText& token) const;
  // The closing logout after a package update, with its own 3 s and status rule.
  bool close_rotated_session(const core::SecretText& token) const;

  // Origin check, service check, challenge, signature, login; then the
  // action; then the closing, always. An unconfirmed closing replaces the
  // action's result, success included.
  template <class T>
  Result<T> with_session(const core::UnlockedVault& current, Closing closing,
                         const std::function<Result<T>(const Session&)>& action) const {
    auto session = open_session(current);
    if (!session) return std::unexpected(std::move(session.error()));
    Result<T> held = action(*session);
    if (!close_session(closing, session->token)) {
      return fail(closing == Closing::logout ? messages::logout_unconfirmed
                                             : messages::rotated_close_unconfirmed);
    }
    return held;
  }

  // ---- operations for the engine
  Result<std::vector<core::Item>> pull_items(const core::UnlockedVault& current) const;
  Result<std::vector<RegisteredDevice>> list_devices(const core::UnlockedVault& current) const;
  Result<void> add_device(const core::UnlockedVault& current, const core::UnlockedVault& added,
                          std::string_view name) const;
  // `registered` is this device's entry as listed when the change was prepared.
  Result<void> rotate_device(const core::UnlockedVault& current, const core::UnlockedVault& rotated,
                             const RegisteredDevice& registered) const;
  // `target` as listed when the revocation was prepared.
  Result<void> revoke_device(const core::UnlockedVault& current,
                             const RegisteredDevice& target) const;
  // The first set-up: the service's vault must still be empty.
  Result<void> ensure_uninitialized() const;
  Result<void> enroll(const core::UnlockedVault& added, const core::SecretText& bootstrap,
                      std::string_view name) const;

  // ---- actions run inside a session
  Result<std::vector<core::Item>> get_items(const Session& session) const;
  Result<std::vector<RegisteredDevice>> get_devices(const core::UnlockedVault& current,
                                                    const Session& session) const;
  Result<void> post_device(const core::UnlockedVault& current, const core::UnlockedVault& added,
                           std::string_view name, const Session& session) const;
  Result<void> put_package(const core::UnlockedVault& current, const core::UnlockedVault& rotated,
                           const RegisteredDevice& registered, const Session& session) const;
  Result<void> delete_device(const core::UnlockedVault& current, const RegisteredDevice& target,
                             const Session& session) const;
  // A request whose reply is an EnrollmentAck (4096 bytes); returns its ok.
  Result<bool> send_for_ack(Method method, std::string_view path, Deadline deadline,
                            const core::SecretText* token, const record::Value* body) const;

 private:
  CloudClient(Settings settings, const platform::Clock& clock, http::Transport transport);

  Result<Session> open_session(const core::UnlockedVault& current) const;
  bool close_session(Closing closing, const core::SecretText& token) const;

  Settings settings_;
  const platform::Clock* clock_;
  http::Transport transport_;
};

// The rules every device list must pass: 1 to 256 entries; ids lower-case
// hyphenated UUIDs, each once; names not blank, at most 50 characters, no
// control characters; wrap revisions from 1; keys base64url of 32 bytes; and
// the current device listed, active, with its own key and wrap revision.
Result<void> check_device_list(const core::DevicePackage& current,
                               std::span<const RegisteredDevice> list);

// The body of a request: keys of every object in ascending byte order.
record::Value sorted_object(std::vector<record::Value::Member> members);
// A package as a JSON object value (its record form).
record::Value package_value(const core::DevicePackage& package);

}  // namespace cloud
