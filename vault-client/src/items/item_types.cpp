/*
 * Holds a fixed table of record kinds, each with a display label and a list of fields, and derives
 * one-line subtitles from a record's fields. kind_def looks a kind up by id and falls back to the
 * first row, and both subtitle functions go through it, so an unknown kind is never an error.
 * parse_kind checks user text against kind_ids and, on failure, lists every accepted id.
 */
#include "vault_client/item_types.hpp"

#include "text.hpp"

namespace item_types {
namespace {

using enum FieldMode;

// The key in each row is the extra key that subtitle and the export writers read, e.g.
// card_number, holder and expiry for cards.
constexpr FieldDef login_fields[] = {
    {"totp", "验证码密钥", concealed, false},
};
constexpr FieldDef credit_card_fields[] = {
    {"card_number", "卡号", concealed, true}, {"expiry", "有效期", plain, false},
    {"holder", "持卡人", plain, false},       {"cvv", "安全码", concealed, false},
    {"issuer", "发卡机构", plain, false},
};
constexpr FieldDef bank_card_fields[] = {
    {"bank_name", "开户行", plain, true},
    {"card_number", "卡号", concealed, true},
    {"holder", "持卡人", plain, false},
};
constexpr FieldDef api_key_fields[] = {
    {"service", "服务名称", plain, true},
    {"key", "密钥", concealed, false},
    {"secret", "密钥 2", concealed, false},
    {"endpoint", "接入地址", plain, false},
};
constexpr FieldDef server_fields[] = {
    {"host", "主机", plain, true},
    {"port", "端口", plain, false},
    {"username", "用户名", plain, false},
    {"auth", "认证凭据", concealed, false},
};
constexpr FieldDef secure_note_fields[] = {
    {"body", "正文", multiline, true},
};
constexpr FieldDef passkey_fields[] = {
    {"rp_id", "网站", plain, true},
    {"credential_id", "凭据 ID", plain, true},
    {"user_handle", "用户句柄", plain, false},
    {"user_display_name", "显示名", plain, false},
    {"public_key", "公钥", plain, false},
    {"created", "创建时间", plain, false},
};

// Rows follow kind_ids order. kind_def returns row 0 for any unknown id, so the position of that
// row matters.
constexpr KindDef table[] = {
    {kind_ids[0], "网站账号", login_fields},    {kind_ids[1], "信用卡", credit_card_fields},
    {kind_ids[2], "银行卡", bank_card_fields},  {kind_ids[3], "API 密钥", api_key_fields},
    {kind_ids[4], "服务器主机", server_fields}, {kind_ids[5], "安全笔记", secure_note_fields},
    {kind_ids[6], "通行密钥", passkey_fields},
};

std::string_view value_of(const Extra& extra, const std::string& key) {
  auto it = extra.find(key);
  return it == extra.end() ? std::string_view() : it->second.view();
}

// Skips empty parts and puts the separator only between parts, so a single present part gets no
// separator.
void add_part(core::SecretText& out, std::string_view part) {
  if (part.empty()) return;
  if (!out.empty()) out.append(" · ");
  out.append(part);
}

// Keeps only ASCII digits, then shows at most the last four behind a mask; e.g. "4111 1111 1111
// 1234" gives "****1234", "12" gives "****12", and a number with no digits adds nothing. The digit
// copy is a wiping buffer because it holds the card number.
void add_card_tail(core::SecretText& out, std::string_view number) {
  core::SecretText digits;
  for (char c : number)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.empty()) return;
  const std::string_view all = digits.view();
  core::SecretText part("****");
  part.append(all.size() > 4 ? all.substr(all.size() - 4) : all);
  add_part(out, part.view());
}

}  // namespace

std::span<const KindDef> kinds() {
  return table;
}

// A linear search over the seven rows. Unknown or empty kinds get table[0], never an error.
const KindDef& kind_def(std::string_view kind) {
  for (const KindDef& row : table)
    if (row.id == kind) return row;
  return table[0];
}

// Blank input is accepted as the first kind id. Otherwise the trimmed text must match an id
// exactly, case included, and the error message lists every id in order.
std::expected<std::string_view, std::string> parse_kind(std::string_view text) {
  const std::string_view trimmed = migrate::text::trim(text);
  if (trimmed.empty()) return kind_ids[0];
  for (std::string_view id : kind_ids)
    if (id == trimmed) return id;
  std::string message = "unknown kind '";
  message.append(trimmed);
  message.append("'; expected one of: ");
  for (std::size_t i = 0; i < kind_ids.size(); ++i) {
    if (i > 0) message.append(", ");
    message.append(kind_ids[i]);
  }
  return std::unexpected(std::move(message));
}

core::SecretText record_subtitle(std::string_view kind, std::string_view username,
                                 std::string_view url, const Extra& extra) {
  // The check uses the resolved id, so an unknown kind takes the same path as table[0]. Only the
  // login path builds its subtitle from username and URL.
  if (kind_def(kind).id != "login") return subtitle(kind, extra);
  core::SecretText out;
  add_part(out, migrate::text::trim(username));
  add_part(out, migrate::text::trim(url));
  return out;
}

core::SecretText subtitle(std::string_view kind, const Extra& extra) {
  using migrate::text::trim;
  const std::string_view id = kind_def(kind).id;
  core::SecretText out;
  // Builds user@host:port, leaving out "user@" and ":port" when those are empty; e.g. user "root",
  // host "db" and port "22" give "root@db:22".
  if (id == "server") {
    core::SecretText part;
    const std::string_view user = trim(value_of(extra, "username"));
    if (!user.empty()) {
      part.append(user);
      part.push_back('@');
    }
    part.append(trim(value_of(extra, "host")));
    const std::string_view port = trim(value_of(extra, "port"));
    if (!port.empty()) {
      part.push_back(':');
      part.append(port);
    }
    add_part(out, trim(part.view()));
  } else if (id == "api_key") {
    add_part(out, trim(value_of(extra, "service")));
  } else if (id == "bank_card") {
    add_part(out, trim(value_of(extra, "bank_name")));
    add_card_tail(out, value_of(extra, "card_number"));
  } else if (id == "credit_card") {
    add_part(out, trim(value_of(extra, "holder")));
    add_card_tail(out, value_of(extra, "card_number"));
  } else if (id == "secure_note") {
    // A note shows at most its first 30 characters, as cut by first_chars and then trimmed.
    add_part(out, trim(migrate::text::first_chars(value_of(extra, "body"), 30)));
  }
  // Kinds with no branch above return an empty buffer.
  return out;
}

}  // namespace item_types
