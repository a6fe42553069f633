/*
 * Wraps the shell's biometric prompt window in the biometric library's PromptWindow interface.
 * show passes the reason, cancel title and cancel callback to the shell and returns a window whose
 * hints go to the shell window, or null when the shell shows none.
 */
#include "desktop/biometric_prompt.hpp"

#include <string>

namespace desktop {

namespace {

class ShellPromptWindow final : public biometric::PromptWindow {
 public:
  explicit ShellPromptWindow(std::unique_ptr<BiometricPromptWindow> window)
      : window_(std::move(window)) {}
  void hint(std::string_view text) override { window_->hint(text); }

 private:
  std::unique_ptr<BiometricPromptWindow> window_;
};

}  // namespace

std::unique_ptr<biometric::PromptWindow> ShellBiometricPrompt::show(
    std::string_view reason, std::string_view cancel_title, std::function<void()> on_cancel) {
  auto window = shell_->show_biometric_prompt(std::string(reason), std::string(cancel_title),
                                              std::move(on_cancel));
  if (!window) return nullptr;
  return std::make_unique<ShellPromptWindow>(std::move(window));
}

}  // namespace desktop
