// The biometric module's prompt reaches the shell: what it shows, the hints,
// the cancel, and a shell that can show nothing.
#include "desktop/biometric_prompt.hpp"

#include <gtest/gtest.h>

#include "doubles.hpp"

namespace {

TEST(BiometricPrompt, TheModulesPromptIsTheShells) {
  auto shell = std::make_shared<desktop_test::RecordingShell>();
  desktop::ShellBiometricPrompt prompt(shell);
  int cancels = 0;
  auto window = prompt.show("为浏览器解锁 Quillet", "使用主密码", [&] { ++cancels; });
  ASSERT_NE(window, nullptr);
  window->hint("请将手指重新放在读取器上");
  ASSERT_EQ(shell->prompts.size(), 1u);
  const auto& shown = *shell->prompts.front();
  EXPECT_EQ(shown.reason, "为浏览器解锁 Quillet");
  EXPECT_EQ(shown.cancel_title, "使用主密码");
  EXPECT_EQ(shown.hints, std::vector<std::string>{"请将手指重新放在读取器上"});
  shell->cancel_prompt();
  EXPECT_EQ(cancels, 1);
  window.reset();
  EXPECT_TRUE(shown.closed);

  shell->prompts_show = false;
  EXPECT_EQ(prompt.show("解锁 Quillet", "使用主密码", [] {}), nullptr);
}

}  // namespace
