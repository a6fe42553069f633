// The emergency kit's text, its file and `account_save_kit`.
#include "desktop/emergency_kit.hpp"

#include "desktop/account_road.hpp"
#include "desktop/local_commands.hpp"
#include "private_files.hpp"

namespace desktop {

namespace {

constexpr std::string_view kit_dialog_title = "保存应急包";
constexpr std::string_view kit_file_name = "密码管理器-应急包.txt";

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// No lock and no idle rule: only the dialog runs as a job, the file is
// written once it has answered.
Answer account_save_kit_command(const CommandContext& context, const Args& args) {
  auto kit = args.secret("kit");
  if (!kit) return std::unexpected(kit.error());
  auto chosen = run_dialog_job<ChosenPath>([&]() -> Outcome<ChosenPath> {
    if (!context.window) return std::nullopt;
    return context.window->save_file(std::string(kit_dialog_title), std::string(kit_file_name), {});
  });
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return answer_text("false");
  if (auto written = write_emergency_kit(**chosen, kit->view()); !written) {
    return std::unexpected(written.error());
  }
  return answer_text("true");
}

}  // namespace

core::SecretText emergency_kit_text(std::string_view email, std::string_view secret_key) {
  core::SecretText kit;
  kit.append("密码管理器 · 应急包\n\n邮箱：");
  kit.append(email);
  kit.append("\nSecret Key：");
  kit.append(secret_key);
  kit.append(
      "\n\n登录与解密需要同时用到你的主密码和这个 Secret Key。\n"
      "两者都不会保存在服务器上；两者都丢失时，数据无法恢复。\n"
      "请把本文件保存在安全的地方，不要与主密码放在一起。\n");
  return kit;
}

std::expected<void, std::string> write_emergency_kit(const std::filesystem::path& path,
                                                     std::string_view kit) {
  // A folder flush that failed leaves the new kit in place but perhaps not
  // yet on disk: the user is asked to save again.
  if (replace_private_file_at(path, bytes_of(kit)) != ReplaceOutcome::written) {
    return std::unexpected(std::string(kit_save_failed_text));
  }
  return {};
}

std::vector<Command> emergency_kit_commands() {
  return {{"account_save_kit", false, account_save_kit_command}};
}

}  // namespace desktop
