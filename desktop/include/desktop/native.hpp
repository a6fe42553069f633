// The desktop program's managed state: `Native` behind one mutex with a
// poisoned mark, the stop tokens of the link services, and the seams through
// which the vault engine, the account layer and the link services plug in.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "desktop/browser_settings.hpp"
#include "desktop/shell.hpp"
#include "vault_client/account_vault.hpp"
#include "vault_client/clipboard_lease.hpp"
#include "vault_client/clock.hpp"
#include "vault_client/local_fill.hpp"

namespace client {
class Engine;
}

namespace desktop {

// A shared cancel flag. Whoever takes a token out of its slot cancels it; a
// cancelled token is never reset. Two tokens are equal when they share a flag.
class StopToken {
 public:
  StopToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const noexcept { flag_->store(true, std::memory_order_release); }
  bool cancelled() const noexcept { return flag_->load(std::memory_order_acquire); }
  friend bool operator==(const StopToken& a, const StopToken& b) noexcept {
    return a.flag_ == b.flag_;
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// What the program put on the clipboard and until when (the engine's lease:
// a digest of the text, never the text).
using ClipboardLease = client::ClipboardLease;

// The operations of the local vault engine that the shell spine calls: the
// idle rule, the lock, the selection kept across restarts. The engine keeps
// its own last-use time and clock.
class VaultEngine {
 public:
  virtual ~VaultEngine() = default;
  // Drops the session when it is idle 300 s or the clock went back; true when
  // it dropped one.
  virtual bool expire() = 0;
  // Whether a writable (local, not cloud) vault is unlocked.
  virtual bool writable_unlocked() = 0;
  // Takes the session out and drops it; the selection stays.
  virtual void lock() = 0;
  virtual void forget_selection() = 0;
  // The selected local folder, if a local folder is selected.
  virtual std::optional<std::filesystem::path> selected_folder() const = 0;
  // Selects a vault folder (locked); the engine's sentence on failure.
  virtual std::expected<void, std::string> select(const std::filesystem::path& folder) = 0;

  // The link's two steps on the open local vault: a fill or candidates
  // request is planned (any failure closes it), then confirmed after the
  // user's decision, which writes the reply or closes the connection.
  virtual std::expected<native_transport::fill::PendingBrowser, std::string> prepare_browser(
      native_transport::unix_transport::LocalRequest request) = 0;
  virtual std::expected<void, std::string> confirm_browser(
      native_transport::fill::PendingBrowser pending,
      const browser_fill::BrowserTarget& target) = 0;

  // The client library's whole engine, for the vault commands; none for an
  // engine that only plays this seam.
  virtual client::Engine* full_engine() noexcept { return nullptr; }
};

// The account layer's part of the state, as far as the shell spine reads and
// changes it. Absent (null in `Native`) until the account layer is linked in.
class AccountPart {
 public:
  virtual ~AccountPart() = default;
  virtual void set_data_dir(std::optional<std::filesystem::path> dir) = 0;
  // A session exists and is unlocked.
  virtual bool session_unlocked() const = 0;
  // The last account activity on the uptime clock, when one is recorded.
  virtual std::optional<platform::Uptime> last_activity() const = 0;
  virtual void clear_item_cache() = 0;
  // Writes the journal of an open session; failures are ignored.
  virtual void save_journal() = 0;
  // Drops the session (its keys are zeroed).
  virtual void drop_session() = 0;
  virtual void clear_last_activity() = 0;
  // The last account activity becomes now.
  virtual void record_activity(const platform::Clock&) {}
  // The unlocked session as the browser link reaches it; none without one.
  // Use it only while the state lock is held.
  virtual std::unique_ptr<browser_account_fill::AccountVault> link_vault() { return nullptr; }
};

// An account session unused this long (uptime clock) is ended.
inline constexpr std::chrono::seconds account_idle_limit{300};

// Item cache, journal, session, activity time, in this order; never fails.
void clear_account_session(AccountPart& account);

struct Native;

// The account idle rule: an unlocked session whose last activity is 300 s or
// more ago on the uptime clock is ended (journal saved). True when it ended.
bool expire_idle_account_session(Native& native);

class SharedNative;

// What became of one link request (or one browser query): an outcome word on
// success, a sentence on failure.
struct LinkOutcome {
  bool success = false;
  std::string text;
  friend bool operator==(const LinkOutcome&, const LinkOutcome&) = default;
};

// The browser and AutoFill link services. Absent until they are linked in;
// without them no supervisor is started.
class LinkServices {
 public:
  virtual ~LinkServices() = default;
  // Body of the supervisor thread: serves both channels until `stop` is
  // cancelled.
  virtual void supervise(std::shared_ptr<SharedNative> native, StopToken stop) = 0;
  // Ends, on the main thread, the confirmation sheet open for a request under
  // `token`; it does not wait.
  virtual void dismiss_confirm_sheet(const StopToken& token) = 0;
  // Serves the browser channel for one request under `stop` (the query
  // slot's token), at most 30 s; the page's browser query.
  virtual LinkOutcome serve_browser_query_once(std::shared_ptr<SharedNative> native,
                                               StopToken stop) = 0;
};

struct Native {
  explicit Native(const platform::Clock& clock);

  const platform::Clock* clock;
  AppHandle app_handle;  // absent until the setup step stores it
  std::unique_ptr<VaultEngine> engine;
  std::unique_ptr<AccountPart> account;
  std::shared_ptr<LinkServices> link;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> startup_warning;
  BrowserSettings browser_settings;
  std::optional<ClipboardLease> clipboard_lease;
  std::unordered_set<std::string> confirmed_sites;
  std::optional<StopToken> query_stop;
  std::optional<StopToken> supervisor_stop;
  bool restored = false;
};

// `Native` behind its mutex. A fault (an exception) that leaves a locked
// section marks the state poisoned for the rest of the process.
class SharedNative {
 public:
  explicit SharedNative(Native native) : native_(std::move(native)) {}

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    Native& operator*() const noexcept { return owner_->native_; }
    Native* operator->() const noexcept { return &owner_->native_; }

   private:
    friend class SharedNative;
    explicit Guard(SharedNative* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    SharedNative* owner_;
    int exceptions_;
  };

  enum class LockFault { poisoned, busy };

  // Waits for the lock; poisoned → the lock is released again.
  std::expected<Guard, LockFault> lock();
  // Never waits: busy or poisoned → no guard.
  std::expected<Guard, LockFault> try_lock();
  // Marks the state unusable; the lock must be held by the caller's guard.
  void poison() noexcept { poisoned_.store(true, std::memory_order_release); }
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  Native native_;
};

using NativeHandle = std::shared_ptr<SharedNative>;

}  // namespace desktop
