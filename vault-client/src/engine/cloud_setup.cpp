// The first device of a new cloud vault, made from the set-up file that the
// service's operator hands out: checks, a new vault, its device file saved
// and verified, then the enrolment, and the new file selected (locked).
#include <sys/stat.h>

#include <exception>

#include "cloud_common.hpp"
#include "session.hpp"
#include "vault_client/cloud_client.hpp"
#include "vault_client/device_files.hpp"
#include "vault_client/local_vault_records.hpp"
#include "vault_client/page_results_local.hpp"

namespace client {

namespace fs = std::filesystem;
using namespace cloud_steps;

namespace {
constexpr const char* passwords_differ = "两次主密码不一致，未开始设置。";
constexpr const char* password_or_name = "主密码需要 12 至 1024 字节，设备名称需要 1 至 100 字节。";
constexpr const char* setup_too_large = "初次设置文件超过 16 KiB，未开始设置。";
constexpr const char* setup_format = "初次设置文件格式无效，未开始设置。";
constexpr const char* setup_values = "初次设置文件的服务地址或初始化代码无效，未开始设置。";
constexpr const char* not_directory = "请选择真实目录保存设备文件，不能使用符号链接。";
constexpr const char* not_confirmed =
    "设备文件未能确认保存，未提交云端登记；请检查所选保存目录，没有自动重试。";
constexpr std::size_t max_setup_bytes = 16'384;
constexpr std::size_t max_code_bytes = 512;
}  // namespace

Result<CloudSetupResult> Engine::create_cloud(const fs::path& setup_file, const fs::path& directory,
                                              const core::SecretText& password,
                                              const core::SecretText& confirmation,
                                              std::string_view name) {
  auto client = make_cloud_client();
  if (!client) return std::unexpected(client.error());
  forget_selection();

  if (password.view() != confirmation.view()) return std::unexpected(passwords_differ);
  // The name is checked and sent trimmed, by the rule a device addition and
  // the service's device list apply, so the first device can manage others.
  const std::string_view trimmed = trim_white_space(name);
  if (password.size() < min_password_bytes || password.size() > max_password_bytes ||
      trimmed.empty() || trimmed.size() > max_name_bytes) {
    return std::unexpected(password_or_name);
  }
  // A name over 50 characters or with a control character: the sentence of a
  // device addition, which names every limit.
  if (!device_name_ok(trimmed)) return std::unexpected(name_rule);

  core::SetupFile setup;
  {
    auto bytes = read_file(setup_file, true);  // wipes itself when dropped
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() > max_setup_bytes) return std::unexpected(setup_too_large);
    try {
      auto read = record::read<core::SetupFile>(bytes->span());
      if (!read) return std::unexpected(setup_format);
      setup = std::move(*read);
    } catch (const std::exception&) {
      return std::unexpected(setup_format);
    }
  }
  const std::string_view code = setup.init_code.view();
  if (setup.address != client->origin() || code.empty() || code.size() > max_code_bytes ||
      has_control_or_ill_formed(code)) {
    return std::unexpected(setup_values);
  }

  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) return std::unexpected(file_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(not_directory);

  if (auto empty = client->ensure_uninitialized(); !empty) return std::unexpected(empty.error());

  auto vault = core::UnlockedVault::create(password.bytes(), client->origin());
  if (!vault) return std::unexpected(device_failed);
  auto saved = store_new_device_file(directory, "云端设备-" + vault->device_id(),
                                     {not_directory, not_confirmed, new_file_differs}, *vault);
  if (!saved) return std::unexpected(saved.error());

  // Only now, with the file on disk and verified, does the service hear of it.
  const bool acknowledged = client->enroll(*vault, setup.init_code, trimmed).has_value();

  cloud_ = std::make_unique<CloudSelection>(CloudSelection{*saved, std::move(*client)});
  return CloudSetupResult{status(), acknowledged};
}

}  // namespace client
