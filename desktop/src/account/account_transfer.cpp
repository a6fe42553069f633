// `account_transfer`: another password manager's export file imported into
// the personal vault item by item, or the personal vault exported as a
// plaintext file in one of three formats. The dialogs run with the state lock
// free; the export's plaintext stays in zeroing buffers and reaches the disk
// only through a new private file renamed over the chosen path.
#include <cstdint>

#include "desktop/account_road.hpp"
#include "desktop/local_commands.hpp"
#include "private_files.hpp"
#include "vault_client/migrate.hpp"
#include "vault_client/page_results_account.hpp"
#include "vault_client/platform_file.hpp"

namespace desktop {

namespace {

using account_session::AccountRecord;
using account_session::AccountSession;

constexpr std::string_view import_dialog_title =
    "选择要导入的文件（Bitwarden / KeePass / 1Password）";
constexpr std::string_view import_filter_name = "密码管理器导出";
constexpr std::string_view import_confirm_title = "导入到账号保险库";
constexpr std::string_view export_question_title = "导出明文文件";
constexpr std::string_view read_failed_text = "读取文件失败。";
constexpr std::string_view write_failed_text = "写入导出文件失败。";

struct ExportChoice {
  std::string_view label;
  std::string_view file_name;
  std::string_view extension;
  migrate::ExportFormat format;
};

// Any `format` but the two others is Bitwarden JSON.
ExportChoice export_choice(std::string_view format) {
  if (format == "keepass_xml") {
    return {"KeePass XML", "Quillet-KeePass.xml", "xml", migrate::ExportFormat::keepass_xml};
  }
  if (format == "csv") return {"CSV", "Quillet-导出.csv", "csv", migrate::ExportFormat::csv};
  return {"Bitwarden JSON", "Quillet-Bitwarden.json", "json",
          migrate::ExportFormat::bitwarden_json};
}

// The session check of every job here: an expired session is ended by the
// idle rule and then told like a missing one.
constexpr AccountRoad transfer_road{AccountIdle::answer_ignored, false};

Outcome<AccountSession*> unlocked_for_transfer(AccountJob& job) {
  AccountSession* session = job.state.unlocked();
  if (session == nullptr) return std::unexpected(std::string(account_locked_text));
  return session;
}

std::span<const unsigned char> bytes_of(const core::SecretText& text) {
  return {reinterpret_cast<const unsigned char*>(text.view().data()), text.view().size()};
}

// The chosen file, read whole but never more than the import's limit + 1
// bytes, so a huge file is refused with the import's own sentence.
Outcome<core::SecretBytes> read_import_file(const std::filesystem::path& path) {
  auto fd = platform::open_existing(path, false);
  if (!fd) return std::unexpected(std::string(read_failed_text));
  auto bytes = platform::read_bounded(fd->get(), migrate::max_file_bytes);
  if (!bytes) {
    if (bytes.error() == platform::FileFault::too_large) {
      return std::unexpected(std::string(migrate::empty_or_too_large_text));
    }
    return std::unexpected(std::string(read_failed_text));
  }
  return std::move(*bytes);
}

std::string import_question(const migrate::ImportResult& read) {
  std::string text = "识别为 " + std::string(migrate::display_name(read.format)) + "：" +
                     std::to_string(read.items.size()) + " 条将作为新条目加入个人库";
  if (!read.skipped.empty()) text += "，另有 " + std::to_string(read.skipped.size()) + " 条跳过";
  return text + "。是否继续？";
}

core::SecretText failure_text(const AccountRecord& record, std::string_view error) {
  core::SecretText text("「");
  text.append(record.title.view());
  text.append("」：");
  text.append(error);
  return text;
}

// Each item staged in the personal vault and pushed by a round of its own.
// An item whose round failed is staged all the same (pending, journalled at
// the end, pushed by the next sync) and counts; once a round has failed the
// rest are only staged, so a dropped network costs one time-out, not one per
// item.
client::ImportSummary import_items(AccountSession& session, migrate::ImportResult read) {
  client::ImportSummary summary;
  summary.format = std::string(migrate::display_name(read.format));
  summary.skipped = std::move(read.skipped);
  bool rounds_failing = false;
  for (const AccountRecord& record : read.items) {
    auto staged = account_session::stage_new_item(session.personal(), record);
    if (!staged) {
      summary.failed.push_back(failure_text(record, staged.error()));
      continue;
    }
    ++summary.count;
    if (!rounds_failing) rounds_failing = !session.sync().has_value();
  }
  return summary;
}

Answer import_file(const AccountCall& call, const std::filesystem::path& path) {
  auto bytes = read_import_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto read = migrate::import(path.filename().native(), bytes->span());
  if (!read) return std::unexpected(read.error());
  const CommandContext& context = call.context;
  auto go_on = run_dialog_job<bool>([&]() -> Outcome<bool> {
    return context.window &&
           context.window->confirm(std::string(import_confirm_title), import_question(*read));
  });
  if (!go_on) return std::unexpected(go_on.error());
  if (!*go_on) return answer_null();
  return call.job<core::SecretText>([&](AccountJob& job) -> Outcome<core::SecretText> {
    auto session = unlocked_for_transfer(job);
    if (!session) return std::unexpected(std::move(session.error()));
    auto summary = import_items(**session, std::move(*read));
    save_account_journal(job.state);
    if (job.native.app_handle) job.native.app_handle->emit("vault-changed", "null");
    return client::write_generic_result(summary);
  });
}

Answer export_file(const AccountCall& call, const ExportChoice& choice,
                   const std::filesystem::path& path) {
  return answer_outcome(
      call.job<client::ExportSummary>([&](AccountJob& job) -> Outcome<client::ExportSummary> {
        auto session = unlocked_for_transfer(job);
        if (!session) return std::unexpected(std::move(session.error()));
        // Items that do not open are left out and not counted.
        std::vector<AccountRecord> records;
        for (auto& item : (*session)->items()) {
          if (item.record) records.push_back(std::move(*item.record));
        }
        auto bytes = migrate::export_records(records, choice.format);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        // The plaintext file is private from its first byte and replaces the
        // old one whole: a failed write leaves the old file, and no part of
        // the new one. The bytes zero themselves as they go.
        if (replace_private_file_at(path, bytes_of(*bytes)) != ReplaceOutcome::written) {
          return std::unexpected(std::string(write_failed_text));
        }
        return client::ExportSummary{records.size()};
      }));
}

Answer account_transfer_command(const AccountCall& call, const Args& args) {
  auto operation = args.text("operation");
  if (!operation) return std::unexpected(operation.error());
  auto format = args.optional_text("format");
  if (!format) return std::unexpected(format.error());

  auto checked = call.job<void>([](AccountJob& job) -> Outcome<void> {
    auto session = unlocked_for_transfer(job);
    if (!session) return std::unexpected(std::move(session.error()));
    return {};
  });
  if (!checked) return std::unexpected(checked.error());

  const CommandContext& context = call.context;
  const bool importing = *operation == "import";
  if (!importing && *operation != "export") return answer_null();
  const ExportChoice choice = export_choice(format->value_or(""));
  auto path = run_dialog_job<ChosenPath>([&]() -> Outcome<ChosenPath> {
    if (!context.window) return std::nullopt;
    if (importing) {
      return context.window->pick_file(
          std::string(import_dialog_title),
          {{std::string(import_filter_name), {"*.json", "*.csv", "*.xml", "*.1pux"}}});
    }
    const std::string label(choice.label);
    if (!context.window->ask_yes_no(
            std::string(export_question_title),
            label + " 文件包含全部账号、密码和验证码密钥的明文。只保存到你控制的"
                    "位置，迁移完成后删除。是否继续？")) {
      return std::nullopt;
    }
    return context.window->save_file("保存 " + label + " 明文导出", std::string(choice.file_name),
                                     {{label, {"*." + std::string(choice.extension)}}});
  });
  if (!path) return std::unexpected(path.error());
  if (!*path) return answer_null();
  return importing ? import_file(call, **path) : export_file(call, choice, **path);
}

}  // namespace

std::vector<Command> account_transfer_commands() {
  static constexpr AccountCommand rows[] = {
      {"account_transfer", transfer_road, account_transfer_command},
  };
  return account_commands(rows);
}

}  // namespace desktop
