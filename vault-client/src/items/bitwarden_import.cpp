// Bitwarden's unencrypted JSON export, read as free JSON: only the keys looked
// up below matter, a value of another type counts as absent.
#include "readers.hpp"

namespace migrate::readers {
namespace {

using record::Value;

const Value* member(const Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return object->find(key);
}

std::string_view text_of(const Value* object, std::string_view key) {
  const Value* v = member(object, key);
  return v != nullptr && v->is_text() ? v->text_view() : std::string_view();
}

const Value* array_of(const Value* object, std::string_view key) {
  const Value* v = member(object, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

const Value* object_of(const Value* object, std::string_view key) {
  const Value* v = member(object, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

AccountRecord card_record(std::string_view name, std::string_view notes, const Value* card,
                          std::string_view now) {
  AccountRecord r;
  r.kind = core::SecretText("credit_card");
  r.title = core::SecretText(name);
  r.notes = core::SecretText(notes);
  const auto put = [&](std::string_view from, const char* key) {
    const std::string_view v = text_of(card, from);
    if (!v.empty()) r.extra.emplace(key, core::SecretText(v));
  };
  put("number", "card_number");
  put("cardholderName", "holder");
  put("code", "cvv");
  put("brand", "issuer");
  const std::string_view month = text_of(card, "expMonth");
  const std::string_view year = text_of(card, "expYear");
  if (!month.empty() || !year.empty()) {
    core::SecretText expiry;
    for (std::size_t n = month.size(); n < 2; ++n) expiry.push_back('0');
    expiry.append(month);
    expiry.push_back('/');
    expiry.append(year.size() > 2 ? year.substr(year.size() - 2) : year);
    r.extra.emplace("expiry", std::move(expiry));
  }
  r.updated_at = core::SecretText(now);
  return r;
}

}  // namespace

Read bitwarden_json(Bytes bytes, std::string_view now) {
  auto doc = record::parse(bytes);
  if (!doc) return std::unexpected(std::string("Bitwarden JSON 无法解析。"));
  const Value* encrypted = member(&*doc, "encrypted");
  if (encrypted != nullptr && encrypted->is_boolean() && encrypted->as_boolean())
    return std::unexpected(
        std::string("这是加密的 Bitwarden 导出；请在 Bitwarden 里选「未加密 .json」重新导出。"));
  const Value* items = array_of(&*doc, "items");
  if (items == nullptr) return std::unexpected(std::string("Bitwarden JSON 里没有 items。"));

  Entries out;
  out.items.reserve(items->elements().size());
  for (const Value& entry : items->elements()) {
    const std::string_view name = text_of(&entry, "name");
    const std::string_view notes = text_of(&entry, "notes");
    const Value* deleted = member(&entry, "deletedDate");
    if (deleted != nullptr && !deleted->is_null()) {
      out.skipped.push_back(skip_text(name, "已在回收站"));
      continue;
    }
    const Value* type = member(&entry, "type");
    if (type == nullptr || type->type() != Value::Type::unsigned_integer) {
      out.skipped.push_back(skip_text(name, "没有类型"));
      continue;
    }
    switch (type->as_unsigned()) {
      case 1: {
        const Value* login = object_of(&entry, "login");
        std::string_view uri;
        if (const Value* uris = array_of(login, "uris"); uris && !uris->elements().empty())
          uri = text_of(&uris->elements().front(), "uri");
        AccountRecord r = login_record(name, text_of(login, "username"), text_of(login, "password"),
                                       uri, notes, text_of(login, "totp"), now);
        if (const Value* fields = array_of(&entry, "fields")) {
          std::vector<core::SecretText> lines;
          for (const Value& field : fields->elements()) {
            const Value* field_name = member(&field, "name");
            const Value* field_value = member(&field, "value");
            if (field_name == nullptr || !field_name->is_text() || field_value == nullptr ||
                !field_value->is_text())
              continue;
            core::SecretText line(field_name->text_view());
            line.append(": ");
            line.append(field_value->text_view());
            lines.push_back(std::move(line));
          }
          append_note_lines(r.notes, lines);
        }
        out.items.push_back(std::move(r));
        if (const Value* passkeys = array_of(login, "fido2Credentials");
            passkeys && !passkeys->elements().empty())
          out.skipped.push_back(skip_text(
              name, "的通行密钥（Bitwarden 导出里的通行密钥无法迁移，请在网站上重新创建）"));
        break;
      }
      case 2:
        out.items.push_back(note_record(name, notes, now));
        break;
      case 3:
        out.items.push_back(card_record(name, notes, object_of(&entry, "card"), now));
        break;
      default: {
        std::string reason =
            "（Bitwarden 类型 " + std::to_string(type->as_unsigned()) + "，如身份信息，暂不支持）";
        out.skipped.push_back(skip_text(name, reason));
      }
    }
  }
  return out;
}

}  // namespace migrate::readers
