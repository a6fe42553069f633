// The biometric module's prompt, shown through the shell: the module asks for
// a window with a reason and a cancel button, the shell draws it.
#pragma once

#include <memory>

#include "biometric/touch.hpp"
#include "desktop/shell.hpp"

namespace desktop {

class ShellBiometricPrompt final : public biometric::Prompt {
 public:
  explicit ShellBiometricPrompt(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

  std::unique_ptr<biometric::PromptWindow> show(std::string_view reason,
                                                std::string_view cancel_title,
                                                std::function<void()> on_cancel) override;

 private:
  std::shared_ptr<Shell> shell_;
};

}  // namespace desktop
