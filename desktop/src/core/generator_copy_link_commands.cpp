// The item form's password generator, copying a username or secret to the
// clipboard under a 30-second lease, and handing an allowed address to the
// system's opener.
#include "desktop/deep_links.hpp"
#include "desktop/local_commands.hpp"
#include "desktop/lock_sweep.hpp"
#include "vault_client/local_vault_records.hpp"
#include "vault_client/password_generator.hpp"

namespace desktop {

namespace {

constexpr std::string_view unlock_first_text = "请先解锁保险库。";
constexpr std::string_view field_not_copyable_text = "不能复制这个字段。";
constexpr std::string_view url_refused_text = "回调地址不合法，没有打开。";
constexpr std::string_view opener_unavailable_text = "无法打开回调地址。";
constexpr std::string_view opener_failed_text = "没有应用能处理这个回调地址。";

Answer generate_password_command(const CommandContext& context, const Args& args) {
  auto length = args.unsigned_integer("length");
  if (!length) return std::unexpected(length.error());
  auto symbols = args.boolean("symbols");
  if (!symbols) return std::unexpected(symbols.error());
  // The reply is written inside the job, so the generator's buffer is zeroed
  // before the lock is released.
  return run_engine_job<core::SecretText>(
      *context.native, [&](Native&, client::Engine& engine) -> Outcome<core::SecretText> {
        if (!engine.status().unlocked) return std::unexpected(std::string(unlock_first_text));
        auto password = client::generate_password(*length, *symbols);
        if (!password) return std::unexpected(password.error());
        return record::write(*password);
      });
}

Answer copy_field_command(const CommandContext& context, const Args& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  auto field = args.text("field");
  if (!field) return std::unexpected(field.error());
  auto copied = run_engine_job<void>(
      *context.native, [&](Native& native, client::Engine& engine) -> Outcome<void> {
        // The item is read before the field name is looked at.
        auto item = engine.get(*id);
        if (!item) return std::unexpected(item.error());
        const core::SecretText* text = nullptr;
        if (*field == "username") {
          text = &item->username;
        } else if (*field == "secret") {
          text = &item->secret;
        } else {
          return std::unexpected(std::string(field_not_copyable_text));
        }
        // Marked as concealed, so clipboard managers keep it out of their
        // histories; the lease lets the ticker clear it after 30 s.
        return copy_secret(native, *text);
      });
  return answer_outcome(copied);
}

Answer open_external_command(const CommandContext& context, const Args& args) {
  auto url = args.text("url");
  if (!url) return std::unexpected(url.error());
  if (!is_allowed_external_url(*url)) return std::unexpected(std::string(url_refused_text));
  // No state lock: the opener may take its time.
  const OpenUrl opened = context.window ? context.window->open_url(*url) : OpenUrl::not_asked;
  switch (opened) {
    case OpenUrl::opened:
      return answer_null();
    case OpenUrl::failed:
      return std::unexpected(std::string(opener_failed_text));
    case OpenUrl::not_asked:
      break;
  }
  return std::unexpected(std::string(opener_unavailable_text));
}

}  // namespace

std::vector<Command> generator_copy_link_commands() {
  return {
      {"generate_password", false, generate_password_command},
      {"copy_field", false, copy_field_command},
      {"open_external", false, open_external_command},
  };
}

}  // namespace desktop
