// Export writers: Bitwarden JSON (unencrypted), CSV with 1Password's column
// set, and KeePass 2.x XML. The file bytes hold every secret in the clear and
// live in a wiping buffer; the caller wipes its copy once written.
#include "vault_client/generic_json.hpp"
#include "vault_client/item_types.hpp"
#include "vault_client/migrate.hpp"
#include "vault_core/uuid.hpp"

#include <unicode/utf8.h>

namespace migrate {
namespace {

using record::Value;

// Returns an empty view when the key is absent, so callers cannot tell a missing extra from an
// empty one; the view points into r and is valid only while r lives.
std::string_view extra_of(const AccountRecord& r, const std::string& key) {
  auto it = r.extra.find(key);
  return it == r.extra.end() ? std::string_view() : it->second.view();
}

// Resolves the stored kind through kind_def, so an unknown kind string is treated as table row 0's
// id rather than passed on verbatim.
std::string_view kind_of(const AccountRecord& r) {
  return item_types::kind_def(r.kind.view()).id;
}

// Secure notes keep their text in the "body" extra rather than in notes, so every writer reads
// notes through this helper to export the right field.
std::string_view note_text(const AccountRecord& r) {
  return kind_of(r) == "secure_note" ? extra_of(r, "body") : r.notes.view();
}

Value::Member member(std::string_view key, Value value) {
  return Value::Member{record::Text(key), std::move(value)};
}

// Unlike extra_of, this keeps absence visible: a missing key becomes a null value, while a present
// but empty value becomes an empty text value.
Value text_or_null(const AccountRecord& r, const std::string& key) {
  auto it = r.extra.find(key);
  return it == r.extra.end() ? Value::null() : Value::text(it->second.view());
}

// Quotes a cell only when it holds a newline, carriage return, quote or comma; inside quotes each
// quote is doubled, e.g. a"b,c becomes "a""b,c".
void csv_cell(core::SecretText& out, std::string_view cell) {
  if (cell.find_first_of("\n\r\",") == std::string_view::npos) {
    out.append(cell);
    return;
  }
  out.push_back('"');
  for (char c : cell) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

core::SecretText write_csv(std::span<const AccountRecord> records) {
  // The header names nine columns, and each row below writes exactly nine cells in the same order;
  // adding a column means changing both.
  core::SecretText out("Title,Url,Username,Password,OTPAuth,Favorite,Archived,Tags,Notes\n");
  for (const AccountRecord& r : records) {
    // Favorite and Archived are always written empty, and the Tags column carries the kind's
    // display label, not anything tag-like from the record.
    const std::string_view cells[] = {r.title.view(),
                                      r.url.view(),
                                      r.username.view(),
                                      r.password.view(),
                                      extra_of(r, "totp"),
                                      {},
                                      {},
                                      item_types::kind_def(r.kind.view()).label,
                                      note_text(r)};
    // Commas go only between cells, so nine cells give eight separators, and every row ends in a
    // newline.
    for (std::size_t i = 0; i < std::size(cells); ++i) {
      if (i > 0) out.push_back(',');
      csv_cell(out, cells[i]);
    }
    out.push_back('\n');
  }
  return out;
}

// Both the key and the value are escaped, because extra keys come from record data and may contain
// markup characters.
void xml_string(core::SecretText& out, std::string_view key, std::string_view value) {
  out.append("<String><Key>");
  out.append(xml_escape(key).view());
  out.append("</Key><Value>");
  out.append(xml_escape(value).view());
  out.append("</Value></String>");
}

// All records go into one flat group. Each becomes an Entry of String pairs, and the five standard
// keys are written even when their values are empty.
core::SecretText write_xml(std::span<const AccountRecord> records) {
  core::SecretText out(
      "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
      "<KeePassFile><Meta><Generator>Quillet</Generator></Meta><Root><Group><Name>Quillet</"
      "Name>\n");
  for (const AccountRecord& r : records) {
    out.append("<Entry>");
    xml_string(out, "Title", r.title.view());
    xml_string(out, "UserName", r.username.view());
    xml_string(out, "Password", r.password.view());
    xml_string(out, "URL", r.url.view());
    xml_string(out, "Notes", note_text(r));
    // The totp extra is written under the key "otp" and skipped in the loop below, so it does not
    // appear twice.
    if (auto it = r.extra.find("totp"); it != r.extra.end())
      xml_string(out, "otp", it->second.view());
    const std::string_view kind = kind_of(r);
    // Login and secure-note records already map their data to the standard keys. Every other kind
    // writes each of its extras as its own String, with the extra's key as the String key.
    if (kind != "login" && kind != "secure_note") {
      for (const auto& [key, value] : r.extra)
        if (key != "totp") xml_string(out, key, value.view());
    }
    out.append("</Entry>\n");
  }
  out.append("</Group></Root></KeePassFile>\n");
  return out;
}

}  // namespace

// Escapes text for element content and also replaces bytes that XML 1.0 forbids, so any input
// string yields well-formed text. The result is a wiping buffer because it holds secrets.
core::SecretText xml_escape(std::string_view text) {
  core::SecretText out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = p[i];
    // ASCII bytes are handled one at a time here; only bytes at or above 0x80 reach the UTF-8
    // decoder below.
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '&':
          out.append("&amp;");
          break;
        case '<':
          out.append("&lt;");
          break;
        case '>':
          out.append("&gt;");
          break;
        case '"':
          out.append("&quot;");
          break;
        case '\t':
        case '\n':
        case '\r':
          out.push_back(static_cast<char>(c));
          break;
        default:
          // Other control characters cannot appear in an XML 1.0 document.
          if (c < 0x20)
            out.append("\xEF\xBF\xBD");
          else
            out.push_back(static_cast<char>(c));
      }
      continue;
    }
    // avail caps the decoder at four bytes, the longest UTF-8 sequence, and at the bytes left, so
    // it never reads past the end. On ill-formed input it still advances k by at least one byte;
    // e.g. a lone 0xC3 at the end gives cp < 0 and k = 1, and one replacement is written.
    const std::size_t left = text.size() - i;
    const int32_t avail = left > 4 ? 4 : static_cast<int32_t>(left);
    int32_t k = 0;
    UChar32 cp;
    U8_NEXT(p + i, k, avail, cp);
    // Broken UTF-8 and the non-characters FFFE and FFFF are not XML either.
    if (cp < 0 || cp == 0xFFFE || cp == 0xFFFF)
      out.append("\xEF\xBF\xBD");
    else
      out.append(text.substr(i, static_cast<std::size_t>(k)));
    i += static_cast<std::size_t>(k);
  }
  return out;
}

// The id is whatever core::new_identifier returns for this call, not anything stored in the
// record. The kind picks the shape: secure_note gives type 2 with a secureNote object, credit_card
// gives type 3 with a card object, and every other kind gives type 1 with a login object.
record::Value item_to_bitwarden(const AccountRecord& r) {
  const std::string_view kind = kind_of(r);
  std::vector<Value::Member> m;
  m.push_back(member("id", Value::text(core::new_identifier())));
  m.push_back(member("organizationId", Value::null()));
  m.push_back(member("folderId", Value::null()));
  m.push_back(member("collectionIds", Value::null()));
  m.push_back(member("favorite", Value::boolean(false)));
  m.push_back(member("reprompt", Value::unsigned_integer(0)));
  m.push_back(member("name", Value::text(r.title.view())));
  m.push_back(member("notes", Value::text(note_text(r))));
  if (kind == "secure_note") {
    m.push_back(member("type", Value::unsigned_integer(2)));
    std::vector<Value::Member> note;
    note.push_back(member("type", Value::unsigned_integer(0)));
    m.push_back(member("secureNote", Value::object(std::move(note))));
  } else if (kind == "credit_card") {
    m.push_back(member("type", Value::unsigned_integer(3)));
    // Expiry is split at the first slash, e.g. "07/2031" gives month "07" and year "2031". With no
    // slash, or no expiry, both stay empty text rather than null.
    std::string_view month, year;
    if (auto it = r.extra.find("expiry"); it != r.extra.end()) {
      const std::string_view expiry = it->second.view();
      if (const std::size_t slash = expiry.find('/'); slash != std::string_view::npos) {
        month = expiry.substr(0, slash);
        year = expiry.substr(slash + 1);
      }
    }
    std::vector<Value::Member> card;
    card.push_back(member("cardholderName", text_or_null(r, "holder")));
    card.push_back(member("brand", text_or_null(r, "issuer")));
    card.push_back(member("number", text_or_null(r, "card_number")));
    card.push_back(member("code", text_or_null(r, "cvv")));
    card.push_back(member("expMonth", Value::text(month)));
    card.push_back(member("expYear", Value::text(year)));
    m.push_back(member("card", Value::object(std::move(card))));
  } else {
    m.push_back(member("type", Value::unsigned_integer(1)));
    std::vector<Value> uris;
    // An empty URL gives an empty uris array, not one entry with an empty uri.
    if (!r.url.empty()) {
      std::vector<Value::Member> uri;
      uri.push_back(member("match", Value::null()));
      uri.push_back(member("uri", Value::text(r.url.view())));
      uris.push_back(Value::object(std::move(uri)));
    }
    std::vector<Value::Member> login;
    login.push_back(member("uris", Value::array(std::move(uris))));
    login.push_back(member("username", Value::text(r.username.view())));
    login.push_back(member("password", Value::text(r.password.view())));
    login.push_back(member("totp", text_or_null(r, "totp")));
    m.push_back(member("login", Value::object(std::move(login))));
    // Kinds other than login that reach this branch are fitted into the login shape. Their kind
    // and every one of their extras are added as custom fields of type 0, so that data stays in
    // the file.
    if (kind != "login") {
      const auto field = [](std::string_view name, std::string_view value) {
        std::vector<Value::Member> f;
        f.push_back(member("name", Value::text(name)));
        f.push_back(member("value", Value::text(value)));
        f.push_back(member("type", Value::unsigned_integer(0)));
        return Value::object(std::move(f));
      };
      std::vector<Value> fields;
      fields.push_back(field("password_manager_kind", kind));
      for (const auto& [key, value] : r.extra) fields.push_back(field(key, value.view()));
      m.push_back(member("fields", Value::array(std::move(fields))));
    }
  }
  return Value::object(std::move(m));
}

// CSV and XML are built directly. Only the JSON path sits inside try, so an exception from
// item_to_bitwarden or write_generic becomes the error string. The buffer returned holds every
// secret in the clear.
std::expected<core::SecretText, std::string> export_records(std::span<const AccountRecord> records,
                                                            ExportFormat format) {
  switch (format) {
    case ExportFormat::csv:
      return write_csv(records);
    case ExportFormat::keepass_xml:
      return write_xml(records);
    case ExportFormat::bitwarden_json:
      break;
  }
  try {
    // Items are built before the document, and the document members are pushed so that encrypted,
    // folders and items appear in that order.
    std::vector<Value> items;
    items.reserve(records.size());
    for (const AccountRecord& r : records) items.push_back(item_to_bitwarden(r));
    std::vector<Value::Member> doc;
    doc.push_back(member("encrypted", Value::boolean(false)));
    doc.push_back(member("folders", Value::array()));
    doc.push_back(member("items", Value::array(std::move(items))));
    return client::write_generic(Value::object(std::move(doc)), record::Layout::indented);
  } catch (const std::exception&) {
    return std::unexpected(std::string("导出编码失败。"));
  }
}

}  // namespace migrate
