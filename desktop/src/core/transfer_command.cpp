// Moving items into and out of the open local vault: an encrypted backup and
// its restore, and the unencrypted Bitwarden export and import. The answer is
// the number of items concerned, or null when the user cancelled.
#include "desktop/local_commands.hpp"
#include "vault_client/backup.hpp"

namespace desktop {

namespace {

// export_plaintext is the Bitwarden JSON export; backup is the encrypted one.
enum class Operation { import, export_plaintext, backup, restore };

std::optional<Operation> operation_of(std::string_view text) {
  if (text == "import") return Operation::import;
  if (text == "export") return Operation::export_plaintext;
  if (text == "backup") return Operation::backup;
  if (text == "restore") return Operation::restore;
  return std::nullopt;
}

// Shared by import and restore, both of which pick an existing JSON file.
constexpr std::string_view import_title = "选择 JSON 导入文件";
constexpr std::string_view restore_alert_title = "恢复密文备份";
// One of these two notes goes into the restore alert, chosen by the plan's authenticated flag.
constexpr std::string_view authenticated_note = "整份备份认证及逐条验证已通过。";
constexpr std::string_view legacy_note =
    "这是旧版条目备份，只有逐条认证，无法发现完整条目被删减。仅从自己信任的来源恢复；此操作不会补证"
    "它的完整性。";

// The file of the operation, chosen with the state lock free; none when the
// user cancelled or declined the plaintext warning.
Outcome<ChosenPath> choose_file(const CommandContext& context, Operation operation) {
  if (operation == Operation::import || operation == Operation::restore) {
    return pick_json_job(context, import_title, "JSON");
  }
  // Backup and plaintext export use save dialogs; the plaintext one first asks yes or no, and a no
  // counts as a cancel.
  return run_dialog_job<ChosenPath>([&]() -> Outcome<ChosenPath> {
    if (!context.window) return std::nullopt;
    if (operation == Operation::backup) {
      return context.window->save_file("保存密文备份", "密码管理器-密文备份.json", {});
    }
    if (!context.window->ask_yes_no("导出明文文件",
                                    "Bitwarden JSON 包含所有账号和密码的明文。仅保存到你控制的安"
                                    "全位置，迁移完成后删除。是否继续？")) {
      return std::nullopt;
    }
    return context.window->save_file("保存 Bitwarden JSON 明文导出", "密码管理器-Bitwarden.json",
                                     {});
  });
}

// For a plan of 3 records from /tmp/b.json, the first line names that path and 3, followed by the
// chosen note and the fixed lines about appending and freshness.
std::string restore_alert_text(const client::RestorePlan& plan) {
  return "从 " + plan.path.string() + " 追加恢复 " + std::to_string(plan.records.size()) +
         " 条记录？\n" + std::string(plan.authenticated ? authenticated_note : legacy_note) +
         "\n现有条目保留，新记录使用新编号；重复恢复会重复。\n"
         "有效旧备份仍可恢复，此功能不证明备份新鲜性。";
}

// Two engine jobs with the alert between them, so the dialog waits with the state lock free; the
// plan is moved into restore_confirmed.
Answer restore(const CommandContext& context, const std::filesystem::path& file) {
  auto plan = run_engine_job<client::RestorePlan>(
      *context.native,
      [&](Native&, client::Engine& engine) { return engine.prepare_restore(file); });
  if (!plan) return std::unexpected(plan.error());
  if (!context.window ||
      !context.window->confirm(std::string(restore_alert_title), restore_alert_text(*plan))) {
    return answer_null();
  }
  auto appended = run_engine_job<std::size_t>(
      *context.native,
      [&](Native&, client::Engine& engine) { return engine.restore_confirmed(std::move(*plan)); });
  return answer_outcome(appended);
}

Answer transfer_command(const CommandContext& context, const Args& args) {
  auto operation_text = args.text("operation");
  if (!operation_text) return std::unexpected(operation_text.error());

  // The session is touched before the operation is parsed, so even an unknown operation, which
  // answers null, counts as activity.
  if (auto touched = touch_session(*context.native); !touched) {
    return std::unexpected(touched.error());
  }
  const auto operation = operation_of(*operation_text);
  if (!operation) return answer_null();
  auto file = choose_file(context, *operation);
  if (!file) return std::unexpected(file.error());
  if (!*file) return answer_null();
  // Restore leaves here for its own confirmation; the other three run in one job below.
  if (*operation == Operation::restore) return restore(context, **file);

  auto count = run_engine_job<std::size_t>(
      *context.native, [&](Native&, client::Engine& engine) -> Outcome<std::size_t> {
        if (*operation == Operation::import) return engine.import_bitwarden(**file);
        // Import answers with the count the engine gives; backup and export answer with
        // status().count after the write succeeds.
        auto written = *operation == Operation::backup ? engine.backup(**file)
                                                       : engine.export_bitwarden(**file);
        if (!written) return std::unexpected(written.error());
        return engine.status().count;
      });
  return answer_outcome(count);
}

}  // namespace

// One command, with the operation picked by its argument.
std::vector<Command> transfer_commands() {
  return {{"transfer", false, transfer_command}};
}

}  // namespace desktop
