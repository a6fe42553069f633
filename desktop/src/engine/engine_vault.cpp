/*
 * Wraps a client::Engine in the VaultEngine interface: each call goes to the one engine it owns,
 * errors become plain strings, and full_engine hands out that engine for code that needs more than
 * the interface offers.
 */
#include "desktop/engine_vault.hpp"

namespace desktop {

namespace {

class EngineVault final : public VaultEngine {
 public:
  explicit EngineVault(const platform::Clock& clock) : engine_(clock) {}

  bool expire() override { return engine_.expire(); }
  bool writable_unlocked() override { return engine_.writable_unlocked(); }
  void lock() override { engine_.lock(); }
  void forget_selection() override { engine_.forget_selection(); }
  // A cloud selection reports no folder, so remember_recent_vault never stores a cloud device.
  std::optional<std::filesystem::path> selected_folder() const override {
    if (engine_.cloud_selected()) return std::nullopt;
    return engine_.folder();
  }
  std::expected<void, std::string> select(const std::filesystem::path& folder) override {
    auto selected = engine_.select(folder);
    // The error is turned into a std::string so callers see one error type.
    if (!selected) return std::unexpected(std::string(selected.error()));
    return {};
  }

  std::expected<native_transport::fill::PendingBrowser, std::string> prepare_browser(
      native_transport::unix_transport::LocalRequest request) override {
    return native_transport::fill::PendingBrowser::prepare(std::move(request), engine_);
  }
  std::expected<void, std::string> confirm_browser(
      native_transport::fill::PendingBrowser pending,
      const browser_fill::BrowserTarget& target) override {
    return std::move(pending).confirm(engine_, target);
  }

  // The pointer stays valid as long as this EngineVault lives.
  client::Engine* full_engine() noexcept override { return &engine_; }

 private:
  client::Engine engine_;
};

}  // namespace

std::unique_ptr<VaultEngine> make_engine_vault(const platform::Clock& clock) {
  return std::make_unique<EngineVault>(clock);
}

}  // namespace desktop
