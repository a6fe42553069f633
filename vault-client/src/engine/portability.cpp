/*
 * Converts between local records and the unencrypted Bitwarden JSON export. Export validates every
 * record before encoding anything and gives each exported item a fresh identifier. Import is all
 * or nothing: scope is checked first, then each item must map onto a local record without losing
 * data, or the whole document is refused. A local record's kind travels in one custom field, and
 * items without that field import as logins.
 */
#include "vault_client/portability.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <string_view>

#include "vault_client/bitwarden_records.hpp"
#include "vault_client/engine.hpp"
#include "vault_core/uuid.hpp"

namespace portability {

namespace {

constexpr const char* export_failed = "导出编码失败。";
constexpr const char* unsupported_document =
    "请选择支持的未加密 Bitwarden JSON；未知字段不会被静默忽略。";
constexpr const char* unsupported_scope =
    "当前支持最多 1000 条个人登录条目；文件夹、组织与收藏尚不支持，未开始导入。";
constexpr const char* lossy_item =
    "文件包含当前无法完整保存的类型、权限、网址规则、动态口令、通行密钥或自定义字段；没有保存任何条"
    "目。";

// The custom field that carries the local item's kind.
constexpr std::string_view kind_field = "password_manager_kind";
// The only values the kind field may carry on import.
constexpr std::array<std::string_view, 4> local_kinds = {"ssh", "note", "login", "api_key"};

template <class T>
bool present_and_not_empty(const std::optional<T>& value) {
  return value.has_value() && !value->empty();
}

// Whether the item carries anything a local record cannot hold.
bool keeps_without_loss(const LoginItem& item) {
  // Only type 1 items are accepted.
  if (item.type != 1) return false;
  if (item.organization_id || item.folder_id || item.deleted_date) return false;
  if (item.favorite || item.reprompt != 0) return false;
  if (present_and_not_empty(item.attachments) || present_and_not_empty(item.password_history) ||
      present_and_not_empty(item.collection_ids))
    return false;
  // At most one URI is allowed, and it must have no match rule.
  if (item.login.uris) {
    if (item.login.uris->size() > 1) return false;
    if (item.login.uris->size() == 1 && item.login.uris->front().match) return false;
  }
  if (present_and_not_empty(item.login.totp) || present_and_not_empty(item.login.fido2_credentials))
    return false;
  // At most one custom field is allowed. It must be the kind field, have type 0, and hold one of
  // `local_kinds`.
  if (item.fields) {
    if (item.fields->size() > 1) return false;
    if (item.fields->size() == 1) {
      const Field& f = item.fields->front();
      if (f.name.view() != kind_field || f.type != 0 ||
          std::find(local_kinds.begin(), local_kinds.end(), f.value.view()) == local_kinds.end())
        return false;
    }
  }
  return true;
}

core::SecretText text_or_empty(const std::optional<core::SecretText>& value) {
  return value ? value->clone() : core::SecretText();
}

}  // namespace

client::Result<core::SecretText> to_bitwarden(std::span<const core::Record> records) {
  // Every record is validated before any encoding starts, so a bad record yields no partial
  // export.
  for (const core::Record& record : records)
    if (auto ok = client::validate_record(record); !ok) return std::unexpected(ok.error());
  try {
    std::vector<std::string> ids;
    ids.reserve(records.size());
    std::vector<ExportItem> items;
    items.reserve(records.size());
    for (const core::Record& record : records) {
      // Identifiers are new on each export, so the same record gets a different id every time.
      ids.push_back(core::new_identifier());
      items.push_back(ExportItem{ids.back(), record.title.view(), record.notes.view(),
                                 record.kind.view(), record.url.view(), record.username.view(),
                                 record.secret.view()});
    }
    return write_export(items);
  } catch (const std::exception&) {
    return std::unexpected(export_failed);
  }
}

client::Result<std::vector<core::Record>> from_bitwarden(std::span<const unsigned char> bytes) {
  auto input = record::read<Input>(bytes);
  if (!input) return std::unexpected(unsupported_document);
  // The encrypted flag, the item count, folders and collections are all checked before any item is
  // looked at.
  if (input->encrypted || input->items.size() > max_items || !input->folders.empty() ||
      !input->collections.empty())
    return std::unexpected(unsupported_scope);
  std::vector<core::Record> records;
  records.reserve(input->items.size());
  for (const LoginItem& item : input->items) {
    if (!keeps_without_loss(item)) return std::unexpected(lossy_item);
    core::Record record;
    // `keeps_without_loss` has already ensured that any field present is the kind field with an
    // allowed value.
    record.kind = item.fields && !item.fields->empty() ? item.fields->front().value.clone()
                                                       : core::SecretText("login");
    record.title = item.name.clone();
    if (item.login.uris && !item.login.uris->empty())
      record.url = text_or_empty(item.login.uris->front().uri);
    record.username = text_or_empty(item.login.username);
    record.secret = text_or_empty(item.login.password);
    record.notes = text_or_empty(item.notes);
    // Each imported record must also pass the local record rules. The first failure refuses the
    // whole import.
    if (auto ok = client::validate_record(record); !ok) return std::unexpected(ok.error());
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace portability
